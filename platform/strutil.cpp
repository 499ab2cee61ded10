/*
 * Implements independent text helpers: in-place trimming, saturating decimal parsing,
 * integer-to-text in bases 2 to 36, ASCII lower-casing, bounded character replacement and line
 * flattening, for C strings and std::string. The helpers keep no state and do not call one
 * another, except u_trim2, which forwards to utils_trim. The C-string helpers that read or change
 * a given text return at once on a null pointer, utils_atoi with 0.
 */
#include "platform/strutil.h"

#include <climits>
#include <cstring>

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

void utils_trim(std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    // Assigns only when something was trimmed; an all-blank text ends with b equal to e and
    // becomes empty.
    if (b != 0 || e != text.size()) text = text.substr(b, e - b);
}

void utils_trim(char* text) {
    if (text == nullptr) return;
    std::size_t n = std::strlen(text);
    std::size_t b = 0, e = n;
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    // Moves the kept part to the front, and the terminator written at e - b cuts off the trailing
    // blanks; for example "  ab " (n 5) gives b 2 and e 4, so "ab" moves to index 0 and the
    // terminator goes at index 2.
    if (b > 0) std::memmove(text, text + b, e - b);
    text[e - b] = '\0';
}

void u_trim2(char* text) {
    utils_trim(text);
}

int utils_atoi(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    } else if (!(*p >= '0' && *p <= '9')) {
        return 0;
    }
    long long v = 0;
    // A negative result can reach 2147483648, one more than INT_MAX, so the magnitude limit
    // depends on the sign; v is a long long and holds it without overflow.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Stops at the first digit that passes the limit and ignores the rest, so "99999999999"
        // gives INT_MAX.
        if (v > limit) {
            v = limit;
            break;
        }
    }
    return static_cast<int>(negative ? -v : v);
}

char* utils_itoa(int value, char* out, int base) {
    if (base < 2 || base > 36) {
        out[0] = '\0';
        return out;
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char tmp[40];
    std::size_t n = 0;
    // Work on the magnitude as unsigned so INT_MIN does not overflow.
    unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(value))
                                       : static_cast<unsigned long long>(value);
    do {
        // Digits come out least significant first into tmp and are copied out in reverse; for
        // example 255 in base 16 gives "ff", and -10 in base 2 gives "-1010".
        tmp[n++] = digits[mag % static_cast<unsigned>(base)];
        mag /= static_cast<unsigned>(base);
    } while (mag != 0);
    std::size_t i = 0;
    if (value < 0) out[i++] = '-';
    while (n > 0) out[i++] = tmp[--n];
    out[i] = '\0';
    return out;
}

void utils_strlower(char* text) {
    if (text == nullptr) return;
    for (char* p = text; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
}

std::size_t utils_replace(char* text, char from, char to, std::size_t count) {
    if (text == nullptr) return 0;
    std::size_t replaced = 0;
    // Stops at count or at the terminator, whichever comes first, so a count larger than the text
    // does no harm.
    for (std::size_t i = 0; i < count && text[i] != '\0'; ++i) {
        if (text[i] == from) {
            text[i] = to;
            ++replaced;
        }
    }
    return replaced;
}

std::size_t utils_replace(std::string& text, char from, char to, std::size_t count) {
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < count && i < text.size(); ++i) {
        if (text[i] == from) {
            text[i] = to;
            ++replaced;
        }
    }
    return replaced;
}

std::string OneLine(std::string text) {
    // Breaks become blanks first, so a break at the end is then removed by the trailing-blank
    // loop; blanks at the start stay.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}
