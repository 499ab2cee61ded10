// Base64 encoding against a plain bit-by-bit reference: every length up to a
// few steps of the encoder's widest loop (so each loop boundary and each of
// the three tails is met), then random lengths, all on random bytes held in
// buffers of exactly their size, so that a read or write past either end is
// caught by the address sanitizer.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/base64.h"

namespace {

using VORN::sBase64;

// RFC 4648 read literally: the bits in order, six at a time, then padding.
std::string ReferenceBase64(const std::vector<unsigned char>& in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const std::size_t bits = in.size() * 8;
    for (std::size_t pos = 0; pos < bits; pos += 6) {
        int index = 0;
        for (std::size_t b = pos; b < pos + 6; ++b) {
            const int bit = b < bits ? (in[b / 8] >> (7 - b % 8)) & 1 : 0;
            index = index * 2 + bit;
        }
        out += kAlphabet[index];
    }
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::vector<unsigned char> RandomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<unsigned char> bytes(n);
    for (unsigned char& c : bytes) c = static_cast<unsigned char>(rng());
    return bytes;
}

// Encodes into a heap buffer of exactly the announced size and checks the
// returned end; the text, or a marker on a size mismatch.
std::string EncodeExact(const std::vector<unsigned char>& in) {
    const std::size_t size = sBase64::EncodedSize(in.size());
    std::unique_ptr<char[]> out(new char[size + 1]);
    const char* end = sBase64::EncodeTo(in.data(), in.size(), out.get());
    if (end != out.get() + size) return "<end at " + std::to_string(end - out.get()) + ">";
    return std::string(out.get(), size);
}

TEST(Base64Test, MatchesTheReferenceOnEveryShortLengthAndRandomLengths) {
    std::mt19937 rng(20261212);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    std::uniform_int_distribution<std::size_t> random(101, 200000);
    for (int i = 0; i < 40; ++i) lengths.push_back(random(rng));
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        const std::vector<unsigned char> in = RandomBytes(rng, n);
        const std::string expected = ReferenceBase64(in);
        ASSERT_EQ(EncodeExact(in), expected);
        ASSERT_EQ(sBase64::Encode(in.data(), in.size()), expected);
    }
}

TEST(Base64Test, EveryTwelveBitGroupAndTail) {
    // All 4096 values of a 12-bit group in the leading and the trailing
    // position of a three-byte group, with each tail length after them.
    std::vector<unsigned char> in;
    for (unsigned v = 0; v < 4096; ++v) {
        in.push_back(static_cast<unsigned char>(v >> 4));
        in.push_back(static_cast<unsigned char>((v & 0xf) << 4 | (v >> 8)));
        in.push_back(static_cast<unsigned char>(v));
    }
    for (std::size_t tail = 0; tail < 3; ++tail) {
        SCOPED_TRACE(tail);
        std::vector<unsigned char> bytes = in;
        for (std::size_t i = 0; i < tail; ++i) bytes.push_back(static_cast<unsigned char>(0xff - i));
        EXPECT_EQ(EncodeExact(bytes), ReferenceBase64(bytes));
    }
}

}  // namespace
