/*
 * Turns what became of a queue row into an update of its tblmessages row and an outcome record.
 * OutcomeOf reads id and tipo from the poll's reader, so these functions must run while that
 * reader still stands on the row. Each write closes the sender's reader, builds one update by row
 * id with dtstatus set to now, then checks HasError before UpdatedRows, so a failed statement is
 * never taken for a deleted row.
 */
#include "queue/write_back.h"

#include <spdlog/spdlog.h>

#include <string>

#include "queue/message_status.h"

namespace {

const char kQueueTable[] = "tblmessages";

}  // namespace

VORN::MessageOutcome OutcomeOf(VORN::DataReader& queueRow, VORN::Delivery delivery) {
    VORN::MessageOutcome o;
    o.rowId = queueRow.GetInt("id");
    o.tipo = queueRow.GetInt("tipo");
    o.delivery = delivery;
    return o;
}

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
    reader.Update(kQueueTable, queueRow.GetInt("id"));
    // An unwritten outcome leaves the row pending, and the next pass tries it
    // again.
    VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::Unsendable);
    o.statusWritten = status;
    o.text = statusText.str();
    // A failed write leaves the row as it was, so the outcome becomes LeftPending and
    // statusWritten drops back to 0, since no status reached the row.
    if (reader.HasError()) {
        o.delivery = VORN::Delivery::LeftPending;
        o.statusWritten = 0;
        o.reason = "status " + std::to_string(status) + " \"" + o.text +
                   "\" could not be written: " + reader.GetError().c_str();
    } else if (reader.UpdatedRows() == 0) {
        // Deleted since the batch read it: nothing was posted, nothing is
        // left to write.
        o.vanished = true;
        // No row holds the status, so nothing counts as written even though the statement ran.
        o.statusWritten = 0;
        o.reason = "status " + std::to_string(status) + " \"" + o.text + "\"";
    }
    VORN::Outcomes().Record(o);
}

WriteEnd WriteAnswer(VORN::DataReader& reader, int rowId, const AnswerWrite& answer) {
    reader.Close();
    reader.InsertOrUpdateInit();
    reader.setNow("dtstatus");
    if (answer.accepted) {
        reader.set("status", static_cast<int>(MessageStatus::Sent), false);
        reader.set("statusmsg", kSentText);
        reader.set("msgid", answer.text);
    } else {
        // Only statusmsg changes here; status is not set, so the refused row stays pending for a
        // later pass.
        reader.set("statusmsg", answer.text);
    }
    reader.set("fromemail", answer.fromEmail);
    reader.set("fromname", answer.fromName);
    reader.setAsRead("toemail", answer.toEmail);
    reader.setAsRead("toname", answer.toName);
    reader.Update(kQueueTable, rowId);
    // The stored recipient stays as it is rather than be changed by the way
    // it would be written.
    for (const std::string& column : reader.LeftOut()) {
        spdlog::debug("row {}: {} not written back", rowId, column);
    }
    if (reader.HasError()) return WriteEnd::Failed;
    // Zero rows with no error means the row was deleted since it was read: for example, the row
    // was removed while its post was in flight.
    return reader.UpdatedRows() == 0 ? WriteEnd::Vanished : WriteEnd::Written;
}
