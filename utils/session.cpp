#include "utils/session.h"

#include <algorithm>

#include "platform/config.h"
#include "platform/system.h"

namespace VORN {

namespace {

// The server keeps NAMEDATALEN - 1 bytes of application_name.
constexpr std::size_t kMaxApplicationName = 63;

// How often a backend running a statement checks that the daemon is still
// connected: a statement the daemon gave up (its deadline, a stop) and
// whose connection it dropped ends within this time, even while it waits
// on a lock, instead of running on until its time-out.
constexpr long kClientCheckIntervalMs = 1000;
// client_connection_check_interval exists from PostgreSQL 14 on.
constexpr int kFirstVersionWithClientCheck = 140000;

std::string Printable(std::string text) {
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    return text;
}

}  // namespace

std::string ApplicationName(const std::string& role) {
    const std::string head =
        "trelvano " + std::to_string(Config.clientId) + (Config.sharedQueue != 0 ? " shared " : " single ");
    const std::string tail = ":" + std::to_string(sSystem::ProcessId()) + (role.empty() ? "" : " " + role);
    std::string host = Printable(sSystem::HostName());
    const std::size_t room =
        kMaxApplicationName > head.size() + tail.size() ? kMaxApplicationName - head.size() - tail.size() : 0;
    if (host.size() > room) host.resize(room);
    return Printable(head + host + tail);
}

std::vector<SessionKeyword> SessionKeywords(const std::string& role) {
    return {{"application_name", ApplicationName(role)}};
}

long ServerStatementLimitMs(long dbTimeoutSeconds) {
    const long deadline = dbTimeoutSeconds * 1000;
    const long margin = std::max(1000L, deadline / 10);
    return std::max(deadline - margin, deadline / 2);
}

std::string SessionSettingsStatement(long dbTimeoutSeconds, int serverVersion, const std::string& clientEncoding) {
    const std::string limit = std::to_string(ServerStatementLimitMs(dbTimeoutSeconds));
    std::string text = "SET statement_timeout = " + limit + "; SET lock_timeout = " + limit;
    if (serverVersion >= kFirstVersionWithClientCheck) {
        text += "; SET client_connection_check_interval = " + std::to_string(kClientCheckIntervalMs);
    }
    if (!clientEncoding.empty()) text += "; SET client_encoding TO '" + clientEncoding + "'";
    return text;
}

}  // namespace VORN
