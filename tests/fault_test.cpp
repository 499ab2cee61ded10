// Faults of the world around the real daemon: the messaging endpoint, the
// database and the process itself fail the ways a site sees them fail, and
// the queue rows must come out right. Whatever the fault, the daemon keeps
// running; a row is marked sent only for a request the endpoint received and
// accepted; every row ends sent, source missing or without invitation image,
// or stays pending and is delivered once the fault clears; a message is
// posted again only when a fault, a kill or a lost write-back explains it.
//
// The daemon runs at a short pace (kPauseMs after each row and between
// passes), except where a case times its fault by the production pace of
// 5 s; each case queues few rows and waits with generous bounds.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_env.h"
#include "support/daemon_process.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/sender_fixture.h"
#include "support/test_db.h"
#include "support/wait.h"

namespace {

using testsupport::DaemonProcess;
using testsupport::ReceivedRequest;
using testsupport::TempDir;
using testsupport::TestDatabase;
using testsupport::TestEndpoint;
using Clock = std::chrono::steady_clock;

constexpr int kHttpTimeoutSeconds = 2;
// The pace of the cases whose faults do not depend on it.
constexpr int kPauseMs = 200;

using testsupport::WaitFor;

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

bool Running(DaemonProcess& daemon) {
    int code = -1;
    return !daemon.WaitExit(0, &code);
}

// A TCP socket on a free port of 127.0.0.1. Bound but not listening, it
// refuses every connection and keeps the port for an endpoint started there
// later; listening without ever accepting, it is a server that takes
// connections and never answers (the kernel completes the handshakes).
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            (listening && ::listen(fd_, 64) != 0)) {
            ADD_FAILURE() << "cannot set up a loopback socket";
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackSocket() { Close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int Port() const { return port_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A queue row as the checks see it.
struct Row {
    int id = 0;
    std::string status;
    std::string statusmsg;
    std::string msgid;
};

// The row a request is for: its cmsgid; 0 when the body does not say.
int RowOf(const ReceivedRequest& request) {
    Json::Value body = testsupport::ParseJsonOrFail(request.body);
    return body.isObject() && body["cmsgid"].isInt() ? body["cmsgid"].asInt() : 0;
}

// The invariants every fault must leave intact, checked on the rows and the
// requests the endpoint stored. acceptingModes are the endpoint's answers
// that accept a message; kills counts the causes the test itself added
// (SIGKILLs, killed backends) that may each lose one write-back. Returns how
// many accepted posts were repeated.
int ExpectRowInvariants(const std::vector<Row>& rows, const std::vector<ReceivedRequest>& requests,
                        const std::set<std::string>& acceptingModes, int kills, bool settled) {
    std::map<int, std::vector<const ReceivedRequest*>> byRow;
    for (const auto& r : requests) byRow[RowOf(r)].push_back(&r);
    int unexplainedReposts = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("queue row " + std::to_string(row.id) + " status " + row.status + " msgid " + row.msgid);
        const auto& posts = byRow[row.id];
        const bool final = row.status == "46" || row.status == "1" || row.status == "36";
        EXPECT_TRUE(final || (!settled && row.status == "3")) << "not an outcome the daemon may leave";
        if (row.status == "1" || row.status == "36") {
            EXPECT_TRUE(posts.empty()) << "a source failure was posted";
        }
        if (row.status == "46") {
            // The endpoint's ids begin with the request's sequence number:
            // the accepted request is the last one for this row.
            if (posts.empty()) {
                ADD_FAILURE() << "sent without a request";
                continue;
            }
            EXPECT_EQ(std::atoi(row.msgid.c_str()), posts.back()->seq) << "msgid names another request";
            EXPECT_TRUE(acceptingModes.count(posts.back()->replyMode)) << posts.back()->replyMode;
        }
        for (std::size_t i = 0; i + 1 < posts.size(); ++i) {
            if (acceptingModes.count(posts[i]->replyMode)) ++unexplainedReposts;
        }
    }
    EXPECT_LE(unexplainedReposts, kills) << "a message accepted by the endpoint was posted again";
    for (const auto& entry : byRow) {
        const bool known =
            std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.id == entry.first; });
        EXPECT_TRUE(known) << entry.second.size() << " request(s) for unknown row " << entry.first;
    }
    return unexplainedReposts;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { db = std::make_unique<TestDatabase>(); }

    // pauseMs 0: the production pace (the setting's default).
    std::vector<std::string> Env(const std::string& conninfo, int port, int pauseMs = kPauseMs) const {
        testsupport::DaemonEnv env(clientId, conninfo, dir.Path());
        env.Set("TRELVANO_LOG_DIR", dir.Path())
            .Set("TRELVANO_LOCK_DIR", dir.Path())
            .Endpoint("localhost:" + std::to_string(port), CaFile())
            .Set("TRELVANO_HTTP_TIMEOUT", std::to_string(kHttpTimeoutSeconds));
        if (pauseMs > 0) env.Set("TRELVANO_PAUSE_MS", std::to_string(pauseMs));
        return env;
    }
    std::unique_ptr<DaemonProcess> StartDaemon(int port, int pauseMs = kPauseMs) {
        return std::make_unique<DaemonProcess>(std::vector<std::string>{},
                                               Env(db->ConnectionString(), port, pauseMs), dir.Path());
    }

    // The daemon reads its CA file for each request: rewriting it changes
    // whom the next post trusts.
    std::string CaFile() const { return dir.Path() + "/ca.pem"; }
    void Trust(const std::string& pemFile) {
        std::ofstream(CaFile(), std::ios::binary | std::ios::trunc) << testsupport::ReadFile(pemFile);
    }
    // A self-signed certificate for localhost that no endpoint uses.
    void TrustAStranger() {
        const std::string err =
            TestEndpoint::MakeSelfSignedCert(dir.Path() + "/stranger.pem", dir.Path() + "/stranger.key");
        ASSERT_EQ(err, "");
        Trust(dir.Path() + "/stranger.pem");
    }

    std::string Log() const {
        return testsupport::ReadFile(dir.Path() + "/" + std::to_string(clientId) + "-trelvano.log");
    }

    // Waits until the daemon is up (its lock names it: its signal handlers
    // are set by then), stops it with SIGTERM and expects a clean exit. A
    // daemon started after the queue was settled may otherwise meet the
    // signal before it can handle it.
    void ExpectStopOnSigterm(DaemonProcess& daemon) {
        const std::string lockFile = dir.Path() + "/trelvano-" + std::to_string(clientId) + ".lock";
        ASSERT_TRUE(
            WaitFor([&] { return testsupport::ReadFile(lockFile) == std::to_string(daemon.Pid()) + "\n"; }, 15000))
            << "the daemon never took its lock: " << daemon.Stderr();
        daemon.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(daemon.WaitExit(5000, &code)) << "still running 5 s after SIGTERM";
        EXPECT_EQ(code, 0);
    }

    // Queues count report notices, oldest first, each naming a task that
    // exists unless missing is set for it.
    std::vector<int> QueueReports(int count, const std::set<int>& missing = {}) {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) {
            const int task = 900 + next_;
            if (!missing.count(i))
                db->Exec("INSERT INTO reporttask (id,vid) VALUES (" + std::to_string(task) + ",31)");
            ids.push_back(Queue(103, task));
        }
        return ids;
    }
    // Queues invitations for visitors that exist.
    std::vector<int> QueueInvitations(int count) {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(
                Queue(0, db->InsertId("INSERT INTO tblvisitas (nome,sobrenome,email,telefone) VALUES "
                                      "('Ana','Souza','ana@example.test','+5511900000000') RETURNING id")));
        }
        return ids;
    }

    std::vector<Row> Rows() {
        std::vector<Row> rows;
        for (const auto& r : db->Rows("SELECT id,status,coalesce(statusmsg,'<NULL>'),coalesce(msgid,'') "
                                      "FROM tblmessages ORDER BY dtcriacao")) {
            rows.push_back(Row{std::atoi(r[0].c_str()), r[1], r[2], r[3]});
        }
        return rows;
    }
    std::string Status(int id) {
        return db->Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(id));
    }
    bool AllSettled() {
        return db->Scalar("SELECT count(*) FROM tblmessages WHERE status NOT IN (1,36,46)") == "0";
    }
    static bool Names(const std::vector<ReceivedRequest>& requests, int row) {
        return std::any_of(requests.begin(), requests.end(),
                           [&](const ReceivedRequest& r) { return RowOf(r) == row; });
    }

    TempDir dir;
    // Unique per test process, so that parallel cases never share a lock.
    int clientId = 800000 + static_cast<int>(getpid() % 100000);
    std::unique_ptr<testsupport::PrivateCluster> cluster;  // before db: dropped after it
    std::unique_ptr<TestDatabase> db;

private:
    // A pending row, created a minute after the one queued before it.
    int Queue(int tipo, int objid) {
        return db->InsertId("INSERT INTO tblmessages (status,tipo,objid,toemail,dtcriacao) VALUES (3," +
                            std::to_string(tipo) + "," + std::to_string(objid) +
                            ",'dest@example.test',timestamp '2024-03-01 07:00:00' + interval '" +
                            std::to_string(next_++) + " minutes') RETURNING id");
    }

    int next_ = 0;
};

// ---------------------------------------------------------------------------
// The endpoint fails while every queued row is tried once, then recovers.

enum class Setup {
    Reply,            // the endpoint answers with the reply plan
    Refused,          // nothing listens on the port
    OtherName,        // the endpoint's certificate is trusted but names another host
    UntrustedIssuer,  // the endpoint's certificate for localhost is not in the CA file
};

struct EndpointFault {
    const char* name;
    Setup setup;
    const char* plan;       // reply plan while the fault lasts (Setup::Reply)
    bool reachesEndpoint;   // the faulty request is stored by the endpoint
    const char* reason;     // the failed post's logged reason; "" when none is logged
    const char* statusmsg;  // of the still pending rows during the fault
};

void PrintTo(const EndpointFault& f, std::ostream* os) {
    *os << f.name;
}

const EndpointFault kEndpointFaults[] = {
    {"Refused", Setup::Refused, "", false, "connection refused or host unreachable", "<NULL>"},
    {"HangsPastTheTimeout", Setup::Reply, R"({"mode":"hang","seconds":30})", true,
     "no reply within the time limit", "<NULL>"},
    {"TricklesBytes", Setup::Reply, R"({"mode":"trickle","seconds":0.4})", true, "no reply within the time limit",
     "<NULL>"},
    {"Http500WithHtmlPage", Setup::Reply,
     R"({"mode":"body","status":500,"body":"<html><head><title>500 Internal Server Error</title></head>)"
     R"(<body><h1>Internal Server Error</h1></body></html>"})",
     true, "", "Erro: "},
    {"ReplyFarOverTheCap", Setup::Reply, R"({"mode":"big","bytes":67108864,"chunked":true})", true,
     "reply larger than 1048576 bytes", "<NULL>"},
    {"ConnectionCutMidReply", Setup::Reply, R"({"mode":"cut"})", true, "connection broken during the transfer",
     "<NULL>"},
    {"CertificateForAnotherName", Setup::OtherName, "", false,
     "server certificate not trusted or not issued for this host", "<NULL>"},
    {"SelfSignedCertificateNotInTheCaFile", Setup::UntrustedIssuer, "", false,
     "server certificate not trusted or not issued for this host", "<NULL>"},
};

class EndpointFaultTest : public FaultTest, public ::testing::WithParamInterface<EndpointFault> {};

TEST_P(EndpointFaultTest, RowsStayPendingAndAreDeliveredOnceAfterwards) {
    const EndpointFault& f = GetParam();
    std::unique_ptr<TestEndpoint> endpoint;
    std::unique_ptr<LoopbackSocket> closed;
    int port = 0;
    switch (f.setup) {
        case Setup::Reply:
            endpoint = std::make_unique<TestEndpoint>();
            endpoint->SetReply(f.plan);
            Trust(endpoint->CaFile());
            break;
        case Setup::Refused:
            closed = std::make_unique<LoopbackSocket>(false);
            port = closed->Port();
            TrustAStranger();
            break;
        case Setup::OtherName:
            endpoint = std::make_unique<TestEndpoint>(testsupport::CertOptions{"mensagens.example.invalid", ""});
            Trust(endpoint->CaFile());
            break;
        case Setup::UntrustedIssuer:
            endpoint = std::make_unique<TestEndpoint>();
            TrustAStranger();
            break;
    }
    if (endpoint) {
        ASSERT_TRUE(endpoint->Ok());
        port = endpoint->Port();
    }
    ASSERT_GT(port, 0);
    const std::vector<int> ids = QueueReports(2);
    auto daemon = StartDaemon(port);

    // Every row meets the fault once: two tries, the time-out each and the
    // pause between them. A refusal's text is written after the request was
    // stored, so the rows are waited for too.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (*f.reason && Count(Log(), f.reason) < static_cast<int>(ids.size())) return false;
            const auto rows = Rows();
            if (!std::all_of(rows.begin(), rows.end(), [&](const Row& r) { return r.statusmsg == f.statusmsg; })) {
                return false;
            }
            if (!f.reachesEndpoint) return true;
            const auto requests = endpoint->Requests();
            return std::all_of(ids.begin(), ids.end(), [&](int id) { return Names(requests, id); });
        },
        30000))
        << "the fault did not reach every row as expected; rows:\n"
        << db->Scalar("SELECT string_agg(concat_ws(' ',id,status,statusmsg),E'\\n') FROM tblmessages")
        << "\nlog:\n"
        << Log() << daemon->Stderr();
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    for (const Row& row : Rows()) EXPECT_EQ(row.status, "3") << row.id;
    if (endpoint && !f.reachesEndpoint) {
        EXPECT_EQ(endpoint->RequestCount(), 0u);
    }

    // The fault clears.
    switch (f.setup) {
        case Setup::Reply:
            endpoint->ClearReply();
            break;
        case Setup::Refused:
            closed->Close();
            endpoint = std::make_unique<TestEndpoint>(testsupport::CertOptions(), port);
            break;
        case Setup::OtherName:
            endpoint.reset();
            endpoint = std::make_unique<TestEndpoint>(testsupport::CertOptions(), port);
            break;
        case Setup::UntrustedIssuer:
            break;
    }
    ASSERT_TRUE(endpoint->Ok());
    Trust(endpoint->CaFile());

    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 40000)) << "not delivered after the fault; log:\n" << Log();
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    const auto rows = Rows();
    for (const Row& row : rows) EXPECT_EQ(row.status, "46") << row.id;
    ExpectRowInvariants(rows, endpoint->Requests(), {"ok"}, 0, true);

    ExpectStopOnSigterm(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, EndpointFaultTest, ::testing::ValuesIn(kEndpointFaults),
                         [](const ::testing::TestParamInfo<EndpointFault>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The database fails under the daemon.

// The server goes down right after the first row of a batch was delivered
// and comes back a little later: the row tried while it was down stays
// pending and is delivered on a later pass; none is posted twice.
TEST_F(FaultTest, DatabaseRestartedInTheMiddleOfABatch) {
    cluster = std::make_unique<testsupport::PrivateCluster>();
    ASSERT_TRUE(cluster->Ok());
    db = std::make_unique<TestDatabase>(cluster->Host(), cluster->Port());
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    const std::vector<int> ids = QueueReports(3);
    // The production pace: the server is down while the second row waits
    // its turn.
    auto daemon = StartDaemon(endpoint.Port(), 0);

    ASSERT_TRUE(WaitFor([&] { return Status(ids[0]) == "46"; }, 15000)) << Log() << daemon->Stderr();
    const auto firstDelivered = Clock::now();
    ASSERT_TRUE(cluster->Stop());
    // The second row's turn comes 5 s after the first one's write-back.
    std::this_thread::sleep_until(firstDelivered + std::chrono::milliseconds(7000));
    EXPECT_FALSE(Names(endpoint.Requests(), ids[1])) << "posted while its source could not be read";
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    ASSERT_TRUE(cluster->Start());
    db->Reconnect();

    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 40000)) << "not delivered after the restart; log:\n"
                                                              << Log();
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    const auto rows = Rows();
    const auto requests = endpoint.Requests();
    ExpectRowInvariants(rows, requests, {"ok"}, 0, true);
    EXPECT_EQ(requests.size(), ids.size()) << "a message was posted twice";

    ExpectStopOnSigterm(*daemon);
}

// The daemon's backends are terminated twice: all of them while the
// endpoint holds a post, then the one of the write-back while it waits on a
// row lock the test holds. The first costs nothing (the write-back opens its
// own connection); the second loses the write-back, so the message stays
// pending and is posted once more, never more often than the kills explain.
TEST_F(FaultTest, BackendsKilledBetweenAPostAndItsWriteBack) {
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    endpoint.SetReply(R"({"mode":"hang","seconds":1.5})");
    const std::vector<int> ids = QueueReports(2);
    auto daemon = StartDaemon(endpoint.Port());

    ASSERT_TRUE(endpoint.WaitForRequests(1, 15000)) << Log() << daemon->Stderr();
    EXPECT_NE(db->Scalar("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                         "WHERE datname=current_database() AND pid<>pg_backend_pid()"),
              "0")
        << "the daemon holds no connection during its post";
    // Statistics views keep one snapshot per transaction; the lock view
    // does not, so the waiting write-back is found through it.
    db->Exec("BEGIN");
    db->Exec("SELECT 1 FROM tblmessages WHERE id=" + std::to_string(ids[0]) + " FOR UPDATE");
    const std::string waiting = "FROM pg_locks WHERE NOT granted AND pg_backend_pid()=ANY(pg_blocking_pids(pid))";
    const bool writeBackWaits = WaitFor([&] { return db->Scalar("SELECT count(*) " + waiting) != "0"; }, 10000);
    if (writeBackWaits) db->Scalar("SELECT count(pg_terminate_backend(pid)) " + waiting);
    db->Exec("ROLLBACK");
    ASSERT_TRUE(writeBackWaits) << "no write-back after the post; log:\n" << Log();
    EXPECT_EQ(Status(ids[0]), "3") << "the write-back survived its backend";

    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 45000)) << "not delivered after the kills; log:\n" << Log();
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    ExpectRowInvariants(Rows(), endpoint.Requests(), {"hang"}, 2, true);

    ExpectStopOnSigterm(*daemon);
}

// A stop request while the daemon waits on a database that does not answer:
// it ends at once (generous bound: 5 s) with status 0, the row untouched.
enum class Silence {
    ServerNeverAnswers,  // a listener that accepts and never replies
    StatementBlocked,    // the real server, the sender's statement waits on a lock
};

const char* Name(Silence s) {
    return s == Silence::ServerNeverAnswers ? "ServerNeverAnswers" : "StatementBlocked";
}
void PrintTo(Silence s, std::ostream* os) {
    *os << Name(s);
}

class DatabaseHangFaultTest : public FaultTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(DatabaseHangFaultTest, SigtermEndsTheDaemonPromptly) {
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    const std::vector<int> ids = QueueReports(1);
    LoopbackSocket silent(true);
    std::unique_ptr<DaemonProcess> daemon;
    if (GetParam() == Silence::ServerNeverAnswers) {
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(silent.Port()) + " dbname=x user=x";
        daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{}, Env(conninfo, endpoint.Port()),
                                                 dir.Path());
    } else {
        // The test's own session holds the task table the sender reads.
        db->Exec("BEGIN");
        db->Exec("LOCK TABLE reporttask IN ACCESS EXCLUSIVE MODE");
        daemon = StartDaemon(endpoint.Port());
        ASSERT_TRUE(WaitFor(
            [&] {
                return db->Scalar(
                           "SELECT count(*) FROM pg_locks WHERE NOT granted "
                           "AND pg_backend_pid()=ANY(pg_blocking_pids(pid))") != "0";
            },
            15000))
            << "the sender never waited on the lock";
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(Running(*daemon)) << daemon->Stderr();

    ExpectStopOnSigterm(*daemon);
    if (GetParam() == Silence::StatementBlocked) db->Exec("ROLLBACK");
    EXPECT_EQ(Status(ids[0]), "3");
    EXPECT_EQ(endpoint.RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Database, DatabaseHangFaultTest,
                         ::testing::Values(Silence::ServerNeverAnswers, Silence::StatementBlocked),
                         [](const ::testing::TestParamInfo<Silence>& info) { return Name(info.param); });

// Another program holds the task table longer than the database time-out
// (2 s): every lookup waits on its lock until the server ends it, a little
// before the daemon's own deadline, so no pass leaves a backend queued for
// the lock behind; nothing is posted while the lookups fail, everything once
// the lock goes, and the daemon's backends are back to their resting number.
TEST_F(FaultTest, AStatementHeldUpPastTheDbTimeOutEndsOnTheServer) {
    // Single mode at rest: the poll's connection and idle ones kept for reuse.
    constexpr int kRestingBackends = 3;
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    const std::vector<int> ids = QueueReports(2);
    testsupport::HeldLocks holder(db->ConnectionString(), {"LOCK TABLE reporttask IN ACCESS EXCLUSIVE MODE"});
    std::vector<std::string> env = Env(db->ConnectionString(), endpoint.Port());
    env.push_back("TRELVANO_DB_TIMEOUT=2");
    env.push_back("TRELVANO_PAUSE_MS=500");
    DaemonProcess daemon({}, env, dir.Path());
    const std::string daemonName = "trelvano " + std::to_string(clientId) + " ";

    int mostWaiting = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            int waiting = 0;
            testsupport::BackendsNamed(*db, daemonName, &waiting);
            mostWaiting = std::max(mostWaiting, waiting);
            return Count(Log(), "source lookup failed") >= 3;
        },
        20000))
        << "the lookups did not fail three times; log:\n"
        << Log() << daemon.Stderr();
    EXPECT_EQ(mostWaiting, 1) << "a given-up lookup stayed queued for the lock";
    EXPECT_GE(Count(Log(), "source lookup failed: ERROR: canceling statement due to "), 3) << Log();
    EXPECT_EQ(endpoint.RequestCount(), 0u);

    holder.Release();
    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 20000)) << "not delivered after the lock went; log:\n"
                                                              << Log();
    const auto requests = endpoint.Requests();
    ExpectRowInvariants(Rows(), requests, {"ok"}, 0, true);
    EXPECT_EQ(requests.size(), ids.size());
    int waiting = -1;
    EXPECT_TRUE(WaitFor(
        [&] { return testsupport::BackendsNamed(*db, daemonName, &waiting) <= kRestingBackends && waiting == 0; },
        10000))
        << testsupport::BackendsNamed(*db, daemonName, &waiting) << " backends, " << waiting
        << " waiting on a lock";

    ExpectStopOnSigterm(daemon);
}

// Another program holds, longer than the database time-out (2 s), what the
// senders attach: the photo table (a maintenance lock) and the visitor's row
// while the invitation card stores the visitor's first credential. Nothing
// is posted and nothing written while it lasts, the rows stay pending, and
// once the locks go both messages are delivered complete: every photo, and
// the card carrying the credential stored for the visitor.
TEST_F(FaultTest, LocksOnWhatTheSendersAttachKeepTheRowsPendingUntilTheyGo) {
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    db->Exec("INSERT INTO packages (id,vid,uid,mpid,status) VALUES (501,5,7,11,50)");
    const std::vector<std::string> photos = {std::string("\x00\xff\xd8p1", 5), std::string("\x00\xff\xd8p2", 5)};
    for (std::size_t i = 0; i < photos.size(); ++i) {
        db->Exec("INSERT INTO tblfotos (id,uid,tipo,objid,nome,foto) VALUES (" + std::to_string(i + 1) +
                 ",7,9,501,'p" + std::to_string(i + 1) + ".jpg'," + testsupport::Bytea(photos[i]) + ")");
    }
    const int parcelRow = db->InsertId(
        "INSERT INTO tblmessages (status,tipo,objid,toemail,dtcriacao) VALUES "
        "(3,100,501,'dest@example.test','2024-03-01 07:00:00') RETURNING id");
    const std::vector<int> invitations = QueueInvitations(1);
    const std::string visitor =
        db->Scalar("SELECT objid FROM tblmessages WHERE id=" + std::to_string(invitations[0]));
    testsupport::HeldLocks holder(db->ConnectionString(),
                                  {"LOCK TABLE tblfotos IN ACCESS EXCLUSIVE MODE",
                                   "SELECT 1 FROM tblvisitas WHERE id=" + visitor + " FOR UPDATE"});
    std::vector<std::string> env = Env(db->ConnectionString(), endpoint.Port());
    env.push_back("TRELVANO_DB_TIMEOUT=2");
    env.push_back("TRELVANO_PAUSE_MS=500");
    DaemonProcess daemon({}, env, dir.Path());

    ASSERT_TRUE(WaitFor(
        [&] { return Count(Log(), "photo lookup failed") >= 2 && Count(Log(), "invitation card not made") >= 2; },
        30000))
        << "the senders did not meet the locks twice; log:\n"
        << Log() << daemon.Stderr();
    EXPECT_EQ(endpoint.RequestCount(), 0u);
    for (const Row& row : Rows()) {
        EXPECT_EQ(row.status, "3") << row.id;
        EXPECT_EQ(row.statusmsg, "<NULL>") << row.id;
    }

    holder.Release();
    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 20000)) << "not delivered after the locks went; log:\n"
                                                              << Log();
    const auto requests = endpoint.Requests();
    ExpectRowInvariants(Rows(), requests, {"ok"}, 0, true);
    ASSERT_EQ(requests.size(), 2u);
    for (const Row& row : Rows()) EXPECT_EQ(row.status, "46") << row.id;
    for (const ReceivedRequest& request : requests) {
        const Json::Value body = testsupport::ParseJsonOrFail(request.body);
        const Json::Value& anexos = body["anexos"];
        if (RowOf(request) == parcelRow) {
            ASSERT_EQ(anexos.size(), photos.size());
            for (Json::ArrayIndex i = 0; i < anexos.size(); ++i) {
                EXPECT_EQ(testsupport::DecodeBase64(anexos[i]["data"].asString()), photos[i]);
            }
            continue;
        }
        ASSERT_GE(anexos.size(), 1u);
        const std::string card = dir.Path() + "/card.png";
        std::ofstream(card, std::ios::binary) << testsupport::DecodeBase64(anexos[0]["data"].asString());
        EXPECT_EQ(testsupport::DecodeQrCodes(card),
                  db->Scalar("SELECT qrcode FROM tblvisitas WHERE id=" + visitor) + "\n");
    }

    ExpectStopOnSigterm(daemon);
}

// ---------------------------------------------------------------------------
// Other programs change a row while the daemon works the batch holding it.

struct RowChange {
    const char* name;
    bool duringThePost;  // the row whose post is under way; else the next row, before its probe
    const char* sql;     // applied to the row ("$" stands for its id)
    const char* logged;  // what the log says of that row, after "row <id> (tipo 103) "
    int posts;           // posts of that row in the end
    const char* status;  // its status in the end ("<NOROW>": gone)
};

void PrintTo(const RowChange& c, std::ostream* os) {
    *os << c.name;
}

const RowChange kRowChanges[] = {
    // An operator takes a row out of the queue, or a producer withdraws it:
    // it is not posted, and the operator's status stays.
    {"SetToAnotherStatusBeforeItsPost", false, "UPDATE tblmessages SET status=99 WHERE id=$",
     "passed over this pass, not posted: no longer pending", 0, "99"},
    {"DeletedBeforeItsPost", false, "DELETE FROM tblmessages WHERE id=$",
     "passed over this pass, not posted: gone", 0, "<NOROW>"},
    // Still pending, but not as the pass read it: left to the next pass,
    // which posts it once.
    {"ChangedBeforeItsPost", false, "UPDATE tblmessages SET statusmsg='reaberto' WHERE id=$",
     "passed over this pass, not posted: changed since this pass read it", 1, "46"},
    // The window of one post: a change after the probe is overwritten by
    // the write-back, as documented.
    {"SetToAnotherStatusDuringItsPost", true, "UPDATE tblmessages SET status=99 WHERE id=$", "sent", 1, "46"},
    // A row deleted during its post is never reported as sent.
    {"DeletedDuringItsPost", true, "DELETE FROM tblmessages WHERE id=$", "accepted (host localhost:", 1,
     "<NOROW>"},
};

class RowChangeFaultTest : public FaultTest, public ::testing::WithParamInterface<RowChange> {};

TEST_P(RowChangeFaultTest, OnlyARowStillAsThePassReadItIsPosted) {
    const RowChange& c = GetParam();
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    // The first post is held long enough for the change to land.
    endpoint.SetReply(R"([{"mode":"hang","seconds":1.5},{"mode":"ok"}])");
    const std::vector<int> ids = QueueReports(2);
    const int row = c.duringThePost ? ids[0] : ids[1];
    std::vector<std::string> env = Env(db->ConnectionString(), endpoint.Port());
    env.push_back("TRELVANO_LOG_LEVEL=info");
    env.push_back("TRELVANO_PAUSE_MS=500");
    DaemonProcess daemon({}, env, dir.Path());

    ASSERT_TRUE(endpoint.WaitForRequests(1, 15000)) << Log() << daemon.Stderr();
    std::string sql = c.sql;
    sql.replace(sql.find('$'), 1, std::to_string(row));
    db->Exec(sql);

    const std::string record = "row " + std::to_string(row) + " (tipo 103) " + c.logged;
    ASSERT_TRUE(WaitFor([&] { return Log().find(record) != std::string::npos; }, 20000))
        << "no record \"" << record << "\"; log:\n"
        << Log();
    ASSERT_TRUE(WaitFor([&] { return Status(row) == c.status; }, 20000)) << Status(row) << "\n" << Log();
    ASSERT_TRUE(WaitFor([&] { return Status(ids[0] == row ? ids[1] : ids[0]) == "46"; }, 20000)) << Log();
    const auto requests = endpoint.Requests();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(), [&](const ReceivedRequest& r) { return RowOf(r) == row; }),
        c.posts);
    EXPECT_EQ(Status(row), c.status);
    if (std::string(c.status) == "<NOROW>") {
        EXPECT_EQ(Count(Log(), "row " + std::to_string(row) + " (tipo 103) sent"), 0) << Log();
    }
    if (c.duringThePost && std::string(c.status) == "<NOROW>") {
        EXPECT_NE(Log().find("but the row vanished during the post: nothing written"), std::string::npos) << Log();
    }
    EXPECT_TRUE(Running(daemon)) << daemon.Stderr();
    ExpectStopOnSigterm(daemon);
}

INSTANTIATE_TEST_SUITE_P(Queue, RowChangeFaultTest, ::testing::ValuesIn(kRowChanges),
                         [](const ::testing::TestParamInfo<RowChange>& info) { return info.param.name; });

// A row is deleted while its sender looks up the source record (held up by
// a lock on the source table): the source failure found then (status 1 or
// 36) has no row to go into, and the log says so instead of telling it
// written. Nothing is posted.
struct VanishedSourceFailure {
    const char* name;
    bool invitation;     // else a report notice naming no task
    const char* table;   // locked while the lookup runs
    const char* lookup;  // how the waiting lookup's statement begins
    const char* status;  // the status that finds no row
};

void PrintTo(const VanishedSourceFailure& c, std::ostream* os) {
    *os << c.name;
}

const VanishedSourceFailure kVanishedSourceFailures[] = {
    {"SourceMissing", false, "reporttask", "SELECT * FROM reporttask WHERE id=", "1"},
    // The card cannot be made while convites is a file.
    {"CardNotMade", true, "tblvisitas", "SELECT email,", "36"},
};

class VanishedSourceFailureFaultTest : public FaultTest,
                                       public ::testing::WithParamInterface<VanishedSourceFailure> {};

TEST_P(VanishedSourceFailureFaultTest, AStatusForADeletedRowIsToldAsVanished) {
    const VanishedSourceFailure& c = GetParam();
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    std::filesystem::create_directories(dir.Path() + "/data");
    std::ofstream(dir.Path() + "/data/convites") << "not a directory";
    const int row = c.invitation ? QueueInvitations(1)[0] : QueueReports(1, {0})[0];
    const std::string tipo = c.invitation ? "0" : "103";
    testsupport::HeldLocks holder(db->ConnectionString(),
                                  {std::string("LOCK TABLE ") + c.table + " IN ACCESS EXCLUSIVE MODE"});
    std::vector<std::string> env = Env(db->ConnectionString(), endpoint.Port());
    env.push_back("TRELVANO_LOG_LEVEL=warning");
    auto daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{}, env, dir.Path());

    ASSERT_TRUE(WaitFor(
        [&] {
            return db->Scalar(
                       "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND "
                       "wait_event_type='Lock' AND query LIKE '" +
                       std::string(c.lookup) + "%'") == "1";
        },
        15000))
        << "the lookup never waited on the lock; log:\n"
        << Log() << daemon->Stderr();
    db->Exec("DELETE FROM tblmessages WHERE id=" + std::to_string(row));
    holder.Release();

    const std::string prefix =
        "row " + std::to_string(row) + " (tipo " + tipo + ") cannot be sent: status " + c.status + " \"";
    ASSERT_TRUE(WaitFor([&] { return Log().find(prefix) != std::string::npos; }, 20000)) << Log();
    const std::string log = Log();
    const std::size_t at = log.find(prefix);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("\" not written, the row vanished meanwhile"), std::string::npos) << line;
    EXPECT_EQ(Count(log, prefix), 1) << log;
    EXPECT_EQ(Status(row), "<NOROW>");
    EXPECT_EQ(endpoint.RequestCount(), 0u);
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    ExpectStopOnSigterm(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Queue, VanishedSourceFailureFaultTest, ::testing::ValuesIn(kVanishedSourceFailures),
                         [](const ::testing::TestParamInfo<VanishedSourceFailure>& info) {
                             return info.param.name;
                         });

// Another session holds a pending row locked (an idle-in-transaction
// producer) for longer than the database time-out: the row is passed over
// while the lock lasts, never posted before its write-back can land, posted
// once when the lock goes, and no backend of the daemon is left waiting on
// the lock.
TEST_F(FaultTest, ARowHeldLockedLongerThanTheDbTimeOutIsPostedOnce) {
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    const std::vector<int> ids = QueueReports(2);
    testsupport::HeldLocks holder(
        db->ConnectionString(), {"SELECT 1 FROM tblmessages WHERE id=" + std::to_string(ids[0]) + " FOR UPDATE"});
    std::vector<std::string> env = Env(db->ConnectionString(), endpoint.Port());
    env.push_back("TRELVANO_DB_TIMEOUT=2");
    env.push_back("TRELVANO_PAUSE_MS=500");
    env.push_back("TRELVANO_LOG_LEVEL=info");
    DaemonProcess daemon({}, env, dir.Path());
    const std::string daemonName = "trelvano " + std::to_string(clientId) + " ";
    const std::string passedOver = "row " + std::to_string(ids[0]) +
                                   " (tipo 103) passed over this pass, not posted: held by another transaction";

    int mostWaiting = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            int waiting = 0;
            testsupport::BackendsNamed(*db, daemonName, &waiting);
            mostWaiting = std::max(mostWaiting, waiting);
            return Count(Log(), passedOver) >= 3;
        },
        20000))
        << Log() << daemon.Stderr();
    EXPECT_EQ(mostWaiting, 0) << "a backend of the daemon waited on the held row";
    EXPECT_EQ(Status(ids[1]), "46") << "the row behind it waits too";
    EXPECT_FALSE(Names(endpoint.Requests(), ids[0])) << "posted while another session held it";

    holder.Release();
    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 20000)) << "not delivered after the lock went; log:\n"
                                                              << Log();
    const auto requests = endpoint.Requests();
    ExpectRowInvariants(Rows(), requests, {"ok"}, 0, true);
    EXPECT_EQ(requests.size(), ids.size()) << "a message was posted twice";
    int waiting = -1;
    testsupport::BackendsNamed(*db, daemonName, &waiting);
    EXPECT_EQ(waiting, 0);
    ExpectStopOnSigterm(daemon);
}

// ---------------------------------------------------------------------------
// The write-back of an accepted post fails; the journal of accepted posts
// brings the outcome into the row later, and the message is never posted
// again.

enum class WriteBackFault {
    TriggerRaises,    // a trigger refuses every update of the queue for a while
    DatabaseStopped,  // the server goes down right after the answer
    DaemonRestarted,  // as TriggerRaises, the daemon stopped and started again meanwhile
};

const char* Name(WriteBackFault f) {
    switch (f) {
        case WriteBackFault::TriggerRaises:
            return "TriggerRaises";
        case WriteBackFault::DatabaseStopped:
            return "DatabaseStopped";
        case WriteBackFault::DaemonRestarted:
            return "DaemonRestarted";
    }
    return "?";
}
void PrintTo(WriteBackFault f, std::ostream* os) {
    *os << Name(f);
}

class WriteBackFaultTest : public FaultTest, public ::testing::WithParamInterface<WriteBackFault> {
protected:
    std::unique_ptr<DaemonProcess> Start(int port) {
        std::vector<std::string> env = Env(db->ConnectionString(), port);
        env.push_back("TRELVANO_PAUSE_MS=500");
        env.push_back("TRELVANO_LOG_LEVEL=debug");
        // Room for the fault to land while the first post is held (3 s).
        for (std::string& e : env)
            if (e.rfind("TRELVANO_HTTP_TIMEOUT=", 0) == 0) e = "TRELVANO_HTTP_TIMEOUT=10";
        return std::make_unique<DaemonProcess>(std::vector<std::string>{}, env, dir.Path());
    }
    // What trelvano --queue (--json) says.
    std::string QueueStatus(bool json, int port) {
        std::string out, err;
        std::vector<std::string> args = {"--queue"};
        if (json) args.push_back("--json");
        testsupport::RunDaemon(args, Env(db->ConnectionString(), port), dir.Path(), &out, &err);
        return out + err;
    }
};

TEST_P(WriteBackFaultTest, AnAcceptedPostIsWrittenBackLaterAndPostedOnce) {
    const WriteBackFault fault = GetParam();
    if (fault == WriteBackFault::DatabaseStopped) {
        cluster = std::make_unique<testsupport::PrivateCluster>();
        ASSERT_TRUE(cluster->Ok());
        db = std::make_unique<TestDatabase>(cluster->Host(), cluster->Port());
    }
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    endpoint.SetReply(R"([{"mode":"hang","seconds":3},{"mode":"ok"}])");
    const std::vector<int> ids = QueueReports(2);
    auto daemon = Start(endpoint.Port());
    const std::string first = "row " + std::to_string(ids[0]) + " (tipo 103) ";

    ASSERT_TRUE(endpoint.WaitForRequests(1, 15000)) << Log() << daemon->Stderr();
    if (fault == WriteBackFault::DatabaseStopped) {
        ASSERT_TRUE(cluster->Stop());
    } else {
        db->Exec(
            "CREATE FUNCTION hold_queue() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RAISE EXCEPTION 'the queue is held for maintenance'; END$$");
        db->Exec("CREATE TRIGGER hold BEFORE UPDATE ON tblmessages FOR EACH ROW EXECUTE FUNCTION hold_queue()");
    }
    ASSERT_TRUE(WaitFor([&] { return Log().find(first + "accepted") != std::string::npos; }, 15000)) << Log();
    EXPECT_NE(Log().find("the journal of accepted posts keeps it"), std::string::npos) << Log();

    if (fault == WriteBackFault::DatabaseStopped) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // a pass or two with the database down
        ASSERT_TRUE(cluster->Start());
        db->Reconnect();
    } else {
        // Retried at the next passes, and refused by the trigger again.
        // Retried at every pass; the failure is told once, not every pass.
        const std::string retried =
            "row " + std::to_string(ids[0]) + " (tipo 103): write-back of the accepted post";
        ASSERT_TRUE(WaitFor([&] { return Count(Log(), retried) >= 3; }, 15000)) << Log();
        EXPECT_EQ(Count(Log(), "] " + retried), Count(Log(), retried)) << "not one record per retry";
        int toldAtError = 0;
        std::istringstream lines(Log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" error ") != std::string::npos && line.find(retried) != std::string::npos)
                ++toldAtError;
        }
        EXPECT_EQ(toldAtError, 1) << Log();
        if (fault == WriteBackFault::DaemonRestarted) {
            ExpectStopOnSigterm(*daemon);
            const std::string text = QueueStatus(false, endpoint.Port());
            EXPECT_NE(text.find("accepted posts awaiting their write-back: "), std::string::npos) << text;
            EXPECT_NE(text.find("  row " + std::to_string(ids[0]) + " (tipo 103) created 2024-03-01 07:00:00"),
                      std::string::npos)
                << text;
            const Json::Value json = testsupport::ParseJsonOrFail(QueueStatus(true, endpoint.Port()));
            ASSERT_TRUE(json["accepted_unwritten"].isArray()) << json.toStyledString();
            EXPECT_EQ(json["accepted_unwritten"][0]["row"].asInt(), ids[0]);
            EXPECT_EQ(json["accepted_unwritten"][0]["msgid"].asString().substr(0, 5), "0001-");
        }
        db->Exec("DROP TRIGGER hold ON tblmessages");
        if (fault == WriteBackFault::DaemonRestarted) daemon = Start(endpoint.Port());
    }

    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 30000)) << "not written back; log:\n" << Log();
    EXPECT_NE(
        Log().find(first + "sent: status 46 written (write-back retried from the journal of accepted posts)"),
        std::string::npos)
        << Log();
    const auto requests = endpoint.Requests();
    ExpectRowInvariants(Rows(), requests, {"hang", "ok"}, 0, true);
    EXPECT_EQ(requests.size(), ids.size()) << "a message was posted twice";
    EXPECT_TRUE(WaitFor(
        [&] { return QueueStatus(false, endpoint.Port()).find("write-back: 0\n") != std::string::npos; }, 5000))
        << QueueStatus(false, endpoint.Port());
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    ExpectStopOnSigterm(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Journal, WriteBackFaultTest,
                         ::testing::Values(WriteBackFault::TriggerRaises, WriteBackFault::DatabaseStopped,
                                           WriteBackFault::DaemonRestarted),
                         [](const ::testing::TestParamInfo<WriteBackFault>& info) { return Name(info.param); });

// A journal that cannot be read is never dropped: the daemon refuses to
// start with one line naming the file and what to do.
TEST_F(FaultTest, AnUnreadableJournalStopsStartUp) {
    const std::string journal = dir.Path() + "/data/accepted-posts.journal";
    TrustAStranger();
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"cut short", "row=1\ttipo=103"},
        {"not a journal", "<html>\n"},
        {"a field missing", "row=1\ttipo=103\tdtcriacao=2024-03-01 07:00:00\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(dir.Path() + "/data");
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << c.text;
        std::string out, err;
        EXPECT_EQ(testsupport::RunDaemon({}, Env(db->ConnectionString(), 1), dir.Path(), &out, &err), 2);
        EXPECT_EQ(Count(err, "\n"), 1) << err;
        EXPECT_NE(err.find("trelvano: the journal of accepted posts " + journal + " cannot be read (line "),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("write its rows back by hand and remove it"), std::string::npos) << err;
        EXPECT_EQ(testsupport::ReadFile(journal), c.text) << "the journal was changed";
    }
}

// ---------------------------------------------------------------------------
// Signals to the daemon itself.

// SIGTERM while a post is in flight: the post completes, its row is written
// back, the pass ends there and the daemon exits 0. The next daemon goes on
// with the rest and never posts the first row again.
TEST_F(FaultTest, SigtermWhileAPostIsInFlight) {
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    endpoint.SetReply(R"({"mode":"hang","seconds":1.5})");
    const std::vector<int> ids = QueueReports(2);
    auto daemon = StartDaemon(endpoint.Port());

    ASSERT_TRUE(endpoint.WaitForRequests(1, 15000)) << Log() << daemon->Stderr();
    daemon->Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(daemon->WaitExit(kHttpTimeoutSeconds * 1000 + 5000, &code)) << "no exit after the post";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Status(ids[0]), "46");
    EXPECT_EQ(Status(ids[1]), "3");
    ExpectRowInvariants(Rows(), endpoint.Requests(), {"hang"}, 0, false);
    EXPECT_EQ(endpoint.RequestCount(), 1u);

    endpoint.ClearReply();
    daemon = StartDaemon(endpoint.Port());
    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 15000)) << Log() << daemon->Stderr();
    ExpectRowInvariants(Rows(), endpoint.Requests(), {"hang", "ok"}, 0, true);
    EXPECT_EQ(endpoint.RequestCount(), 2u);
    ExpectStopOnSigterm(*daemon);
}

// SIGTERM while a post that will be refused is in flight: the refusal is
// written back before the daemon exits, so the row rests as refused.
TEST_F(FaultTest, SigtermWhileARefusedPostIsInFlight) {
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    endpoint.SetReply(R"({"mode":"refuse","seconds":1.5,"error":"caixa postal cheia"})");
    const std::vector<int> ids = QueueReports(1);
    auto daemon = StartDaemon(endpoint.Port());

    ASSERT_TRUE(endpoint.WaitForRequests(1, 15000)) << Log() << daemon->Stderr();
    daemon->Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(daemon->WaitExit(kHttpTimeoutSeconds * 1000 + 5000, &code)) << "no exit after the post";
    EXPECT_EQ(code, 0);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "3");
    EXPECT_EQ(rows[0].statusmsg, "Erro: caixa postal cheia");
    EXPECT_EQ(Log().find("refusal could not be written"), std::string::npos) << Log();
    EXPECT_EQ(endpoint.RequestCount(), 1u);
}

// SIGKILL at random moments over a dozen queued messages of every outcome,
// the daemon restarted after each kill. Posts are held a little by the
// endpoint so that some kills land between a post and its write-back. The
// seed is printed; TRELVANO_TEST_FAULT_SEED replays a run.
TEST_F(FaultTest, SigkillAtRandomMomentsOverAQueue) {
    TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    Trust(endpoint.CaFile());
    endpoint.SetReply(R"({"mode":"hang","seconds":1.5})");
    // Invitations cannot get their image while convites is a file: they end
    // at 36; two reports name no task and end at 1.
    std::filesystem::create_directories(dir.Path() + "/data");
    std::ofstream(dir.Path() + "/data/convites") << "not a directory";
    std::vector<int> ids = QueueReports(4, {1});
    for (int id : QueueInvitations(2)) ids.push_back(id);
    for (int id : QueueReports(6, {4})) ids.push_back(id);
    ASSERT_EQ(ids.size(), 12u);

    const char* given = std::getenv("TRELVANO_TEST_FAULT_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                : static_cast<unsigned>(std::random_device{}());
    std::printf("SigkillAtRandomMomentsOverAQueue seed %u (TRELVANO_TEST_FAULT_SEED=%u replays it)\n", seed, seed);
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> lifeMs(200, 5500);

    constexpr int kKills = 6;
    int kills = 0;
    for (; kills < kKills && !AllSettled(); ++kills) {
        auto daemon = StartDaemon(endpoint.Port());
        std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(random)));
        ASSERT_TRUE(Running(*daemon)) << "exited on its own: " << daemon->Stderr();
        daemon->Signal(SIGKILL);
        int code = -1;
        ASSERT_TRUE(daemon->WaitExit(5000, &code));
        ExpectRowInvariants(Rows(), endpoint.Requests(), {"hang"}, kills + 1, false);
    }

    auto daemon = StartDaemon(endpoint.Port());
    ASSERT_TRUE(WaitFor([&] { return AllSettled(); }, 80000)) << Log() << daemon->Stderr();
    EXPECT_TRUE(Running(*daemon)) << daemon->Stderr();
    const auto rows = Rows();
    const int reposts = ExpectRowInvariants(rows, endpoint.Requests(), {"hang"}, kills, true);
    std::printf("%d kills, %d accepted posts repeated\n", kills, reposts);
    std::map<std::string, int> outcomes;
    for (const Row& row : rows) ++outcomes[row.status];
    EXPECT_EQ(outcomes["46"], 8);
    EXPECT_EQ(outcomes["1"], 2);
    EXPECT_EQ(outcomes["36"], 2);

    ExpectStopOnSigterm(*daemon);
}

}  // namespace
