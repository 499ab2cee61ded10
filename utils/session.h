#pragma once
// What the daemon adds to the connection string of every connection it
// opens, and the session settings it makes right after connecting: kept
// apart from the connection code, so that every start-up parameter and
// session setting has one home.

#include <string>
#include <vector>

namespace VORN {

struct SessionKeyword {
    std::string keyword;  // libpq connection keyword
    std::string value;
};

// The role of the claim session (see context/row_claims.cpp).
constexpr const char* kClaimRole = "claims";

// The application_name of this process's connections of role ("" for the
// ordinary ones): "trelvano <client> <single|shared> <host>:<pid>[ <role>]",
// printable ASCII only (anything else becomes '?'), the host name cut so
// that the whole fits the server's 63 bytes. Never fails.
std::string ApplicationName(const std::string& role);

// The keywords added to a connection of role (PgConnectBounded adds each
// one the connection string does not set itself: the operator's choice
// wins): application_name, so that the queue status can tell the daemons
// and their claim sessions apart.
std::vector<SessionKeyword> SessionKeywords(const std::string& role);

// The server-side limit, in milliseconds, of statement_timeout and
// lock_timeout for a daemon deadline of dbTimeoutSeconds: the deadline less
// 1 s or 10 %, whichever is larger, so that the server's error normally
// arrives before the daemon gives the statement up and its outcome is
// definite; never below half the deadline (500 ms for a deadline of 1 s),
// since 0 would switch the server's limits off.
long ServerStatementLimitMs(long dbTimeoutSeconds);

// The statement every new connection runs once, unechoed, before anything
// else: the server-side limits, the client connection check (servers of
// version 14 and later: serverVersion as PQserverVersion gives it), and
// the client encoding when clientEncoding is not empty (the start-up
// packet asked for another one). Session settings, not start-up options:
// pgbouncer refuses "options" or drops it, whereas it passes SET on in
// session pooling.
std::string SessionSettingsStatement(long dbTimeoutSeconds, int serverVersion, const std::string& clientEncoding);

}  // namespace VORN
