// Connections handed back by readers are reused by the next reader with the
// same string, only when they can serve it: anything that happened to an
// idle connection (its backend terminated, the server restarted), or to it
// before it came back (an error, an open transaction), makes the next
// reader get a new one, with no error and nothing printed. What the
// daemon's statements leave on a connection never reaches the next reader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/endpoint.h"
#include "support/pass_runner.h"
#include "support/pg_cluster.h"
#include "support/test_db.h"
#include "support/wait.h"
#include "utils/DataReader.h"
#include "utils/binary_rows.h"
#include "utils/cBD.h"
#include "utils/conn_pool.h"

namespace {

using testsupport::TestDatabase;
using testsupport::WaitFor;

std::string Name() {
    return "pool_" + std::to_string(getpid());
}

// The backend pid a reader with conninfo is served by; "" with the error
// recorded as a test failure.
std::string BackendOf(VORN::DataReader& reader) {
    if (reader.exec(u_string("SELECT pg_backend_pid()")) != 1 || !reader.Read()) {
        ADD_FAILURE() << "statement failed: " << reader.GetError().str();
        return "";
    }
    return reader.GetString(0).str();
}

std::string ServedBy(const std::string& conninfo) {
    VORN::DataReader reader("DbPoolTest");
    reader.Connect(u_string(conninfo));
    return BackendOf(reader);
}

bool Gone(TestDatabase& db, const std::string& pid) {
    return db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid=" + pid) == "0";
}

// Each case hands a connection back and then does something to it or to
// the server; the next reader must be served by a new backend without a
// word of error, and the old backend must not linger.
TEST(DbPool, AConnectionThatCannotServeIsNeverHandedOut) {
    testsupport::PrivateCluster cluster;
    ASSERT_TRUE(cluster.Ok());
    auto db = std::make_unique<TestDatabase>(cluster.Host(), cluster.Port());
    const std::string conninfo = db->ConnectionString() + " application_name=" + Name();
    struct Case {
        const char* what;
        std::function<void(VORN::DataReader&, const std::string& pid)> beforeClose;
        std::function<void(const std::string& pid)> afterClose;
    } cases[] = {
        {"its backend was terminated while idle", nullptr,
         [&](const std::string& pid) {
             EXPECT_EQ(db->Scalar("SELECT pg_terminate_backend(" + pid + ")"), "t");
             EXPECT_TRUE(WaitFor([&] { return Gone(*db, pid); }, 5000));
         }},
        {"the server restarted meanwhile", nullptr,
         [&](const std::string&) {
             ASSERT_TRUE(cluster.Stop());
             ASSERT_TRUE(cluster.Start());
             db->Reconnect();
         }},
        {"it came back inside a transaction",
         [](VORN::DataReader& reader, const std::string&) { EXPECT_EQ(reader.exec(u_string("BEGIN")), 0); },
         nullptr},
        {"a statement on it failed",
         [](VORN::DataReader& reader, const std::string&) { EXPECT_EQ(reader.exec(u_string("SELEC 1")), -1); },
         nullptr},
        {"it received a result larger than is worth keeping",
         [](VORN::DataReader& reader, const std::string&) {
             u_string error;
             VORN::BinaryRows rows;
             const std::string statement =
                 "SELECT decode(repeat('ab', " + std::to_string(VORN::kMaxKeptResultBytes + 1) + "), 'hex')";
             EXPECT_TRUE(VORN::SendBinaryStatement(reader, statement.c_str(), &error)) << error.str();
             EXPECT_TRUE(VORN::WaitBinaryRows(reader, &rows, &error)) << error.str();
         },
         nullptr},
        {"a statement on it was sent and never waited for",
         [](VORN::DataReader& reader, const std::string&) {
             u_string error;
             EXPECT_TRUE(VORN::SendBinaryStatement(reader, "SELECT 1", &error)) << error.str();
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string pid;
        {
            VORN::DataReader reader("DbPoolTest");
            reader.Connect(u_string(conninfo));
            pid = BackendOf(reader);
            if (c.beforeClose) c.beforeClose(reader, pid);
        }
        if (c.afterClose) c.afterClose(pid);
        testing::internal::CaptureStderr();
        const std::string next = ServedBy(conninfo);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(next, "");
        EXPECT_NE(next, pid);
        EXPECT_EQ(printed, "") << "a discarded connection was read";
        EXPECT_TRUE(WaitFor([&] { return Gone(*db, pid); }, 5000)) << "the old backend lingers";
        // The new connection is kept and reused as usual.
        EXPECT_EQ(ServedBy(conninfo), next);
        EXPECT_EQ(VORN::IdleConnectionCount(conninfo), 1u);
    }
}

// Readers at work at the same time each get a connection of their own;
// handed back, at most kMaxIdleConnections stay, the others end. A string
// of its own has a pool of its own; a connection of a role (the claim
// session) is never shared.
TEST(DbPool, AFewIdleConnectionsPerStringAndNoneOfARole) {
    TestDatabase db;
    const std::string conninfo = db.ConnectionString() + " application_name=" + Name();
    const std::string other = db.ConnectionString() + " application_name=" + Name() + "_other";
    const auto ours = [&] { return testsupport::BackendsNamed(db, Name()); };
    {
        std::vector<std::unique_ptr<VORN::DataReader>> readers;
        std::vector<std::string> pids;
        for (int i = 0; i < 5; ++i) {
            readers.push_back(std::make_unique<VORN::DataReader>("DbPoolTest"));
            readers.back()->Connect(u_string(i < 4 ? conninfo : other));
            pids.push_back(BackendOf(*readers.back()));
        }
        EXPECT_EQ(ours(), 5);
        for (std::size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_NE(pids[i], pids[i + 1]);
    }
    EXPECT_EQ(VORN::IdleConnectionCount(conninfo), VORN::kMaxIdleConnections);
    EXPECT_EQ(VORN::IdleConnectionCount(other), 1u);
    EXPECT_TRUE(WaitFor([&] { return ours() == static_cast<int>(VORN::kMaxIdleConnections) + 1; }, 5000));

    {
        VORN::DataReader claims("DbPoolTest");
        claims.Connect(u_string(conninfo));
        claims.Database()->SetRole("claims");
        const std::string pid = BackendOf(claims);
        EXPECT_EQ(VORN::IdleConnectionCount(conninfo), VORN::kMaxIdleConnections) << "took an idle one";
        claims.Close();
        EXPECT_TRUE(WaitFor([&] { return Gone(db, pid); }, 5000)) << "a role's connection was kept";
    }

    VORN::CloseIdleConnections();
    EXPECT_EQ(VORN::IdleConnectionCount(conninfo), 0u);
    EXPECT_TRUE(WaitFor([&] { return ours() == 0; }, 5000));
}

// The settings a statement can change, as one text: every setting not at
// its default for another reason than the server's configuration, with
// prepared statements, advisory locks and temporary tables of the session.
std::string SessionState(VORN::DataReader& reader) {
    const int rows = reader.exec(
        u_string("SELECT (SELECT string_agg(name || '=' || setting, ',' ORDER BY name) FROM pg_settings "
                 "WHERE source NOT IN ('default', 'configuration file', 'override', 'environment variable')) "
                 "|| ' prepared=' || (SELECT count(*) FROM pg_prepared_statements) "
                 "|| ' locks=' || (SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype <> "
                 "'virtualxid' AND locktype <> 'relation') "
                 "|| ' temp=' || (SELECT count(*) FROM pg_class WHERE relpersistence = 't')"));
    EXPECT_EQ(rows, 1) << reader.GetError().str();
    return reader.Read() ? reader.GetString(0).str() : "";
}

// The daemon's statements set nothing on a connection: after a pass that
// sent one message of every kind, every connection it handed back shows the
// same session state as a new one, with the layer's own settings.
TEST(DbPool, NothingTheDaemonsStatementsDoReachesTheNextReader) {
    TestDatabase db;
    testsupport::QueueOneOfEachKind(db);
    const std::string conninfo = db.ConnectionString() + " application_name=" + Name();
    testsupport::TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    EXPECT_EQ(testsupport::RunOnePass(conninfo, endpoint).size(), 3u);
    const std::size_t idle = VORN::IdleConnectionCount(conninfo);
    ASSERT_GE(idle, 1u);

    // A string of its own: a new connection, the reference.
    VORN::DataReader fresh("DbPoolTest");
    fresh.Connect(u_string(conninfo + " "));
    const std::string reference = SessionState(fresh);
    for (const char* setting : {"statement_timeout=", "lock_timeout=", "client_connection_check_interval=",
                                "client_encoding=LATIN1", "DateStyle=ISO", "application_name="}) {
        EXPECT_NE(reference.find(setting), std::string::npos) << setting << " in " << reference;
    }

    // Every idle one, taken at once.
    std::vector<std::unique_ptr<VORN::DataReader>> readers;
    for (std::size_t i = 0; i < idle; ++i) {
        readers.push_back(std::make_unique<VORN::DataReader>("DbPoolTest"));
        readers.back()->Connect(u_string(conninfo));
        EXPECT_EQ(SessionState(*readers.back()), reference) << "connection " << i;
    }
    EXPECT_EQ(VORN::IdleConnectionCount(conninfo), 0u) << "every reader reused one";
}

}  // namespace
