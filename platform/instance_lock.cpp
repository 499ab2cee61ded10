#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/config.h"

namespace VORN {

sInstanceLock::~sInstanceLock() {
    if (fd_ >= 0) close(fd_);
}

bool sInstanceLock::Acquire(int clientId, std::string* error) {
    // The same directory for the service and a daemon started by hand, so
    // that each finds the other's lock.
    path_ = Config.lockDir + "/trelvano-" + std::to_string(clientId) + ".lock";
    // O_CLOEXEC: a re-executed daemon must be able to take the lock again.
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "cannot open lock file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) {
            *error = "another trelvano for client " + std::to_string(clientId) + " is running (lock " + path_ + ")";
        } else {
            *error = "cannot lock " + path_ + ": " + std::strerror(e);
        }
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    fd_ = fd;
    return true;
}

}  // namespace VORN
