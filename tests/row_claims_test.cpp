// Claims on queue rows against the real database: what a claim decides for
// a row in each state, that a lost claim session is noticed right before a
// post and nothing is posted then, and the start-up check.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "messages/submit.h"
#include "queue/row_claims.h"
#include "support/sender_fixture.h"
#include "support/test_db.h"
#include "utils/DataReader.h"
#include "utils/cBD.h"
#include "utils/session.h"

namespace {

using Outcome = VORN::sRowClaims::Outcome;
using testsupport::SenderFixture;

// Two sRowClaims on one database act as two daemons: context->claims is the set SubmitMessage
// works with, and other is a rival that competes for the same rows.
class RowClaimsTest : public SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        // Poll and sender strings are the same, so both sides reach one database.
        context->claims = std::make_unique<VORN::sRowClaims>(db->ConnectionString(), db->ConnectionString());
        other = std::make_unique<VORN::sRowClaims>(db->ConnectionString(), db->ConnectionString());
    }
    void TearDown() override {
        // other is dropped before SenderFixture::TearDown runs, so its claim sessions close first.
        other.reset();
        SenderFixture::TearDown();
    }

    // The row as a pass reads it.
    VORN::QueueRowSeen Seen(int id) {
        // Captures status, dtstatus and statusmsg as text at read time. Claim later compares this
        // snapshot with the row as it is then.
        auto row = QueueRow(id);
        VORN::QueueRowSeen seen;
        seen.id = id;
        seen.status = row->GetString("status").str();
        seen.dtstatus = row->GetString("dtstatus").str();
        seen.statusmsg = row->GetString("statusmsg").str();
        return seen;
    }
    // Counts advisory locks from every session in the current database. Scalar returns text, so a
    // single held claim reads "1".
    std::string Claims() {
        return db->Scalar(
            "SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND database=(SELECT oid FROM "
            "pg_database WHERE datname=current_database())");
    }
    // Opens a separate sender connection for each call, then hands the freshly read row to
    // SubmitMessage. The test checks the endpoint afterwards to see whether a post went out.
    void Submit(int id) {
        VORN::DataReader sender("RowClaimsTest");
        sender.Connect(u_string(db->ConnectionString()));
        auto row = QueueRow(id);
        const RequestMap request{{"cmsgid", id}, {"msgtext", "x"}};
        SubmitMessage(*context, sender, *row, request, u_string(endpoint->Host()), "a@b.c", "A");
    }

    std::unique_ptr<VORN::sRowClaims> other;  // a second daemon's claims
    std::string error;
};

// Each case may change the row before the snapshot, after it, or both. Claim must then judge by
// the row's current state, not by what the pass saw.
TEST_F(RowClaimsTest, ClaimDecidesByTheRowAsItIsNow) {
    struct Case {
        const char* what;
        const char* before;  // applied to the row before the pass reads it
        const char* after;   // applied after the read, before the claim
        long restMs;
        Outcome outcome;
    } cases[] = {
        {"untouched", "", "", 60000, Outcome::Claimed},
        {"sent meanwhile", "", "status=46", 60000, Outcome::Changed},
        {"refused meanwhile", "", "statusmsg='Erro: x', dtstatus=LOCALTIMESTAMP", 60000, Outcome::Changed},
        {"attempted again, same text", "statusmsg='Erro: x', dtstatus='2024-01-01 10:00'",
         "dtstatus='2024-01-01 10:01'", 60000, Outcome::Changed},
        {"other text", "statusmsg='Erro: x'", "statusmsg='Erro: y'", 60000, Outcome::Changed},
        {"refused within the rest", "statusmsg='Erro: x', dtstatus=LOCALTIMESTAMP - interval '50 seconds'", "",
         60000, Outcome::Resting},
        {"refused before the rest", "statusmsg='Erro: x', dtstatus=LOCALTIMESTAMP - interval '70 seconds'", "",
         60000, Outcome::Claimed},
        {"a source failure text is no refusal", "statusmsg='Visita', dtstatus=LOCALTIMESTAMP", "", 60000,
         Outcome::Claimed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a new row, so one case's updates or leftover claim cannot affect the
        // next.
        const int id = Queue(103, 1, 0, "a@b.c");
        const std::string where = " WHERE id=" + std::to_string(id);
        // An empty before or after string skips that update.
        if (*c.before) db->Exec(std::string("UPDATE tblmessages SET ") + c.before + where);
        const VORN::QueueRowSeen seen = Seen(id);
        if (*c.after) db->Exec(std::string("UPDATE tblmessages SET ") + c.after + where);
        // With restMs 60000, a refusal 50 s old is still inside the rest and gives Resting. One 70
        // s old is past it and gives Claimed.
        EXPECT_EQ(context->claims->Claim(seen, {c.restMs}, &error), c.outcome) << error;
        // Only Claimed may leave a lock behind. Every other outcome must leave the count at "0".
        EXPECT_EQ(Claims(), c.outcome == Outcome::Claimed ? "1" : "0") << "a claim left behind";
        if (c.outcome == Outcome::Claimed) {
            // While the claim is held the rival gets Busy. After Release, the same snapshot claims
            // cleanly for the rival.
            EXPECT_EQ(other->Claim(seen, {c.restMs}, &error), Outcome::Busy);
            context->claims->Release(id);
            EXPECT_EQ(other->Claim(seen, {c.restMs}, &error), Outcome::Claimed) << error;
            other->Release(id);
        }
        EXPECT_EQ(Claims(), "0");
    }
    // A row deleted meanwhile.
    const int gone = Queue(103, 1, 0, "a@b.c");
    const VORN::QueueRowSeen seen = Seen(gone);
    // The row is deleted after it was read, so Claim finds nothing that matches the snapshot.
    db->Exec("DELETE FROM tblmessages WHERE id=" + std::to_string(gone));
    EXPECT_EQ(context->claims->Claim(seen, {60000}, &error), Outcome::Changed);
    EXPECT_EQ(Claims(), "0");

    // A claim session that cannot be opened claims nothing.
    testsupport::TempDir nowhere;
    // Only the claim side is unreachable here. Claim must report Failed and fill in the error
    // text.
    VORN::sRowClaims unreachable(testsupport::UnreachableConnectionString(nowhere.Path()), db->ConnectionString());
    error.clear();
    EXPECT_EQ(unreachable.Claim(Seen(Queue(103, 1, 0, "a@b.c")), {60000}, &error), Outcome::Failed);
    EXPECT_NE(error, "");
}

TEST_F(RowClaimsTest, ClaimLostWithItsSessionStopsThePost) {
    const int id = Queue(103, 1, 0, "a@b.c");
    const std::string before = RowExcept(id, {});
    ASSERT_EQ(context->claims->Claim(Seen(id), {60000}, &error), Outcome::Claimed) << error;
    EXPECT_TRUE(context->claims->StillHeld(id, &error)) << error;

    // Only context->claims has opened a claim session so far, so exactly one backend has an
    // application name ending in " claims". Killing it drops the advisory lock held by that
    // session.
    ASSERT_EQ(db->Scalar("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                         "datname=current_database() AND application_name LIKE '% claims'"),
              "1");
    // The server gave the claim up with the session: another daemon may
    // work the row now, so this one must not post it.
    EXPECT_EQ(other->Claim(Seen(id), {60000}, &error), Outcome::Claimed) << error;
    // StillHeld now fails for context->claims, so Submit must send no request and leave the row
    // unchanged.
    Submit(id);
    EXPECT_EQ(endpoint->RequestCount(), 0u);
    EXPECT_EQ(RowExcept(id, {}), before);
    other->Release(id);

    // The next claim opens a new session and works as before.
    ASSERT_EQ(context->claims->Claim(Seen(id), {60000}, &error), Outcome::Claimed) << error;
    Submit(id);
    EXPECT_EQ(endpoint->RequestCount(), 1u);
    EXPECT_EQ(Column(id, "status"), "46");
    context->claims->Release(id);
    EXPECT_EQ(Claims(), "0");

    // A session dropped while idle costs no claim: the next one opens anew.
    const int next = Queue(103, 1, 0, "a@b.c");
    ASSERT_EQ(context->claims->Claim(Seen(next), {60000}, &error), Outcome::Claimed) << error;
    // The pid of the session holding the lock. It is killed only after Release, so the session
    // dies while idle, and the next Claim must reconnect without failing.
    const std::string pid = db->Scalar("SELECT pid FROM pg_locks WHERE locktype='advisory'");
    context->claims->Release(next);
    ASSERT_EQ(db->Scalar("SELECT pg_terminate_backend(" + pid + ")"), "t");
    EXPECT_EQ(context->claims->Claim(Seen(next), {60000}, &error), Outcome::Claimed) << error;
    context->claims->Release(next);
}

// Each connection gets ApplicationName(role) as its application_name, unless the conninfo string
// sets one itself, as "mine" does.
TEST_F(RowClaimsTest, ConnectionsCarryTheDaemonsNameUnlessTheStringSetsOne) {
    struct Case {
        std::string conninfo;
        std::string role;
        std::string name;
    } cases[] = {
        {db->ConnectionString(), "", VORN::ApplicationName("")},
        {db->ConnectionString(), VORN::kClaimRole, VORN::ApplicationName(VORN::kClaimRole)},
        {db->ConnectionString() + " application_name=mine", "", "mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo + " / " + c.role);
        VORN::DataReader reader("RowClaimsTest");
        reader.Connect(u_string(c.conninfo));
        // The role is set after Connect, yet SHOW still reports the name derived from it. So the
        // name must be applied on the existing session.
        reader.Database()->SetRole(c.role);
        reader.exec(u_string("SHOW application_name"));
        ASSERT_TRUE(reader.Read()) << reader.GetError().str();
        EXPECT_EQ(reader.GetString(0).str(), c.name);
    }
}

// Verify gives Refused when poll and sender reach different databases, and Unreachable when either
// side cannot connect.
TEST_F(RowClaimsTest, StartupCheckComparesTheDatabasesOfPollAndSender) {
    testsupport::TestDatabase second;
    testsupport::TempDir nowhere;
    const std::string dead = testsupport::UnreachableConnectionString(nowhere.Path());
    struct Case {
        std::string poll, sender;
        VORN::sRowClaims::Verdict verdict;
        const char* says;
    } cases[] = {
        {db->ConnectionString(), db->ConnectionString(), VORN::sRowClaims::Verdict::Ok, ""},
        {db->ConnectionString(), second.ConnectionString(), VORN::sRowClaims::Verdict::Refused,
         "to reach the same database"},
        {dead, db->ConnectionString(), VORN::sRowClaims::Verdict::Unreachable, ""},
        {db->ConnectionString(), dead, VORN::sRowClaims::Verdict::Unreachable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll + " / " + c.sender);
        VORN::sRowClaims claims(c.poll, c.sender);
        error.clear();
        EXPECT_EQ(claims.Verify(&error), c.verdict) << error;
        // An empty says always matches, since find("") returns 0. Only the Refused case actually
        // checks wording.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // The verdict's error must fit on a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // Verify must leave no advisory lock from the probe sessions it opened.
    EXPECT_EQ(Claims(), "0") << "the start-up probe left a lock behind";
}

}  // namespace
