#pragma once
// Database servers that behave in ways the test PostgreSQL does not: one
// that accepts connections and never answers, and Debian's pgbouncer in
// front of the test server. Both listen on 127.0.0.1 only, on a port chosen
// at run time.

#include <string>

#include "support/files.h"

namespace testsupport {

// A TCP listener that never accepts: the kernel completes every connection,
// so a client sees a server that is there and never says a word.
class SilentServer {
public:
    SilentServer();  // fails the test when it cannot listen
    // The same on the Unix socket of the server "host=socketDir port=port"
    // would be: a client that found nobody there a moment ago now finds a
    // server that never answers.
    SilentServer(const std::string& socketDir, int port);
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int Port() const { return port_; }
    // A connection string leading to it; extra is appended.
    std::string ConnectionString(const std::string& extra = "") const;
    // Waits up to timeoutMs for a client waiting to be accepted (true).
    bool WaitForCaller(int timeoutMs) const;

private:
    int fd_ = -1;
    int port_ = 0;
    std::string socketPath_;
};

// pgbouncer (session pooling, trust authentication) forwarding every
// database to the test server.
class Pgbouncer {
public:
    Pgbouncer();   // starts it and waits until it answers; fails the test otherwise
    ~Pgbouncer();  // stops it (SIGTERM, then SIGKILL) and reaps it
    Pgbouncer(const Pgbouncer&) = delete;
    Pgbouncer& operator=(const Pgbouncer&) = delete;

    bool Ok() const { return pid_ > 0; }
    // A connection string for database dbname through pgbouncer.
    std::string ConnectionString(const std::string& dbname) const;
    std::string Log() const;

private:
    bool Start(int port);
    void Stop();
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace testsupport
