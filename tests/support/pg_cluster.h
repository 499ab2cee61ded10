#pragma once
// A PostgreSQL cluster of the test's own (scripts/pg-cluster.sh in a
// temporary directory), for faults that would break other tests if done to
// the shared test server: stopping and starting it, for one.

#include <string>

#include "support/files.h"

namespace testsupport {

class PrivateCluster {
public:
    // Creates and starts the cluster, with the schema template trelvano_tpl;
    // fails the test (Ok() false) when it cannot.
    PrivateCluster();
    // Stops the cluster; the directory goes with it.
    ~PrivateCluster();
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    bool Ok() const { return ok_; }
    // Socket directory and port, as libpq's host and port.
    std::string Host() const { return dir_.Path() + "/socket"; }
    std::string Port() const { return "5433"; }

    // Fast shutdown (sessions are ended) and start again. Each returns true
    // on success; on failure the test fails with the script's messages.
    bool Stop();
    bool Start();

private:
    bool Run(const std::string& command);

    TempDir dir_;
    bool ok_ = false;
};

}  // namespace testsupport
