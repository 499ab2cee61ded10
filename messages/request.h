#pragma once
// The outbound message request shared by every sender: the request map,
// the reply judging and the write-back of the outcome into the queue row.

#include <json/value.h>

#include <map>
#include <string>

#include "platform/u_string.h"

namespace VORN {
class DataReader;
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

// Parses the endpoint's reply. A null text gives JSON null; text that is not
// JSON (the empty text included) gives {"ret": 1, "desc": <parser message>}.
Json::Value ParseReply(const char* text);

// Posts request to https://<host>/cmsg/Message.VORN?clienteid=<client>,
// judges the reply and records the outcome in the queue row through the
// sender's reader: accepted (ret 0 or 9) -> status 46 "Enviado" and msgid;
// refused -> "Erro: <error>" with the status left pending; no reply, an
// empty reply or one without ret -> nothing written, the row stays pending.
// Every outcome goes to the outcome recorder (log record, pass counters).
void SubmitMessage(VORN::vorn_vivovi& context, VORN::DataReader& reader, VORN::DataReader& queueRow,
                   const RequestMap& request, const u_string& host, const u_string& toEmail,
                   const u_string& toName);

// Records that the source record of the queue row could not be looked up
// (reader's error text); the row stays pending and is tried next pass.
void RecordLookupFailure(VORN::DataReader& reader, VORN::DataReader& queueRow);

// Records a source failure (status 1 or 36 with its text) in the queue row
// through the sender's reader; nothing else of the row is written. The
// outcome goes to the outcome recorder; a failed write leaves the row
// pending and is recorded as such.
void RecordSourceFailure(VORN::DataReader& reader, VORN::DataReader& queueRow, int status,
                         const u_string& statusText);
