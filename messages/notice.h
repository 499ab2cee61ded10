#pragma once
// Parcel and report notices share one request shape: the notice's data
// travels as a JSON document in msgtext, without subject, HTML body or
// recipient name, and the recipient keys follow the queued delivery type.

#include <json/value.h>

#include "messages/request_body.h"

// The request of a notice about the queue row's record: build, vid,
// cmsgid, clienteid, msgtype, dtcriacao, appname, the empty subject, toname
// and msghtml, msgtext = the notice object {tipo, clienteid, cliente_nome,
// cliente_nome_curto, msg: data} (held as a value; it goes out as its
// compact JSON text, see WriteRequestBody), and the recipient keys of the row's
// toemail and deliverytype. anexos is left to the caller.
RequestMap NoticeRequest(VORN::vorn_vivovi& context, VORN::DataReader& queueRow, int tipo, int msgtype, int vid,
                         const Json::Value& data);
