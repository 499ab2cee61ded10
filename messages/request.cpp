#include "messages/request.h"

#include <json/reader.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <sstream>

#include "messages/message_status.h"
#include "platform/http_client.h"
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

// One photo object: its members in key order with data in its place.
void WritePhoto(VORN::JsonTextWriter& w, InlinePhoto& photo) {
    static const char kData[] = "data";
    bool first = true;
    bool dataDone = false;
    auto writeData = [&] {
        if (!first) w.Raw(',');
        first = false;
        w.Raw("\"data\":", 7);
        w.Base64(photo.photo.bytes, photo.photo.size);
        dataDone = true;
        if (w.Writing()) photo.photo.Release();
    };
    w.Raw('{');
    for (auto it = photo.members.begin(); it != photo.members.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        const std::size_t length = static_cast<std::size_t>(end - name);
        const int order = std::string::traits_type::compare(name, kData, std::min(length, sizeof kData - 1));
        const bool isData = order == 0 && length == sizeof kData - 1;
        if (isData) continue;
        if (!dataDone && (order > 0 || (order == 0 && length > sizeof kData - 1))) writeData();
        if (!first) w.Raw(',');
        first = false;
        // The member's own bytes: the body writer checks that both passes
        // see the same strings.
        w.String(name, length);
        w.Raw(':');
        w.Value(*it);
    }
    if (!dataDone) writeData();
    w.Raw('}');
}

std::string StringMember(const Json::Value& object, const char* key) {
    const Json::Value& v = object[key];
    return v.isString() ? v.asString() : std::string();
}

}  // namespace

bool WriteRequestBody(const RequestMap& request, InlinePhotos* photos, VORN::TextBuffer* out,
                      const BodyLayout& layout) {
    const bool withPhotos = photos != nullptr && layout.photosKey != nullptr;
    const std::string key = withPhotos ? layout.photosKey : "";
    const std::string textKey = layout.textKey != nullptr ? layout.textKey : "";
    return VORN::JsonTextWriter::Write(
        [&](VORN::JsonTextWriter& w) {
            bool first = true;
            bool photosDone = !withPhotos;
            auto member = [&](const std::string& name) {
                if (!first) w.Raw(',');
                first = false;
                w.String(name);
                w.Raw(':');
            };
            auto writePhotos = [&] {
                member(key);
                w.Raw('[');
                for (std::size_t i = 0; i < photos->size(); ++i) {
                    if (i > 0) w.Raw(',');
                    WritePhoto(w, (*photos)[i]);
                }
                w.Raw(']');
                photosDone = true;
            };
            w.Raw('{');
            for (const auto& m : request) {
                if (!photosDone && m.first == key) continue;
                if (!photosDone && m.first > key) writePhotos();
                member(m.first);
                const Json::Value& value = m.second;
                if (layout.textKey != nullptr && m.first == textKey && (value.isObject() || value.isArray())) {
                    w.ValueAsText(value);
                } else {
                    w.Value(value);
                }
            }
            if (!photosDone) writePhotos();
            w.Raw('}');
        },
        out);
}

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
    if (ok && message.empty()) return value;
    if (message.empty()) message = "parse error";
    Json::Value fallback(Json::objectValue);
    fallback["ret"] = 1;
    fallback["desc"] = message;
    return fallback;
}

void RecordSourceFailure(VORN::DataReader& reader, VORN::DataReader& queueRow, int status,
                         const u_string& statusText) {
    reader.Close();
    reader.InsertOrUpdateInit();
    reader.setNow("dtstatus");
    reader.set("status", status, false);
    reader.set("statusmsg", statusText);
    reader.Update("tblmessages", queueRow.GetInt("id"));
    reader.HasError();  // an unwritten outcome leaves the row pending
}

void SubmitMessage(VORN::vorn_vivovi& context, VORN::DataReader& reader, VORN::DataReader& queueRow,
                   const RequestMap& request, const u_string& host, const u_string& toEmail,
                   const u_string& toName, InlinePhotos* photos) {
    VORN::TextBuffer body;
    if (!WriteRequestBody(request, photos, &body)) {
        spdlog::error("message {}: request body could not be written (out of memory)", queueRow.GetInt("id"));
        return;
    }
    VORN::HttpClient client;
    client.UseMbedTls();

    u_string url("https://");
    url += host;
    u_string path;
    path.printf("/cmsg/Message.VORN?clienteid=%d", context.clientId);
    url += path;

    u_string replyText = client.DoPost(url, body.data(), body.size());
    Json::Value reply = ParseReply(replyText.c_str());

    if (!reply.isObject() || !reply.isMember("ret") || reply["ret"].isNull()) return;
    if (replyText.empty()) return;

    int code = 0;
    bool numeric = ReplyCode(reply["ret"], &code);

    reader.Close();
    reader.InsertOrUpdateInit();
    reader.setNow("dtstatus");
    if (numeric && (code == 0 || code == 9)) {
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
    reader.HasError();  // an unwritten outcome leaves the row pending; it is sent again
}
