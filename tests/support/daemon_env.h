#pragma once
// The environment of a daemon under test, built in one place: every test
// that runs the binary starts from the same settings and states only what
// its case is about.

#include <string>
#include <vector>

namespace testsupport {

class DaemonEnv {
public:
    // The client number and database, the log directory <dir>/log, the data
    // directory <dir>/data, and both messaging hosts at localhost:1, where
    // nothing listens.
    DaemonEnv(int clientId, const std::string& db, const std::string& dir);

    // Sets name to value, replacing an earlier entry of that name.
    DaemonEnv& Set(const std::string& name, const std::string& value);
    // The same for an entry given as "NAME=value".
    DaemonEnv& Set(const std::string& entry);
    // Drops the entry of name, so that the daemon takes its default.
    DaemonEnv& Unset(const std::string& name);
    // Both messaging hosts at host, trusted through caFile.
    DaemonEnv& Endpoint(const std::string& host, const std::string& caFile);

    // The "NAME=value" entries, as DaemonProcess and RunDaemon take them.
    const std::vector<std::string>& Entries() const { return entries_; }
    operator std::vector<std::string>() const { return entries_; }  // NOLINT

private:
    std::vector<std::string> entries_;
};

}  // namespace testsupport
