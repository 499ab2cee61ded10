#include "platform/base64.h"

#include <cstdint>
#include <cstring>

namespace VORN {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both characters of every 12-bit group: one lookup and one two-byte store
// per half of a three-byte group, instead of four of each. Photos of several
// megabytes go through here on every parcel notice.
struct PairTable {
    std::uint16_t pair[4096];
};

// Each entry holds its two characters in memory order, so that four entries
// combine into one eight-byte store.
constexpr PairTable MakePairTable() {
    PairTable t{};
    for (int i = 0; i < 4096; ++i) {
        const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
        const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i & 0x3f]));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        t.pair[i] = static_cast<std::uint16_t>(first << 8 | second);
#else
        t.pair[i] = static_cast<std::uint16_t>(second << 8 | first);
#endif
    }
    return t;
}

constexpr PairTable kPairs = MakePairTable();

inline void PutPair(char* out, std::uint32_t group) {
    std::memcpy(out, &kPairs.pair[group], 2);
}

// Eight characters of six bytes (a big-endian 48-bit word) in one store.
inline void PutOctet(char* out, std::uint64_t w) {
    const std::uint64_t p0 = kPairs.pair[(w >> 36) & 0xfff];
    const std::uint64_t p1 = kPairs.pair[(w >> 24) & 0xfff];
    const std::uint64_t p2 = kPairs.pair[(w >> 12) & 0xfff];
    const std::uint64_t p3 = kPairs.pair[w & 0xfff];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const std::uint64_t v = p0 << 48 | p1 << 32 | p2 << 16 | p3;
#else
    const std::uint64_t v = p0 | p1 << 16 | p2 << 32 | p3 << 48;
#endif
    std::memcpy(out, &v, 8);
}

// Six input bytes (48 bits) give eight characters. They are read as one
// eight-byte word (the caller guarantees eight readable bytes) turned
// big-endian, so that the groups come out by plain shifts.
inline std::uint64_t Load48(const unsigned char* in) {
    std::uint64_t w;
    std::memcpy(&w, in, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return w >> 16;
#elif defined(__GNUC__)
    return __builtin_bswap64(w) >> 16;
#else
    return (std::uint64_t(in[0]) << 40) | (std::uint64_t(in[1]) << 32) | (std::uint64_t(in[2]) << 24) |
           (std::uint64_t(in[3]) << 16) | (std::uint64_t(in[4]) << 8) | std::uint64_t(in[5]);
#endif
}

}  // namespace

char* sBase64::EncodeTo(const void* data, std::size_t n, char* out) {
    const auto* in = static_cast<const unsigned char*>(data);
    if (n == 0 || in == nullptr) return out;
    char* o = out;
    std::size_t i = 0;
    // i + 26: the last load of a step reads two bytes past its six.
    for (; i + 26 <= n; i += 24, o += 32) {
        PutOctet(o, Load48(in + i));
        PutOctet(o + 8, Load48(in + i + 6));
        PutOctet(o + 16, Load48(in + i + 12));
        PutOctet(o + 24, Load48(in + i + 18));
    }
    for (; i + 3 <= n; i += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        PutPair(o, v >> 12);
        PutPair(o + 2, v & 0xfff);
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16;
        PutPair(o, v >> 12);
        o[2] = '=';
        o[3] = '=';
        o += 4;
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
        PutPair(o, v >> 12);
        o[2] = kAlphabet[(v >> 6) & 0x3f];
        o[3] = '=';
        o += 4;
    }
    return o;
}

std::string sBase64::Encode(const void* data, std::size_t n) {
    std::string out;
    if (n == 0 || data == nullptr) return out;
    out.resize(EncodedSize(n));
    EncodeTo(data, n, &out[0]);
    return out;
}

}  // namespace VORN
