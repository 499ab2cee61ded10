#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

PrivateCluster::PrivateCluster() {
    ok_ = Start();
}

PrivateCluster::~PrivateCluster() {
    if (ok_) Stop();
}

bool PrivateCluster::Run(const std::string& command) {
    // The socket lives in the private directory, so the port number only
    // names the socket file and cannot clash with another server.
    const std::string log = dir_.Path() + "/script.log";
    const std::string line = "bash '" + std::string(TRELVANO_SOURCE_DIR) + "/scripts/pg-cluster.sh' " + command +
                             " '" + dir_.Path() + "'" + (command == "start" ? " " + Port() : "") + " >'" + log +
                             "' 2>&1";
    if (std::system(line.c_str()) != 0) {
        ADD_FAILURE() << line << " failed:\n" << ReadFile(log);
        return false;
    }
    return true;
}

bool PrivateCluster::Start() {
    return Run("start");
}

bool PrivateCluster::Stop() {
    return Run("stop");
}

}  // namespace testsupport
