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

// The keywords added to a connection of role (PgConnectBounded adds each
// one the connection string does not set itself: the operator's choice
// wins): application_name, so that the queue status can tell the daemons
// and their claim sessions apart.
std::vector<SessionKeyword> SessionKeywords(const std::string& role);

}  // namespace VORN
