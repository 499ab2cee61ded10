#pragma once
// Installation settings of the outside components, read once at start-up
// from TRELVANO_* environment variables (see README for the table).

#include <string>

namespace VORN {

struct sConfig {
    int clientId = 0;
    std::string clientName;       // Latin-1
    std::string clientShortName;  // Latin-1
    std::string dbPoll;           // libpq connection strings
    std::string dbSender;
    std::string msgHost;          // host or host:port
    std::string msgRwHost;
    std::string noReply;          // no-reply sender address
    std::string caFile;           // empty: the system's trust store
    long httpTimeoutSeconds = 60;
    std::string logDir = "/var/log/trelvano";
    std::string dataDir = "/var/lib/trelvano";

    // Reads the environment. On success every field is set (defaults where a
    // variable is absent) and the log and data directories exist and are
    // writable. On failure returns false with one line for the operator in
    // *error; the fields are then unspecified.
    bool Load(std::string* error);

    // Logs (info) that the daemon started and with which settings: where the
    // databases are (never a password), the messaging hosts, the directories.
    void LogStart(const char* version) const;
};

extern sConfig Config;

}  // namespace VORN
