#pragma once
// What the daemon adds to the connection string of every connection it
// opens: kept apart from the connection code, so that every start-up
// parameter has one home.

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

// The keywords added to a connection of role, each only when the connection
// string does not set its own (the operator's choice wins): application_name,
// so that the queue status can tell the daemons apart; for the claim session
// also client-side TCP keepalives and a TCP user time-out, so that a
// vanished server fails the claim check within about half a minute.
std::vector<SessionKeyword> SessionKeywords(const std::string& role);

// The connection string's own settings with SessionKeywords(role) added where
// it leaves them unset,
// as keyword/value pairs for PQconnectdbParams (without expand_dbname). On
// failure (libpq cannot parse the string) returns false with libpq's message
// in *error and leaves *out empty.
bool MergedConnectionKeywords(const std::string& conninfo, const std::string& role,
                              std::vector<SessionKeyword>* out, std::string* error);

}  // namespace VORN
