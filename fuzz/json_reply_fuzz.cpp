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

// Whether ret counts as 0 or 9: a number cut to its integer part, or a
// string of digits with an optional sign, of any length.
bool ReadsAsZeroOrNine(const Json::Value& ret) {
    if (ret.isNumeric() && !ret.isBool()) {
        const double whole = std::trunc(ret.asDouble());
        return whole == 0 || whole == 9;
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
    const bool ok = VORN::ParseStrictJson(text.data(), text.size(), &value, &error);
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
        const bool accepted = ReadsAsZeroOrNine(reply["ret"]);
        Require(accepted ? verdict.outcome == ReplyOutcome::Accepted && verdict.text.str() == idText
                         : verdict.outcome == ReplyOutcome::Refused && verdict.text.str() == "Erro: " + errText,
                "a ret of 0 or 9 is accepted with its id, any other ret refused with its error", Escaped(text));
    }
    return 0;
}
