#pragma once
// What became of each queued message, told once by whoever knows it (the
// request submission and the senders): one log record per message at the
// level its outcome deserves, and the counters of the pass for the status
// line the service manager shows.

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace VORN {

enum class Delivery {
    Sent,         // accepted; status 46 written
    Refused,      // the endpoint's refusal written, the row stays pending
    Unsendable,   // the source record or the card is missing; status 1 or 36 written
    LeftPending,  // nothing (or not all) written: the row is tried again next pass
};

// The facts of one message. Texts may be Latin-1.
struct MessageOutcome {
    int rowId = 0;
    int tipo = 0;
    Delivery delivery = Delivery::LeftPending;
    std::string host;       // messaging host; empty when nothing was posted
    long httpStatus = 0;    // 0: no HTTP reply
    long long millis = -1;  // duration of the post; -1: nothing was posted
    int statusWritten = 0;  // status stored in the row; 0: none
    std::string text;       // statusmsg written, or the endpoint's error text
    std::string reason;     // why the row was left pending
    // The endpoint accepted the message but the row still says pending: the
    // next pass sends it again.
    bool sendsTwice = false;
    // The endpoint accepted the message (for the records below).
    bool accepted = false;
    // The write-back matched no row: the row was deleted during the post
    // (or, for a source failure, since the batch read it; reason then names
    // the status that was not written).
    bool vanished = false;
    // Accepted, the write-back failed, and the journal of accepted posts
    // holds it: written back at the next pass, never posted again.
    bool journaled = false;
    // The write-back was retried from the journal of accepted posts.
    bool retried = false;
    // The reply was no JSON, or carried an HTTP error status.
    bool badReply = false;
};

class OutcomeRecorder {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Rows still refused are summarised (warning) once per interval.
    explicit OutcomeRecorder(std::chrono::seconds summaryInterval = std::chrono::hours(1));

    // Logs the outcome and counts it in the current pass. Sent and repeated
    // refusals at info, a first or changed refusal and a missing source at
    // warning, everything that leaves a row pending or sends it twice at
    // error. Never fails.
    void Record(const MessageOutcome& outcome);

    // A row the poll has no sender for; counted, logged at debug.
    void RecordUnhandled(int rowId, int tipo);

    // A refused row the pass passed over because its rest is not over;
    // text is its refusal as stored (statusmsg, Latin-1). Not logged (the
    // poll tells it at debug); the summary of rows still refused counts it
    // as resting.
    void RecordResting(int rowId, int tipo, const std::string& text);

    // A row the probe before its post passed over (why: the probe's words);
    // counted, logged at info, or at debug when routine (a shared queue,
    // where other daemons work the rows too).
    void RecordPassedOver(int rowId, int tipo, const std::string& why, bool routine);

    // Starts counting a new pass.
    void BeginPass();

    // Ends the pass: returns the status line ("last pass 14:02:05: 3 sent, 1
    // refused, 0 left pending, ...; database reachable"), and logs the summary
    // of rows still refused when one is due.
    std::string EndPass(bool databaseReachable);

    // Test seam: the clock for the status line and the summary.
    void SetClock(Clock clock) { clock_ = std::move(clock); }

    struct Counts {
        int sent = 0, refused = 0, unsendable = 0, leftPending = 0, unhandled = 0, passedOver = 0;
    };
    const Counts& PassCounts() const { return counts_; }

private:
    struct Refusal {
        std::string text;
        int tipo = 0;
        std::chrono::system_clock::time_point since;
        bool seenSinceSummary = true;
        bool resting = false;  // last seen passed over, resting
    };
    void Summarise(std::chrono::system_clock::time_point now);

    std::chrono::seconds summaryInterval_;
    Clock clock_;
    Counts counts_;
    std::map<int, Refusal> refused_;  // by row id
    std::chrono::system_clock::time_point lastSummary_{};
};

// The daemon's recorder.
OutcomeRecorder& Outcomes();

}  // namespace VORN
