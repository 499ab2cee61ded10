/*
 * Implements u_string over a std::string of Latin-1 bytes, and FormatV, the unbounded printf
 * formatter that u_string::printf uses. DecodeOne checks one UTF-8 sequence. is_utf8 walks the
 * whole text through DecodeOne. Utf8Decode runs DecodeOne only after is_utf8 has passed, so its
 * step length is never 0. Utf8Encoded goes the other way and turns each byte into one or two UTF-8
 * bytes; the case-insensitive tests fold ASCII letters only.
 */
#include "platform/u_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the UTF-8 sequence starting at p (at most n bytes available),
// with its code point in *cp; 0 when the bytes are not valid UTF-8.
std::size_t DecodeOne(const unsigned char* p, std::size_t n, unsigned* cp) {
    unsigned c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    std::size_t len;
    unsigned min;
    // The lead byte gives the sequence length and keeps only its payload bits; min is the smallest
    // code point that needs this length, so an overlong form such as C0 80 is refused.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
        c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
        c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
        c &= 0x07;
    } else
        return 0;
    // A sequence cut short by the end of the text counts as invalid instead of being read past n
    // bytes.
    if (len > n) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates; for example E2 82 AC
    // decodes to 0x20AC with length 3.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

}  // namespace

bool FormatV(std::string& out, const char* format, va_list args) {
    if (format == nullptr) return false;
    char probe[8];
    va_list copy;
    va_copy(copy, args);
    // The first pass formats into a small probe only to learn the needed length; a result shorter
    // than the probe is taken from it directly, with no second pass.
    int needed = std::vsnprintf(probe, sizeof probe, format, copy);
    va_end(copy);
    if (needed < 0) return false;
    if (static_cast<std::size_t>(needed) < sizeof probe) {
        out.assign(probe, static_cast<std::size_t>(needed));
        return true;
    }
    // The buffer is needed plus one, for the terminator vsnprintf writes; the second pass needs
    // its own va_copy because the first pass consumed its copy.
    std::vector<char> buf(static_cast<std::size_t>(needed) + 1);
    va_copy(copy, args);
    int written = std::vsnprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (written < 0) return false;
    out.assign(buf.data(), static_cast<std::size_t>(written));
    return true;
}

u_string::u_string(const char* text) : s_(text ? text : "") {}

u_string::u_string(const char* data, std::size_t n) : s_(data ? std::string(data, n) : std::string()) {}

u_string& u_string::operator=(const char* text) {
    s_ = text ? text : "";
    return *this;
}

u_string& u_string::operator=(int value) {
    s_ = std::to_string(value);
    return *this;
}

bool u_string::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out;
    bool ok = FormatV(out, format, args);
    va_end(args);
    s_ = ok ? std::move(out) : std::string();
    return ok;
}

void u_string::truncate(std::size_t n) {
    if (n < s_.size()) s_.resize(n);
}

bool u_string::ContainsIgnoreCase(const char* needle) const {
    if (needle == nullptr) return false;
    std::size_t m = std::strlen(needle);
    if (m == 0) return true;
    if (m > s_.size()) return false;
    // Tries every start position from 0 to size minus m and compares byte by byte after ASCII
    // folding.
    for (std::size_t i = 0; i + m <= s_.size(); ++i) {
        std::size_t j = 0;
        while (j < m && AsciiLower(s_[i + j]) == AsciiLower(needle[j])) ++j;
        if (j == m) return true;
    }
    return false;
}

bool u_string::CompareIgnoreCase(const char* other) const {
    if (other == nullptr) return false;
    std::size_t m = std::strlen(other);
    if (m != s_.size()) return false;
    for (std::size_t i = 0; i < m; ++i) {
        if (AsciiLower(s_[i]) != AsciiLower(other[i])) return false;
    }
    return true;
}

bool u_string::is_utf8() const {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    std::size_t n = s_.size();
    std::size_t i = 0;
    unsigned cp;
    while (i < n) {
        std::size_t len = DecodeOne(p + i, n - i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool u_string::Utf8Decode() {
    // Text that is not valid UTF-8 is taken to be Latin-1 already, so it stays as it is and true
    // is returned.
    if (!is_utf8()) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    std::size_t n = s_.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    unsigned cp = 0;
    bool whole = true;
    while (i < n) {
        std::size_t len = DecodeOne(p + i, n - i, &cp);
        // Code points up to 0xFF map to the same Latin-1 byte; for example C3 A9 becomes the
        // single byte E9, while E2 82 AC becomes '?' and clears whole.
        if (cp > 0xFF) whole = false;
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        i += len;
    }
    s_.swap(out);
    return whole;
}

std::string u_string::Utf8Encoded() const {
    std::string utf8;
    utf8.reserve(s_.size() * 2);
    for (unsigned char c : s_) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            // Bytes from 0x80 to 0xFF take two bytes; for example 0xE9 becomes C3 A9, since 0xE9
            // >> 6 is 3 and 0xE9 & 0x3F is 0x29.
            utf8 += static_cast<char>(0xc0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return utf8;
}
