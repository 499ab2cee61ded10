// What the log says about each message: the outcome recorder's records and
// their levels, the refusals told once and summarised, the pass's status
// line; and, through a real pass against the database and the endpoint, the
// records of every outcome at every TRELVANO_LOG_LEVEL.

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <regex>
#include <sstream>

#include "app/logging.h"
#include "app/poll.h"
#include "platform/config.h"
#include "queue/outcome.h"
#include "platform/system.h"
#include "support/files.h"
#include "support/sender_fixture.h"

namespace {

using VORN::Delivery;
using VORN::MessageOutcome;

// 14:02:05 today, local time.
std::chrono::system_clock::time_point At(int minutesLater) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_hour = 14;
    t.tm_min = 2;
    t.tm_sec = 5;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::minutes(minutesLater);
}

MessageOutcome Refusal(int row, const char* text) {
    MessageOutcome o;
    o.rowId = row;
    o.delivery = Delivery::Refused;
    o.host = "h";
    o.httpStatus = 200;
    o.millis = 12;
    o.text = text;
    return o;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
        previous = spdlog::default_logger();
        spdlog::set_default_logger(logger);
        recorder.SetClock([this] { return At(minutes); });
    }
    void TearDown() override { spdlog::set_default_logger(previous); }
    // What was logged since the last call.
    std::string Take() {
        std::string text = logged.str();
        logged.str("");
        return text;
    }
    std::ostringstream logged;
    std::shared_ptr<spdlog::logger> previous;
    VORN::OutcomeRecorder recorder{std::chrono::hours(1)};
    int minutes = 0;
};

// A row refused pass after pass for the same reason would fill the log: the
// first refusal and every change are warnings, a repetition is info, and the
// rows still refused are summarised once an hour.
TEST_F(RecorderTest, RefusalsAreToldOnceOnEachChangeAndSummarisedHourly) {
    struct Step {
        int minutes;
        int row;           // 0: end of pass
        const char* text;  // refusal text; nullptr: the row was sent
        const char* expected;
    } steps[] = {
        {0, 5, "caixa cheia",
         "warning row 5 (tipo 0) refused (host h, HTTP 200, 12 ms): \"caixa cheia\"; left pending\n"},
        {1, 5, "caixa cheia",
         "info row 5 (tipo 0) refused again (host h, HTTP 200, 12 ms): \"caixa cheia\"; left pending\n"},
        {2, 5, "caixa lotada",
         "warning row 5 (tipo 0) refused (host h, HTTP 200, 12 ms): \"caixa lotada\"; left pending\n"},
        {3, 6, "sem saldo", "warning row 6 (tipo 0) refused"},
        {4, 0, nullptr, ""},  // first pass end: the hour starts here
        {65, 5, "caixa lotada", "info row 5 (tipo 0) refused again"},
        {65, 0, nullptr,
         "warning 2 rows still refused: row 5 (tipo 0) since 14:04:05: \"caixa lotada\"; row 6 (tipo 0) since "
         "14:05:05: \"sem saldo\"\n"},
        {66, 6, nullptr, "info row 6 (tipo 0) sent (host h, HTTP 200, 12 ms): status 46 written\n"},
        {70, 6, "sem saldo", "warning row 6 (tipo 0) refused"},  // after a send: news again
        // Row 5 was not refused again within the hour: it is forgotten.
        {130, 0, nullptr, "warning 1 rows still refused: row 6 (tipo 0) since 15:12:05: \"sem saldo\"\n"},
        {200, 0, nullptr, ""},
    };
    for (const auto& s : steps) {
        minutes = s.minutes;
        if (s.row == 0) {
            recorder.EndPass(true);
        } else if (s.text == nullptr) {
            MessageOutcome o = Refusal(s.row, "");
            o.delivery = Delivery::Sent;
            o.statusWritten = 46;
            recorder.Record(o);
        } else {
            recorder.Record(Refusal(s.row, s.text));
        }
        const std::string text = Take();
        if (s.expected[0] == '\0') {
            EXPECT_EQ(text, "") << "minute " << s.minutes;
        } else {
            EXPECT_EQ(text.rfind(s.expected, 0), 0u) << "minute " << s.minutes << ": " << text;
            EXPECT_EQ(testsupport::CountOf(text, "\n"), 1) << text;
        }
    }
}

// Rows passed over while they rest are still refused: the summary keeps
// them, says how many rest, and learns of a row refused before the daemon
// started (its text read from the row, a refusal without text as well).
TEST_F(RecorderTest, SummaryCountsTheRowsResting) {
    struct Step {
        int minutes;
        int row;           // 0: end of pass
        const char* text;  // nullptr: refused again; else passed over resting, with this statusmsg
        const char* expected;
    } steps[] = {
        {0, 5, nullptr, "warning row 5 (tipo 0) refused"},
        {0, 6, nullptr, "warning row 6 (tipo 0) refused"},
        {0, 0, nullptr, ""},  // the hour starts here
        {30, 5, "Erro: caixa cheia", ""},
        {30, 7, "Erro:", ""},  // as a trimmed read gives "Erro: "
        {30, 6, nullptr, "info row 6 (tipo 0) refused again"},
        {61, 0, nullptr,
         "warning 3 rows still refused (2 resting): row 5 (tipo 0) since 14:02:05: \"caixa cheia\"; row 6 (tipo "
         "0) since 14:02:05: \"caixa cheia\"; row 7 (tipo 103) since 14:32:05: \"\"\n"},
        {70, 5, nullptr, "info row 5 (tipo 0) refused again"},
        {70, 7, "Erro: ", ""},
        // Row 6 was neither refused nor passed over within the hour: forgotten.
        {122, 0, nullptr,
         "warning 2 rows still refused (1 resting): row 5 (tipo 0) since 14:02:05: \"caixa cheia\"; row 7 (tipo "
         "103) since 14:32:05: \"\"\n"},
    };
    for (const auto& s : steps) {
        minutes = s.minutes;
        if (s.row == 0) {
            recorder.EndPass(true);
        } else if (s.text == nullptr) {
            recorder.Record(Refusal(s.row, "caixa cheia"));
        } else {
            recorder.RecordResting(s.row, s.row == 7 ? 103 : 0, s.text);
        }
        const std::string text = Take();
        if (s.expected[0] == '\0') {
            EXPECT_EQ(text, "") << "minute " << s.minutes;
        } else {
            EXPECT_EQ(text.rfind(s.expected, 0), 0u) << "minute " << s.minutes << ": " << text;
        }
    }
}

TEST_F(RecorderTest, StatusLineCountsThePass) {
    recorder.BeginPass();
    MessageOutcome o;
    for (Delivery d :
         {Delivery::Sent, Delivery::Refused, Delivery::Unsendable, Delivery::LeftPending, Delivery::Sent}) {
        o.delivery = d;
        recorder.Record(o);
    }
    recorder.RecordUnhandled(9, 104);
    EXPECT_EQ(recorder.EndPass(true),
              "last pass 14:02:05: 2 sent, 1 refused, 1 left pending, 1 not sendable, 1 of unknown type; "
              "database reachable");
    recorder.BeginPass();
    EXPECT_EQ(recorder.EndPass(false),
              "last pass 14:02:05: 0 sent, 0 refused, 0 left pending; database unreachable");
}

// Every outcome of a real pass, at every level: a record appears exactly
// when its severity reaches the configured level, on one line of its own.
class OutcomeLogTest : public testsupport::SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        VORN::Thread.SetSleeper([](int) {});
        db->Exec("INSERT INTO reporttask (id,vid) VALUES (900,31), (901,31)");
        // The source lookup of a parcel fails.
        db->Exec("ALTER TABLE packages RENAME TO packages_gone");
        // The write-back of the notice about task 901 fails after the endpoint
        // accepted it: the message will go out again.
        db->Exec(
            "CREATE FUNCTION refuse_writeback() RETURNS trigger AS $$ BEGIN "
            "IF NEW.status = 46 AND NEW.objid = 901 THEN RAISE EXCEPTION 'write-back refused'; END IF; "
            "RETURN NEW; END $$ LANGUAGE plpgsql");
        db->Exec(
            "CREATE TRIGGER refuse_writeback BEFORE UPDATE ON tblmessages FOR EACH ROW "
            "EXECUTE FUNCTION refuse_writeback()");
    }
    void TearDown() override {
        VORN::Thread.SetSleeper(nullptr);
        // Away from the file logger before its directory goes.
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("after", std::make_shared<spdlog::sinks::null_sink_mt>()));
        SenderFixture::TearDown();
    }
};

TEST_F(OutcomeLogTest, EachOutcomeIsLoggedAtItsLevel) {
    enum Level { Debug, Info, Warning, Error };
    struct Case {
        int tipo, objid;
        Level level;
        std::vector<std::string> parts;  // in this order on one line, after "row <id> (tipo <t>) "
    };
    const std::string host = "(host " + endpoint->Host() + ", ";
    const std::vector<Case> cases = {
        {103, 900, Info, {"sent " + host + "HTTP 200, ", " ms): status 46 written"}},
        {103, 900, Warning, {"refused " + host + "HTTP 200, ", " ms): \"caixa cheia\"; left pending"}},
        {103, 900, Error, {"left pending: reply is not JSON " + host + "HTTP 200, ", "\"Erro: \" written"}},
        {103,
         900,
         Error,
         {"left pending: HTTP error status 502 " + host + "HTTP 502, ", "\"Erro: interno\" written"}},
        {103,
         900,
         Error,
         {"left pending: transport failure: connection closed without a reply " + host + "no HTTP reply, "}},
        {103,
         901,
         Error,
         {"accepted " + host + "HTTP 200, ", "but the write-back failed: ", "write-back refused",
          "at RAISE; the message will be sent again"}},
        {103,
         999999,
         Warning,
         {"cannot be sent: status 1 \"O Relat\xc3\xb3rio informado n\xc3\xa3o existe\" written"}},
        {100, 1, Error, {"left pending: source lookup failed: ", "packages"}},
        {104, 1, Debug, {"left pending: no sender for this type"}},
    };
    const char* levels[] = {"debug", "info", "warning", "error"};
    for (int level = Debug; level <= Error; ++level) {
        SCOPED_TRACE(levels[level]);
        db->Exec("DELETE FROM tblmessages");
        std::vector<int> ids;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ids.push_back(Queue(cases[i].tipo, cases[i].objid, 0, "a@b.c", "dtcriacao",
                                "TIMESTAMP '2024-01-01' + interval '" + std::to_string(i) + " minutes'"));
        }
        // One reply per post, in queue order; "round" makes each plan new.
        endpoint->SetReply(R"([{"mode":"ok","round":)" + std::to_string(level) +
                           R"(},{"mode":"refuse","error":"caixa cheia"},{"mode":"garbage"},)"
                           R"({"mode":"refuse","status":502,"error":"interno"},{"mode":"close"},{"mode":"ok"}])");
        testsupport::TempDir logDir;
        VORN::Config.logDir = logDir.Path();
        VORN::Config.logLevel = levels[level];
        ASSERT_TRUE(InitLogging(kClientId));

        SendMessageCheck(*context);
        spdlog::default_logger()->flush();
        const std::string log =
            testsupport::ReadFile(logDir.Path() + "/" + std::to_string(kClientId) + "-trelvano.log");

        const VORN::OutcomeRecorder::Counts& n = VORN::Outcomes().PassCounts();
        EXPECT_EQ(n.sent, 1);
        EXPECT_EQ(n.refused, 3);
        EXPECT_EQ(n.leftPending, 3);
        EXPECT_EQ(n.unsendable, 1);
        EXPECT_EQ(n.unhandled, 1);

        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::string pattern =
                "row " + std::to_string(ids[i]) + " \\(tipo " + std::to_string(cases[i].tipo) + "\\) ";
            for (const auto& part : cases[i].parts)
                pattern += std::regex_replace(part, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + ".*";
            const bool logged = std::regex_search(log, std::regex(pattern));
            EXPECT_EQ(logged, cases[i].level >= level) << "case " << i << ": " << pattern << "\n" << log;
        }
        // One record per line, libpq's multi-line errors included.
        std::istringstream lines(log);
        std::string line;
        static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+ +\[\d+\] .*)");
        while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
}

}  // namespace
