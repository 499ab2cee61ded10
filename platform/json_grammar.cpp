/*
 * Parses one JSON document from a byte range into a jsoncpp value, more strictly than jsoncpp's
 * own reader. ParseStrictJson resets its outputs, runs a StrictReader over the text, and turns any
 * exception into an "out of memory" failure. StrictReader is a recursive-descent parser: Value
 * records each value's byte offsets, ValueAt dispatches on the first byte, and Object and Array
 * share the Items loop. Integer tokens become Int64 or UInt64 through IntegerValue, and other
 * numbers become doubles through DoubleValue. Every failure stops the parse with one message that
 * names the byte offset where reading stopped.
 */
#include "platform/json_grammar.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

namespace VORN {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for any byte that is not a hex digit, which Hex4 treats as a syntax error.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point in 1 to 4 bytes. For example, 0xE9 takes the two-byte branch and gives 0xC3
// 0xA9. Hex4 yields at most 0xFFFF, so the four-byte branch is reached only through a surrogate
// pair combined in Escape.
void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// An integer token as jsoncpp stores it: Int64 when it fits, UInt64 for the
// positive values above that; false when neither holds it.
bool IntegerValue(const char* begin, const char* end, Json::Value* out) {
    // Precondition: Number has already checked the token, so it is an optional '-' followed by
    // ASCII digits only. The negative limit is 2^63, which lets INT64_MIN be read.
    const bool negative = *begin == '-';
    if (negative) ++begin;
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    for (const char* p = begin; p != end; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // magnitude*10+digit stays within limit exactly when magnitude <= (limit-digit)/10. For
        // "18446744073709551616", the last digit 6 meets magnitude 1844674407370955161, which is
        // above 1844674407370955160, so the call returns false.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    // Only -9223372036854775808 reaches magnitude == limit, and negating that magnitude as an
    // Int64 would overflow, so the minimum is stored directly.
    if (negative) {
        *out = Json::Value(magnitude == limit ? std::numeric_limits<Json::Int64>::min()
                                              : -static_cast<Json::Int64>(magnitude));
    } else if (magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        *out = Json::Value(static_cast<Json::Int64>(magnitude));
    } else {
        *out = Json::Value(static_cast<Json::UInt64>(magnitude));
    }
    return true;
}

// from_chars reads without regard to the locale and rounds correctly; only
// out of the double's range does it give no value, and there the classic
// stream reading decides: the nearest subnormal or zero below the range,
// the largest double above it, which stands for infinity.
double DoubleValue(const char* begin, const char* end) {
    double d = 0;
    const std::from_chars_result r = std::from_chars(begin, end, d);
    // Returns only when the whole token was read; an out-of-range result falls through to the
    // stream.
    if (r.ec == std::errc() && r.ptr == end) return d;
    std::istringstream in(std::string(begin, end));
    // Uses the classic locale so that '.' is the decimal point whatever the process locale is.
    in.imbue(std::locale::classic());
    in >> d;
    // This is how a token such as "1e400" ends as +infinity and "-1e400" as -infinity.
    if (d == std::numeric_limits<double>::max()) return std::numeric_limits<double>::infinity();
    if (d == std::numeric_limits<double>::lowest()) return -std::numeric_limits<double>::infinity();
    return d;
}

class StrictReader {
public:
    // begin_ stays fixed so that Fail can report offsets from the start of the text.
    StrictReader(const char* text, std::size_t length) : begin_(text), p_(text), end_(text + length) {}

    // The text must hold exactly one value; only JSON white space may surround it.
    bool Document(Json::Value* out) {
        SkipSpace();
        if (!Value(out, 0)) return false;
        SkipSpace();
        if (p_ != end_) return Fail("text after the value");
        return true;
    }

    const std::string& Error() const { return error_; }

private:
    bool Fail(const char* what) {
        // The offset is where p_ stopped. For example, "[1,]" fails with "value expected at byte
        // 3", because the ']' after the comma cannot start a value.
        error_ = std::string(what) + " at byte " + std::to_string(p_ - begin_);
        return false;
    }

    bool At(char c) const { return p_ != end_ && *p_ == c; }

    // Skips only the four white-space bytes that JSON allows; form feeds and other bytes are left
    // for the caller to reject.
    void SkipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool Word(const char* word, std::size_t n, Json::Value v, Json::Value* out) {
        // The whole word must be present, so "nul" fails here. "truex" passes here but fails later
        // in Document as text after the value.
        if (static_cast<std::size_t>(end_ - p_) < n || std::char_traits<char>::compare(p_, word, n) != 0) {
            return Fail("unknown word");
        }
        p_ += n;
        *out = std::move(v);
        return true;
    }

    // One value, with the offsets of its text: a number is judged on its
    // token (see messages/reply.cpp), never only on the double it reads as.
    bool Value(Json::Value* out, int depth) {
        const char* start = p_;
        if (!ValueAt(out, depth)) return false;
        // The offsets are set after ValueAt returns, so nested values already carry their own
        // offsets. start never includes leading space, because every caller skips white space
        // first.
        out->setOffsetStart(start - begin_);
        out->setOffsetLimit(p_ - begin_);
        return true;
    }

    bool ValueAt(Json::Value* out, int depth) {
        if (p_ == end_) return Fail("value missing");
        switch (*p_) {
            case '{':
                // Depth grows only on entering an object or array; scalars never count toward
                // kJsonMaxDepth.
                return Object(out, depth + 1);
            case '[':
                return Array(out, depth + 1);
            case '"': {
                std::string s;
                if (!String(&s)) return false;
                *out = Json::Value(s);
                return true;
            }
            case 't':
                return Word("true", 4, Json::Value(true), out);
            case 'f':
                return Word("false", 5, Json::Value(false), out);
            case 'n':
                return Word("null", 4, Json::Value(), out);
            default:
                if (*p_ == '-' || IsDigit(*p_)) return Number(out);
                return Fail("value expected");
        }
    }

    // The items of an array or an object, from its opening byte to close;
    // item reads one item and stores it.
    template <typename ReadItem>
    bool Items(char close, const char* separatorExpected, ReadItem item) {
        // Steps over the opening '{' or '[', which ValueAt has already seen.
        ++p_;
        SkipSpace();
        if (At(close)) {
            ++p_;
            return true;
        }
        for (;;) {
            if (!item()) return false;
            SkipSpace();
            // After a comma the next item must read a value, so a trailing comma such as "[1,]" is
            // rejected.
            if (At(',')) {
                ++p_;
                SkipSpace();
            } else if (At(close)) {
                ++p_;
                return true;
            } else {
                return Fail(separatorExpected);
            }
        }
    }

    bool Object(Json::Value* out, int depth) {
        // The depth is checked before the value is replaced, so nesting past the limit fails
        // before any deeper recursion.
        if (depth > kJsonMaxDepth) return Fail("nesting too deep");
        *out = Json::Value(Json::objectValue);
        return Items('}', "',' or '}' expected", [&] {
            if (!At('"')) return Fail("member name expected");
            std::string name;
            if (!String(&name)) return false;
            SkipSpace();
            if (!At(':')) return Fail("':' expected");
            ++p_;
            SkipSpace();
            Json::Value member;
            if (!Value(&member, depth)) return false;
            // A repeated name keeps its last value, as jsoncpp does.
            (*out)[name] = std::move(member);
            return true;
        });
    }

    bool Array(Json::Value* out, int depth) {
        if (depth > kJsonMaxDepth) return Fail("nesting too deep");
        *out = Json::Value(Json::arrayValue);
        return Items(']', "',' or ']' expected", [&] {
            Json::Value element;
            if (!Value(&element, depth)) return false;
            out->append(std::move(element));
            return true;
        });
    }

    bool Hex4(unsigned* cp) {
        // At least four bytes must remain before any of them is read.
        if (end_ - p_ < 4) return Fail("four hex digits expected");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(p_[i]);
            if (d < 0) return Fail("four hex digits expected");
            v = v * 16 + static_cast<unsigned>(d);
        }
        p_ += 4;
        *cp = v;
        return true;
    }

    bool Escape(std::string* out) {
        ++p_;  // the backslash
        if (p_ == end_) return Fail("string not closed");
        const char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out->push_back(c);
                return true;
            case 'b':
                out->push_back('\b');
                return true;
            case 'f':
                out->push_back('\f');
                return true;
            case 'n':
                out->push_back('\n');
                return true;
            case 'r':
                out->push_back('\r');
                return true;
            case 't':
                out->push_back('\t');
                return true;
            case 'u':
                break;
            default:
                // Steps back so that the error offset points at the unknown escape letter rather
                // than past it.
                --p_;
                return Fail("unknown escape");
        }
        unsigned cp = 0;
        if (!Hex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
            const char* second = p_;
            p_ += 2;
            unsigned low = 0;
            if (!Hex4(&low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
                p_ = second;  // the second escape stands on its own
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        return true;
    }

    bool String(std::string* out) {
        ++p_;  // the opening quote
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
            out->append(run, p_);
            if (p_ == end_) return Fail("string not closed");
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            // Raw bytes below 0x20 end the scan here and are refused; they are allowed only in
            // escaped form.
            if (*p_ != '\\') return Fail("control character in string");
            if (!Escape(out)) return false;
        }
    }

    bool Digits() {
        if (p_ == end_ || !IsDigit(*p_)) return Fail("digit expected");
        while (p_ != end_ && IsDigit(*p_)) ++p_;
        return true;
    }

    bool Number(Json::Value* out) {
        const char* start = p_;
        bool integral = true;
        if (At('-')) ++p_;
        // A lone 0 may not be followed by more digits, so "01" and "-01" fail while "0" and "-0.5"
        // pass.
        if (At('0')) {
            ++p_;
            if (p_ != end_ && IsDigit(*p_)) return Fail("leading zero in number");
        } else if (!Digits()) {
            return false;
        }
        if (At('.')) {
            integral = false;
            ++p_;
            if (!Digits()) return false;
        }
        if (At('e') || At('E')) {
            integral = false;
            ++p_;
            if (At('+') || At('-')) ++p_;
            if (!Digits()) return false;
        }
        // An integral token too large for Int64 or UInt64 falls back to a double; for example,
        // "18446744073709551616" reads as about 1.8446744073709552e19.
        if (integral && IntegerValue(start, p_, out)) return true;
        *out = Json::Value(DoubleValue(start, p_));
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string error_;
};

}  // namespace

bool ParseStrictJson(const char* text, std::size_t length, Json::Value* value, std::string* error) {
    *value = Json::Value();
    error->clear();
    // A null pointer is refused even when length is 0.
    if (text == nullptr) {
        *error = "no text";
        return false;
    }
    try {
        StrictReader reader(text, length);
        Json::Value parsed;
        if (!reader.Document(&parsed)) {
            *error = reader.Error();
            return false;
        }
        *value = std::move(parsed);
        return true;
    } catch (const std::exception&) {
        // Only allocation can fail here.
        *value = Json::Value();
        *error = "out of memory";
        return false;
    }
}

}  // namespace VORN
