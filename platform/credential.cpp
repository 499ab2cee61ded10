/*
 * Draws random bytes from the kernel and renders them as an access credential in hexadecimal.
 * FillRandom loops on getrandom until the buffer is full, retrying on interruption and switching
 * to /dev/urandom when the call does not exist; NewAccessCredential wipes the raw bytes whichever
 * way it ends.
 */
#include "platform/credential.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <sys/random.h>

namespace VORN {
namespace {

constexpr std::size_t kCredentialBytes = 16;

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

std::string ErrnoText(int err) {
    return std::generic_category().message(err);
}

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Kernels before 3.17 lack getrandom(2); the device gives the same pool.
bool ReadUrandom(unsigned char* out, std::size_t n, std::string* error) {
    // The "e" mode flag of glibc opens with close-on-exec, so no child process inherits the
    // descriptor.
    FilePtr f(std::fopen("/dev/urandom", "rbe"));
    if (!f) {
        SetError(error, "cannot open /dev/urandom: " + ErrnoText(errno));
        return false;
    }
    if (std::fread(out, 1, n, f.get()) != n) {
        SetError(error, std::ferror(f.get()) ? "cannot read /dev/urandom: " + ErrnoText(errno)
                                             : std::string("short read from /dev/urandom"));
        return false;
    }
    return true;
}

bool FillRandom(unsigned char* out, std::size_t n, std::string* error) {
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop continues from got until all n are
    // filled.
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) return ReadUrandom(out, n, error);
            SetError(error, "getrandom failed: " + ErrnoText(errno));
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

u_string NewAccessCredential(std::string* error) {
    unsigned char raw[kCredentialBytes];
    if (!FillRandom(raw, sizeof raw, error)) {
        explicit_bzero(raw, sizeof raw);
        return u_string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * kCredentialBytes);
    // Each byte gives two characters, high nibble first: 0xa7 becomes "a7", so 16 bytes give 32
    // characters.
    for (unsigned char b : raw) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0f];
    }
    // The credential grants entry; keep no stray copy of it on the stack.
    explicit_bzero(raw, sizeof raw);
    return u_string(std::move(text));
}

}  // namespace VORN
