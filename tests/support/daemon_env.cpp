/*
 * Builds a daemon environment as an ordered list of "NAME=value" strings in which each name
 * appears at most once. Set removes earlier entries of the name before appending, so a later call
 * wins. The constructor fills the defaults and Endpoint overrides the host entries.
 */
#include "support/daemon_env.h"

namespace testsupport {

DaemonEnv::DaemonEnv(int clientId, const std::string& db, const std::string& dir) {
    Set("TRELVANO_CLIENT_ID", std::to_string(clientId));
    Set("TRELVANO_DB", db);
    Set("TRELVANO_LOG_DIR", dir + "/log");
    Set("TRELVANO_DATA_DIR", dir + "/data");
    Set("TRELVANO_MSG_HOST", "localhost:1");
    Set("TRELVANO_MSG_RW_HOST", "localhost:1");
}

DaemonEnv& DaemonEnv::Set(const std::string& name, const std::string& value) {
    Unset(name);
    entries_.push_back(name + "=" + value);
    return *this;
}

DaemonEnv& DaemonEnv::Set(const std::string& entry) {
    const std::size_t eq = entry.find('=');
    // An entry without '=' becomes the name with an empty value: "X" sets "X=".
    return Set(entry.substr(0, eq), eq == std::string::npos ? std::string() : entry.substr(eq + 1));
}

DaemonEnv& DaemonEnv::Unset(const std::string& name) {
    // The trailing '=' makes the match exact: unsetting TRELVANO_DB leaves TRELVANO_DB_X alone.
    const std::string prefix = name + "=";
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->compare(0, prefix.size(), prefix) == 0 ? entries_.erase(it) : it + 1;
    }
    return *this;
}

DaemonEnv& DaemonEnv::Endpoint(const std::string& host, const std::string& caFile) {
    Set("TRELVANO_MSG_HOST", host);
    Set("TRELVANO_MSG_RW_HOST", host);
    return Set("TRELVANO_CA_FILE", caFile);
}

}  // namespace testsupport
