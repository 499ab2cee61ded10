/*
 * Creates directory chains and replaces files whole. WriteFileAtomic makes a temporary sibling
 * with mkostemp, forces its mode, writes every byte, optionally syncs, closes, then renames it
 * over path; under Synced it also syncs the containing directory. Every failure goes through Fail,
 * which fills *error only when it is non-null.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VORN {

namespace {
bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}
std::string ErrnoText() {
    return std::strerror(errno);
}
}  // namespace

bool MakeDirs(const std::string& dir, unsigned mode, std::string* error) {
    if (dir.empty()) return Fail(error, "empty directory name");
    // Each prefix ending before a '/' or at the end is created in turn, so "a/b" tries "a" then
    // "a/b"; starting at 1 skips the empty prefix of an absolute path.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        // EEXIST counts as success even when the entry is a file; the stat below catches that.
        if (mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return Fail(error, "cannot create " + part + ": " + ErrnoText());
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(error, dir + " is not a directory");
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error, Durability durability) {
    return WriteFileAtomic(path, data.data(), data.size(), error, durability);
}

bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, std::string* error,
                     Durability durability) {
    if (path.empty()) return Fail(error, "empty file name");
    std::vector<char> tmpl(path.begin(), path.end());
    const char suffix[] = ".tmp.XXXXXX";
    // mkostemp replaces the six X's with a unique name in path's own directory, so the later
    // rename stays within one file system.
    tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);  // with the terminator
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(error, "cannot create a temporary file beside " + path + ": " + ErrnoText());
    const std::string tmp(tmpl.data());
    auto abandon = [&](const std::string& what) {
        // The text is built before close and unlink, which may change errno.
        std::string text = what + " " + tmp + ": " + ErrnoText();
        close(fd);
        unlink(tmp.c_str());
        return Fail(error, text);
    };
    // mkostemp's mode is subject to the umask; the file must end up exactly
    // owner read/write, for the daemon's user only.
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) return abandon("cannot set the mode of");
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write returning 0 leaves errno unset; EIO gives the message a reason.
        if (n == 0) errno = EIO;
        if (n <= 0) return abandon("cannot write");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (durability == Durability::Synced && fsync(fd) != 0) return abandon("cannot flush to disk");
    // close can report a deferred write error, so its failure discards the temporary file too.
    if (close(fd) != 0) {
        std::string text = "cannot write " + tmp + ": " + ErrnoText();
        unlink(tmp.c_str());
        return Fail(error, text);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        std::string text = "cannot rename to " + path + ": " + ErrnoText();
        unlink(tmp.c_str());
        return Fail(error, text);
    }
    // The rename itself is an entry of the directory: until that is on
    // disk, a crash may bring the earlier file back.
    if (durability == Durability::Synced) {
        const std::size_t slash = path.rfind('/');
        // For example, "x.json" gives ".", "/x" gives "/" and "/var/c/x.json" gives "/var/c".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A false return from here on means the new file is already in place.
        if (dirFd < 0) return Fail(error, "cannot open " + dir + " to flush it: " + ErrnoText());
        const bool synced = fsync(dirFd) == 0;
        const std::string text = synced ? std::string() : "cannot flush " + dir + " to disk: " + ErrnoText();
        close(dirFd);
        if (!synced) return Fail(error, text);
    }
    return true;
}

}  // namespace VORN
