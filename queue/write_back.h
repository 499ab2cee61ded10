#pragma once
// The write-back: what became of a message, written into its queue row of
// tblmessages through the sender's reader, and told to the outcome recorder
// (queue/outcome.h).

#include "platform/u_string.h"
#include "queue/outcome.h"
#include "utils/DataReader.h"

// The facts every outcome of the queue row (the poll's reader, positioned on
// it) starts from: its id and tipo, and the delivery given.
VORN::MessageOutcome OutcomeOf(VORN::DataReader& queueRow, VORN::Delivery delivery);

// Records that the source record of the queue row could not be looked up
// (reader's error text); the row stays pending and is tried next pass.
void RecordLookupFailure(VORN::DataReader& reader, VORN::DataReader& queueRow);

// Records a source failure (status 1 or 36 with its text) in the queue row
// through the sender's reader; nothing else of the row is written. The
// outcome goes to the outcome recorder; a failed write leaves the row
// pending and is recorded as such; a write that matched no row (the row
// was deleted meanwhile) is recorded as the row vanished.
void RecordSourceFailure(VORN::DataReader& reader, VORN::DataReader& queueRow, int status,
                         const u_string& statusText);

// The endpoint's answer to a post, as it is written back.
struct AnswerWrite {
    bool accepted = false;
    u_string text;       // accepted: the msgid; refused: the whole statusmsg
    u_string fromEmail;  // the no-reply sender address
    u_string fromName;
    // Written only when the statement stores exactly the text read (see
    // DataReader::setAsRead).
    VORN::DbText toEmail;
    VORN::DbText toName;
};

enum class WriteEnd {
    Written,   // the row holds the answer
    Vanished,  // the statement ran but matched no row: the row is gone
    Failed,    // not written (the reason is reader's error); the row stays as it was
};

// Writes the answer into queue row rowId through reader (its result closed
// first), with dtstatus set to now: accepted -> status 46, statusmsg
// "Enviado" and msgid; refused -> statusmsg, the status left pending; both
// with fromemail, fromname, toemail and toname (each recipient column left
// out, logged at debug, when it would not be stored as read). The outcome
// says whether the row was written, is gone, or could not be written.
WriteEnd WriteAnswer(VORN::DataReader& reader, int rowId, const AnswerWrite& answer);
