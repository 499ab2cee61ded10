#include "platform/json_text.h"

#include <json/writer.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/base64.h"

namespace VORN {

namespace {

// Buffers from this size on are mapped on their own (see TextBuffer).
constexpr std::size_t kMappedFrom = std::size_t(1) << 20;

constexpr std::uint64_t kOnes = ~std::uint64_t(0) / 255;
constexpr std::uint64_t kHighs = kOnes * 0x80;

// Non-zero when any of eight bytes is a control character, '"' or '\\'.
// Word at a time: the Base64 data of photos is megabytes without a single
// one.
inline std::uint64_t SpecialBits(std::uint64_t w) {
    const std::uint64_t control = (w - kOnes * 0x20) & ~w;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t quote = (q - kOnes) & ~q;
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t backslash = (b - kOnes) & ~b;
    return (control | quote | backslash) & kHighs;
}

inline std::uint64_t Word(const char* s) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
}

// Length of the escaped form of one byte.
inline std::size_t EscapedLength(unsigned char c) {
    if (c == '"' || c == '\\') return 2;
    if (c >= 0x20) return 1;
    switch (c) {
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
            return 2;
        default:
            return 6;
    }
}

// Index of the first byte needing an escape, at or after from; n when none.
std::size_t FindSpecial(const char* s, std::size_t from, std::size_t n) {
    std::size_t i = from;
#if defined(__GNUC__)
    // Thirty-two bytes a step in vector registers where the compiler has
    // them (SSE2 on every x86-64), plain words otherwise.
    typedef unsigned char Bytes16 __attribute__((vector_size(16)));
    typedef std::uint64_t Words2 __attribute__((vector_size(16)));
    for (; i + 32 <= n; i += 32) {
        Bytes16 a;
        Bytes16 b;
        std::memcpy(&a, s + i, 16);
        std::memcpy(&b, s + i + 16, 16);
        const Bytes16 hits = reinterpret_cast<Bytes16>((a < 0x20) | (a == '"') | (a == '\\') | (b < 0x20) |
                                                       (b == '"') | (b == '\\'));
        const Words2 words = reinterpret_cast<Words2>(hits);
        if ((words[0] | words[1]) != 0) break;
    }
#else
    // Four words a step, one branch for all of them.
    for (; i + 32 <= n; i += 32) {
        if ((SpecialBits(Word(s + i)) | SpecialBits(Word(s + i + 8)) | SpecialBits(Word(s + i + 16)) |
             SpecialBits(Word(s + i + 24))) != 0) {
            break;
        }
    }
#endif
    for (; i + 8 <= n; i += 8) {
        if (SpecialBits(Word(s + i)) != 0) break;
    }
    for (; i < n; ++i) {
        if (EscapedLength(static_cast<unsigned char>(s[i])) != 1) return i;
    }
    return n;
}

std::size_t EscapedSize(const char* s, std::size_t n) {
    std::size_t size = n;
    for (std::size_t i = FindSpecial(s, 0, n); i < n; i = FindSpecial(s, i + 1, n)) {
        size += EscapedLength(static_cast<unsigned char>(s[i])) - 1;
    }
    return size;
}

char* WriteEscape(unsigned char c, char* o) {
    static const char kHex[] = "0123456789abcdef";
    *o++ = '\\';
    switch (c) {
        case '"':
            *o++ = '"';
            break;
        case '\\':
            *o++ = '\\';
            break;
        case '\b':
            *o++ = 'b';
            break;
        case '\f':
            *o++ = 'f';
            break;
        case '\n':
            *o++ = 'n';
            break;
        case '\r':
            *o++ = 'r';
            break;
        case '\t':
            *o++ = 't';
            break;
        default:
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 0xf];
            break;
    }
    return o;
}

// Length of one byte escaped for a document inside a string: its escape,
// escaped once more ('"' -> \" -> \\\", '\n' -> \n -> \\n).
inline std::size_t TwiceEscapedLength(unsigned char c) {
    if (c == '"' || c == '\\') return 4;
    const std::size_t once = EscapedLength(c);
    return once == 1 ? 1 : once + 1;
}

std::size_t TwiceEscapedSize(const char* s, std::size_t n) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) size += TwiceEscapedLength(static_cast<unsigned char>(s[i]));
    return size;
}

char* WriteEscapeTwice(unsigned char c, char* o) {
    char once[6];
    const char* end = WriteEscape(c, once);
    for (const char* p = once; p != end; ++p) {
        if (*p == '\\' || *p == '"') *o++ = '\\';
        *o++ = *p;
    }
    return o;
}

}  // namespace

TextBuffer::TextBuffer(std::size_t size) : size_(size) {
    if (size < kMappedFrom) {
        data_.reset(new char[size == 0 ? 1 : size]);
        return;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only advice: without huge pages the buffer works the same.
    ::madvise(p, size, MADV_HUGEPAGE);
    data_ = std::unique_ptr<char, TextBufferRelease>(static_cast<char*>(p), TextBufferRelease{size});
}

void TextBufferRelease::operator()(char* p) const noexcept {
    if (p == nullptr) return;
    if (mappedBytes == 0) {
        delete[] p;
    } else {
        ::munmap(p, mappedBytes);
    }
}

char* JsonTextWriter::Take(std::size_t n) {
    const std::size_t at = size_;
    size_ += n;
    if (out_ == nullptr || size_ > capacity_) return nullptr;
    return out_ + at;
}

void JsonTextWriter::Raw(const char* text, std::size_t n) {
    if (char* o = Take(n)) std::memcpy(o, text, n);
}

void JsonTextWriter::String(const char* text, std::size_t n) {
    if (nested_) {
        // Quotes of a string inside a document inside a string: \".
        const std::size_t escaped = TwiceEscapedSize(text, n);
        char* o = Take(escaped + 4);
        if (o == nullptr) return;
        *o++ = '\\';
        *o++ = '"';
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (EscapedLength(c) == 1) {
                *o++ = static_cast<char>(c);
            } else {
                o = WriteEscapeTwice(c, o);
            }
        }
        *o++ = '\\';
        *o = '"';
        return;
    }
    if (!Writing()) {
        strings_.push_back({text, n, EscapedSize(text, n)});
        size_ += strings_.back().escapedSize + 2;
        return;
    }
    // A string the measuring pass did not see cannot be sized: counting it
    // as one byte over makes Write report the mismatch.
    std::size_t escaped = capacity_ + 1;
    if (nextString_ < strings_.size()) {
        const Measured& measured = strings_[nextString_++];
        if (measured.text == text && measured.size == n) escaped = measured.escapedSize;
    }
    char* o = Take(escaped + 2);
    if (o == nullptr) return;
    *o++ = '"';
    if (escaped == n) {
        std::memcpy(o, text, n);
        o += n;
    } else {
        std::size_t i = 0;
        for (std::size_t special = FindSpecial(text, 0, n); special < n; special = FindSpecial(text, i, n)) {
            std::memcpy(o, text + i, special - i);
            o += special - i;
            o = WriteEscape(static_cast<unsigned char>(text[special]), o);
            i = special + 1;
        }
        std::memcpy(o, text + i, n - i);
        o += n - i;
    }
    *o = '"';
}

void JsonTextWriter::Base64(const void* data, std::size_t n) {
    // Base64 letters need no escape at either level; only the quotes do.
    char* o = Take(sBase64::EncodedSize(n) + (nested_ ? 4 : 2));
    if (o == nullptr) return;
    if (nested_) *o++ = '\\';
    *o++ = '"';
    o = sBase64::EncodeTo(data, n, o);
    if (nested_) *o++ = '\\';
    *o = '"';
}

void JsonTextWriter::ValueAsText(const Json::Value& value) {
    // A document's punctuation, numbers and literals need no escape, so
    // only its strings are treated differently inside. Value never comes
    // back here, so documents do not nest.
    Raw('"');
    nested_ = true;
    Value(value);
    nested_ = false;
    Raw('"');
}

void JsonTextWriter::Value(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            Raw("null", 4);
            break;
        case Json::booleanValue:
            if (value.asBool()) {
                Raw("true", 4);
            } else {
                Raw("false", 5);
            }
            break;
        case Json::intValue: {
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits, value.asLargestInt());
            Raw(digits, static_cast<std::size_t>(r.ptr - digits));
            break;
        }
        case Json::uintValue: {
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits, value.asLargestUInt());
            Raw(digits, static_cast<std::size_t>(r.ptr - digits));
            break;
        }
        case Json::realValue: {
            // Rare in requests: jsoncpp's own formatting keeps the digits exact.
            const std::string text = Json::valueToString(value.asDouble());
            Raw(text.data(), text.size());
            break;
        }
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (value.getString(&begin, &end)) {
                String(begin, static_cast<std::size_t>(end - begin));
            } else {
                String("", 0);
            }
            break;
        }
        case Json::arrayValue: {
            Raw('[');
            const Json::ArrayIndex count = value.size();
            for (Json::ArrayIndex i = 0; i < count; ++i) {
                if (i > 0) Raw(',');
                Value(value[i]);
            }
            Raw(']');
            break;
        }
        case Json::objectValue: {
            Raw('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) Raw(',');
                first = false;
                const char* end = nullptr;
                const char* name = it.memberName(&end);
                String(name, static_cast<std::size_t>(end - name));
                Raw(':');
                Value(*it);
            }
            Raw('}');
            break;
        }
    }
}

std::string JsonText(const Json::Value& value) {
    TextBuffer text;
    if (!JsonTextWriter::Write([&](JsonTextWriter& w) { w.Value(value); }, &text)) throw std::bad_alloc();
    return text.str();
}

}  // namespace VORN
