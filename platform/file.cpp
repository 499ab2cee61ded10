#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/base64.h"

namespace VORN {

namespace {

// Owns one file descriptor; closes it on every path.
class FdOwner {
public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to n bytes, retrying after signals. Returns the count read
// (0 at end of file) or -1 on error.
ssize_t ReadSome(int fd, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The whole content of a regular file; false when it cannot be read.
bool ReadRegularFile(const char* path, std::string& out) {
    // O_NONBLOCK keeps open() from waiting for a writer when the path names
    // a FIFO; regular files ignore it.
    FdOwner fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    // Size the buffer from fstat, then keep reading until end of file in
    // case the file grew in the meantime.
    std::size_t used = 0;
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t r = ReadSome(fd.get(), &out[used], out.size() - used);
        if (r < 0) return false;
        if (r == 0) break;
        used += static_cast<std::size_t>(r);
    }
    out.resize(used);
    return true;
}

}  // namespace

bool SetCloseOnExec(std::FILE* stream) {
    if (stream == nullptr) return false;
    const int fd = fileno(stream);
    if (fd < 0) return false;
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool ReadWholeFile(const std::string& path, std::string* out, bool* missing, std::string* error) {
    out->clear();
    *missing = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        *missing = true;
        return true;
    }
    errno = 0;
    try {
        if (ReadRegularFile(path.c_str(), *out)) return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    out->clear();
    if (error != nullptr) *error = errno != 0 ? std::strerror(errno) : "not a regular file";
    return false;
}

u_string sFile::ReadBinaryToBase64String(const u_string& path) {
    // A NUL inside the path would silently open a different, shorter path.
    if (path.empty() || path.str().find('\0') != std::string::npos) return u_string();
    try {
        std::string content;
        if (!ReadRegularFile(path.c_str(), content)) return u_string();
        return u_string(sBase64::Encode(content.data(), content.size()));
    } catch (const std::bad_alloc&) {
        // A file too large for memory counts as unreadable rather than
        // taking the daemon down.
        return u_string();
    }
}

u_string sFile::GetFileName(const u_string& path) {
    const std::string& p = path.str();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return path;
    return u_string(p.substr(slash + 1));
}

}  // namespace VORN
