#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/config.h"

namespace VORN {

namespace {

// Opens the lock file, creating it when missing. flock works on any open
// file, so a lock file another user left behind (a daemon once started by
// hand as root, then the service as trelvano) is opened read-only rather
// than refused. O_CREAT only when the file is missing: with
// fs.protected_regular, O_CREAT on another user's file in a sticky
// directory such as /run/lock fails even when the file exists. O_CLOEXEC: a
// re-executed daemon must be able to take the lock again. -1 with errno set
// on failure.
int OpenLockFile(const std::string& path, bool* writable) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            *writable = true;
            return fd;
        }
        if (errno == EACCES || errno == EPERM) {
            *writable = false;
            return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (errno != ENOENT) return -1;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            *writable = true;
            return fd;
        }
        if (errno != EEXIST) return -1;  // else another process made it just now
    }
    return -1;
}

}  // namespace

sInstanceLock::~sInstanceLock() {
    if (fd_ >= 0) close(fd_);
}

bool sInstanceLock::Acquire(int clientId, std::string* error) {
    // The same directory for the service and a daemon started by hand, so
    // that each finds the other's lock.
    path_ = Config.lockDir + "/trelvano-" + std::to_string(clientId) + ".lock";
    bool writable = true;
    int fd = OpenLockFile(path_, &writable);
    if (fd < 0) {
        *error = "cannot open lock file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) {
            *error =
                "another trelvano for client " + std::to_string(clientId) + " is running (lock " + path_ + ")";
        } else {
            *error = "cannot lock " + path_ + ": " + std::strerror(e);
        }
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (writable && ftruncate(fd, 0) == 0) {
        ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    fd_ = fd;
    return true;
}

}  // namespace VORN
