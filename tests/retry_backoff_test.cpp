// TRELVANO_RETRY_BACKOFF end to end: the real daemon at a short pace, a
// real database and endpoint. Refused rows rest by the server's reckoning,
// rows behind resting ones go out at once, and the operator sees the rest.

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "queue/retry_rest.h"
#include "support/daemon_process.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/sender_fixture.h"
#include "support/test_db.h"
#include "support/wait.h"

namespace {

using testsupport::DaemonProcess;
using testsupport::WaitFor;

const char kRefusedTo[] = "recusado@example.test";

class RetryBackoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(endpoint.Ok());
        endpoint.SetReply(std::string(R"({"mode":"ok","recipients":{")") + kRefusedTo +
                          R"(":{"mode":"refuse","error":"caixa cheia"}}})");
        task = db.InsertId("INSERT INTO reporttask (vid,status) VALUES (31,1) RETURNING id");
    }

    std::vector<std::string> Env(const std::string& backoff, bool shared = false) const {
        return {"TRELVANO_CLIENT_ID=" + std::to_string(clientId),
                "TRELVANO_DB=" + db.ConnectionString(),
                "TRELVANO_LOG_DIR=" + dir.Path() + "/log",
                "TRELVANO_DATA_DIR=" + dir.Path() + "/data",
                "TRELVANO_LOCK_DIR=" + dir.Path(),
                "TRELVANO_MSG_HOST=" + endpoint.Host(),
                "TRELVANO_MSG_RW_HOST=" + endpoint.Host(),
                "TRELVANO_CA_FILE=" + endpoint.CaFile(),
                "TRELVANO_PAUSE_MS=200",
                "TRELVANO_RETRY_BACKOFF=" + backoff,
                std::string("TRELVANO_SHARED_QUEUE=") + (shared ? "1" : "0")};
    }

    // A pending report notice to `to`; `sql` are the extra column values
    // (dtcriacao, dtstatus, statusmsg), SQL expressions.
    int Queue(const std::string& to, const std::string& created = "LOCALTIMESTAMP",
              const std::string& status = "NULL", const std::string& statusmsg = "NULL") {
        return db.InsertId(
            "INSERT INTO tblmessages (status,tipo,objid,toemail,dtcriacao,dtstatus,statusmsg) VALUES (3,103," +
            std::to_string(task) + ",'" + to + "'," + created + "," + status + "," + statusmsg + ") RETURNING id");
    }

    // Posts the endpoint received, by queue row.
    std::map<int, int> Posts() const {
        std::map<int, int> posts;
        for (const std::string& body : endpoint.Bodies())
            ++posts[testsupport::ParseJsonOrFail(body)["cmsgid"].asInt()];
        return posts;
    }

    bool Sent(int id) {
        return db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(id)) == "46";
    }

    std::string Log() const {
        return testsupport::ReadFile(dir.Path() + "/log/" + std::to_string(clientId) + "-trelvano.log");
    }

    static void Stop(DaemonProcess& daemon) {
        daemon.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(daemon.WaitExit(5000, &code));
        EXPECT_EQ(code, 0);
    }

    testsupport::TempDir dir;
    testsupport::TestDatabase db;
    testsupport::TestEndpoint endpoint;
    int clientId = 830000 + static_cast<int>(getpid() % 100000);
    int task = 0;
};

// A refused row whose rest is not over is passed over pass after pass (a
// newer row goes out meanwhile); once its dtstatus is moved back past its
// rest, it is posted, once.
TEST_F(RetryBackoffTest, RestingRowIsPostedOnceItsRestIsOver) {
    // Nine minutes old at its refusal a minute ago: four and a half minutes' rest.
    const int resting = Queue("r@example.test", "LOCALTIMESTAMP - interval '10 minutes'",
                              "LOCALTIMESTAMP - interval '1 minute'", "'Erro: caixa cheia'");
    // What the operator sees: one row resting, due when half its age has passed.
    std::string out, err;
    ASSERT_EQ(testsupport::RunDaemon({"--queue", "--json"}, Env("60s:1h"), dir.Path(), &out, &err, 30000), 0)
        << err;
    const Json::Value q = testsupport::ParseJsonOrFail(out);
    EXPECT_EQ(q["refused"].asInt(), 1);
    EXPECT_EQ(q["refused_resting"].asInt(), 1) << out;
    EXPECT_EQ(q["next_refused_due"].asString(),
              db.Scalar("SELECT to_char(dtstatus + (dtstatus - dtcriacao) / 2, 'YYYY-MM-DD HH24:MI:SS') FROM "
                        "tblmessages WHERE id=" +
                        std::to_string(resting)));

    DaemonProcess daemon({}, Env("60s:1h"), dir.Path());
    // Two newer rows, one after the other: the second is queued once the
    // first is sent, so at least two passes saw the resting row.
    for (int i = 0; i < 2; ++i) {
        const int fresh = Queue("novo@example.test");
        ASSERT_TRUE(WaitFor([&] { return Sent(fresh); }, 20000)) << Log() << daemon.Stderr();
    }
    EXPECT_EQ(Posts().count(resting), 0u) << "posted while resting";

    db.Exec("UPDATE tblmessages SET dtstatus = dtcriacao WHERE id=" + std::to_string(resting));
    ASSERT_TRUE(WaitFor([&] { return Sent(resting); }, 20000)) << Log();
    EXPECT_EQ(Posts()[resting], 1);
    EXPECT_EQ(Posts().size(), 3u);
    Stop(daemon);
}

class BehindRestingTest : public RetryBackoffTest, public ::testing::WithParamInterface<bool> {};

// Fifty refused rows, all resting, fill the batch: a new row behind them
// goes out in the very pass that finds it, none of the fifty is posted, and
// the pass's own reads are not echoed by -dbg-db.
TEST_P(BehindRestingTest, NewRowBehindFiftyRestingRowsGoesAtOnce) {
    const bool shared = GetParam();
    db.Exec("INSERT INTO tblmessages (status,tipo,objid,toemail,dtcriacao,dtstatus,statusmsg) SELECT 3,103," +
            std::to_string(task) + ",'" + kRefusedTo +
            "',LOCALTIMESTAMP - interval '5 hours' + g * interval '1 second',LOCALTIMESTAMP - interval '10 "
            "minutes','Erro: caixa cheia' FROM generate_series(1,50) g");
    const std::string snapshot = "SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM tblmessages t";
    const std::string before = db.Scalar(snapshot);

    DaemonProcess daemon({"-dbg-db"}, Env("60s:1h", shared), dir.Path());
    const int fresh = Queue("novo@example.test");
    ASSERT_TRUE(WaitFor([&] { return Sent(fresh); }, 20000)) << Log() << daemon.Stderr();
    EXPECT_EQ(Posts().size(), 1u);
    EXPECT_EQ(Posts()[fresh], 1);
    Stop(daemon);
    EXPECT_EQ(db.Scalar(snapshot + " WHERE id <> " + std::to_string(fresh)), before);

    const std::string echoed = daemon.Stdout();
    EXPECT_NE(echoed.find("SELECT * FROM tblmessages WHERE status=3 ORDER BY dtcriacao ASC LIMIT 50"),
              std::string::npos)
        << echoed.substr(0, 2000);
    for (const char* own : {"dtstatus IS NULL", "= ANY("}) {
        EXPECT_EQ(echoed.find(own), std::string::npos) << own << " echoed";
    }
    // Alone, the rest is checked on a session of the pass's own.
    if (!shared) {
        EXPECT_EQ(echoed.find("GREATEST("), std::string::npos) << "rest check echoed";
    }

    // The operator: all fifty rest, the earliest due an hour after its
    // refusal; the batch is still reported as starved, for any daemon of
    // an older kind on the same queue.
    std::string out, err;
    EXPECT_EQ(testsupport::RunDaemon({"--queue"}, Env("60s:1h", shared), dir.Path(), &out, &err, 30000), 1) << err;
    const std::string due = db.Scalar(
        "SELECT to_char(min(dtstatus) + interval '1 hour', 'YYYY-MM-DD HH24:MI:SS') FROM tblmessages "
        "WHERE status=3");
    EXPECT_NE(out.find("pending, refused: 50, resting: 50, the next due " + due + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WARNING: the batch is starved"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, BehindRestingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Shared" : "Single";
                         });

// dtcriacao is written in the producer's session time zone, dtstatus in
// the daemon's: a row created three hours behind looks three hours older
// and rests the maximum at once; one created three hours ahead looks
// younger than new and rests the minimum, like a row of the daemon's zone.
TEST_F(RetryBackoffTest, RowFromAnotherTimeZoneRestsByItsApparentAge) {
    const int offset = std::stoi(db.Scalar("SELECT extract(timezone FROM now())::int"));
    auto queueFrom = [&](int hours) {
        const int east = offset + hours * 3600;
        char zone[32];
        std::snprintf(zone, sizeof zone, "%c%02d:%02d", east < 0 ? '-' : '+', std::abs(east) / 3600,
                      std::abs(east) % 3600 / 60);
        const int id = db.InsertId(std::string("SET TIME ZONE INTERVAL '") + zone +
                                   "' HOUR TO MINUTE; INSERT INTO tblmessages (status,tipo,objid,toemail) VALUES "
                                   "(3,103," +
                                   std::to_string(task) + ",'" + kRefusedTo + "') RETURNING id");
        db.Exec("RESET TIME ZONE");
        return id;
    };
    const int here = queueFrom(0);
    const int behind = queueFrom(-3);
    const int ahead = queueFrom(3);

    DaemonProcess daemon({}, Env("1s:1h"), dir.Path());
    // The rows of short rests are refused again and again meanwhile.
    ASSERT_TRUE(WaitFor(
        [&] {
            auto posts = Posts();
            return posts[here] >= 3 && posts[ahead] >= 3;
        },
        30000))
        << Log();
    Stop(daemon);
    EXPECT_EQ(Posts()[behind], 1);

    // The server's verdict on each, from the expression the daemon uses.
    const RetryRest rest{0, 1, 3600};
    const std::string restOf = "SELECT " + RestEndExpression(rest) + " - dtstatus FROM tblmessages WHERE id=";
    EXPECT_EQ(db.Scalar(restOf + std::to_string(behind)), "01:00:00");
    EXPECT_NE(db.Scalar(restOf + std::to_string(here)), "01:00:00");
    EXPECT_EQ(db.Scalar(restOf + std::to_string(ahead)), "00:00:01");
}

}  // namespace
