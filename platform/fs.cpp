/*
 * Creates directory chains and writes files through a temporary sibling that is renamed over the
 * target. Both functions write the reason into *error on failure, so error must not be null.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VORN {

bool MakeDirs(const std::string& dir, unsigned mode, std::string* error) {
    if (dir.empty()) {
        *error = "empty directory name";
        return false;
    }
    // Creates each prefix that ends before a '/' or at the end, so "/a/b" tries "/a" then "/a/b".
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        // An existing prefix counts as success; the stat below rejects one that is not a
        // directory.
        if (mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            *error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error) {
    return WriteFileAtomic(path, data.data(), data.size(), error);
}

bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, std::string* error) {
    std::vector<char> tmpl(path.begin(), path.end());
    const char suffix[] = ".tmp.XXXXXX";
    // mkostemp replaces the six X's and keeps the temporary file in path's directory, so the
    // rename does not cross file systems.
    tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // with the terminator
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        *error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string tmp(tmpl.data());
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        // A signal retries the write; a partial write advances p and loops for the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + tmp + ": " + std::strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close may report a deferred write error, so it is checked before the rename.
    if (close(fd) != 0) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename to " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace VORN
