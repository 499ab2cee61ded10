#include "app/poll.h"

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "context/vivovi.h"
#include "messages/senders.h"
#include "platform/config.h"
#include "platform/notify.h"
#include "platform/system.h"
#include "queue/batch.h"
#include "queue/journal_retry.h"
#include "queue/outcome.h"
#include "queue/pass_rows.h"
#include "queue/row_claims.h"
#include "utils/DataReader.h"

namespace {

// Why the queue could not be read, as last logged; empty when nothing is
// wrong. Told once per change: a missing table or privilege would otherwise
// repeat every five seconds.
std::string g_queueError;

void RecordQueueRead(VORN::vorn_vivovi& context, const std::string& error) {
    if (error.empty()) {
        if (!g_queueError.empty()) spdlog::error("queue table can be read again");
        g_queueError.clear();
        return;
    }
    // A database that cannot be reached at all is the monitor's to tell.
    if (context.connections->GetState() == VORN::aconnectionshttp::State::Down) return;
    if (error == g_queueError) return;
    spdlog::error("queue table cannot be read, every pending row waits: {}", error);
    g_queueError = error;
}

// Shared queue: claims the row the reader stands on. Claimed when this
// daemon may work it now; any other outcome passes it over.
VORN::sRowClaims::Outcome ClaimRow(VORN::vorn_vivovi& context, VORN::DataReader& row) {
    VORN::QueueRowSeen seen;
    seen.id = row.GetInt("id");
    seen.status = row.GetString("status").str();
    seen.dtstatus = row.GetString("dtstatus").str();
    seen.statusmsg = row.GetString("statusmsg").str();
    std::string error;
    auto outcome = context.claims->Claim(seen, RetryRestOf(VORN::Config), &error);
    using O = VORN::sRowClaims::Outcome;
    switch (outcome) {
        case O::Claimed:
            break;
        case O::Busy:
            spdlog::debug("row {}: claimed by another daemon, passed over", seen.id);
            break;
        case O::Changed:
            spdlog::debug("row {}: changed since this pass read it, passed over", seen.id);
            break;
        case O::Resting:
            spdlog::debug("row {}: refused lately, rests", seen.id);
            VORN::Outcomes().RecordResting(seen.id, row.GetInt("tipo"), seen.statusmsg);
            break;
        case O::Failed:
            spdlog::debug("row {}: cannot be claimed, pass ended: {}", seen.id, error);
            break;
    }
    return outcome;
}

// The pass itself; false when the queue could not be read.
bool RunPass(VORN::vorn_vivovi& context) {
    // First the accepted posts whose write-back is still open, so that the
    // batch finds their rows written.
    if (context.journal) RetryAcceptedWriteBacks(*context.journal, context.claims.get(), context.strConnSender);
    VORN::DataReader batch("SendMessageCheck");
    batch.Connect(context.strConnPoll);
    if (!ReadBatch(batch)) {
        // A stop gives up the statement's wait: nothing is wrong with the
        // database or the queue then, and nothing is worth a record.
        if (VORN::System.StopRequested()) return false;
        context.connections->ForceRetest();
        RecordQueueRead(context, batch.GetError().str());
        return false;
    }
    RecordQueueRead(context, std::string());
    // The batch is in memory: the senders may use the connection meanwhile.
    batch.ReleaseConnection();
    std::vector<int> handled;
    for (const MessageType& type : MessageTypes()) handled.push_back(type.tipo);
    PassRows rows(batch, context.strConnPoll.str(), handled, RetryRestOf(VORN::Config), !context.claims);
    while (rows.Next()) {
        VORN::DataReader& reader = rows.Row();
        int tipo = reader.GetInt("tipo");
        const MessageType* type = FindMessageType(tipo);
        int claimed = 0;  // the row id while its claim is held
        // Accepted already: its write-back is retried, the message never
        // posted again.
        if (context.journal && context.journal->Holds(reader.GetInt("id"))) continue;
        if (context.claims) {
            // Rows passed over take no pause: the pause paces the work done.
            if (type == nullptr) continue;
            auto outcome = ClaimRow(context, reader);
            if (outcome == VORN::sRowClaims::Outcome::Failed) break;
            if (outcome != VORN::sRowClaims::Outcome::Claimed) continue;
            claimed = reader.GetInt("id");
        }
        if (type != nullptr) {
            type->send(context, tipo, reader);
        } else {
            // Unknown types stay pending for whoever knows them.
            VORN::Outcomes().RecordUnhandled(reader.GetInt("id"), tipo);
        }
        // After the write-back: the next holder must read the outcome. A row
        // whose write-back is still open in the journal stays claimed.
        if (claimed != 0 && !(context.journal && context.journal->Holds(claimed)))
            context.claims->Release(claimed);
        // The pause is the safe point: a stop or recycle request ends the
        // pass here, never between a post and its write-back.
        if (!VORN::Thread.SleepMilliseconds(VORN::Config.pauseMs)) break;
    }
    return true;
}

}  // namespace

void SendMessageCheck(VORN::vorn_vivovi& context) {
    VORN::Outcomes().BeginPass();
    const bool queueRead = RunPass(context);
    // The monitor may still be on its way back; a read queue is proof enough.
    const bool reachable = queueRead || context.connections->GetState() == VORN::aconnectionshttp::State::Up;
    std::string status = VORN::Outcomes().EndPass(reachable);
    if (!queueRead && reachable) status += ", but the queue table cannot be read";
    // A stopping or recycling daemon keeps the status that says so.
    if (VORN::System.Running()) VORN::Notify::Status(status);
}
