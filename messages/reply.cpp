#include "messages/reply.h"

#include <climits>
#include <cstring>
#include <string>

#include "platform/json_grammar.h"
#include "queue/message_status.h"

namespace {

// The reply's ret as an integer, or false when it cannot count as one. A
// string of decimal digits, with an optional sign, reads as that integer
// however many leading zeros it has ("0", "9", "00000000009"), as long as
// the value fits an int; any other non-number must never pass for an
// acceptance.
bool ReplyCode(const Json::Value& ret, int* code) {
    if (ret.isInt()) {
        *code = ret.asInt();
        return true;
    }
    if (ret.isNumeric() && !ret.isBool()) {
        double d = ret.asDouble();
        *code = d >= INT_MAX ? INT_MAX : d <= INT_MIN ? INT_MIN : static_cast<int>(d);
        return true;
    }
    if (ret.isString()) {
        const std::string s = ret.asString();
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
    return false;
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

// ParseReply's work; *isJson tells whether the text was JSON at all.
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
    return ParseReplyBytes(text, length, &isJson);
}

ReplyVerdict JudgeReply(const u_string& replyText) {
    ReplyVerdict verdict;
    const Json::Value reply = ParseReplyBytes(replyText.data(), replyText.length(), &verdict.isJson);
    if (!reply.isObject() || !reply.isMember("ret") || reply["ret"].isNull()) return verdict;
    if (replyText.empty()) return verdict;

    int code = 0;
    verdict.error = StringMember(reply, "error");
    if (ReplyCode(reply["ret"], &code) && (code == 0 || code == 9)) {
        verdict.outcome = ReplyOutcome::Accepted;
        verdict.text = StringMember(reply, "id");
    } else {
        verdict.outcome = ReplyOutcome::Refused;
        verdict.text = RefusalText(verdict.error);
    }
    return verdict;
}
