#include "messages/request.h"

#include <json/reader.h>

#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <sstream>

#include "messages/message_status.h"
#include "platform/http_client.h"
#include "platform/outcome.h"
#include "platform/vivovi.h"
#include "utils/DataReader.h"

namespace {

const char kSenderName[] = "Quenbra";

// The reply's ret as an integer, or false when it cannot count as one. A
// string holding a plain integer ("0", "9") reads as that integer; any other
// non-number must never pass for an acceptance.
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
        std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        if (i == s.size() || s.size() - i > 10) return false;
        long long v = 0;
        for (std::size_t j = i; j < s.size(); ++j) {
            if (s[j] < '0' || s[j] > '9') return false;
            v = v * 10 + (s[j] - '0');
        }
        if (s[0] == '-') v = -v;
        if (v < INT_MIN || v > INT_MAX) return false;
        *code = static_cast<int>(v);
        return true;
    }
    return false;
}

// The facts every outcome of the queue row starts from.
VORN::MessageOutcome OutcomeOf(VORN::DataReader& queueRow, VORN::Delivery delivery) {
    VORN::MessageOutcome o;
    o.rowId = queueRow.GetInt("id");
    o.tipo = queueRow.GetInt("tipo");
    o.delivery = delivery;
    return o;
}

// Parses like ParseReply; *isJson tells whether the text was JSON at all.
Json::Value ParseReplyText(const char* text, bool* isJson);

std::string StringMember(const Json::Value& object, const char* key) {
    const Json::Value& v = object[key];
    return v.isString() ? v.asString() : std::string();
}

}  // namespace

int BuildNumber() { return 2104161432; }

RequestMap BaseRequest(VORN::vorn_vivovi& context, VORN::DataReader& queueRow, int msgtype, int vid) {
    RequestMap request;
    request["build"] = BuildNumber();
    request["vid"] = vid;
    request["cmsgid"] = queueRow.GetInt("id");
    request["clienteid"] = context.clientId;
    request["msgtype"] = msgtype;
    request["dtcriacao"] = queueRow.GetString("dtcriacao").str();
    request["appname"] = "trelvano";
    return request;
}

Json::Value ParseReply(const char* text) {
    bool isJson = false;
    return ParseReplyText(text, &isJson);
}

namespace {

Json::Value ParseReplyText(const char* text, bool* isJson) {
    *isJson = false;
    if (text == nullptr) return Json::Value();  // "null input"
    // Standard JSON only: jsoncpp's own leniencies (trailing commas, a
    // leading byte order mark) would let a malformed reply pass.
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["skipBom"] = false;
    builder["failIfExtra"] = true;
    builder["allowSpecialFloats"] = false;
    builder["allowSingleQuotes"] = false;
    Json::Value value;
    std::string message;
    std::string body(text);
    bool ok = false;
    try {
        // jsoncpp throws instead of reporting when the nesting is too deep;
        // such a reply is just another text that is not JSON.
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ok = reader->parse(body.data(), body.data() + body.size(), &value, &message);
    } catch (const std::exception& e) {
        ok = false;
        message = e.what();
    }
    if (ok && message.empty()) {
        *isJson = true;
        return value;
    }
    if (message.empty()) message = "parse error";
    Json::Value fallback(Json::objectValue);
    fallback["ret"] = 1;
    fallback["desc"] = message;
    return fallback;
}

}  // namespace

void RecordLookupFailure(VORN::DataReader& reader, VORN::DataReader& queueRow) {
    VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
    o.reason = std::string("source lookup failed: ") + reader.GetError().c_str();
    VORN::Outcomes().Record(o);
}

void RecordSourceFailure(VORN::DataReader& reader, VORN::DataReader& queueRow, int status,
                         const u_string& statusText) {
    reader.Close();
    reader.InsertOrUpdateInit();
    reader.setNow("dtstatus");
    reader.set("status", status, false);
    reader.set("statusmsg", statusText);
    reader.Update("tblmessages", queueRow.GetInt("id"));
    // An unwritten outcome leaves the row pending, and the next pass tries it
    // again.
    VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::Unsendable);
    o.statusWritten = status;
    o.text = statusText.str();
    if (reader.HasError()) {
        o.delivery = VORN::Delivery::LeftPending;
        o.statusWritten = 0;
        o.reason = "status " + std::to_string(status) + " \"" + o.text + "\" could not be written: " +
                   reader.GetError().c_str();
    }
    VORN::Outcomes().Record(o);
}

void SubmitMessage(VORN::vorn_vivovi& context, VORN::DataReader& reader, VORN::DataReader& queueRow,
                   const RequestMap& request, const u_string& host, const u_string& toEmail,
                   const u_string& toName) {
    VORN::HttpClient client;
    client.UseMbedTls();

    u_string url("https://");
    url += host;
    u_string path;
    path.printf("/cmsg/Message.VORN?clienteid=%d", context.clientId);
    url += path;

    const auto started = std::chrono::steady_clock::now();
    u_string replyText = client.DoPost(url, request);
    VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
    o.host = host.str();
    o.httpStatus = client.LastHttpStatus();
    o.millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                   .count();
    bool isJson = false;
    Json::Value reply = ParseReplyText(replyText.c_str(), &isJson);

    if (!client.LastError().empty()) {
        o.reason = std::string("transport failure: ") + client.LastError().c_str();
        VORN::Outcomes().Record(o);
        return;
    }
    if (!reply.isObject() || !reply.isMember("ret") || reply["ret"].isNull() || replyText.empty()) {
        o.reason = replyText.empty() ? "empty reply" : "reply without ret";
        VORN::Outcomes().Record(o);
        return;
    }

    int code = 0;
    bool numeric = ReplyCode(reply["ret"], &code);
    const bool accepted = numeric && (code == 0 || code == 9);

    reader.Close();
    reader.InsertOrUpdateInit();
    reader.setNow("dtstatus");
    if (accepted) {
        reader.set("status", static_cast<int>(MessageStatus::Sent), false);
        reader.set("statusmsg", "Enviado");
        reader.set("msgid", StringMember(reply, "id"));
    } else {
        u_string text;
        text.printf("Erro: %s", StringMember(reply, "error").c_str());
        reader.set("statusmsg", text);
    }
    reader.set("fromemail", context.noReply);
    reader.set("fromname", kSenderName);
    reader.set("toemail", toEmail);
    reader.set("toname", toName);
    reader.Update("tblmessages", queueRow.GetInt("id"));
    // An unwritten outcome leaves the row pending; it is sent again on the
    // next pass, which after an acceptance means a second message.
    if (reader.HasError()) {
        o.sendsTwice = accepted;
        o.reason = std::string(accepted ? "" : "refusal could not be written: ") + reader.GetError().c_str();
    } else if (accepted) {
        o.delivery = VORN::Delivery::Sent;
        o.statusWritten = static_cast<int>(MessageStatus::Sent);
    } else {
        o.delivery = VORN::Delivery::Refused;
        o.text = StringMember(reply, "error");
        if (!isJson || o.httpStatus >= 400) {
            o.badReply = true;
            o.reason = !isJson ? "reply is not JSON" : "HTTP error status " + std::to_string(o.httpStatus);
        }
    }
    VORN::Outcomes().Record(o);
}
