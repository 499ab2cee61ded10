#pragma once
// The outbound message request shared by every sender: the request map,
// the reply judging and the write-back of the outcome into the queue row.

#include <json/value.h>

#include <cstddef>
#include <map>
#include <string>

#include "platform/u_string.h"

#include "utils/DataReader.h"

namespace VORN {
class vorn_vivovi;
}  // namespace VORN

// Request keys mapped to their JSON values; std::map keeps the members in
// ascending byte order of their keys, as the endpoint expects them.
using RequestMap = std::map<std::string, Json::Value>;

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
    u_string text;  // Accepted: the msgid; Refused: the statusmsg
    u_string error;  // the reply's error member when it is a string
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
void SubmitMessage(VORN::vorn_vivovi& context, VORN::DataReader& reader, VORN::DataReader& queueRow,
                   const RequestMap& request, const u_string& host, const VORN::DbText& toEmail,
                   const VORN::DbText& toName);

// Records that the source record of the queue row could not be looked up
// (reader's error text); the row stays pending and is tried next pass.
void RecordLookupFailure(VORN::DataReader& reader, VORN::DataReader& queueRow);

// Records a source failure (status 1 or 36 with its text) in the queue row
// through the sender's reader; nothing else of the row is written. The
// outcome goes to the outcome recorder; a failed write leaves the row
// pending and is recorded as such.
void RecordSourceFailure(VORN::DataReader& reader, VORN::DataReader& queueRow, int status,
                         const u_string& statusText);
