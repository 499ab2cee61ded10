// Several real daemons on one queue (TRELVANO_SHARED_QUEUE=1), each with its
// own lock directory so that they stand in for daemons on several hosts, and
// each posting to an endpoint of its own, so that every request tells which
// daemon posted it. Every message must be posted once and end sent; a
// message may be posted twice only when a daemon or its claim session died
// between that post and its write-back, and two posts of one message must
// never overlap in time otherwise.

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_env.h"
#include "support/daemon_process.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/sender_fixture.h"
#include "support/test_db.h"
#include "support/wait.h"

namespace {

using testsupport::DaemonProcess;
using testsupport::TempDir;
using testsupport::TestDatabase;
using testsupport::TestEndpoint;
using Clock = std::chrono::steady_clock;

constexpr int kPauseMs = 200;
// A refused row rests for one pass of a single daemon: 50 rows and the pause
// between passes.
constexpr double kRestSeconds = 51 * kPauseMs / 1000.0;

using testsupport::WaitFor;

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One post as an endpoint stored it.
struct Post {
    int row = 0;     // the request's cmsgid
    int daemon = 0;  // index of the daemon whose endpoint got it
    testsupport::ReceivedRequest request;
};

class SharedQueueTest : public ::testing::Test {
protected:
    struct Daemon {
        std::string dir;
        std::unique_ptr<TestEndpoint> endpoint;
        std::unique_ptr<DaemonProcess> process;
    };

    // A stand-in host: its own directory (lock, log, data) and endpoint.
    Daemon& AddHost(const std::string& plan) {
        Daemon d;
        d.dir = dir.Path() + "/d" + std::to_string(daemons.size());
        std::filesystem::create_directories(d.dir);
        d.endpoint = std::make_unique<TestEndpoint>();
        EXPECT_TRUE(d.endpoint->Ok());
        if (!plan.empty()) d.endpoint->SetReply(plan);
        daemons.push_back(std::move(d));
        return daemons.back();
    }

    // Starts count daemons in shared mode; each endpoint answers with plan.
    void StartDaemons(int count, const std::string& plan, int pauseMs = kPauseMs) {
        for (int i = 0; i < count; ++i) AddHost(plan);
        for (int i = 0; i < count; ++i) {
            daemons[i].process =
                std::make_unique<DaemonProcess>(std::vector<std::string>{}, Env(i, true, pauseMs), daemons[i].dir);
        }
    }

    std::vector<std::string> Env(int i, bool shared, int pauseMs = kPauseMs) const {
        const Daemon& d = daemons[i];
        return testsupport::DaemonEnv(clientId, db.ConnectionString(), d.dir)
            .Set("TRELVANO_LOCK_DIR", d.dir)
            .Endpoint(d.endpoint->Host(), d.endpoint->CaFile())
            .Set("TRELVANO_NOREPLY", "d" + std::to_string(i) + "@example.test")
            .Set("TRELVANO_HTTP_TIMEOUT", "10")
            .Set("TRELVANO_PAUSE_MS", std::to_string(pauseMs))
            .Set("TRELVANO_SHARED_QUEUE", shared ? "1" : "0");
    }

    std::string Log(int i) const {
        return testsupport::ReadFile(daemons[i].dir + "/log/" + std::to_string(clientId) + "-trelvano.log");
    }

    // Queues count messages of every handled type in turn, oldest first:
    // invitations, parcel notices (tipo 100, 101, 102) and report notices,
    // each naming a record that exists.
    std::vector<int> QueueMixed(int count) {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) {
            int tipo = 0, objid = 0;
            switch (i % 3) {
                case 0:
                    objid = db.InsertId(
                        "INSERT INTO tblvisitas (nome,sobrenome,email,telefone) VALUES "
                        "('Ana','Souza','ana@example.test','+5511900000000') RETURNING id");
                    break;
                case 1:
                    tipo = 100 + (i / 3) % 3;
                    objid = db.InsertId(
                        "INSERT INTO packages (status,destinatario,dtentrada) VALUES "
                        "(1,'Bruno',timestamp '2024-03-01 08:00') RETURNING id");
                    break;
                default:
                    tipo = 103;
                    objid = db.InsertId("INSERT INTO reporttask (vid,status) VALUES (31,1) RETURNING id");
                    break;
            }
            ids.push_back(db.InsertId("INSERT INTO tblmessages (status,tipo,objid,toemail,dtcriacao) VALUES (3," +
                                      std::to_string(tipo) + "," + std::to_string(objid) +
                                      ",'dest@example.test',timestamp '2024-03-01 07:00' + interval '" +
                                      std::to_string(i) + " seconds') RETURNING id"));
        }
        return ids;
    }

    std::vector<Post> Posts() const {
        std::vector<Post> posts;
        for (std::size_t i = 0; i < daemons.size(); ++i) {
            for (auto& r : daemons[i].endpoint->Requests()) {
                Json::Value body = testsupport::ParseJsonOrFail(r.body);
                Post p;
                p.row = body.isObject() && body["cmsgid"].isInt() ? body["cmsgid"].asInt() : 0;
                p.daemon = static_cast<int>(i);
                p.request = std::move(r);
                posts.push_back(std::move(p));
            }
        }
        std::sort(posts.begin(), posts.end(),
                  [](const Post& a, const Post& b) { return a.request.arrival < b.request.arrival; });
        return posts;
    }

    bool AllSent() { return db.Scalar("SELECT count(*) FROM tblmessages WHERE status<>46") == "0"; }

    // Every row ends sent, written back by a daemon that posted it; a row
    // other than mayRepeat (0: none) is posted exactly once; posts of one
    // row never overlap. Returns how many times mayRepeat was posted.
    int ExpectEachPostedOnce(const std::vector<int>& ids, int mayRepeat) {
        std::map<int, std::vector<Post>> byRow;
        for (auto& p : Posts()) byRow[p.row].push_back(p);
        for (int id : ids) {
            SCOPED_TRACE("row " + std::to_string(id));
            const auto& posts = byRow[id];
            EXPECT_EQ(db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(id)), "46");
            if (posts.empty()) {
                ADD_FAILURE() << "sent without a post";
                continue;
            }
            if (id != mayRepeat) {
                EXPECT_EQ(posts.size(), 1u) << "posted more than once";
            }
            // The write-back names a daemon that posted the row.
            const std::string from = db.Scalar("SELECT fromemail FROM tblmessages WHERE id=" + std::to_string(id));
            EXPECT_TRUE(std::any_of(posts.begin(), posts.end(), [&](const Post& p) {
                return from == "d" + std::to_string(p.daemon) + "@example.test";
            })) << from;
            for (std::size_t k = 0; id != mayRepeat && k + 1 < posts.size(); ++k) {
                EXPECT_GT(posts[k].request.answered, 0) << "a post without an answer was followed by another";
                EXPECT_GE(posts[k + 1].request.arrival, posts[k].request.answered) << "two posts overlap";
            }
        }
        for (const auto& entry : byRow) {
            EXPECT_TRUE(std::find(ids.begin(), ids.end(), entry.first) != ids.end())
                << "request for unknown row " << entry.first;
        }
        return mayRepeat != 0 ? static_cast<int>(byRow[mayRepeat].size()) : 0;
    }

    void StopAll() {
        for (auto& d : daemons) {
            int code = -1;
            if (!d.process || d.process->WaitExit(0, &code)) continue;
            d.process->Signal(SIGTERM);
            ASSERT_TRUE(d.process->WaitExit(5000, &code)) << "still running 5 s after SIGTERM";
            EXPECT_EQ(code, 0);
        }
    }

    TempDir dir;
    TestDatabase db;
    int clientId = 810000 + static_cast<int>(getpid() % 100000);
    std::vector<Daemon> daemons;
};

TEST_F(SharedQueueTest, ThreeDaemonsPostEveryMessageOnceAndShareTheWork) {
    const std::vector<int> ids = QueueMixed(30);
    // Each post takes a while, so that overlapping posts would show.
    StartDaemons(3, R"({"mode":"hang","seconds":0.3})");
    ASSERT_TRUE(WaitFor([&] { return AllSent(); }, 90000))
        << db.Scalar("SELECT count(*) FROM tblmessages WHERE status=3") << " rows still pending\n"
        << Log(0) << Log(1) << Log(2);

    // Every daemon is seen by its claim session, named by host and process.
    const std::string prefix = "trelvano " + std::to_string(clientId) + " shared ";
    for (auto& d : daemons) {
        EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE '" + prefix +
                            "%:" + std::to_string(d.process->Pid()) + " claims'"),
                  "1");
    }
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND "
                        "pid<>pg_backend_pid() AND application_name NOT LIKE '" +
                        prefix + "%'"),
              "0");

    // The queue status lists the three daemons.
    std::string out, err;
    EXPECT_EQ(testsupport::RunDaemon({"--queue", "--json"}, Env(0, true), dir.Path(), &out, &err, 30000), 0)
        << err;
    const Json::Value listed = testsupport::ParseJsonOrFail(out)["daemons"];
    ASSERT_EQ(listed.size(), 3u) << out;
    for (const auto& d : daemons) {
        const std::string tail = ":" + std::to_string(d.process->Pid());
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const Json::Value& v) {
            const std::string name = v["name"].asString();
            return name.rfind(prefix, 0) == 0 && name.size() > tail.size() &&
                   name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        })) << out;
    }

    ExpectEachPostedOnce(ids, 0);
    std::vector<int> perDaemon(3, 0);
    for (const auto& p : Posts()) ++perDaemon[p.daemon];
    for (int i = 0; i < 3; ++i) EXPECT_GT(perDaemon[i], 0) << "daemon " << i << " posted nothing";
    StopAll();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Log(i), "") << "daemon " << i;
}

// One daemon dies, or loses its claim session, while a post of its own is
// in flight: the others finish the queue.
enum class Loss { Sigkill, ClaimSessionTerminated };

void PrintTo(Loss loss, std::ostream* os) {
    *os << (loss == Loss::Sigkill ? "Sigkill" : "ClaimSessionTerminated");
}

class SharedQueueLossTest : public SharedQueueTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(SharedQueueLossTest, OthersFinishTheQueueAndOnlyTheCutPostMayRepeat) {
    const std::vector<int> ids = QueueMixed(30);
    StartDaemons(3, R"({"mode":"hang","seconds":0.3})");
    // The victim's posts hang long enough for the loss to land inside one.
    daemons[0].endpoint->SetReply(R"({"mode":"hang","seconds":1.5})");
    ASSERT_TRUE(WaitFor([&] { return daemons[0].endpoint->RequestCount() >= 2; }, 60000)) << Log(0);

    const int inFlight = [&] {
        Json::Value body = testsupport::ParseJsonOrFail(daemons[0].endpoint->Requests().back().body);
        return body["cmsgid"].asInt();
    }();
    if (GetParam() == Loss::Sigkill) {
        daemons[0].process->Signal(SIGKILL);
    } else {
        EXPECT_EQ(db.Scalar("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                            "application_name LIKE 'trelvano " +
                            std::to_string(clientId) + " shared %:" + std::to_string(daemons[0].process->Pid()) +
                            " claims'"),
                  "1");
    }

    ASSERT_TRUE(WaitFor([&] { return AllSent(); }, 90000))
        << db.Scalar("SELECT count(*) FROM tblmessages WHERE status=3") << " rows still pending\n"
        << Log(1) << Log(2);
    // Two posts at most, and only of the message whose post was cut off
    // from its claim.
    EXPECT_LE(ExpectEachPostedOnce(ids, inFlight), 2);

    int code = -1;
    if (GetParam() == Loss::Sigkill) {
        ASSERT_TRUE(daemons[0].process->WaitExit(5000, &code));
        EXPECT_EQ(code, 128 + SIGKILL);
        // Nothing after the kill came from the dead daemon.
        EXPECT_EQ(daemons[0].endpoint->RequestCount(), 2u);
    } else {
        EXPECT_FALSE(daemons[0].process->WaitExit(0, &code)) << "the daemon ended with its claim session";
        // It went on with a new claim session.
        EXPECT_GT(daemons[0].endpoint->RequestCount(), 2u) << Log(0);
    }
    StopAll();
}

INSTANTIATE_TEST_SUITE_P(Loss, SharedQueueLossTest, ::testing::Values(Loss::Sigkill, Loss::ClaimSessionTerminated),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                             return info.param == Loss::Sigkill ? "Sigkill" : "ClaimSessionTerminated";
                         });

// The write-back of an accepted post fails in daemon A (a trigger refuses
// updates of the rows named in write_hold): while the entry waits in A's
// journal of accepted posts, A keeps the row's claim and daemon B passes the
// row over pass after pass; once the trigger lets the update through, A's
// retry writes the row back and the message was posted exactly once.
TEST_F(SharedQueueTest, AnOpenWriteBackKeepsTheRowFromTheOtherDaemons) {
    db.Exec("CREATE TABLE write_hold (id int PRIMARY KEY)");
    db.Exec(
        "CREATE FUNCTION hold_writes() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN IF EXISTS (SELECT 1 FROM write_hold WHERE id=OLD.id) THEN "
        "RAISE EXCEPTION 'the row is held for maintenance'; END IF; RETURN NEW; END$$");
    db.Exec("CREATE TRIGGER hold BEFORE UPDATE ON tblmessages FOR EACH ROW EXECUTE FUNCTION hold_writes()");
    const std::vector<int> ids = QueueMixed(3);
    // A alone first, its first post held long enough for the hold to land.
    AddHost(R"([{"mode":"hang","seconds":2},{"mode":"ok"}])");
    AddHost("");
    std::vector<std::string> envA = Env(0, true);
    envA.push_back("TRELVANO_LOG_LEVEL=debug");
    daemons[0].process = std::make_unique<DaemonProcess>(std::vector<std::string>{}, envA, daemons[0].dir);
    ASSERT_TRUE(daemons[0].endpoint->WaitForRequests(1, 15000)) << Log(0) << daemons[0].process->Stderr();
    const int held = Posts().front().row;
    ASSERT_NE(std::find(ids.begin(), ids.end(), held), ids.end()) << held;
    db.Exec("INSERT INTO write_hold VALUES (" + std::to_string(held) + ")");
    std::vector<std::string> envB = Env(1, true);
    envB.push_back("TRELVANO_LOG_LEVEL=debug");
    daemons[1].process = std::make_unique<DaemonProcess>(std::vector<std::string>{}, envB, daemons[1].dir);

    const std::string row = "row " + std::to_string(held);
    const std::string tipo = db.Scalar("SELECT tipo FROM tblmessages WHERE id=" + std::to_string(held));
    const std::string retried = row + " (tipo " + tipo + "): write-back of the accepted post";
    const std::string passedOverByB = row + ": claimed by another daemon, passed over";
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string a = Log(0);
            return a.find("the journal of accepted posts keeps it") != std::string::npos &&
                   Count(a, retried) >= 3 && Count(Log(1), passedOverByB) >= 3;
        },
        30000))
        << "A:\n"
        << Log(0) << "B:\n"
        << Log(1);
    // The other rows go on meanwhile; the held one stays pending, posted once.
    ASSERT_TRUE(
        WaitFor([&] { return db.Scalar("SELECT count(*) FROM tblmessages WHERE status<>46") == "1"; }, 30000))
        << Log(0) << Log(1);
    EXPECT_EQ(db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(held)), "3");
    const std::vector<Post> during = Posts();
    EXPECT_EQ(std::count_if(during.begin(), during.end(), [&](const Post& p) { return p.row == held; }), 1);

    db.Exec("DELETE FROM write_hold");
    ASSERT_TRUE(WaitFor([&] { return AllSent(); }, 30000)) << Log(0) << Log(1);
    EXPECT_NE(Log(0).find(row + " (tipo " + tipo +
                          ") sent: status 46 written (write-back retried from the journal of accepted posts)"),
              std::string::npos)
        << Log(0);
    EXPECT_EQ(db.Scalar("SELECT fromemail FROM tblmessages WHERE id=" + std::to_string(held)), "d0@example.test");
    ExpectEachPostedOnce(ids, 0);
    for (const Post& p : Posts()) {
        if (p.row == held) {
            EXPECT_EQ(p.daemon, 0) << "posted by B";
        }
    }
    StopAll();
}

TEST_F(SharedQueueTest, RefusedRowRestsForOnePassOfASingleDaemon) {
    const std::vector<int> ids = QueueMixed(3);
    db.Exec("UPDATE tblmessages SET status=46 WHERE id<>" + std::to_string(ids[2]));  // one report row left
    StartDaemons(3, R"({"mode":"refuse","error":"caixa cheia"})");
    // The second post may come only after the rest; wait for it.
    ASSERT_TRUE(WaitFor([&] { return Posts().size() >= 2; }, static_cast<int>(kRestSeconds * 1000) + 20000))
        << Log(0) << Log(1) << Log(2);
    const std::vector<Post> posts = Posts();
    for (std::size_t k = 0; k + 1 < posts.size(); ++k) {
        EXPECT_GE(posts[k + 1].request.arrival - posts[k].request.arrival, kRestSeconds)
            << "post " << k + 1 << " came too early";
    }
    EXPECT_EQ(db.Scalar("SELECT status||' '||statusmsg FROM tblmessages WHERE id=" + std::to_string(ids[2])),
              "3 Erro: caixa cheia");
    StopAll();
}

// TRELVANO_PAUSE_MS paces one daemon in either mode: each post follows the
// previous row's pause, the configured one rather than the default 5 s.
TEST_F(SharedQueueTest, PaceSettingSetsThePauseAfterEachRowInEitherMode) {
    const int pauseMs = 400;
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "single");
        db.Exec("DELETE FROM tblmessages");
        daemons.clear();
        std::vector<int> ids = QueueMixed(6);
        AddHost("");
        DaemonProcess daemon({}, Env(0, shared, pauseMs), daemons[0].dir);
        ASSERT_TRUE(WaitFor([&] { return AllSent(); }, 30000)) << Log(0) << daemon.Stderr();
        const std::vector<Post> posts = Posts();
        ASSERT_EQ(posts.size(), ids.size());
        for (std::size_t k = 0; k + 1 < posts.size(); ++k) {
            const double gap = posts[k + 1].request.arrival - posts[k].request.answered;
            EXPECT_GE(gap, pauseMs / 1000.0) << "post " << k + 1 << " came before the pause ended";
            EXPECT_LT(gap, 2.5) << "post " << k + 1 << " waited for the default pause";
        }
        daemon.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(daemon.WaitExit(5000, &code));
        EXPECT_EQ(code, 0);
    }
}

// The per-host lock keeps a second daemon of the same client off a host in
// either mode.
TEST_F(SharedQueueTest, SecondDaemonOnTheSameHostRefusesToStartInEitherMode) {
    AddHost("");
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "single");
        DaemonProcess first({}, Env(0, shared), daemons[0].dir);
        const std::string lockFile = daemons[0].dir + "/trelvano-" + std::to_string(clientId) + ".lock";
        ASSERT_TRUE(
            WaitFor([&] { return testsupport::ReadFile(lockFile) == std::to_string(first.Pid()) + "\n"; }, 10000))
            << first.Stderr();
        std::string out, err;
        EXPECT_EQ(testsupport::RunDaemon({}, Env(0, shared), daemons[0].dir, &out, &err), 3);
        EXPECT_NE(err.find("another trelvano for client"), std::string::npos) << err;
        first.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(first.WaitExit(5000, &code));
        EXPECT_EQ(code, 0);
    }
}

TEST_F(SharedQueueTest, StartupRefusesPollAndSenderInDifferentDatabases) {
    TestDatabase other;
    AddHost("");
    std::vector<std::string> env = Env(0, true);
    env.push_back("TRELVANO_DB_POLL=" + db.ConnectionString());
    env.push_back("TRELVANO_DB_SENDER=" + other.ConnectionString());
    std::string out, err;
    EXPECT_EQ(testsupport::RunDaemon({}, env, dir.Path(), &out, &err), 2);
    EXPECT_NE(err.find("TRELVANO_DB_POLL and TRELVANO_DB_SENDER to reach the same database"), std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("password"), std::string::npos) << err;
}

// Not a check: how long one and three daemons take to drain a queue, at the
// default pace and at a short one, for the operator documentation:
//   bash scripts/drain-times.sh
TEST_F(SharedQueueTest, DISABLED_DrainTimes) {
    const int rows = 12;
    for (int pause : {5000, kPauseMs}) {
        for (int count : {1, 3}) {
            db.Exec("DELETE FROM tblmessages");
            QueueMixed(rows);
            daemons.clear();
            const auto start = Clock::now();
            StartDaemons(count, "", pause);
            ASSERT_TRUE(WaitFor([&] { return AllSent(); }, 600000));
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("drain of %d messages, %d daemon(s), pause %d ms: %.1f s\n", rows, count, pause, seconds);
            StopAll();
        }
    }
}

}  // namespace
