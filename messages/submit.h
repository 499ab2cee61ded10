#pragma once
// Submission: posts a composed request to the messaging endpoint, judges
// the reply and has the outcome written back into the queue row.

#include "context/vivovi.h"
#include "messages/request_body.h"
#include "platform/u_string.h"
#include "utils/DataReader.h"

// Posts request to https://<host>/cmsg/Message.VORN?clienteid=<client>,
// judges the reply and records the outcome in the queue row through the
// sender's reader: accepted (ret 0 or 9) -> status 46 "Enviado" and msgid;
// refused -> the refusal prefix and the error, with the status left
// pending; no reply, an empty reply or one without ret -> nothing written,
// the row stays pending.
// toEmail and toName are written back too, unless the statement would not
// store one exactly as read (it lost characters when read, or quoting or the
// UTF-8 conversion would change it): that column then keeps its stored text.
// Once a stop is requested nothing is posted and the row stays pending; the
// write-back after a post that was answered, accepted or refused, is not cut
// short by a stop.
// Right before the post the row is probed (queue/row_probe.h): a row another
// transaction holds, no longer pending, changed since the pass read it or
// gone is not posted and is recorded as passed over; a probe that fails
// leaves the row pending. A write-back that matches no row (the row was
// deleted during the post) is recorded as such, never as sent.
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
