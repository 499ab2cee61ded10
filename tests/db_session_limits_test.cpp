// A statement the daemon gives up ends on the server too: every connection
// carries server-side limits a little below the daemon's own deadline, and
// asks the server to notice a client that left, directly and through
// pgbouncer in session mode.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "platform/system.h"
#include "support/db_servers.h"
#include "support/test_db.h"
#include "support/wait.h"
#include "utils/DataReader.h"
#include "utils/db_texts.h"

namespace {

using testsupport::BackendsNamed;
using testsupport::HeldLocks;
using testsupport::TestDatabase;
using testsupport::WaitFor;

// The application_name of this test's readers, so that their backends can
// be told from the test's own sessions.
std::string Name() {
    return "limits_" + std::to_string(getpid());
}

std::string ReaderConninfo(const std::string& conninfo) {
    return conninfo + " application_name=" + Name();
}

// The limits a connection of the layer has, as the server reports them.
std::vector<std::string> LimitsSeenBy(const std::string& conninfo) {
    VORN::DataReader reader("DbSessionLimitsTest");
    reader.Connect(u_string(conninfo));
    const int rows =
        reader.exec(u_string("SELECT current_setting('statement_timeout'), current_setting('lock_timeout'), "
                             "current_setting('client_connection_check_interval')"));
    EXPECT_EQ(rows, 1) << reader.GetError().str();
    if (!reader.Read()) return {};
    return {reader.GetString(0).str(), reader.GetString(1).str(), reader.GetString(2).str()};
}

// The daemon's deadline less 1 s or 10 %, whichever is more, never below
// half of it; the client check every second. The same through pgbouncer in
// session mode, which refuses start-up options but passes SET on.
TEST(DbSessionLimits, EveryConnectionCarriesLimitsBelowTheDaemonsDeadline) {
    TestDatabase db;
    testsupport::Pgbouncer pooler;
    ASSERT_TRUE(pooler.Ok());
    struct Case {
        long dbTimeoutSeconds;
        const char* limit;  // statement_timeout and lock_timeout as SHOW gives them
    } cases[] = {
        {1, "500ms"}, {2, "1s"}, {5, "4s"}, {10, "9s"}, {60, "54s"}, {3600, "54min"},
    };
    for (const Case& c : cases) {
        VORN::Config.dbTimeoutSeconds = c.dbTimeoutSeconds;
        for (const std::string& conninfo : {db.ConnectionString(), pooler.ConnectionString(db.Name())}) {
            SCOPED_TRACE(std::to_string(c.dbTimeoutSeconds) + " s via " + conninfo);
            EXPECT_EQ(LimitsSeenBy(conninfo), (std::vector<std::string>{c.limit, c.limit, "1s"}));
        }
    }
    EXPECT_NE(pooler.Log().find(db.Name()), std::string::npos) << "pgbouncer was not used: " << pooler.Log();
}

// A statement held up on the server ends there with the server's error,
// before the daemon's deadline, so its outcome is definite and nothing of it
// stays behind; the connection goes on serving.
TEST(DbSessionLimits, TheServerEndsAStatementBeforeTheDaemonGivesItUp) {
    TestDatabase db;
    const int row = db.InsertId("INSERT INTO tblmessages (status,tipo,objid) VALUES (3,103,1) RETURNING id");
    VORN::Config.dbTimeoutSeconds = 2;
    struct Case {
        const char* what;
        std::string statement;
    } cases[] = {
        {"waits on a row lock", "UPDATE tblmessages SET status=46 WHERE id=" + std::to_string(row)},
        {"runs too long", "SELECT pg_sleep(30)"},
    };
    HeldLocks holder(db.ConnectionString(),
                     {"SELECT 1 FROM tblmessages WHERE id=" + std::to_string(row) + " FOR UPDATE"});
    VORN::DataReader reader("DbSessionLimitsTest");
    reader.Connect(u_string(ReaderConninfo(db.ConnectionString())));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reader.exec(u_string(c.statement)), -1);
        // The server's error (statement or lock time-out, which are equal),
        // not the daemon's own give-up text.
        EXPECT_NE(reader.GetError().str().find("canceling statement due to "), std::string::npos)
            << reader.GetError().str();
        int waiting = -1;
        EXPECT_EQ(BackendsNamed(db, Name(), &waiting), 1);
        EXPECT_EQ(waiting, 0);
        EXPECT_EQ(reader.exec(u_string("SELECT 1")), 1) << reader.GetError().str();
    }
    EXPECT_EQ(db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(row)), "3");
}

// A statement the daemon abandons (here for a stop) while its backend waits
// on a lock far below its time-outs: the connection is dropped, and the
// server ends the backend within a few seconds although the lock is still
// held, instead of leaving it queued for the lock.
TEST(DbSessionLimits, ABackendWhoseDaemonLeftEndsWhileTheLockIsStillHeld) {
    TestDatabase db;
    VORN::Config.dbTimeoutSeconds = 60;
    HeldLocks holder(db.ConnectionString(), {"LOCK TABLE reporttask IN ACCESS EXCLUSIVE MODE"});
    std::string error;
    std::thread sender([&] {
        VORN::DataReader reader("DbSessionLimitsTest");
        reader.Connect(u_string(ReaderConninfo(db.ConnectionString())));
        reader.exec(u_string("SELECT * FROM reporttask"));
        error = reader.GetError().str();
    });
    int waiting = 0;
    const bool queued = WaitFor(
        [&] {
            BackendsNamed(db, Name(), &waiting);
            return waiting == 1;
        },
        10000);
    VORN::System.RequestStop();
    sender.join();
    ASSERT_TRUE(queued) << "the statement never waited on the lock";
    EXPECT_EQ(error, VORN::dbtext::kStopRequested);
    EXPECT_TRUE(WaitFor([&] { return BackendsNamed(db, Name()) == 0; }, 10000))
        << "the abandoned backend still waits on the lock";
}

}  // namespace
