#include "messages/submit.h"

#include <chrono>
#include <optional>
#include <string>

#include "messages/reply.h"
#include "platform/http_client.h"
#include "platform/system.h"
#include "queue/message_status.h"
#include "queue/outcome.h"
#include "queue/write_back.h"

namespace {

const char kSenderName[] = "Quenbra";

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

    // A stop now must not cost the record of an accepted post, or the next
    // run would post the message a second time.
    std::optional<VORN::StopProof> writeBack;
    if (accepted) writeBack.emplace();
    AnswerWrite answer;
    answer.accepted = accepted;
    answer.text = verdict.text;
    answer.fromEmail = context.noReply;
    answer.fromName = kSenderName;
    answer.toEmail = toEmail;
    answer.toName = toName;
    const bool written = WriteAnswer(reader, queueRow.GetInt("id"), answer);
    // An unwritten outcome leaves the row pending; it is sent again on the
    // next pass, which after an acceptance means a second message.
    if (!written) {
        o.sendsTwice = accepted;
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
