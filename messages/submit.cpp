#include "messages/submit.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "messages/reply.h"
#include "platform/http_client.h"
#include "platform/system.h"
#include "queue/message_status.h"
#include "queue/outcome.h"
#include "queue/row_probe.h"
#include "queue/write_back.h"

namespace {

const char kSenderName[] = "Quenbra";

// Records the accepted post in the journal; true once it is on disk. A
// journal that cannot be written costs only the guarantee (logged): the
// write-back still runs.
bool Journal(AcceptedJournal& journal, VORN::DataReader& queueRow, const AnswerWrite& answer) {
    JournalEntry entry;
    entry.rowId = queueRow.GetInt("id");
    entry.tipo = queueRow.GetInt("tipo");
    entry.dtcriacao = queueRow.GetString("dtcriacao").str();
    entry.answer = answer;
    std::string error;
    if (journal.Add(entry, &error)) return true;
    spdlog::error(
        "row {}: journal of accepted posts {} cannot be written: {}; a failed write-back would post the "
        "message again",
        entry.rowId, journal.Path(), error);
    return false;
}

void Unjournal(AcceptedJournal& journal, int rowId) {
    std::string error;
    if (!journal.Remove(rowId, &error))
        spdlog::error("journal of accepted posts {} cannot be rewritten: {}", journal.Path(), error);
}

}  // namespace

void SubmitMessage(VORN::vorn_vivovi& context, VORN::DataReader& reader, VORN::DataReader& queueRow,
                   const RequestMap& request, const u_string& host, const VORN::DbText& toEmail,
                   const VORN::DbText& toName, InlinePhotos* photos) {
    // A pass cut short by a stop must not start a post it could not record.
    if (VORN::System.StopRequested()) return;
    VORN::TextBuffer body;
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
    if (context.claims && !context.claims->StillHeld(queueRow.GetInt("id"), &lost)) {
        VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
        o.reason = "claim lost before the post (" + lost + ")";
        VORN::Outcomes().Record(o);
        return;
    }

    // Right before the post, on the connection the write-back uses: a row
    // another transaction holds (a producer, an operator), or that changed
    // or went since the pass read it, is not posted this pass.
    std::string unchecked;
    const RowProbe probe = ProbeRow(reader, SeenOf(queueRow), &unchecked);
    if (probe == RowProbe::Failed) {
        // A probe given up for a stop is no fault: the row waits unposted.
        if (VORN::System.StopRequested()) return;
        VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
        o.reason = "the row could not be checked before the post: " + unchecked;
        VORN::Outcomes().Record(o);
        return;
    }
    if (probe != RowProbe::Free) {
        VORN::Outcomes().RecordPassedOver(queueRow.GetInt("id"), queueRow.GetInt("tipo"), RowProbeText(probe),
                                          context.claims != nullptr);
        return;
    }

    const auto started = std::chrono::steady_clock::now();
    const u_string replyText = client.DoPost(url, body.data(), body.size());
    VORN::MessageOutcome o = OutcomeOf(queueRow, VORN::Delivery::LeftPending);
    o.host = host.str();
    o.httpStatus = client.LastHttpStatus();
    o.millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const ReplyVerdict verdict = JudgeReply(replyText);

    if (!client.LastError().empty()) {
        o.reason = std::string("transport failure: ") + client.LastError().c_str();
        VORN::Outcomes().Record(o);
        return;
    }
    if (verdict.outcome == ReplyOutcome::NoReply) {
        o.reason = replyText.empty() ? "empty reply" : "reply without ret";
        VORN::Outcomes().Record(o);
        return;
    }
    const bool accepted = verdict.outcome == ReplyOutcome::Accepted;
    o.accepted = accepted;

    // A stop now must not cost the record of a post: after an acceptance the
    // next run would post the message a second time; after a refusal a
    // daemon sharing the queue would post it again at once, the refusal's
    // rest unknown to it.
    VORN::StopProof writeBack;
    AnswerWrite answer;
    answer.accepted = accepted;
    answer.text = verdict.text;
    answer.fromEmail = context.noReply;
    answer.fromName = kSenderName;
    answer.toEmail = toEmail;
    answer.toName = toName;
    // On disk before the write-back: whatever becomes of the write-back, the
    // accepted message is written back later, never posted again.
    const bool journaled = accepted && context.journal && Journal(*context.journal, queueRow, answer);
    const WriteEnd written = WriteAnswer(reader, queueRow.GetInt("id"), answer);
    if (journaled && written != WriteEnd::Failed) Unjournal(*context.journal, queueRow.GetInt("id"));
    // An unwritten outcome leaves the row pending; it is sent again on the
    // next pass, which after an acceptance means a second message.
    if (written == WriteEnd::Vanished) {
        o.vanished = true;
    } else if (written == WriteEnd::Failed) {
        o.sendsTwice = accepted && !journaled;
        o.journaled = journaled;
        o.reason = std::string(accepted ? "" : "refusal could not be written: ") + reader.GetError().c_str();
    } else if (accepted) {
        o.delivery = VORN::Delivery::Sent;
        o.statusWritten = static_cast<int>(MessageStatus::Sent);
    } else {
        o.delivery = VORN::Delivery::Refused;
        o.text = verdict.error.str();
        if (!verdict.isJson || o.httpStatus >= 400) {
            o.badReply = true;
            o.reason = !verdict.isJson ? "reply is not JSON" : "HTTP error status " + std::to_string(o.httpStatus);
        }
    }
    VORN::Outcomes().Record(o);
}
