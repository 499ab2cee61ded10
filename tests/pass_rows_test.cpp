// Rows that stay pending cannot hold newer messages back: passes of the
// poll's own code against a real database and endpoint, alone and with a
// shared queue's claims, with the pause counted instead of taken; and the
// refused rows' rest, decided by the server from the rows' own columns.

#include <gtest/gtest.h>
#include <json/value.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/poll.h"
#include "platform/config.h"
#include "platform/system.h"
#include "queue/retry_rest.h"
#include "queue/row_claims.h"
#include "support/sender_fixture.h"

namespace {

using testsupport::SenderFixture;

// Recipients the endpoint treats apart (see the reply plan below).
const char kRefusedTo[] = "recusado@example.test";
const char kFailingTo[] = "falha@example.test";
const char kNewTo[] = "novo@example.test";

class PassRowsTest : public SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        VORN::Thread.SetSleeper([this](int) { ++pauses; });
        endpoint->SetReply(std::string(R"({"mode":"ok","recipients":{")") + kRefusedTo +
                           R"(":{"mode":"refuse","error":"numero inexistente"},")" + kFailingTo +
                           R"(":{"mode":"close"}}})");
        task = db->InsertId("INSERT INTO reporttask (vid,status) VALUES (31,1) RETURNING id");
    }
    void TearDown() override {
        VORN::Thread.SetSleeper(nullptr);
        VORN::Config.sharedQueue = 0;
        VORN::Config.retryBackoff.clear();
        SenderFixture::TearDown();
    }

    // The daemon's mode: a shared queue claims every row first.
    void Mode(bool shared) {
        VORN::Config.sharedQueue = shared ? 1 : 0;
        if (shared)
            context->claims = std::make_unique<VORN::sRowClaims>(db->ConnectionString(), db->ConnectionString());
    }

    // Queues count report notices to `to` (tipo 104: a type no sender
    // handles), created `second` seconds after a fixed moment and on;
    // refused ones carry a refusal of an hour ago. Returns their ids.
    std::vector<int> Rows(int count, int second, int tipo, const std::string& to, bool refused = false,
                          int step = 1) {
        const std::string sql =
            "INSERT INTO tblmessages (status,tipo,objid,toemail,dtcriacao,dtstatus,statusmsg) SELECT 3," +
            std::to_string(tipo) + "," + std::to_string(task) + ",'" + to + "',timestamp '2024-03-01 07:00' + (" +
            std::to_string(second) + " + g * " + std::to_string(step) + ") * interval '1 second'," +
            (refused ? "LOCALTIMESTAMP - interval '1 hour','Erro: numero inexistente'" : "NULL,NULL") +
            " FROM generate_series(0," + std::to_string(count - 1) + ") g ORDER BY g RETURNING id";
        std::vector<int> ids;
        for (const auto& row : db->Rows(sql)) ids.push_back(std::stoi(row[0]));
        return ids;
    }

    // One pass; how often it posted each row.
    std::map<int, int> Pass() {
        const std::size_t before = endpoint->RequestCount();
        SendMessageCheck(*context);
        std::map<int, int> posts;
        const std::vector<std::string> bodies = endpoint->Bodies();
        for (std::size_t i = before; i < bodies.size(); ++i) {
            ++posts[testsupport::ParseJsonOrFail(bodies[i])["cmsgid"].asInt()];
        }
        return posts;
    }

    std::string Snapshot(const std::vector<int>& ids) {
        std::string list;
        for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
        return db->Scalar("SELECT md5(string_agg(t::text, '|' ORDER BY id)) FROM tblmessages t WHERE id IN (" +
                          list + ")");
    }

    int pauses = 0;
    int task = 0;
};

enum class Layout { RefusedOldest, UnknownOldest, FailingOldest, EqualCreationTimes };

struct StarveCase {
    Layout layout;
    bool shared;
    // Posts of each of the 50 blocking rows in the first and second pass.
    int blockerPosts[2];
    // Pauses taken in the first and second pass.
    int pauses[2];
};

void PrintTo(const StarveCase& c, std::ostream* os) {
    static const char* names[] = {"RefusedOldest", "UnknownOldest", "FailingOldest", "EqualCreationTimes"};
    *os << names[static_cast<int>(c.layout)] << (c.shared ? "Shared" : "Single");
}

class StarveTest : public PassRowsTest, public ::testing::WithParamInterface<StarveCase> {};

// 50 rows that stay pending (refused, failing in transport, or behind 60
// rows of a type no sender handles), 60 of that unknown type, 5 new ones:
// the new ones go out in the first pass, each once, while the blocking
// rows keep their cadence (refused again on every pass when alone, resting
// for one single daemon's pass when sharing) and the unknown rows stay as
// they are. The pauses follow the rows worked: every row of the batch when
// alone, every worked row when sharing, and every row beyond the batch.
TEST_P(StarveTest, NewRowsGoOutInTheFirstPass) {
    const StarveCase& c = GetParam();
    Mode(c.shared);
    std::vector<int> blockers, unknown, fresh;
    switch (c.layout) {
        case Layout::RefusedOldest:
            blockers = Rows(50, 0, 103, kRefusedTo, true);
            unknown = Rows(60, 100, 104, "x@example.test");
            fresh = Rows(5, 200, 103, kNewTo);
            break;
        case Layout::UnknownOldest:
            unknown = Rows(60, 0, 104, "x@example.test");
            blockers = Rows(50, 100, 103, kRefusedTo, true);
            fresh = Rows(5, 200, 103, kNewTo);
            break;
        case Layout::FailingOldest:
            blockers = Rows(50, 0, 103, kFailingTo);
            unknown = Rows(60, 100, 104, "x@example.test");
            fresh = Rows(5, 200, 103, kNewTo);
            break;
        case Layout::EqualCreationTimes:
            // One creation time for all: the batch takes any 50 of the 55,
            // and the rest, failing or new, must each be found once.
            blockers = Rows(50, 0, 103, kFailingTo, false, 0);
            fresh = Rows(5, 0, 103, kNewTo, false, 0);
            break;
    }
    const std::string unknownBefore = unknown.empty() ? "" : Snapshot(unknown);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass + 1));
        pauses = 0;
        const std::map<int, int> posts = Pass();
        for (int id : blockers) {
            const auto it = posts.find(id);
            EXPECT_EQ(it == posts.end() ? 0 : it->second, c.blockerPosts[pass]) << "row " << id;
        }
        for (int id : fresh) {
            const auto it = posts.find(id);
            EXPECT_EQ(it == posts.end() ? 0 : it->second, pass == 0 ? 1 : 0) << "new row " << id;
            EXPECT_EQ(Column(id, "status"), "46") << "new row " << id;
        }
        EXPECT_EQ(pauses, c.pauses[pass]);
        std::size_t total = 0;
        for (const auto& p : posts) total += p.second;
        EXPECT_EQ(total, blockers.size() * c.blockerPosts[pass] + (pass == 0 ? fresh.size() : 0));
    }
    for (int id : blockers) {
        EXPECT_EQ(Column(id, "status"), "3") << "row " << id;
        EXPECT_EQ(Column(id, "statusmsg"),
                  c.layout == Layout::FailingOldest || c.layout == Layout::EqualCreationTimes
                      ? "<NULL>"
                      : "Erro: numero inexistente")
            << "row " << id;
    }
    if (!unknown.empty()) {
        EXPECT_EQ(Snapshot(unknown), unknownBefore) << "rows of an unknown type changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StarveTest,
                         ::testing::Values(StarveCase{Layout::RefusedOldest, false, {1, 1}, {55, 50}},
                                           // The refused rows rest for one pass of a single daemon.
                                           StarveCase{Layout::RefusedOldest, true, {1, 0}, {55, 0}},
                                           // Beyond the batch only never-attempted rows are taken:
                                           // refused rows behind the unknown ones wait for them.
                                           StarveCase{Layout::UnknownOldest, false, {0, 0}, {55, 50}},
                                           StarveCase{Layout::UnknownOldest, true, {0, 0}, {5, 0}},
                                           StarveCase{Layout::FailingOldest, false, {1, 1}, {55, 50}},
                                           StarveCase{Layout::FailingOldest, true, {1, 1}, {55, 50}},
                                           StarveCase{Layout::EqualCreationTimes, false, {1, 1}, {55, 50}},
                                           StarveCase{Layout::EqualCreationTimes, true, {1, 1}, {55, 50}}),
                         [](const ::testing::TestParamInfo<StarveCase>& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

// A batch with room left already holds every pending row: nothing is read
// beyond it, and a full batch that leaves no row pending reads nothing
// beyond it either (the 51st row waits for the next pass, as always).
TEST_F(PassRowsTest, BatchThatLeavesNothingPendingIsNotExtended) {
    const std::vector<int> first = Rows(50, 0, 103, kNewTo);
    const std::vector<int> last = Rows(1, 100, 103, kNewTo);
    EXPECT_EQ(Pass().size(), 50u);
    EXPECT_EQ(pauses, 50);
    EXPECT_EQ(Column(last[0], "status"), "3");
    EXPECT_EQ(Pass().count(last[0]), 1u);
    EXPECT_EQ(pauses, 51);
}

class RestingTest : public PassRowsTest, public ::testing::WithParamInterface<bool> {};

// With TRELVANO_RETRY_BACKOFF, 50 refused rows whose rest is not over are
// passed over without a pause, and a new row behind them goes out in the
// same pass; once a row's rest is over it is posted again.
TEST_P(RestingTest, RestingRowsArePassedOverWithoutAPause) {
    Mode(GetParam());
    VORN::Config.retryBackoff = "60s:1h";
    const std::vector<int> resting = Rows(50, 0, 103, kRefusedTo, true);
    // Refused ten minutes ago, five hours after creation: an hour's rest.
    db->Exec(
        "UPDATE tblmessages SET dtcriacao = LOCALTIMESTAMP - interval '5 hours', "
        "dtstatus = LOCALTIMESTAMP - interval '10 minutes' - id * interval '1 millisecond'");
    const std::vector<int> fresh = Rows(1, 0, 103, kNewTo);
    db->Exec("UPDATE tblmessages SET dtcriacao = LOCALTIMESTAMP WHERE id = " + std::to_string(fresh[0]));
    const std::string before = Snapshot(resting);

    std::map<int, int> posts = Pass();
    EXPECT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[fresh[0]], 1);
    EXPECT_EQ(Column(fresh[0], "status"), "46");
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(Snapshot(resting), before);

    // Its refusal moved back an hour: the rest is over.
    db->Exec("UPDATE tblmessages SET dtstatus = dtstatus - interval '1 hour' WHERE id = " +
             std::to_string(resting[7]));
    pauses = 0;
    posts = Pass();
    EXPECT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[resting[7]], 1);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(Column(resting[7], "status"), "3");
}

INSTANTIATE_TEST_SUITE_P(Modes, RestingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Shared" : "Single";
                         });

// The rest, as the server computes it from a row's own columns.
class RestExpressionTest : public SenderFixture {
protected:
    // The rest's end and whether the row rests at `now`, for one row.
    std::vector<std::string> Decide(const RetryRest& rest, const std::string& created, const std::string& status,
                                    const std::string& statusmsg, const std::string& now) {
        const auto rows = db->Rows("SELECT to_char(" + RestEndExpression(rest) + ", 'YYYY-MM-DD HH24:MI:SS'), " +
                                   RestingCondition(rest, "timestamp '" + now + "'") + " FROM (VALUES (" +
                                   (created.empty() ? "NULL" : "'" + created + "'") + "::timestamp, " +
                                   (status.empty() ? "NULL" : "'" + status + "'") + "::timestamp, " +
                                   (statusmsg.empty() ? "NULL" : "'" + statusmsg + "'") +
                                   "::text)) AS tblmessages(dtcriacao, dtstatus, statusmsg)");
        return rows.empty() ? std::vector<std::string>() : rows[0];
    }
};

TEST_F(RestExpressionTest, RestIsHalfTheAgeAtTheLastRefusalWithinTheBounds) {
    const RetryRest backoff{0, 60, 3600};
    const RetryRest sharedAndBackoff{255000, 60, 3600};
    const RetryRest sharedOnly{255000, 0, 0};
    const RetryRest none{};
    struct Case {
        const char* what;
        RetryRest rest;
        const char* created;
        const char* status;
        const char* statusmsg;
        const char* now;
        const char* restEnd;  // "<NULL>": no rest
        bool resting;
    } cases[] = {
        {"refused at once: the minimum", backoff, "2024-03-01 10:00:00", "2024-03-01 10:00:10", "Erro: x",
         "2024-03-01 10:01:09", "2024-03-01 10:01:10", true},
        {"due when the rest ends", backoff, "2024-03-01 10:00:00", "2024-03-01 10:00:10", "Erro: x",
         "2024-03-01 10:01:10", "2024-03-01 10:01:10", false},
        {"ten minutes old: five minutes", backoff, "2024-03-01 10:00:00", "2024-03-01 10:10:00", "Erro: x",
         "2024-03-01 10:14:59", "2024-03-01 10:15:00", true},
        {"five hours old: the maximum", backoff, "2024-03-01 05:00:00", "2024-03-01 10:00:00", "Erro: x",
         "2024-03-01 10:59:59", "2024-03-01 11:00:00", true},
        {"created in a zone ahead: the minimum", backoff, "2024-03-01 13:00:00", "2024-03-01 10:00:00", "Erro: x",
         "2024-03-01 10:00:30", "2024-03-01 10:01:00", true},
        {"created in a zone behind: older than it is", backoff, "2024-03-01 07:00:00", "2024-03-01 10:00:00",
         "Erro: x", "2024-03-01 10:30:00", "2024-03-01 11:00:00", true},
        {"a refusal without a text", backoff, "2024-03-01 10:00:00", "2024-03-01 10:00:10",
         "Erro: ", "2024-03-01 10:00:30", "2024-03-01 10:01:10", true},
        {"a source failure is no refusal", backoff, "2024-03-01 10:00:00", "2024-03-01 10:00:10",
         "Visita nao existe", "2024-03-01 10:00:30", "<NULL>", false},
        {"never attempted", backoff, "2024-03-01 10:00:00", "", "", "2024-03-01 10:00:30", "<NULL>", false},
        {"no creation time: the minimum", backoff, "", "2024-03-01 10:00:10", "Erro: x", "2024-03-01 10:00:30",
         "2024-03-01 10:01:10", true},
        {"shared: the longer, its own", sharedAndBackoff, "2024-03-01 10:00:00", "2024-03-01 10:00:10", "Erro: x",
         "2024-03-01 10:04:24", "2024-03-01 10:04:25", true},
        {"shared: the longer, the backoff", sharedAndBackoff, "2024-03-01 05:00:00", "2024-03-01 10:00:00",
         "Erro: x", "2024-03-01 10:30:00", "2024-03-01 11:00:00", true},
        {"shared alone", sharedOnly, "2024-03-01 05:00:00", "2024-03-01 10:00:00", "Erro: x",
         "2024-03-01 10:04:15", "2024-03-01 10:04:15", false},
        {"off", none, "2024-03-01 10:00:00", "2024-03-01 10:00:10", "Erro: x", "2024-03-01 10:00:11", "<NULL>",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> got = Decide(c.rest, c.created, c.status, c.statusmsg, c.now);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], c.restEnd);
        EXPECT_EQ(got[1], c.resting ? "t" : "f");
    }
}

// A row the endpoint refuses at every attempt, each as soon as its rest
// ends: the waits grow by half the age, from the minimum to the maximum.
TEST_F(RestExpressionTest, RowRefusedAtEveryAttemptIsTriedAtGrowingIntervals) {
    const RetryRest backoff{0, 60, 3600};
    const std::string created = "2024-03-01 10:00:00";
    std::string attempt = created;  // refused right after creation
    const char* expected[] = {
        "2024-03-01 10:01:00",  // 1 min after creation (the minimum)
        "2024-03-01 10:02:00",  // 2 min: half of 1 min is below the minimum
        "2024-03-01 10:03:00",  // then half the age each time: 3, 4.5, 6.75 min ...
        "2024-03-01 10:04:30", "2024-03-01 10:06:45", "2024-03-01 10:10:07", "2024-03-01 10:15:10",
        "2024-03-01 10:22:45", "2024-03-01 10:34:07", "2024-03-01 10:51:10", "2024-03-01 11:16:45",
        "2024-03-01 11:55:07", "2024-03-01 12:52:40",
        "2024-03-01 13:52:40",  // past two hours old: hourly
        "2024-03-01 14:52:40",
    };
    for (const char* next : expected) {
        const std::vector<std::string> got = Decide(backoff, created, attempt, "Erro: x", attempt);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], next) << "after the attempt at " << attempt;
        attempt = got[0];
    }
}

}  // namespace
