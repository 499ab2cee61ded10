/*
 * Replays the journal of accepted posts. For each entry it first keeps the row's claim when a
 * shared queue is used, then probes the row. It then either writes the stored answer back, waits
 * for the next pass, or drops the entry. Dropping forgets the row's last failure and gives its
 * claim back. A landed write is recorded as a Sent outcome marked as retried.
 */
#include "queue/journal_retry.h"

#include <spdlog/spdlog.h>

#include <map>
#include <string>
#include <vector>

#include "platform/system.h"
#include "queue/accepted_journal.h"
#include "queue/message_status.h"
#include "queue/outcome.h"
#include "queue/row_claims.h"
#include "queue/row_probe.h"
#include "queue/write_back.h"
#include "utils/DataReader.h"

namespace {

std::string Row(const JournalEntry& e) {
    return "row " + std::to_string(e.rowId) + " (tipo " + std::to_string(e.tipo) + ")";
}

// libpq's texts end in a line break; the record goes on after them.
std::string OneLine(std::string text) {
    // Line breaks become blanks and trailing blanks are cut: "deadlock\n" becomes "deadlock".
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Why each row's retried write-back failed last: told at error once per
// row and reason, then at debug, so that a cause that lasts (a trigger, a
// missing privilege) does not fill the log every pass.
std::map<int, std::string> g_lastFailure;

void RecordFailure(const JournalEntry& e, const std::string& what, const std::string& reason) {
    // operator[] creates an empty text for a row seen the first time, so its first non-empty
    // reason differs and is logged at error; the same reason again goes to debug, and a new one
    // goes to error again.
    std::string& last = g_lastFailure[e.rowId];
    spdlog::log(last == reason ? spdlog::level::debug : spdlog::level::err,
                "{}: write-back of the accepted post (msgid \"{}\") {}: {}; retried at the next pass", Row(e),
                e.answer.text.str(), what, reason);
    // Stored only after logging, so the comparison above is always against the previous failure.
    last = reason;
}

void Drop(AcceptedJournal& journal, VORN::sRowClaims* claims, int rowId) {
    // Forgetting the failure means a row journaled again later logs its first failure at error.
    g_lastFailure.erase(rowId);
    std::string error;
    // A failed rewrite is only logged: per Remove, the entry is already gone from memory, so the
    // loop goes on.
    if (!journal.Remove(rowId, &error))
        spdlog::error("journal of accepted posts {} cannot be rewritten: {}", journal.Path(), error);
    // The claim is given back even when the rewrite failed.
    if (claims != nullptr) claims->Release(rowId);
}

}  // namespace

void RetryAcceptedWriteBacks(AcceptedJournal& journal, VORN::sRowClaims* claims, const u_string& senderConninfo) {
    // An empty journal opens no connection.
    if (journal.Entries().empty()) return;
    VORN::DataReader reader("AcceptedWriteBack");
    reader.Connect(senderConninfo);
    // A copy, since Drop removes entries from the journal's own vector while this loop runs.
    const std::vector<JournalEntry> entries = journal.Entries();  // the loop drops entries
    for (const JournalEntry& e : entries) {
        // On a stop, the entries not yet reached stay in the journal for the next start.
        if (!VORN::System.Running()) return;
        std::string error;
        if (claims != nullptr) {
            const auto claim = claims->Keep(e.rowId, &error);
            // A claim failure ends the whole retry; every remaining entry waits for the next pass.
            if (claim == VORN::sRowClaims::Outcome::Failed) return;  // the claims log their failure
            if (claim != VORN::sRowClaims::Outcome::Claimed) {
                spdlog::debug("{}: its write-back waits, another daemon holds the row", Row(e));
                continue;
            }
        }
        const RowProbe probe = ProbeJournalRow(reader, e.rowId, e.dtcriacao, &error);
        switch (probe) {
            case RowProbe::Free:
                break;
            case RowProbe::Locked:
                spdlog::log(claims != nullptr ? spdlog::level::debug : spdlog::level::info,
                            "{}: write-back of the accepted post (msgid \"{}\") waits for the next pass: the row "
                            "is {}",
                            Row(e), e.answer.text.str(), RowProbeText(probe));
                continue;
            case RowProbe::Failed:
                // A probe that could not run keeps the entry.
                RecordFailure(e, "could not be tried", OneLine(error));
                continue;
            case RowProbe::NotPending:
            case RowProbe::Changed:
            case RowProbe::Gone:
                spdlog::warn(
                    "{}: accepted post (msgid \"{}\") dropped from the journal, not written back: the row is {}",
                    Row(e), e.answer.text.str(),
                    probe == RowProbe::Changed ? "no longer the same row" : RowProbeText(probe));
                Drop(journal, claims, e.rowId);
                continue;
        }
        // The message was posted: a stop must not cut its record.
        VORN::StopProof writeBack;
        const WriteEnd written = WriteAnswer(reader, e.rowId, e.answer);
        if (written == WriteEnd::Failed) {
            // The reason is the reader's error; the entry is kept for the next pass.
            RecordFailure(e, "failed again", OneLine(reader.GetError().str()));
            continue;
        }
        // The row was deleted between the probe and the write: no outcome is recorded, but the
        // entry is still dropped below.
        if (written == WriteEnd::Vanished) {
            spdlog::warn(
                "{}: accepted post (msgid \"{}\") dropped from the journal, not written back: the row is gone",
                Row(e), e.answer.text.str());
        } else {
            VORN::MessageOutcome o;
            o.rowId = e.rowId;
            o.tipo = e.tipo;
            o.delivery = VORN::Delivery::Sent;
            o.statusWritten = static_cast<int>(MessageStatus::Sent);
            o.retried = true;
            VORN::Outcomes().Record(o);
        }
        // Reached both after a landed write and after a vanished row.
        Drop(journal, claims, e.rowId);
    }
}
