#include "platform/base64.h"

namespace VORN {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string sBase64::Encode(const void* data, std::size_t n) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    if (n == 0 || in == nullptr) return out;
    out.resize((n + 2) / 3 * 4);
    char* o = &out[0];

    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        *o++ = kAlphabet[(v >> 18) & 0x3f];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
        *o++ = kAlphabet[(v >> 6) & 0x3f];
        *o++ = kAlphabet[v & 0x3f];
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        const unsigned v = unsigned(in[i]) << 16;
        *o++ = kAlphabet[(v >> 18) & 0x3f];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
        *o++ = '=';
        *o++ = '=';
    } else if (rest == 2) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        *o++ = kAlphabet[(v >> 18) & 0x3f];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
        *o++ = kAlphabet[(v >> 6) & 0x3f];
        *o++ = '=';
    }
    return out;
}

}  // namespace VORN
