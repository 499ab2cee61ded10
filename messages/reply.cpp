#include "messages/reply.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/json_grammar.h"
#include "queue/message_status.h"

namespace {

// A string ret reads as an integer: decimal digits with an optional sign,
// however many leading zeros ("0", "9", "00000000009"), as long as the value
// fits an int; false for any other text, which must never pass for an
// acceptance.
bool StringCode(const std::string& s, int* code) {
    const bool negative = !s.empty() && s[0] == '-';
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i == s.size()) return false;
    // INT_MIN's magnitude is the largest any int can take; stop there.
    const long long limit = -static_cast<long long>(INT_MIN);
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        if (v > limit) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX) return false;
    *code = static_cast<int>(v);
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a JSON number token denotes exactly 0 or 9. Decided on its
// decimal digits, never through a double, which would round 9.0000000000000001
// to 9 and 1e-400 to 0: the value is 0 when every digit is 0 (whatever the
// sign and exponent), and 9 when the only digit that is not 0 is one 9 that
// the point, moved by the exponent, leaves in the units place.
bool TokenIsZeroOrNine(const char* p, const char* end) {
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    std::string digits;
    for (; p != end && IsDigit(*p); ++p) digits += *p;
    // Digits before the point; the exponent moves it.
    long long point = static_cast<long long>(digits.size());
    if (p != end && *p == '.') {
        for (++p; p != end && IsDigit(*p); ++p) digits += *p;
    }
    long long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool down = p != end && *p == '-';
        if (p != end && (*p == '-' || *p == '+')) ++p;
        // Far beyond any number of digits a text can hold: a larger
        // exponent moves the point out of reach all the same.
        constexpr long long kFarOut = 1000000000000000LL;
        for (; p != end && IsDigit(*p); ++p) {
            if (exponent < kFarOut) exponent = exponent * 10 + (*p - '0');
        }
        if (down) exponent = -exponent;
    }
    if (p != end || digits.empty()) return false;  // not a number token
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return true;  // 0, -0, 0.0, 0e5
    if (negative || digits.find_last_not_of('0') != first || digits[first] != '9') return false;
    return point + exponent == static_cast<long long>(first) + 1;
}

// Whether ret counts as an acceptance: a number whose text (text[0,
// length), where the reader found it) denotes exactly 0 or 9, or a string
// reading as 0 or 9 (StringCode).
bool AcceptingCode(const Json::Value& ret, const char* text, std::size_t length) {
    if (ret.isString()) {
        int code = 0;
        return StringCode(ret.asString(), &code) && (code == 0 || code == 9);
    }
    if (!ret.isNumeric() || ret.isBool()) return false;
    const std::ptrdiff_t start = ret.getOffsetStart();
    const std::ptrdiff_t limit = ret.getOffsetLimit();
    if (start < 0 || limit <= start || static_cast<std::size_t>(limit) > length) return false;
    return TokenIsZeroOrNine(text + start, text + limit);
}

std::string StringMember(const Json::Value& object, const char* key) {
    const Json::Value& v = object[key];
    return v.isString() ? v.asString() : std::string();
}

}  // namespace

Json::Value ParseReply(const char* text) {
    if (text == nullptr) return Json::Value();  // "null input"
    return ParseReply(text, std::strlen(text));
}

namespace {

// A UTF-8 byte order mark that opens the reply is not part of it (RFC 8259
// lets a reader ignore it); one anywhere else is text that is not JSON.
void SkipByteOrderMark(const char** text, std::size_t* length) {
    static const char kBom[] = "\xef\xbb\xbf";
    if (*text != nullptr && *length >= 3 && std::memcmp(*text, kBom, 3) == 0) {
        *text += 3;
        *length -= 3;
    }
}

// ParseReply's work on the text after its byte order mark (see
// SkipByteOrderMark); *isJson tells whether the text was JSON at all.
Json::Value ParseReplyBytes(const char* text, std::size_t length, bool* isJson) {
    *isJson = false;
    if (text == nullptr) return Json::Value();
    Json::Value value;
    std::string message;
    if (VORN::ParseStrictJson(text, length, &value, &message)) {
        *isJson = true;
        return value;
    }
    Json::Value fallback(Json::objectValue);
    fallback["ret"] = 1;
    fallback["desc"] = message;
    return fallback;
}

}  // namespace

Json::Value ParseReply(const char* text, std::size_t length) {
    bool isJson = false;
    SkipByteOrderMark(&text, &length);
    return ParseReplyBytes(text, length, &isJson);
}

ReplyVerdict JudgeReply(const u_string& replyText) {
    ReplyVerdict verdict;
    const char* text = replyText.data();
    std::size_t length = replyText.length();
    SkipByteOrderMark(&text, &length);
    const Json::Value reply = ParseReplyBytes(text, length, &verdict.isJson);
    if (!reply.isObject() || !reply.isMember("ret") || reply["ret"].isNull()) return verdict;
    if (replyText.empty()) return verdict;

    verdict.error = StringMember(reply, "error");
    // The fallback object of a text that is not JSON has no text to judge
    // its ret on, and must never be accepted anyway.
    if (verdict.isJson && AcceptingCode(reply["ret"], text, length)) {
        verdict.outcome = ReplyOutcome::Accepted;
        verdict.text = StringMember(reply, "id");
    } else {
        verdict.outcome = ReplyOutcome::Refused;
        verdict.text = RefusalText(verdict.error);
    }
    return verdict;
}
