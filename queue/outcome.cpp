/*
 * Logs each message's outcome at a level set by its delivery and its flags, and counts outcomes
 * per pass for the status line. A map by row id tracks rows still refused, so a repeated refusal
 * logs more quietly and a periodic summary lists them. BeginPass resets the counters. EndPass
 * builds the status line and summarises once the interval has passed. Outcomes() returns the
 * process-wide recorder.
 */
#include "queue/outcome.h"

#include <spdlog/spdlog.h>

#include <ctime>

#include "queue/message_status.h"

namespace VORN {

namespace {

// The summary lists at most this many rows and adds "and N more" for the rest.
constexpr std::size_t kSummaryRows = 10;

std::string ClockTime(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    // "HH:MM:SS" is 8 characters plus the NUL, which fits the 16 bytes.
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// " (host h, HTTP 200, 153 ms)": what the post looked like, when there was one.
std::string PostFacts(const MessageOutcome& o) {
    // millis of -1 means nothing was posted, so no facts are added.
    if (o.millis < 0) return std::string();
    std::string facts = " (host " + o.host + ", ";
    // httpStatus 0 gives " (host h, no HTTP reply, 153 ms)".
    facts += o.httpStatus > 0 ? "HTTP " + std::to_string(o.httpStatus) : std::string("no HTTP reply");
    return facts + ", " + std::to_string(o.millis) + " ms)";
}

// Library texts (libpq's) end in line breaks; the record goes on after them.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string Row(const MessageOutcome& o) {
    return "row " + std::to_string(o.rowId) + " (tipo " + std::to_string(o.tipo) + ")";
}

}  // namespace

// The clock defaults to the system clock; SetClock replaces it.
OutcomeRecorder::OutcomeRecorder(std::chrono::seconds summaryInterval)
    : summaryInterval_(summaryInterval), clock_([] { return std::chrono::system_clock::now(); }) {}

void OutcomeRecorder::Record(const MessageOutcome& outcome) {
    MessageOutcome o = outcome;
    // The reason is trimmed so the log record goes on after it on one line.
    o.reason = Trimmed(o.reason);
    const std::string row = Row(o);
    const std::string facts = PostFacts(o);
    // Any other outcome, or a refusal with a bad reply, ends the row's refusal streak. Its next
    // refusal then logs as a first one at warning. Refusals with a bad reply are never tracked.
    if (o.delivery != Delivery::Refused || o.badReply) refused_.erase(o.rowId);
    switch (o.delivery) {
        case Delivery::Sent:
            ++counts_.sent;
            spdlog::info("{} sent{}: status {} written{}", row, facts, o.statusWritten,
                         o.retried ? " (write-back retried from the journal of accepted posts)" : "");
            return;
        case Delivery::Unsendable:
            ++counts_.unsendable;
            if (o.vanished) {
                spdlog::warn("{} cannot be sent: {} not written, the row vanished meanwhile", row, o.reason);
                return;
            }
            spdlog::warn("{} cannot be sent: status {} \"{}\" written", row, o.statusWritten, o.text);
            return;
        case Delivery::Refused:
            ++counts_.refused;
            if (o.badReply) {
                spdlog::error("{} left pending: {}{}; \"{}{}\" written", row, o.reason, facts, kRefusalPrefix,
                              o.text);
                return;
            }
            {
                auto it = refused_.find(o.rowId);
                // The same text as before is logged at info. A changed text falls through and
                // restarts the row's since time.
                if (it != refused_.end() && it->second.text == o.text) {
                    it->second.seenSinceSummary = true;
                    // The row was just posted, so it no longer counts as resting.
                    it->second.resting = false;
                    spdlog::info("{} refused again{}: \"{}\"; left pending", row, facts, o.text);
                    return;
                }
                refused_[o.rowId] = Refusal{o.text, o.tipo, clock_(), true};
                spdlog::warn("{} refused{}: \"{}\"; left pending", row, facts, o.text);
            }
            return;
        case Delivery::LeftPending:
            ++counts_.leftPending;
            // vanished is checked before journaled and sendsTwice, so a vanished row logs only
            // that it vanished.
            if (o.vanished && o.accepted) {
                spdlog::error("{} accepted{} but the row vanished during the post: nothing written", row, facts);
            } else if (o.vanished) {
                spdlog::warn("{} refused{} but the row vanished during the post: nothing written", row, facts);
            } else if (o.journaled) {
                spdlog::error(
                    "{} accepted{} but the write-back failed: {}; the journal of accepted posts keeps it, "
                    "written back at the next pass, not sent again",
                    row, facts, o.reason);
            } else if (o.sendsTwice) {
                spdlog::error("{} accepted{} but the write-back failed: {}; the message will be sent again", row,
                              facts, o.reason);
            } else {
                spdlog::error("{} left pending: {}{}", row, o.reason, facts);
            }
            return;
    }
}

void OutcomeRecorder::RecordUnhandled(int rowId, int tipo) {
    ++counts_.unhandled;
    spdlog::debug("row {} (tipo {}) left pending: no sender for this type", rowId, tipo);
}

void OutcomeRecorder::RecordResting(int rowId, int tipo, const std::string& text) {
    // Kept as Record keeps a refusal: the endpoint's text.
    const std::string error = RefusalError(text);
    auto it = refused_.find(rowId);
    // A row first met resting (refused before this daemon started) is
    // summarised from now on, like one refused in front of it.
    if (it == refused_.end() || it->second.text != error) {
        // insert_or_assign also replaces a refusal whose text changed, which restarts its since
        // time.
        it = refused_.insert_or_assign(rowId, Refusal{error, tipo, clock_(), true}).first;
    }
    it->second.seenSinceSummary = true;
    it->second.resting = true;
}

void OutcomeRecorder::RecordPassedOver(int rowId, int tipo, const std::string& why, bool routine) {
    ++counts_.passedOver;
    spdlog::log(routine ? spdlog::level::debug : spdlog::level::info,
                "row {} (tipo {}) passed over this pass, not posted: {}", rowId, tipo, why);
}

void OutcomeRecorder::BeginPass() {
    // Only the counters reset; refused_ carries across passes.
    counts_ = Counts();
}

std::string OutcomeRecorder::EndPass(bool databaseReachable) {
    const auto now = clock_();
    // A default time_point means no summary yet, so the first EndPass starts the interval instead
    // of summarising at once.
    if (lastSummary_ == std::chrono::system_clock::time_point{}) lastSummary_ = now;
    if (now - lastSummary_ >= summaryInterval_) Summarise(now);
    std::string line = "last pass " + ClockTime(now) + ": " + std::to_string(counts_.sent) + " sent, " +
                       std::to_string(counts_.refused) + " refused, " + std::to_string(counts_.leftPending) +
                       " left pending";
    if (counts_.unsendable > 0) line += ", " + std::to_string(counts_.unsendable) + " not sendable";
    if (counts_.unhandled > 0) line += ", " + std::to_string(counts_.unhandled) + " of unknown type";
    if (counts_.passedOver > 0) line += ", " + std::to_string(counts_.passedOver) + " passed over";
    return line + (databaseReachable ? "; database reachable" : "; database unreachable");
}

void OutcomeRecorder::Summarise(std::chrono::system_clock::time_point now) {
    // The next interval counts from this summary, not from a fixed clock.
    lastSummary_ = now;
    // A row not refused since the last summary was sent, deleted or handed
    // on: forgotten, so that the memory stays bounded by the queue.
    for (auto it = refused_.begin(); it != refused_.end();) {
        // A row must be seen again within each interval to survive the next summary; the flag is
        // reset for the next round.
        if (!it->second.seenSinceSummary) {
            it = refused_.erase(it);
        } else {
            it->second.seenSinceSummary = false;
            ++it;
        }
    }
    if (refused_.empty()) return;
    std::string list;
    std::size_t shown = 0;
    for (const auto& r : refused_) {
        // The map is ordered by row id, so the lowest ids are listed: 13 rows give 10 listed, then
        // "; and 3 more".
        if (shown == kSummaryRows) break;
        if (shown++ > 0) list += "; ";
        list += "row " + std::to_string(r.first) + " (tipo " + std::to_string(r.second.tipo) + ") since " +
                ClockTime(r.second.since) + ": \"" + r.second.text + "\"";
    }
    if (refused_.size() > shown) list += "; and " + std::to_string(refused_.size() - shown) + " more";
    std::size_t resting = 0;
    // Resting rows are counted over all of them, not only the listed ones.
    for (const auto& r : refused_) resting += r.second.resting ? 1 : 0;
    // Without a rest (the default) no row ever rests: nothing to say then.
    const std::string rests = resting > 0 ? " (" + std::to_string(resting) + " resting)" : std::string();
    spdlog::warn("{} rows still refused{}: {}", refused_.size(), rests, list);
}

OutcomeRecorder& Outcomes() {
    // A function-local static, built on first use with the default one-hour interval.
    static OutcomeRecorder recorder;
    return recorder;
}

}  // namespace VORN
