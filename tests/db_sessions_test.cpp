// The real daemon in steady state opens no server session for a message:
// the poll, the source lookups, the photos and the write-back all run on
// connections earlier passes handed back, by the server's own count
// (pg_stat_database.sessions). At rest it keeps only a few backends.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/test_db.h"
#include "support/wait.h"

namespace {

using testsupport::TestDatabase;
using testsupport::WaitFor;

const char kPoll[] = "SELECT * FROM tblmessages WHERE status=3";

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A report notice; its task is made on the first call.
int QueueReport(TestDatabase& db) {
    db.Exec("INSERT INTO reporttask (id,vid) VALUES (900,31) ON CONFLICT DO NOTHING");
    return db.InsertId(
        "INSERT INTO tblmessages (status,tipo,objid,toemail) VALUES (3,103,900,'a@example.test') "
        "RETURNING id");
}

// A parcel notice with 15 photos (10 of the arrival, 5 of the hand-over);
// the parcel and its photos are made on the first call.
int QueueParcel(TestDatabase& db) {
    if (db.Scalar("SELECT count(*) FROM packages WHERE id=501") == "0") {
        db.Exec("INSERT INTO packages (id,vid,uid,mpid,status,rastreio) VALUES (501,5,7,11,55,'BR1')");
        for (int kind : {9, 10}) {
            db.Exec("INSERT INTO tblfotos (uid,tipo,objid,nome,foto) SELECT 7," + std::to_string(kind) +
                    ",501,'f'||g||'.jpg',decode(repeat(md5(g::text),64),'hex') FROM generate_series(1," +
                    (kind == 9 ? "10" : "5") + ") g");
        }
    }
    return db.InsertId(
        "INSERT INTO tblmessages (status,tipo,objid,toemail) VALUES (3,100,501,'a@example.test') "
        "RETURNING id");
}

long long Sessions(TestDatabase& db) {
    return std::stoll(db.Scalar("SELECT sessions FROM pg_stat_database WHERE datname=current_database()"));
}

TEST(DbSessions, AMessageInSteadyStateOpensNoServerSession) {
    struct Case {
        const char* what;
        std::function<int(TestDatabase&)> queue;
        bool shared;
        int restingBackends;  // at most, at rest: idle ones (and the claim session)
        int photos;           // in the request
    } cases[] = {
        {"report notice", QueueReport, false, 3, 0},
        {"parcel notice with 15 photos", QueueParcel, false, 3, 15},
        {"report notice, shared queue", QueueReport, true, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase db;
        testsupport::TestEndpoint endpoint;
        ASSERT_TRUE(endpoint.Ok());
        testsupport::TempDir dir;
        const int client = 830000 + static_cast<int>(getpid() % 100000);
        testsupport::DaemonProcess daemon(
            {"-dbg-db"},
            {"TRELVANO_CLIENT_ID=" + std::to_string(client), "TRELVANO_DB=" + db.ConnectionString(),
             "TRELVANO_LOG_DIR=" + dir.Path() + "/log", "TRELVANO_DATA_DIR=" + dir.Path() + "/data",
             "TRELVANO_MSG_HOST=localhost:" + std::to_string(endpoint.Port()),
             "TRELVANO_MSG_RW_HOST=localhost:" + std::to_string(endpoint.Port()),
             "TRELVANO_CA_FILE=" + endpoint.CaFile(), "TRELVANO_PAUSE_MS=500",
             std::string("TRELVANO_SHARED_QUEUE=") + (c.shared ? "1" : "0")},
            dir.Path());
        const auto delivered = [&](int id) {
            return db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(id)) == "46";
        };
        // Two polls after the last delivery: its write-back is done and the
        // daemon rests between passes.
        const auto twoPollsLater = [&] {
            const int target = Count(daemon.Stdout(), kPoll) + 2;
            return WaitFor([&] { return Count(daemon.Stdout(), kPoll) >= target; }, 10000);
        };

        const int warmUp = c.queue(db);
        ASSERT_TRUE(WaitFor([&] { return delivered(warmUp); }, 20000)) << daemon.Stderr();
        ASSERT_TRUE(twoPollsLater());
        const long long before = Sessions(db);
        const int measured = c.queue(db);
        ASSERT_TRUE(WaitFor([&] { return delivered(measured); }, 20000)) << daemon.Stderr();
        ASSERT_TRUE(twoPollsLater());
        EXPECT_EQ(Sessions(db) - before, 0) << "server sessions opened for one message";

        ASSERT_EQ(endpoint.RequestCount(), 2u);
        EXPECT_EQ(Count(endpoint.Requests().back().body, "\"attachment\""), c.photos);
        int waiting = -1;
        const int resting = testsupport::BackendsNamed(db, "trelvano " + std::to_string(client) + " ", &waiting);
        EXPECT_GE(resting, 1) << "no connection kept";
        EXPECT_LE(resting, c.restingBackends);
        EXPECT_EQ(waiting, 0);
        daemon.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(daemon.WaitExit(5000, &code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(daemon.Stderr(), "");
        // Closed at the stop.
        EXPECT_TRUE(WaitFor(
            [&] { return testsupport::BackendsNamed(db, "trelvano " + std::to_string(client) + " ") == 0; },
            5000));
    }
}

}  // namespace
