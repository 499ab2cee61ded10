#pragma once
// Connecting and running a statement under deadlines the daemon enforces
// itself, watching the stop signal while it waits. libpq's blocking calls
// wait for ever on a server that accepts but never answers, and its
// connect_timeout does not apply to the non-blocking calls used here.

#include <string>

#include "utils/pg_handles.h"

namespace VORN {

// How a bounded wait ended when it did not end with an answer.
enum class PgWaitEnd {
    Answered,  // the server answered (the answer may still be an error)
    Failed,    // libpq reported a failure (error text is libpq's)
    TimedOut,  // the deadline passed
    Stopped,   // a stop was requested and the wait was not stop-proof
};

// Connection settings added to the caller's connection string.
struct PgStartup {
    // Client encoding sent in the start-up packet.
    std::string clientEncoding = "LATIN1";
    // The connection's role, for the session keywords (utils/session.h).
    std::string role;
};

// Opens a connection to conninfo with the start-up settings added: the
// client encoding, and TCP keepalives (keepalives, keepalives_idle,
// keepalives_interval, keepalives_count, tcp_user_timeout) and the session
// keywords of startup.role (application_name) for every one the string does
// not set itself. The whole attempt is bounded by the
// string's connect_timeout (at least 2 s, as libpq reads it) or else 10 s.
// Success: Answered and the open connection, in non-blocking mode. Failure:
// another end, a null handle unless libpq could not even allocate one
// (Failed with a null handle and an empty error), and the error text.
PgWaitEnd PgConnectBounded(const std::string& conninfo, const PgStartup& startup, PgConnHandle* conn,
                           std::string* error);

// Sends text on conn and waits at most timeoutSeconds for its last result
// (as PQexec would return it). Answered: the result (may be an error result;
// null when libpq could not send, with its error text). Any other end: a null
// result and the error text; the connection is then in an unknown state and
// must be dropped, never reused (not cancelled: a cancel request can itself
// block against a stopped server).
PgWaitEnd PgExecBounded(pg_conn* conn, const char* text, long timeoutSeconds, PgResultHandle* result,
                        std::string* error);

// The waiting half of PgExecBounded, for a statement the caller sent itself
// with a PQsend* call on a connection from PgConnectBounded (e.g. with
// parameters or binary results): flushes it and collects its last result
// within timeoutSeconds. Ends and results as PgExecBounded.
PgWaitEnd PgFinishBounded(pg_conn* conn, long timeoutSeconds, PgResultHandle* result, std::string* error);

}  // namespace VORN
