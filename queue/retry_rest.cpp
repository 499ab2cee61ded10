#include "queue/retry_rest.h"

#include "platform/config.h"
#include "queue/batch.h"
#include "queue/message_status.h"

namespace {

std::string Seconds(long seconds) {
    return "interval '" + std::to_string(seconds) + " seconds'";
}

// The rest itself, an interval. dtcriacao is written in the producer's
// session time zone and dtstatus in ours: a producer elsewhere shifts the
// age by the difference, which the bounds keep in range.
std::string RestInterval(const RetryRest& rest) {
    const std::string shared = "(" + std::to_string(rest.sharedMs) + " * interval '1 millisecond')";
    if (!rest.Backoff()) return shared;
    const std::string backoff = "LEAST(GREATEST((dtstatus - dtcriacao) / 2, " + Seconds(rest.minSeconds) + "), " +
                                Seconds(rest.maxSeconds) + ")";
    return rest.sharedMs > 0 ? "GREATEST(" + shared + ", " + backoff + ")" : backoff;
}

std::string Refused() {
    return "left(COALESCE(statusmsg, ''), " + std::to_string(sizeof kRefusalPrefix - 1) + ") = '" +
           kRefusalPrefix + "'";
}

}  // namespace

RetryRest RetryRestOf(const VORN::sConfig& config) {
    RetryRest rest;
    if (config.sharedQueue != 0) rest.sharedMs = RefusalRestMs(config.pauseMs);
    long lo = 0, hi = 0;
    std::string why;
    if (VORN::ParseRetryBackoff(config.retryBackoff, &lo, &hi, &why)) {
        rest.minSeconds = lo;
        rest.maxSeconds = hi;
    }
    return rest;
}

std::string RestEndExpression(const RetryRest& rest) {
    if (!rest.Any()) return "NULL::timestamp";
    return "(CASE WHEN " + Refused() + " THEN dtstatus + " + RestInterval(rest) + " END)";
}

std::string RestingCondition(const RetryRest& rest, const std::string& now) {
    if (!rest.Any()) return "false";
    return "COALESCE(" + RestEndExpression(rest) + " > " + now + ", false)";
}
