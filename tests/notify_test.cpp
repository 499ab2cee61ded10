// What the real daemon tells the service manager, read from a notification
// socket of the test's own: readiness, the status line after each pass, the
// watchdog from the loop (also while the endpoint or the database keeps it
// waiting longer than the watchdog interval), the stop with the time the row
// in hand may still take, and readiness again from a re-executed image.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/notify.h"
#include "platform/system.h"
#include "support/daemon_env.h"
#include "support/daemon_process.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/notify_socket.h"
#include "support/test_db.h"
#include "support/wait.h"

namespace {

using testsupport::DaemonProcess;
using testsupport::Notification;
using testsupport::NotifySocket;
using testsupport::TempDir;
using testsupport::WaitFor;

int UniqueClientId() {
    return 800000 + static_cast<int>(getpid() % 100000);
}

// The longest time between two watchdog messages from start to end (both
// counted as if one had come then).
std::chrono::milliseconds LongestWatchdogGap(const NotifySocket& socket,
                                             std::chrono::steady_clock::time_point start,
                                             std::chrono::steady_clock::time_point end) {
    auto last = start;
    std::chrono::steady_clock::duration longest{};
    for (const Notification& n : socket.With("WATCHDOG=1")) {
        if (n.at < start || n.at > end) continue;
        longest = std::max(longest, n.at - last);
        last = n.at;
    }
    longest = std::max(longest, end - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

class NotifyTest : public ::testing::Test {
protected:
    // The production pace: the watchdog and the status are checked at its
    // pauses.
    std::vector<std::string> Env(const std::string& db, long watchdogUsec) const {
        return testsupport::DaemonEnv(clientId, db, dir.Path())
            .Set("TRELVANO_LOCK_DIR", dir.Path())
            .Endpoint(endpoint.Host(), endpoint.CaFile())
            .Set("TRELVANO_HTTP_TIMEOUT", "30")
            .Set("WATCHDOG_USEC", std::to_string(watchdogUsec))
            .Set(socket.EnvEntry());
    }
    // A report notice the endpoint will be asked to post.
    int QueueReport() {
        db.Exec("INSERT INTO reporttask (id,vid) VALUES (900,31)");
        return db.InsertId(
            "INSERT INTO tblmessages (status,tipo,objid,toemail,deliverytype) "
            "VALUES (3,103,900,'a@b.c',0) RETURNING id");
    }
    // The first STATUS= line written after a pass; "" when none came in 5 s.
    std::string WaitForPassStatus() {
        for (int i = 0; i < 50; ++i) {
            for (const auto& n : socket.All())
                if (n.Value("STATUS").rfind("last pass", 0) == 0) return n.Value("STATUS");
            socket.Collect(100);
        }
        return std::string();
    }
    void StopAndExpectCleanExit(DaemonProcess& daemon) {
        daemon.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(daemon.WaitExit(10000, &code)) << "no exit after SIGTERM";
        EXPECT_EQ(code, 0) << daemon.Stderr();
    }

    TempDir dir;
    testsupport::TestDatabase db;
    testsupport::TestEndpoint endpoint;
    NotifySocket socket{dir.Path()};
    int clientId = UniqueClientId();
};

TEST_F(NotifyTest, ReadyThenStatusAfterEachPassWatchdogAtThePauseAndStopping) {
    ASSERT_TRUE(endpoint.Ok());
    DaemonProcess daemon({}, Env(db.ConnectionString(), 2000000), dir.Path());
    ASSERT_TRUE(socket.WaitFor("READY=1", 15000)) << daemon.Stderr();
    EXPECT_EQ(socket.All().back().pid, daemon.Pid());
    // An empty queue: the first pass ends at once and says so.
    ASSERT_TRUE(socket.WaitFor("WATCHDOG=1", 5000));
    const std::string status = WaitForPassStatus();
    EXPECT_TRUE(
        std::regex_match(status, std::regex("last pass [0-9]{2}:[0-9]{2}:[0-9]{2}: 0 sent, 0 refused, 0 left "
                                            "pending; database reachable")))
        << status;

    // The loop pauses 5 s between passes: the watchdog (2 s) is fed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    socket.Collect(4000);
    const auto end = std::chrono::steady_clock::now();
    EXPECT_LT(LongestWatchdogGap(socket, start, end).count(), 2000);

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(socket.WaitFor("STOPPING=1", 5000));
    // HTTP time limit (30 s), then the write-back's connection (10 s) and
    // statement (TRELVANO_DB_TIMEOUT, 60 s), plus 5 s of slack.
    EXPECT_EQ(socket.With("STOPPING=1").back().Value("EXTEND_TIMEOUT_USEC"), "105000000");
    int code = -1;
    ASSERT_TRUE(daemon.WaitExit(5000, &code));
    EXPECT_EQ(code, 0);
}

TEST_F(NotifyTest, WatchdogIsFedThroughAHungEndpointAndStopWaitsForTheRowInHand) {
    ASSERT_TRUE(endpoint.Ok());
    const int row = QueueReport();
    endpoint.SetReply(R"({"mode":"hang","seconds":9})");
    const long watchdogUsec = 3000000;
    DaemonProcess daemon({}, Env(db.ConnectionString(), watchdogUsec), dir.Path());
    ASSERT_TRUE(socket.WaitFor("READY=1", 15000)) << daemon.Stderr();
    ASSERT_TRUE(endpoint.WaitForRequests(1, 10000));

    // The endpoint holds the reply for 9 s, three watchdog intervals.
    const auto start = std::chrono::steady_clock::now();
    socket.Collect(5000);
    const auto end = std::chrono::steady_clock::now();
    EXPECT_LT(LongestWatchdogGap(socket, start, end).count(), watchdogUsec / 1000);

    // A stop while the post is out: announced at once, the row finished.
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(socket.WaitFor("STOPPING=1", 2500)) << "the stop must be announced during the wait";
    EXPECT_EQ(socket.With("STOPPING=1").back().Value("EXTEND_TIMEOUT_USEC"), "105000000");
    int code = -1;
    ASSERT_TRUE(daemon.WaitExit(15000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(row)), "46");
}

TEST_F(NotifyTest, StatusSaysWhenTheDatabaseIsUnreachable) {
    ASSERT_TRUE(endpoint.Ok());
    TempDir nowhere;
    DaemonProcess daemon({}, Env(testsupport::UnreachableConnectionString(nowhere.Path()), 0), dir.Path());
    ASSERT_TRUE(socket.WaitFor("READY=1", 15000)) << daemon.Stderr();
    const std::string status = WaitForPassStatus();
    EXPECT_NE(status.find(": 0 sent, 0 refused, 0 left pending; database unreachable"), std::string::npos)
        << status;
    EXPECT_TRUE(socket.With("WATCHDOG=1").empty()) << "no watchdog was asked for";
    StopAndExpectCleanExit(daemon);
}

// A statement blocked on a lock must not keep the loop from petting the
// watchdog.
TEST_F(NotifyTest, WatchdogIsFedThroughAHungDatabase) {
    ASSERT_TRUE(endpoint.Ok());
    QueueReport();
    const long watchdogUsec = 3000000;
    // Another session holds the report table: the sender's lookup waits.
    std::string holder = "psql -X -q -h " + testsupport::PgHost() + " -p " + testsupport::PgPort() +
                         " -U postgres -d " + db.Name() +
                         " -c 'BEGIN; LOCK TABLE reporttask IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(9); COMMIT;'"
                         " >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(holder.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    DaemonProcess daemon({}, Env(db.ConnectionString(), watchdogUsec), dir.Path());
    ASSERT_TRUE(socket.WaitFor("READY=1", 15000)) << daemon.Stderr();
    const auto start = std::chrono::steady_clock::now();
    socket.Collect(6000);
    const auto end = std::chrono::steady_clock::now();
    EXPECT_LT(LongestWatchdogGap(socket, start, end).count(), watchdogUsec / 1000);
    StopAndExpectCleanExit(daemon);
}

// The recycler replaces the process image; the new image must still find
// the notification socket, so notifying never clears the environment.
TEST_F(NotifyTest, ReExecutedImageStillNotifies) {
    ASSERT_TRUE(endpoint.Ok());
    const std::vector<std::string> env = Env(db.ConnectionString(), 0);
    std::vector<std::pair<std::string, std::string>> vars;
    for (const auto& e : env) vars.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    std::string binary = TRELVANO_BINARY;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const auto& v : vars) setenv(v.first.c_str(), v.second.c_str(), 1);
        char* argv[] = {binary.data(), nullptr};
        VORN::System.Initialize(1, argv, "trelvano");
        VORN::Notify::Initialize();
        if (!VORN::Notify::Ready("first image")) _exit(5);
        VORN::Notify::Status("recycling: restarting the process");
        std::string error;
        VORN::System.ReExecute(&error, binary.c_str());
        _exit(6);
    }
    ASSERT_TRUE(socket.WaitFor("READY=1", 10000));
    EXPECT_EQ(socket.All().back().Value("STATUS"), "first image");
    ASSERT_TRUE(socket.WaitFor("READY=1", 15000)) << "the re-executed daemon did not notify";
    EXPECT_EQ(socket.All().back().pid, child);
    EXPECT_NE(socket.All().back().Value("STATUS"), "first image");
    kill(child, SIGTERM);
    int status = 0;
    pid_t reaped = 0;
    WaitFor([&] { return (reaped = waitpid(child, &status, WNOHANG)) != 0; }, 10000);
    if (reaped != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the re-executed daemon did not stop on SIGTERM";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
