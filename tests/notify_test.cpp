// What the real daemon tells the service manager, read from a notification
// socket of the test's own: readiness, the status line after each pass, the
// watchdog from the loop (also while the endpoint or the database keeps it
// waiting longer than the watchdog interval), the stop with the time the row
// in hand may still take, and readiness again from a re-executed image,
// which inherits no descriptor of the image it replaced.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "platform/notify.h"
#include "platform/system.h"
#include "support/daemon_env.h"
#include "support/daemon_process.h"
#include "support/db_servers.h"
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

// The descriptors of process pid by what they lead to ("socket:[123]" and
// "pipe:[45]" without their inode numbers), sorted; those above the
// standard streams that a new image would inherit (no close-on-exec) are
// added to *inherited.
std::vector<std::string> Descriptors(int pid, std::vector<std::string>* inherited) {
    std::vector<std::string> targets;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* dir = opendir((base + "/fd").c_str());
    if (dir == nullptr) return targets;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char link[4096];
        ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n < 0) continue;  // closed meanwhile
        std::string target(link, static_cast<std::size_t>(n));
        for (const char* kind : {"socket:[", "pipe:["})
            if (target.rfind(kind, 0) == 0) target = kind;
        targets.push_back(target);
        if (std::atoi(e->d_name) <= 2) continue;
        std::ifstream info(base + "/fdinfo/" + e->d_name);
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {}
        // O_CLOEXEC, as fdinfo shows it (octal).
        if (key == "flags:" && (std::stoul(flags, nullptr, 8) & 02000000) == 0)
            inherited->push_back(std::string(e->d_name) + " -> " + target);
    }
    closedir(dir);
    std::sort(targets.begin(), targets.end());
    return targets;
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += i + "\n";
    return out;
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

// Recycled three times (SIGUSR2), each image posting one message: every
// image holds the very descriptors the first one held once its post is
// written back (the log file once, the lock file once, no socket more), and
// none of them would pass into a new image.
TEST_F(NotifyTest, NoDescriptorCrossesARecycle) {
    ASSERT_TRUE(endpoint.Ok());
    db.Exec("INSERT INTO reporttask (id,vid) VALUES (900,31)");
    auto queue = [&] {
        return db.InsertId(
            "INSERT INTO tblmessages (status,tipo,objid,toemail,deliverytype) "
            "VALUES (3,103,900,'a@b.c',0) RETURNING id");
    };
    auto sent = [&](int row) {
        return WaitFor(
            [&] { return db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(row)) == "46"; },
            20000);
    };
    std::vector<std::string> env = Env(db.ConnectionString(), 0);
    // The pause after each post is where the descriptors are looked at; the
    // recycle request ends it.
    env.push_back("TRELVANO_PAUSE_MS=600000");
    env.push_back("TRELVANO_LOG_LEVEL=warning");
    int row = queue();
    DaemonProcess daemon({}, env, dir.Path());
    ASSERT_TRUE(socket.WaitFor("READY=1", 15000)) << daemon.Stderr();
    ASSERT_TRUE(sent(row)) << daemon.Stderr();

    // The write-back's connection may still be closing: wait for two equal
    // looks in a row.
    std::vector<std::string> first, inherited;
    WaitFor(
        [&] {
            std::vector<std::string> ignored;
            auto before = Descriptors(daemon.Pid(), &ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            first = Descriptors(daemon.Pid(), &ignored);
            return before == first;
        },
        10000);
    Descriptors(daemon.Pid(), &inherited);
    EXPECT_EQ(Join(inherited), "") << "descriptors without close-on-exec";
    const std::string log = dir.Path() + "/log/" + std::to_string(clientId) + "-trelvano.log";
    EXPECT_EQ(std::count(first.begin(), first.end(), log), 1) << Join(first);

    for (int image = 2; image <= 4; ++image) {
        row = queue();
        daemon.Signal(SIGUSR2);
        ASSERT_TRUE(WaitFor(
            [&] {
                socket.Collect(100);
                return static_cast<int>(socket.With("READY=1").size()) == image;
            },
            15000))
            << "image " << image << " did not start; " << daemon.Stderr();
        EXPECT_EQ(socket.With("READY=1").back().pid, daemon.Pid());
        ASSERT_TRUE(sent(row)) << daemon.Stderr();
        std::vector<std::string> now;
        std::vector<std::string> ignored;
        WaitFor([&] { return (now = Descriptors(daemon.Pid(), &ignored)) == first; }, 10000);
        EXPECT_EQ(Join(now), Join(first)) << "image " << image;
        inherited.clear();
        Descriptors(daemon.Pid(), &inherited);
        EXPECT_EQ(Join(inherited), "") << "image " << image;
    }
    const std::string text = testsupport::ReadFile(log);
    EXPECT_EQ(testsupport::CountOf(text, "recycler: restart requested (SIGUSR2)"), 3) << text;
    StopAndExpectCleanExit(daemon);
}

// A recycle while the connection monitor waits on a database that never
// answers: the monitor's probe gives up as for a stop, the watchdog is fed
// throughout, and the new image is ready long before the probe's 30 s to
// connect have passed.
TEST_F(NotifyTest, RecycleDoesNotWaitForTheMonitorsProbeOfAHungDatabase) {
    ASSERT_TRUE(endpoint.Ok());
    TempDir sockets;
    const int port = 5999;
    const long watchdogUsec = 3000000;
    std::vector<std::string> env = Env(
        "host=" + sockets.Path() + " port=" + std::to_string(port) + " dbname=x user=postgres connect_timeout=30",
        watchdogUsec);
    env.push_back("TRELVANO_PAUSE_MS=600000");
    env.push_back("TRELVANO_LOG_LEVEL=warning");
    const std::string log = dir.Path() + "/log/" + std::to_string(clientId) + "-trelvano.log";
    DaemonProcess daemon({}, env, dir.Path());
    ASSERT_TRUE(socket.WaitFor("READY=1", 15000)) << daemon.Stderr();
    // Nobody listens yet: the first pass fails at once, and the monitor
    // goes on probing from its own thread.
    ASSERT_TRUE(
        WaitFor([&] { return testsupport::ReadFile(log).find("unreachable") != std::string::npos; }, 10000))
        << daemon.Stderr();
    testsupport::SilentServer hung(sockets.Path(), port);
    ASSERT_TRUE(hung.WaitForCaller(15000)) << "the monitor did not probe again";

    const auto start = std::chrono::steady_clock::now();
    daemon.Signal(SIGUSR2);
    ASSERT_TRUE(WaitFor(
        [&] {
            socket.Collect(100);
            return socket.With("READY=1").size() == 2;
        },
        15000))
        << "no new image; " << testsupport::ReadFile(log);
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.With("READY=1").back().pid, daemon.Pid());
    EXPECT_LT(LongestWatchdogGap(socket, start, end).count(), watchdogUsec / 1000);
    const std::string text = testsupport::ReadFile(log);
    EXPECT_EQ(testsupport::CountOf(text, "recycler: restart requested (SIGUSR2)"), 1) << text;
    EXPECT_EQ(text.find("restart failed"), std::string::npos) << text;
    StopAndExpectCleanExit(daemon);
}

}  // namespace
