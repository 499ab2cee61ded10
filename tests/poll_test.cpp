// One pass of the poll against a real database: selection, dispatch by
// tipo, the pause after every row, and the unreachable-database path.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "app/poll.h"
#include "platform/config.h"
#include "platform/recycle.h"
#include "platform/system.h"
#include "support/sender_fixture.h"
#include "support/wait.h"

namespace {

using testsupport::SenderFixture;

class PollTest : public SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        VORN::Thread.SetSleeper([this](int seconds) {
            EXPECT_EQ(seconds, 5);
            ++pauses;
            if (stopAfterPauses > 0 && pauses == stopAfterPauses) VORN::System.RequestStop();
        });
    }
    void TearDown() override {
        VORN::Thread.SetSleeper(nullptr);
        SenderFixture::TearDown();
    }
    int pauses = 0;
    int stopAfterPauses = 0;
};

TEST_F(PollTest, EmptyQueueTakesNoPause) {
    SendMessageCheck(*context);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(context->connections->RetestCount(), 0);
}

TEST_F(PollTest, TakesTheFiftyOldestPendingRows) {
    // 51 report rows naming no task: each one the pass visits ends at status 1.
    db->Exec(
        "INSERT INTO tblmessages (status,tipo,objid,dtcriacao) "
        "SELECT 3,103,999999,TIMESTAMP '2024-01-01' + (g || ' minutes')::interval "
        "FROM generate_series(51,1,-1) AS g");
    // Rows in other states are never selected.
    db->Exec("INSERT INTO tblmessages (status,tipo,objid,dtcriacao) VALUES (46,103,999999,'2000-01-01')");
    db->Exec("INSERT INTO tblmessages (status,tipo,objid,dtcriacao) VALUES (1,103,999999,'2000-01-01')");

    SendMessageCheck(*context);

    EXPECT_EQ(pauses, 50);
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM tblmessages WHERE status=1"), "51");  // 50 + the old one
    // The newest pending row is the one left for the next pass.
    EXPECT_EQ(db->Scalar("SELECT dtcriacao FROM tblmessages WHERE status=3"), "2024-01-01 00:51:00");
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM tblmessages WHERE status=46"), "1");

    SendMessageCheck(*context);
    EXPECT_EQ(pauses, 51);
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM tblmessages WHERE status=3"), "0");
}

TEST_F(PollTest, DispatchesEachTipoToItsSender) {
    struct Case {
        int tipo;
        const char* statusmsg;  // what the sender records for a missing source
    } cases[] = {
        {0, "Visita n\xe3o existe"},
        {100, "Encomenda n\xe3o existe"},
        {101, "Encomenda n\xe3o existe"},
        {102, "Encomenda n\xe3o existe"},
        {103, "O Relat\xf3rio informado n\xe3o existe"},
    };
    std::vector<int> ids;
    for (const auto& c : cases) ids.push_back(Queue(c.tipo, 777777, 0, "a@b.c"));
    SendMessageCheck(*context);
    EXPECT_EQ(pauses, 5);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(Column(ids[i], "status"), "1") << cases[i].tipo;
        EXPECT_EQ(Column(ids[i], "statusmsg"), cases[i].statusmsg) << cases[i].tipo;
    }
    EXPECT_EQ(endpoint->RequestCount(), 0u);
}

TEST_F(PollTest, UnhandledTipoStaysUntouchedButTakesItsPause) {
    std::vector<int> ids;
    for (int tipo : {104, 1, -1}) ids.push_back(Queue(tipo, 1, 0, "x@y.z"));
    std::string before = db->Scalar("SELECT string_agg(t::text, '|' ORDER BY id) FROM tblmessages t");
    SendMessageCheck(*context);
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(db->Scalar("SELECT string_agg(t::text, '|' ORDER BY id) FROM tblmessages t"), before);
    SendMessageCheck(*context);  // and they come back every pass
    EXPECT_EQ(pauses, 6);
}

TEST_F(PollTest, StopRequestEndsThePassAtThePause) {
    int first = Queue(103, 999, 0, "a@b.c");
    int second = Queue(103, 999, 0, "a@b.c");
    db->Exec("UPDATE tblmessages SET dtcriacao = dtcriacao + interval '1 minute' WHERE id=" +
             std::to_string(second));
    stopAfterPauses = 1;
    SendMessageCheck(*context);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(Column(first, "status"), "1");
    EXPECT_EQ(Column(second, "status"), "3");  // not started, not half done
}

TEST_F(PollTest, UnreachableDatabaseRetestsOncePerPassAndLogsOnce) {
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);

    int id = Queue(103, 999, 0, "a@b.c");
    // A server that is not there: a socket directory with nothing listening.
    testsupport::TempDir nowhere;
    VORN::Config.dbPoll = testsupport::UnreachableConnectionString(nowhere.Path());
    VORN::vorn_vivovi deadContext(kClientId, true);

    for (int pass = 0; pass < 3; ++pass) SendMessageCheck(deadContext);

    EXPECT_EQ(deadContext.connections->RetestCount(), 3);
    EXPECT_EQ(deadContext.connections->GetState(), VORN::aconnectionshttp::State::Down);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(Column(id, "status"), "3");
    std::string text = logged.str();
    std::size_t first = text.find("queue database unreachable");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("queue database unreachable", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("password"), std::string::npos);
    spdlog::set_default_logger(spdlog::stdout_logger_mt("reset"));
}

TEST_F(PollTest, MonitorReportsLossAndRecoveryOncePerChange) {
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

    // Reachable: nothing to say.
    context->connections->ForceRetest();
    EXPECT_EQ(context->connections->GetState(), VORN::aconnectionshttp::State::Up);
    EXPECT_EQ(logged.str(), "");

    // A database that does not exist yet is unreachable; once it is created
    // the background watcher (1 s here) notices the recovery by itself.
    std::string name = db->Name() + "_later";
    std::string conninfo =
        "host=" + testsupport::PgHost() + " port=" + testsupport::PgPort() + " dbname=" + name + " user=postgres";
    {
        VORN::aconnectionshttp monitor(conninfo, 1);
        monitor.ForceRetest();
        monitor.ForceRetest();
        EXPECT_EQ(monitor.GetState(), VORN::aconnectionshttp::State::Down);
        db->Exec("CREATE DATABASE " + name);
        testsupport::WaitFor([&] { return monitor.GetState() == VORN::aconnectionshttp::State::Up; }, 10000, 100);
        EXPECT_EQ(monitor.GetState(), VORN::aconnectionshttp::State::Up);
    }
    db->Exec("DROP DATABASE " + name + " WITH (FORCE)");
    std::string text = logged.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("unreachable"), std::string::npos) << text;
    EXPECT_NE(text.find("reachable again"), std::string::npos) << text;
    // Both at error: a log kept at the default level shows the recovery too.
    EXPECT_EQ(testsupport::CountOf(text, "[error]"), 2) << text;
    spdlog::set_default_logger(spdlog::stdout_logger_mt("reset"));
}

// A reachable database whose queue table cannot be read (renamed here; a
// missing privilege alike) holds every row back: said once, at error, and
// once more when the table is back.
TEST_F(PollTest, UnreadableQueueTableIsLoggedOncePerChange) {
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    int id = Queue(103, 999, 0, "a@b.c");

    db->Exec("ALTER TABLE tblmessages RENAME TO tblmessages_away");
    for (int pass = 0; pass < 3; ++pass) SendMessageCheck(*context);
    db->Exec("ALTER TABLE tblmessages_away RENAME TO tblmessages");
    for (int pass = 0; pass < 2; ++pass) SendMessageCheck(*context);

    EXPECT_EQ(Column(id, "status"), "1");  // handled once the table is back
    const std::string text = logged.str();
    EXPECT_EQ(testsupport::CountOf(text, "[error]"), 2) << text;
    EXPECT_EQ(testsupport::CountOf(text, "queue table cannot be read, every pending row waits: "), 1) << text;
    EXPECT_NE(text.find("tblmessages"), std::string::npos) << text;
    EXPECT_EQ(testsupport::CountOf(text, "queue table can be read again"), 1) << text;
    EXPECT_EQ(text.find("unreachable"), std::string::npos) << text;
    spdlog::set_default_logger(spdlog::stdout_logger_mt("reset"));
}

TEST(Recycler, DeadlineEndsThePauseAndRequestsRestart) {
    VORN::sRecycle recycler(240);
    recycler.run();
    EXPECT_GT(VORN::System.RestartDeadline(), std::time(nullptr));  // not due yet
    EXPECT_GT(VORN::System.RestartDeadline(), std::time(nullptr) + 239 * 60);
    recycler.setTimeOutHours(720);
    EXPECT_GT(VORN::System.RestartDeadline(), std::time(nullptr) + 719 * 3600);

    VORN::sRecycle due(0);
    due.run();
    EXPECT_LE(VORN::System.RestartDeadline(), std::time(nullptr));  // due at once
    VORN::Thread.SetSleeper([](int) { FAIL() << "no pause once the restart is due"; });
    EXPECT_FALSE(VORN::Thread.SleepSeconds(5));
    EXPECT_TRUE(VORN::System.RestartRequested());
    EXPECT_FALSE(VORN::System.Running());
    VORN::Thread.SetSleeper(nullptr);
}

}  // namespace
