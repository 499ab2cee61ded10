/*
 * Builds the outbound request body, posts it and turns the endpoint's reply into a write-back of
 * the queue row. A sender starts from BaseRequest, adds its own members and calls SubmitMessage.
 * SubmitMessage writes the body with WriteRequestBody, checks the stop flag and the row's claim,
 * posts, and judges the reply through ParseReplyBytes and ReplyCode. It then updates tblmessages
 * through the sender's reader. RecordLookupFailure and RecordSourceFailure handle rows whose
 * source record cannot be used, and every path past the stop check records one MessageOutcome
 * seeded by OutcomeOf.
 */
#include "messages/request.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "messages/message_status.h"
#include "platform/http_client.h"
#include "platform/json_grammar.h"
#include "platform/outcome.h"
#include "platform/system.h"
#include "platform/vivovi.h"
#include "utils/DataReader.h"

namespace {

// Stored as fromname by every write-back SubmitMessage makes after a judged reply.
const char kSenderName[] = "Quenbra";

// The reply's ret as an integer, or false when it cannot count as one. A
// string of decimal digits, with an optional sign, reads as that integer
// however many leading zeros it has ("0", "9", "00000000009"), as long as
// the value fits an int; any other non-number must never pass for an
// acceptance.
bool ReplyCode(const Json::Value& ret, int* code) {
    // A value that isInt reports is read directly; other numbers fall to the double branch.
    if (ret.isInt()) {
        *code = ret.asInt();
        return true;
    }
    if (ret.isNumeric() && !ret.isBool()) {
        // Any other number goes through a double, clamped at INT_MAX or INT_MIN and otherwise
        // truncated toward zero by the cast: 1e12 gives INT_MAX and -3.7 gives -3. Booleans are
        // kept out explicitly, so true or false never turns into a code.
        double d = ret.asDouble();
        *code = d >= INT_MAX ? INT_MAX : d <= INT_MIN ? INT_MIN : static_cast<int>(d);
        return true;
    }
    if (ret.isString()) {
        const std::string s = ret.asString();
        const bool negative = !s.empty() && s[0] == '-';
        std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        // i skips one leading sign, so an empty string or a lone sign has no digits and fails
        // here.
        if (i == s.size()) return false;
        // INT_MIN's magnitude is the largest any int can take; stop there.
        const long long limit = -static_cast<long long>(INT_MIN);
        long long v = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
            // Checking after every digit keeps v close to the int range however long the string
            // is, so it can never overflow long long: "99999999999" stops as soon as v passes the
            // limit.
            if (v > limit) return false;
        }
        if (negative) v = -v;
        // A positive value of INT_MAX + 1 gets past the loop's limit and is refused here, while
        // its negative is INT_MIN and passes.
        if (v > INT_MAX) return false;
        *code = static_cast<int>(v);
        return true;
    }
    // Arrays, objects, booleans and null give false, so they never count as an acceptance.
    return false;
}

// The facts every outcome of the queue row starts from.
VORN::MessageOutcome OutcomeOf(VORN::DataReader& queueRow, VORN::Delivery delivery) {
    // Only the row id, the tipo and the delivery are set here; callers then fill in host, status,
    // reason or text and may change the delivery.
    VORN::MessageOutcome o;
    o.rowId = queueRow.GetInt("id");
    o.tipo = queueRow.GetInt("tipo");
    o.delivery = delivery;
    return o;
}

// One photo object: its members in key order with data in its place.
void WritePhoto(VORN::JsonTextWriter& w, InlinePhoto& photo) {
    static const char kData[] = "data";
    bool first = true;
    bool dataDone = false;
    // data goes where it sorts among the members, so the photo object keeps ascending byte order
    // of its keys.
    auto writeData = [&] {
        if (!first) w.Raw(',');
        first = false;
        w.Raw("\"data\":", 7);
        w.Base64(photo.photo.bytes, photo.photo.size);
        dataDone = true;
        // The bytes are released only on the writing pass. A release during the sizing pass would
        // leave the writing pass nothing to encode.
        if (w.Writing()) photo.photo.Release();
    };
    w.Raw('{');
    for (auto it = photo.members.begin(); it != photo.members.end(); ++it) {
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        const std::size_t length = static_cast<std::size_t>(end - name);
        // order compares only the shared prefix. "dat" compares 0 but is shorter, so it sorts
        // before data; "database" compares 0 but is longer, so it sorts after data. Only an exact
        // "data" member is skipped, and the stored bytes take its place.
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
    // When there are no members, or every member sorts before data, data comes last.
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
    // Photos are written only when both the list and a photos key exist; otherwise photosDone
    // starts true and the key is never matched.
    const bool withPhotos = photos != nullptr && layout.photosKey != nullptr;
    const std::string key = withPhotos ? layout.photosKey : "";
    const std::string textKey = layout.textKey != nullptr ? layout.textKey : "";
    // Write returns false, with out emptied, when the memory for the body cannot be had.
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
                // While photos are still due, a request member with the photos key is dropped, and
                // the photo array takes its place.
                if (!photosDone && m.first == key) continue;
                // The map iterates in ascending key order, so the array goes in just before the
                // first larger key: anexos comes before appname.
                if (!photosDone && m.first > key) writePhotos();
                member(m.first);
                const Json::Value& value = m.second;
                // Only an object or array under textKey becomes a JSON string of its compact text;
                // a msgtext that is already a string goes out as written.
                if (layout.textKey != nullptr && m.first == textKey && (value.isObject() || value.isArray())) {
                    w.ValueAsText(value);
                } else {
                    w.Value(value);
                }
            }
            // When the photos key sorts after every member, the photos close the object.
            if (!photosDone) writePhotos();
            w.Raw('}');
        },
        out);
}

int BuildNumber() {
    return 2104161432;
}

// Sets the seven members every sender shares; each sender adds its own members to the returned map
// before calling SubmitMessage.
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
    // The null check comes before strlen, which must not see a null pointer. A C string ends at
    // its first NUL, so only the two-argument form can judge bytes after one.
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
    // Text that fails the grammar becomes an object whose ret is 1, which never reads as 0 or 9,
    // so a caller looking at ret sees a non-accepting reply.
    Json::Value fallback(Json::objectValue);
    fallback["ret"] = 1;
    fallback["desc"] = message;
    return fallback;
}

}  // namespace

Json::Value ParseReply(const char* text, std::size_t length) {
    bool isJson = false;
    // The isJson flag is dropped here; JudgeReply calls ParseReplyBytes itself so it can keep the
    // flag.
    return ParseReplyBytes(text, length, &isJson);
}

ReplyVerdict JudgeReply(const u_string& replyText) {
    ReplyVerdict verdict;
    const Json::Value reply = ParseReplyBytes(replyText.data(), replyText.length(), &verdict.isJson);
    // JSON null, a non-object such as an array, and a ret that is missing or null all give
    // NoReply. The fallback object of a non-JSON text always has ret, so that text goes on.
    if (!reply.isObject() || !reply.isMember("ret") || reply["ret"].isNull()) return verdict;
    // The empty text fails the grammar and gets the ret 1 fallback; this check keeps it NoReply
    // instead of Refused.
    if (replyText.empty()) return verdict;

    int code = 0;
    verdict.error = StringMember(reply, "error");
    if (ReplyCode(reply["ret"], &code) && (code == 0 || code == 9)) {
        verdict.outcome = ReplyOutcome::Accepted;
        verdict.text = StringMember(reply, "id");
    } else {
        verdict.outcome = ReplyOutcome::Refused;
        // When error is not a string, the statusmsg is just "Erro: ".
        verdict.text.printf("Erro: %s", verdict.error.c_str());
    }
    return verdict;
}

void RecordLookupFailure(VORN::DataReader& reader, VORN::DataReader& queueRow) {
    // Nothing is written to the row: it stays pending, with the query's error kept as the reason.
    VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
    o.reason = std::string("source lookup failed: ") + reader.GetError().c_str();
    VORN::Outcomes().Record(o);
}

void RecordSourceFailure(VORN::DataReader& reader, VORN::DataReader& queueRow, int status,
                         const u_string& statusText) {
    // The lookup's reader is closed and reused to update the queue row, which it selects by the
    // row's id.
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
    // A failed update turns the outcome into LeftPending and clears statusWritten, so the recorder
    // never counts a status the row does not hold.
    if (reader.HasError()) {
        o.delivery = VORN::Delivery::LeftPending;
        o.statusWritten = 0;
        o.reason = "status " + std::to_string(status) + " \"" + o.text +
                   "\" could not be written: " + reader.GetError().c_str();
    }
    VORN::Outcomes().Record(o);
}

void SubmitMessage(VORN::vorn_vivovi& context, VORN::DataReader& reader, VORN::DataReader& queueRow,
                   const RequestMap& request, const u_string& host, const VORN::DbText& toEmail,
                   const VORN::DbText& toName, InlinePhotos* photos) {
    // A pass cut short by a stop must not start a post it could not record.
    if (VORN::System.StopRequested()) return;
    VORN::TextBuffer body;
    // The body is written before any network work, so a body that cannot be had costs no
    // connection and leaves the row pending.
    if (!WriteRequestBody(request, photos, &body)) {
        VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
        o.reason = "request body could not be written (out of memory)";
        VORN::Outcomes().Record(o);
        return;
    }
    VORN::HttpClient client;
    client.UseMbedTls();

    u_string url("https://");
    url += host;
    u_string path;
    path.printf("/cmsg/Message.VORN?clienteid=%d", context.clientId);
    url += path;

    // Right before the post: a claim lost with its session may already be
    // another daemon's, so the row is left pending for whoever holds it.
    std::string lost;
    // context.claims is null without a shared queue, and then no claim is checked. lost receives
    // the cause, which goes into the recorded reason.
    if (context.claims && !context.claims->StillHeld(queueRow.GetInt("id"), &lost)) {
        VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
        o.reason = "claim lost before the post (" + lost + ")";
        VORN::Outcomes().Record(o);
        return;
    }

    const auto started = std::chrono::steady_clock::now();
    const u_string replyText = client.DoPost(url, body.data(), body.size());
    VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
    o.host = host.str();
    o.httpStatus = client.LastHttpStatus();
    // millis covers the post and the seeding of the outcome, but neither the body writing nor the
    // judging.
    o.millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const ReplyVerdict verdict = JudgeReply(replyText);

    // A transport error wins over any text that came back. The verdict, judged earlier, is then
    // ignored, so a partial reply is never taken as an acceptance.
    if (!client.LastError().empty()) {
        o.reason = std::string("transport failure: ") + client.LastError().c_str();
        VORN::Outcomes().Record(o);
        return;
    }
    if (verdict.outcome == ReplyOutcome::NoReply) {
        // NoReply also covers JSON that is not an object or has no usable ret; this reason only
        // tells the empty text apart from the rest.
        o.reason = replyText.empty() ? "empty reply" : "reply without ret";
        VORN::Outcomes().Record(o);
        return;
    }
    const bool accepted = verdict.outcome == ReplyOutcome::Accepted;

    // A stop now must not cost the record of an accepted post, or the next
    // run would post the message a second time.
    std::optional<VORN::StopProof> writeBack;
    // The StopProof is held only for an acceptance and lasts until the function returns, so it
    // covers both the update and the record.
    if (accepted) writeBack.emplace();
    reader.Close();
    reader.InsertOrUpdateInit();
    reader.setNow("dtstatus");
    if (accepted) {
        reader.set("status", static_cast<int>(MessageStatus::Sent), false);
        reader.set("statusmsg", "Enviado");
        reader.set("msgid", verdict.text);
    } else {
        // A refusal sets no status, so the row keeps its pending status and only its statusmsg
        // changes.
        reader.set("statusmsg", verdict.text);
    }
    reader.set("fromemail", context.noReply);
    reader.set("fromname", kSenderName);
    // These skip a column whose text lost characters when it was read, so the column keeps its
    // stored text.
    reader.setUnlessDegraded("toemail", toEmail);
    reader.setUnlessDegraded("toname", toName);
    reader.Update("tblmessages", queueRow.GetInt("id"));
    // An unwritten outcome leaves the row pending; it is sent again on the
    // next pass, which after an acceptance means a second message.
    if (reader.HasError()) {
        // sendsTwice marks an accepted post whose Sent status was not stored. The row stays
        // pending and the next pass posts it again.
        o.sendsTwice = accepted;
        o.reason = std::string(accepted ? "" : "refusal could not be written: ") + reader.GetError().c_str();
    } else if (accepted) {
        o.delivery = VORN::Delivery::Sent;
        o.statusWritten = static_cast<int>(MessageStatus::Sent);
    } else {
        o.delivery = VORN::Delivery::Refused;
        o.text = verdict.error.str();
        // A refusal is also flagged as a bad reply when the text was not JSON or the HTTP status
        // is 400 or above; the non-JSON reason is given first.
        if (!verdict.isJson || o.httpStatus >= 400) {
            o.badReply = true;
            o.reason = !verdict.isJson ? "reply is not JSON" : "HTTP error status " + std::to_string(o.httpStatus);
        }
    }
    VORN::Outcomes().Record(o);
}
