// The reading and judging of the endpoint's reply, for any bytes:
// - text the strict reader passes is JSON to jsoncpp too, with the same
//   value (lone surrogate escapes aside, which jsoncpp refuses or mangles,
//   and numbers beyond the double's range, which it refuses),
//   and writing that value out and reading it again gives it back;
// - text the strict reader refuses is never judged as sent: it is a refusal
//   with "Erro: " alone, unless it is empty (then nothing is recorded);
// - text it passes is judged by its ret, id and error members.

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "messages/reply.h"
#include "platform/json_grammar.h"
#include "platform/json_text.h"

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when the text holds a \u escape of a surrogate (D800 to DFFF).
bool HasSurrogateEscape(const std::string& text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] == 'u' && i + 5 < text.size() && Hex(text[i + 2]) == 0xD && Hex(text[i + 3]) >= 8) {
            return true;
        }
        ++i;  // the escaped character
    }
    return false;
}

// Whether a number token denotes exactly 0 or 9, found by writing its
// decimal expansion out in full (the judge works on the digits without
// doing so).
bool TokenIsZeroOrNine(std::string t) {
    const bool negative = t[0] == '-';
    if (negative) t.erase(0, 1);
    const std::size_t e = t.find_first_of("eE");
    std::string mantissa = t.substr(0, e);
    if (mantissa.find_first_not_of("0.") == std::string::npos) return true;
    long long exponent = 0;
    if (e != std::string::npos) {
        std::string digits = t.substr(e + 1);
        const bool down = digits[0] == '-';
        if (digits[0] == '-' || digits[0] == '+') digits.erase(0, 1);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        // A digit that is not 0 moved this far is neither 0 nor 9.
        if (digits.size() > 6) return false;
        exponent = digits.empty() ? 0 : std::stoll(digits);
        if (down) exponent = -exponent;
    }
    const std::size_t dot = mantissa.find('.');
    std::string whole = mantissa.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : mantissa.substr(dot + 1);
    if (exponent > 0) {
        const std::size_t shift = static_cast<std::size_t>(exponent);
        if (fraction.size() < shift) fraction.resize(shift, '0');
        whole += fraction.substr(0, shift);
        fraction.erase(0, shift);
    } else if (exponent < 0) {
        const std::size_t shift = static_cast<std::size_t>(-exponent);
        if (whole.size() < shift) whole.insert(0, shift - whole.size(), '0');
        fraction.insert(0, whole.substr(whole.size() - shift));
        whole.erase(whole.size() - shift);
    }
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
    return !negative && whole == "9" && fraction.find_first_not_of('0') == std::string::npos;
}

// Whether ret counts as 0 or 9: a number whose token (text[start, limit))
// denotes exactly 0 or 9, or a string of digits with an optional sign, of
// any length.
bool ReadsAsZeroOrNine(const Json::Value& ret, const std::string& text) {
    if (ret.isNumeric() && !ret.isBool()) {
        const std::string token =
            text.substr(static_cast<std::size_t>(ret.getOffsetStart()),
                        static_cast<std::size_t>(ret.getOffsetLimit() - ret.getOffsetStart()));
        Json::Value alone;
        std::string error;
        fuzzsupport::Require(VORN::ParseStrictJson(token.data(), token.size(), &alone, &error) && alone == ret,
                             "a number's offsets frame its own token", fuzzsupport::Escaped(token));
        return TokenIsZeroOrNine(token);
    }
    if (!ret.isString()) return false;
    std::string s = ret.asString();
    const char sign = s.empty() ? '\0' : s[0];
    if (sign == '-' || sign == '+') s.erase(0, 1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string significant = s.substr(std::min(s.find_first_not_of('0'), s.size()));
    return significant.empty() || (significant == "9" && sign != '-');
}

// True when the value holds an infinite number: text beyond the double's
// range, which jsoncpp refuses.
bool HasInfinity(const Json::Value& value) {
    if (value.isDouble() && std::isinf(value.asDouble())) return true;
    for (const Json::Value& member : value) {
        if (HasInfinity(member)) return true;
    }
    return false;
}

// jsoncpp configured as strictly as it goes, as the daemon used it before.
bool JsoncppReads(const std::string& text, Json::Value* value) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["skipBom"] = false;
    builder["failIfExtra"] = true;
    builder["allowSpecialFloats"] = false;
    builder["allowSingleQuotes"] = false;
    std::string message;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(text.data(), text.data() + text.size(), value, &message);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzzsupport::Escaped;
    using fuzzsupport::Require;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Json::Value value;
    std::string error;
    bool ok = VORN::ParseStrictJson(text.data(), text.size(), &value, &error);
    Require(ok == error.empty(), "an error text exactly when the text is refused", error);

    if (ok) {
        Json::Value theirs;
        const bool theyRead = JsoncppReads(text, &theirs);
        Require((theyRead && theirs == value) || HasSurrogateEscape(text) || (!theyRead && HasInfinity(value)),
                "jsoncpp reads the same value from text the strict reader passes", Escaped(text));
        const std::string written = VORN::JsonText(value);
        Json::Value again;
        Require(VORN::ParseStrictJson(written.data(), written.size(), &again, &error) && again == value,
                "a value written out reads back as itself", Escaped(written));
    }

    // The judge skips a byte order mark that opens the reply, and only that.
    const std::string bom = "\xef\xbb\xbf";
    const std::string body = text.compare(0, 3, bom) == 0 ? text.substr(3) : text;
    if (body.size() != text.size()) {
        value = Json::Value();
        ok = VORN::ParseStrictJson(body.data(), body.size(), &value, &error);
    }

    const ReplyVerdict verdict = JudgeReply(u_string(text));
    if (text.empty()) {
        Require(verdict.outcome == ReplyOutcome::NoReply, "the empty reply records nothing");
    } else if (!ok) {
        Require(verdict.outcome == ReplyOutcome::Refused && verdict.text.str() == "Erro: ",
                "text that is not JSON is a refusal with \"Erro: \" alone", Escaped(text));
    } else if (!value.isObject() || !value.isMember("ret") || value["ret"].isNull()) {
        Require(verdict.outcome == ReplyOutcome::NoReply, "JSON without a ret records nothing", Escaped(text));
    } else {
        const Json::Value& reply = value;
        const Json::Value& id = reply["id"];
        const Json::Value& err = reply["error"];
        const std::string idText = id.isString() ? id.asString() : std::string();
        const std::string errText = err.isString() ? err.asString().c_str() : "";
        const bool accepted = ReadsAsZeroOrNine(reply["ret"], body);
        Require(accepted ? verdict.outcome == ReplyOutcome::Accepted && verdict.text.str() == idText
                         : verdict.outcome == ReplyOutcome::Refused && verdict.text.str() == "Erro: " + errText,
                "a ret of 0 or 9 is accepted with its id, any other ret refused with its error", Escaped(text));
    }
    return 0;
}
