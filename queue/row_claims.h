#pragma once
// Claims on queue rows, for several daemons (on any hosts) working one
// queue: a daemon works a row only while it holds the row's claim, so that
// while the daemons' database sessions are healthy no two work the same row
// at once. A claim is a session-level advisory lock held on a connection of
// its own (the claim session), taken for one row and released after the
// row's write-back; it dies with its session, so a vanished daemon's claim
// is freed by the server (the claim session keeps short TCP keepalives).

#include <memory>
#include <string>

#include "queue/retry_rest.h"

namespace VORN {

// What the poll read of a queue row: a claim is only good while the row
// still reads the same.
struct QueueRowSeen {
    int id = 0;
    std::string status;  // the columns' texts as the poll's reader gave them
    std::string dtstatus;
    std::string statusmsg;
};

class sRowClaims {
public:
    // pollConninfo opens the claim session: its session settings are the
    // poll's, so the row's texts read there compare equal to the poll's.
    // senderConninfo is only compared at start-up (Verify). Opens nothing.
    sRowClaims(std::string pollConninfo, std::string senderConninfo);
    ~sRowClaims();
    sRowClaims(const sRowClaims&) = delete;
    sRowClaims& operator=(const sRowClaims&) = delete;

    enum class Verdict { Ok, Refused, Unreachable };
    // Start-up check. Ok: the poll and sender connection strings reach the
    // same database, and the claim session keeps an advisory lock from one
    // statement to the next (which a transaction-pooling pooler does not).
    // Refused: one of these is not so (the reason, one line, in *error).
    // Unreachable: a database could not be reached (libpq's reason in
    // *error); the check may be repeated.
    Verdict Verify(std::string* error);

    enum class Outcome {
        Claimed,  // the row is this daemon's until Release
        Busy,     // another daemon holds its claim
        Changed,  // no longer pending, or changed since the poll read it
        Resting,  // refused by the endpoint, its rest not over
        Failed,   // the claim session failed (reason in *error; logged
                  // once when claims start failing, and when they work again)
    };
    // Claims the row, then reads it again: unless the outcome is Claimed,
    // no claim is left held. rest: how long a refused row rests before it
    // may be posted again (measured by the database server's clock).
    Outcome Claim(const QueueRowSeen& row, const RetryRest& rest, std::string* error);

    // Keeps the row's claim for a write-back still open: Claimed when the
    // claim session holds it already or takes it now, Busy when another
    // daemon holds it, Failed when the claim session failed (logged as
    // Claim logs it). The row is not read.
    Outcome Keep(int id, std::string* error);

    // A bounded round trip on the claim session: true while it still holds
    // the row's claim; false with the reason in *error when the session was
    // lost (the claim with it) or does not answer.
    bool StillHeld(int id, std::string* error);

    // Gives the row's claim back; nothing when it is not held (a lost
    // session already gave it back).
    void Release(int id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VORN
