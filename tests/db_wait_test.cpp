// Every wait on the database is bounded and gives way to a stop request:
// a server that accepts and never answers, a backend that stops in the
// middle of a statement, a stop while a statement runs, and the daemon
// itself under SIGTERM while it waits.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "context/connection_monitor.h"
#include "platform/system.h"
#include "support/daemon_process.h"
#include "support/db_servers.h"
#include "support/files.h"
#include "support/test_db.h"
#include "support/wait.h"
#include "utils/DataReader.h"
#include "utils/db_texts.h"
#include "utils/pg_wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::TestDatabase;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using testsupport::WaitFor;

// Holds an exclusive lock on the queue table in a session of its own, so
// that the daemon's poll waits for it, until Release or destruction.
class QueueLock {
public:
    explicit QueueLock(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        for (const char* sql : {"BEGIN", "LOCK TABLE tblmessages IN ACCESS EXCLUSIVE MODE"}) {
            PGresult* r = PQexec(conn_, sql);
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
            PQclear(r);
        }
    }
    ~QueueLock() { Release(); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    void Release() {
        if (conn_ != nullptr) PQfinish(conn_);
        conn_ = nullptr;
    }

private:
    PGconn* conn_;
};

// Backends of the daemon (application_name trelvano_wait) waiting for a lock.
int WaitingForLock(TestDatabase& db) {
    return std::stoi(
        db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name='trelvano_wait' "
                  "AND wait_event_type='Lock'"));
}

struct Outcome {
    int rows;
    std::string error;
    double seconds;
};

Outcome RunStatement(const std::string& conninfo, const char* statement) {
    VORN::DataReader reader("DbWaitTest");
    reader.Connect(u_string(conninfo));
    auto start = Clock::now();
    int rows = reader.exec(u_string(statement));
    return Outcome{rows, reader.GetError().str(), SecondsSince(start)};
}

// libpq's own connect_timeout does not apply to the non-blocking calls: the
// layer's deadline does, read from the string, 10 s when it sets none (or 0,
// which libpq would read as "for ever").
TEST(DbWait, ConnectingToASilentServerEndsAtItsDeadline) {
    testsupport::SilentServer silent;
    struct Case {
        const char* extra;
        double least, most;
    } cases[] = {
        {"connect_timeout=3", 2.8, 6},
        {"", 9.8, 14},
        {"connect_timeout=0", 9.8, 14},
    };
    // In parallel: the cases wait on their own connections.
    std::vector<std::future<Outcome>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::async(std::launch::async, RunStatement, silent.ConnectionString(c.extra), "SELECT 1"));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].extra);
        Outcome o = runs[i].get();
        EXPECT_EQ(o.rows, -1);
        EXPECT_EQ(o.error, VORN::dbtext::kConnectTimedOut);
        EXPECT_GE(o.seconds, cases[i].least);
        EXPECT_LE(o.seconds, cases[i].most);
    }
}

// A backend stopped in the middle of a statement never answers; the
// statement is given up at the configured time-out, the connection dropped,
// and the next statement works on a new one.
TEST(DbWait, AStoppedBackendCostsOneStatementTimeOut) {
    TestDatabase db;
    VORN::Config.dbTimeoutSeconds = 2;
    VORN::DataReader reader("DbWaitTest");
    reader.Connect(u_string(db.ConnectionString()));
    ASSERT_EQ(reader.exec(u_string("SELECT pg_backend_pid()")), 1) << reader.GetError().str();
    ASSERT_TRUE(reader.Read());
    const int backend = reader.GetInt(0);
    ASSERT_GT(backend, 0);

    ASSERT_EQ(kill(backend, SIGSTOP), 0);
    struct Resume {
        int pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{backend};
    auto start = Clock::now();
    EXPECT_EQ(reader.exec(u_string("SELECT 1")), -1);
    double seconds = SecondsSince(start);
    EXPECT_TRUE(reader.HasError());
    EXPECT_EQ(reader.GetError().str(), VORN::dbtext::kStatementTimedOut);
    EXPECT_GE(seconds, 1.8);
    EXPECT_LE(seconds, 5);

    ASSERT_EQ(reader.exec(u_string("SELECT pg_backend_pid()")), 1) << reader.GetError().str();
    ASSERT_TRUE(reader.Read());
    EXPECT_NE(reader.GetInt(0), backend);
}

// A stop request ends a wait on the database at once, and is left set for
// the loop (flag and self-pipe); the write-back after a post is stop-proof
// and runs to its end.
TEST(DbWait, AStopEndsAWaitAtOnceUnlessTheWaitIsStopProof) {
    TestDatabase db;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        VORN::System.RequestStop();
    });
    Outcome sleeping = RunStatement(db.ConnectionString(), "SELECT pg_sleep(30)");
    stopper.join();
    EXPECT_EQ(sleeping.rows, -1);
    EXPECT_EQ(sleeping.error, VORN::dbtext::kStopRequested);
    EXPECT_LE(sleeping.seconds, 2.5);
    EXPECT_TRUE(VORN::System.StopRequested());
    struct pollfd wake = {VORN::System.StopWakeFd(), POLLIN, 0};
    EXPECT_EQ(poll(&wake, 1, 0), 1) << "the self-pipe was drained";

    // With the stop pending: connecting and running end at once...
    Outcome refused = RunStatement(db.ConnectionString(), "SELECT 1");
    EXPECT_EQ(refused.rows, -1);
    EXPECT_EQ(refused.error, VORN::dbtext::kStopRequested);
    EXPECT_LE(refused.seconds, 1);

    // ...but not inside a stop-proof scope: a new connection and a statement
    // that takes a while both finish.
    VORN::StopProof writeBack;
    Outcome finished = RunStatement(db.ConnectionString(), "SELECT pg_sleep(1)");
    EXPECT_EQ(finished.rows, 1) << finished.error;
    EXPECT_EQ(finished.error, "");
    EXPECT_GE(finished.seconds, 0.9);
}

// The connection monitor's probe is bounded like any other wait, and a probe
// cut short by a stop records nothing: the database is not down because the
// daemon is leaving. The monitor's own thread leaves at once too.
TEST(DbWait, TheMonitorsProbeIsBoundedAndSaysNothingOnAStop) {
    testsupport::SilentServer silent;
    VORN::aconnectionshttp bounded(silent.ConnectionString("connect_timeout=2"), 1);
    auto start = Clock::now();
    bounded.ForceRetest();
    EXPECT_LE(SecondsSince(start), 5);
    EXPECT_EQ(bounded.GetState(), VORN::aconnectionshttp::State::Down);

    VORN::aconnectionshttp stopped(silent.ConnectionString(), 1);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        VORN::System.RequestStop();
    });
    start = Clock::now();
    stopped.ForceRetest();
    stopper.join();
    EXPECT_LE(SecondsSince(start), 2);
    EXPECT_EQ(stopped.GetState(), VORN::aconnectionshttp::State::Unknown);
}

// Start-up settings come as keywords next to the string's own, which win.
TEST(DbWait, KeepalivesAreAddedUnlessTheStringSetsThem) {
    TestDatabase db;
    struct Case {
        const char* extra;
        std::vector<std::pair<const char*, const char*>> expected;
    } cases[] = {
        {"",
         {{"keepalives", "1"},
          {"keepalives_idle", "10"},
          {"keepalives_interval", "5"},
          {"keepalives_count", "3"},
          {"tcp_user_timeout", "30000"},
          {"client_encoding", "LATIN1"}}},
        {"keepalives_idle=99 tcp_user_timeout=1234 client_encoding=UTF8",
         {{"keepalives", "1"},
          {"keepalives_idle", "99"},
          {"keepalives_interval", "5"},
          {"keepalives_count", "3"},
          {"tcp_user_timeout", "1234"},
          {"client_encoding", "LATIN1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        VORN::PgConnHandle conn;
        std::string error;
        ASSERT_EQ(VORN::PgConnectBounded(db.ConnectionString() + " " + c.extra, VORN::PgStartup(), &conn, &error),
                  VORN::PgWaitEnd::Answered)
            << error;
        VORN::PgConninfoHandle used(PQconninfo(conn.get()));
        ASSERT_TRUE(used);
        for (const auto& [key, value] : c.expected) {
            std::string found = "<unset>";
            for (PQconninfoOption* o = used.get(); o->keyword != nullptr; ++o) {
                if (std::string(o->keyword) == key && o->val != nullptr) found = o->val;
            }
            EXPECT_EQ(found, value) << key;
        }
        EXPECT_STREQ(PQparameterStatus(conn.get(), "client_encoding"), "LATIN1");
    }
}

// The real daemon under SIGTERM while it waits on the database: in the
// connection to a server that never answers, and in the poll's statement on
// a queue table another session has locked. Either way it ends promptly.
TEST(DbWait, TheDaemonStopsPromptlyWhileTheDatabaseHangs) {
    TestDatabase db;
    testsupport::SilentServer silent;
    struct Case {
        const char* what;
        std::string conninfo;
        bool lockQueue;
    } cases[] = {
        {"silent server", silent.ConnectionString(), false},
        {"locked queue table", db.ConnectionString() + " application_name=trelvano_wait", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::unique_ptr<QueueLock> lock;
        if (c.lockQueue) lock = std::make_unique<QueueLock>(db.ConnectionString());
        testsupport::DaemonProcess daemon(
            {},
            {"TRELVANO_CLIENT_ID=" + std::to_string(710000 + getpid() % 10000), "TRELVANO_DB=" + c.conninfo,
             "TRELVANO_LOG_DIR=" + dir.Path() + "/log", "TRELVANO_DATA_DIR=" + dir.Path() + "/data",
             "TRELVANO_MSG_HOST=localhost:1", "TRELVANO_MSG_RW_HOST=localhost:1"},
            dir.Path());
        if (c.lockQueue) {
            // The poll's statement is waiting for the lock.
            EXPECT_TRUE(WaitFor([&] { return WaitingForLock(db) == 1; }, 10000));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        int code = -1;
        ASSERT_FALSE(daemon.WaitExit(0, &code)) << "ended on its own: " << daemon.Stderr();
        auto sent = Clock::now();
        daemon.Signal(SIGTERM);
        ASSERT_TRUE(daemon.WaitExit(5000, &code)) << "still running 5 s after SIGTERM";
        EXPECT_LE(SecondsSince(sent), 2.0);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(daemon.Stderr(), "");
        // A wait given up for the stop is no fault of the database or the
        // queue: nothing reaches the log at its default level.
        EXPECT_EQ(testsupport::ReadFile(dir.Path() + "/log/" + std::to_string(710000 + getpid() % 10000) +
                                        "-trelvano.log"),
                  "");
    }
}

// A statement the server does not answer within TRELVANO_DB_TIMEOUT is
// given up and the next pass tries again: once the lock is gone the queued
// row is handled, with the daemon running throughout. The server ends each
// given-up statement itself (its lock_timeout lies below the daemon's
// deadline), so no pass leaves a backend queued for the lock behind.
TEST(DbWait, TheDaemonGoesOnAfterAStatementTimeOut) {
    TestDatabase db;
    testsupport::TempDir dir;
    const int row = db.InsertId("INSERT INTO tblmessages (status,tipo,objid) VALUES (3,103,424242) RETURNING id");
    QueueLock lock(db.ConnectionString());
    testsupport::DaemonProcess daemon(
        {},
        {"TRELVANO_CLIENT_ID=" + std::to_string(720000 + getpid() % 10000),
         "TRELVANO_DB=" + db.ConnectionString() + " application_name=trelvano_wait", "TRELVANO_DB_TIMEOUT=1",
         "TRELVANO_LOG_DIR=" + dir.Path() + "/log", "TRELVANO_DATA_DIR=" + dir.Path() + "/data",
         "TRELVANO_MSG_HOST=localhost:1", "TRELVANO_MSG_RW_HOST=localhost:1"},
        dir.Path());
    // Two backends that waited, one after the other, show that a second
    // pass came; never more than one waits at a time.
    std::set<std::string> waited;
    int mostWaiting = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto pids = db.Rows(
                "SELECT pid FROM pg_stat_activity WHERE application_name='trelvano_wait' AND "
                "datname=current_database() "
                "AND wait_event_type='Lock'");
            mostWaiting = std::max(mostWaiting, static_cast<int>(pids.size()));
            for (const auto& pid : pids) waited.insert(pid[0]);
            return waited.size() >= 2;
        },
        20000));
    EXPECT_EQ(mostWaiting, 1) << "a given-up statement stayed queued for the lock";
    lock.Release();
    EXPECT_TRUE(
        WaitFor([&] { return db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(row)) == "1"; },
                15000));
    int code = -1;
    ASSERT_FALSE(daemon.WaitExit(0, &code)) << "ended on its own: " << daemon.Stderr();
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.WaitExit(5000, &code));
    EXPECT_EQ(code, 0);
}

}  // namespace
