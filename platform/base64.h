#pragma once
// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).

#include <cstddef>
#include <string>

namespace VORN {

class sBase64 {
public:
    // Encodes n bytes at data; returns the Base64 text (empty for n == 0).
    // The output is sized once up front, so megabyte inputs cost one pass.
    // Throws std::bad_alloc only when the output cannot be allocated.
    static std::string Encode(const void* data, std::size_t n);
};

}  // namespace VORN
