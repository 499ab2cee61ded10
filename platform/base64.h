#pragma once
// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).

#include <cstddef>
#include <string>

namespace VORN {

class sBase64 {
public:
    // The length of the Base64 text of n bytes.
    static constexpr std::size_t EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

    // Encodes n bytes at data into out, which must have room for
    // EncodedSize(n) characters; returns the end of what was written. No
    // terminator is added. Cannot fail.
    static char* EncodeTo(const void* data, std::size_t n, char* out);

    // Encodes n bytes at data; returns the Base64 text (empty for n == 0).
    // Throws std::bad_alloc only when the output cannot be allocated.
    static std::string Encode(const void* data, std::size_t n);
};

}  // namespace VORN
