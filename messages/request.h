#pragma once
// The outbound message request shared by every sender: the request map,
// the reply judging and the write-back of the outcome into the queue row.

#include <json/value.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "platform/u_string.h"
#include "platform/vivovi.h"

#include "utils/DataReader.h"

namespace VORN {
class vorn_vivovi;
}  // namespace VORN

// Request keys mapped to their JSON values; std::map keeps the members in
// ascending byte order of their keys, as the endpoint expects them.
using RequestMap = std::map<std::string, Json::Value>;

// A photo that travels inline: its members other than data, and its bytes,
// which go into the body as the Base64 text of data without any copy
// in between.
struct InlinePhoto {
    Json::Value members;  // an object without "data"
    VORN::StoredPhoto photo;
};
using InlinePhotos = std::vector<InlinePhoto>;

// Where a request's body differs from its map.
struct BodyLayout {
    // The member that carries the photos handed to WriteRequestBody.
    const char* photosKey = "anexos";
    // A member of this name holding an object or array goes out as the
    // string of its compact JSON text (the notice document in msgtext).
    const char* textKey = "msgtext";
};

// The body of request, written once into *out, sized in advance. Every
// member goes out as HttpClient::SerializeBody writes it, except that the
// text member, when it holds an object or array, goes out as the string of
// that value's compact text (serialised once, straight into the body), and
// that with photos the photos member (a request member of that name is not
// written) is the array of the photos' objects, each with data set to the
// Base64 text of its bytes. Each photo's bytes are released as soon as they
// are written, so they and their Base64 text are not held at once. true on
// success; false (out emptied) when the memory cannot be had.
bool WriteRequestBody(const RequestMap& request, InlinePhotos* photos, VORN::TextBuffer* out,
                      const BodyLayout& layout = BodyLayout());

// The program's build number sent in every request.
int BuildNumber();

// The keys every sender sets alike: build, vid, cmsgid (the queue row's
// id), clienteid, msgtype, dtcriacao (the queue row's text) and appname.
RequestMap BaseRequest(VORN::vorn_vivovi& context, VORN::DataReader& queueRow, int msgtype, int vid);

// Parses the endpoint's reply. Only text that follows the JSON grammar
// exactly passes (see platform/json_grammar.h); it gives the parsed value. A
// null text gives JSON null; text that is not JSON (the empty text
// included) gives {"ret": 1, "desc": <what is wrong, and where>}.
Json::Value ParseReply(const char* text);
// The same for the reply's bytes text[0, length): a NUL byte is part of the
// text, so a reply with one after its value is not JSON.
Json::Value ParseReply(const char* text, std::size_t length);

enum class ReplyOutcome {
    NoReply,   // nothing to record: the row stays as it is
    Accepted,  // status 46 "Enviado"
    Refused,   // "Erro: <error>", the row stays pending
};

struct ReplyVerdict {
    ReplyOutcome outcome = ReplyOutcome::NoReply;
    u_string text;        // Accepted: the msgid; Refused: the statusmsg
    u_string error;       // the reply's error member when it is a string
    bool isJson = false;  // the reply followed the JSON grammar
};

// Judges the reply text the endpoint sent. NoReply for the empty text and
// for JSON without ret (or with a null ret); Accepted when ret reads as 0 or
// 9 (a number, or a string of digits), with the id when it is a string and
// the empty text otherwise; Refused in every other case, with "Erro: " and
// the error when it is a string: so a non-empty text that is not JSON is
// always refused with "Erro: " alone.
ReplyVerdict JudgeReply(const u_string& replyText);

// Posts request to https://<host>/cmsg/Message.VORN?clienteid=<client>,
// judges the reply and records the outcome in the queue row through the
// sender's reader: accepted (ret 0 or 9) -> status 46 "Enviado" and msgid;
// refused -> "Erro: <error>" with the status left pending; no reply, an
// empty reply or one without ret -> nothing written, the row stays pending.
// toEmail and toName are written back too, unless they lost characters when
// read (that column then keeps its stored text). Once a stop is requested
// nothing is posted and the row stays pending; the write-back after an
// accepted post is not cut short by a stop.
// Every outcome goes to the outcome recorder (log record, pass counters).
// The body is written by WriteRequestBody with the default layout (photos,
// when given, are the anexos); a body that cannot be written counts as no
// reply.
// With a shared queue the row's claim is checked right before the post: when
// it was lost (its session dropped), nothing is posted or written and the
// row stays pending.
void SubmitMessage(VORN::vorn_vivovi& context, VORN::DataReader& reader, VORN::DataReader& queueRow,
                   const RequestMap& request, const u_string& host, const VORN::DbText& toEmail,
                   const VORN::DbText& toName, InlinePhotos* photos = nullptr);

// Records that the source record of the queue row could not be looked up
// (reader's error text); the row stays pending and is tried next pass.
void RecordLookupFailure(VORN::DataReader& reader, VORN::DataReader& queueRow);

// Records a source failure (status 1 or 36 with its text) in the queue row
// through the sender's reader; nothing else of the row is written. The
// outcome goes to the outcome recorder; a failed write leaves the row
// pending and is recorded as such.
void RecordSourceFailure(VORN::DataReader& reader, VORN::DataReader& queueRow, int status,
                         const u_string& statusText);
