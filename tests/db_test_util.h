#pragma once
// Helpers shared by the database layer's tests.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_db.h"
#include "support/wait.h"

namespace dbtest {

// The readers under test name their connections, so a test can count them
// on the server.
inline const char kAppName[] = "trelvano_db_test";

inline std::string ReaderConnectionString(const testsupport::TestDatabase& db) {
    return db.ConnectionString() + " application_name=" + kAppName;
}

// Connections of the readers under test to db's database.
inline int ReaderConnections(testsupport::TestDatabase& db) {
    return std::stoi(db.Scalar(std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name='") +
                               kAppName + "' AND datname=current_database()"));
}

// A backend leaves pg_stat_activity a moment after its client hung up.
inline bool WaitForReaderConnections(testsupport::TestDatabase& db, int expected) {
    return testsupport::WaitFor([&] { return ReaderConnections(db) == expected; }, 5000);
}

// A socket directory with no server behind it.
class DeadServer {
public:
    DeadServer() {
        dir_ = std::filesystem::temp_directory_path() /
               ("trelvano-dead-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir_);
    }
    ~DeadServer() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    DeadServer(const DeadServer&) = delete;
    DeadServer& operator=(const DeadServer&) = delete;

    std::string SocketDir() const { return dir_.string(); }
    std::string ConnectionString() const {
        return "host=" + SocketDir() + " port=" + testsupport::PgPort() + " dbname=x user=postgres";
    }

private:
    std::filesystem::path dir_;
};

}  // namespace dbtest
