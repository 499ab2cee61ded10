#pragma once
// How long a refused row rests before it is posted again. The server
// decides, from the row's own columns and its own clock, in one expression
// that the poll, the claims and the queue status share.

#include <string>

namespace VORN {
struct sConfig;
}

struct RetryRest {
    // A shared queue's rest after every refusal (RefusalRestMs); 0: none.
    long sharedMs = 0;
    // TRELVANO_RETRY_BACKOFF: the rest is half the row's age at its last
    // refusal (dtstatus - dtcriacao), at least minSeconds, at most
    // maxSeconds; 0 and 0: off.
    long minSeconds = 0;
    long maxSeconds = 0;

    bool Backoff() const { return maxSeconds > 0; }
    // Whether refused rows rest at all.
    bool Any() const { return sharedMs > 0 || Backoff(); }
};

// The rest the settings ask for: the backoff of TRELVANO_RETRY_BACKOFF and,
// in a shared queue, its rest after a refusal. Never fails (the settings
// were checked at start-up; a backoff that does not read is off).
RetryRest RetryRestOf(const VORN::sConfig& config);

// SQL: when the rest of the row in scope (columns dtcriacao, dtstatus,
// statusmsg) ends, a timestamp in the daemon's session time; NULL for a row
// that is not refused or has no dtstatus, and when nothing rests.
std::string RestEndExpression(const RetryRest& rest);

// SQL: a boolean, true exactly when the row in scope is refused and its rest
// has not ended by now (an SQL timestamp expression, the server's
// LOCALTIMESTAMP unless a test chooses another).
std::string RestingCondition(const RetryRest& rest, const std::string& now = "LOCALTIMESTAMP");
