// Date-time texts are read by position in ISO form: whatever the database's
// default DateStyle, and through a connection pooler, the requests carry
// the same bytes as on an ISO database.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/db_servers.h"
#include "support/endpoint.h"
#include "support/pass_runner.h"
#include "support/test_db.h"

namespace {

using testsupport::TestDatabase;

// What one pass sent and wrote.
struct Delivered {
    std::vector<std::string> bodies;
    std::string rows;
};

Delivered Deliver(TestDatabase& db, const std::string& conninfo) {
    testsupport::TestEndpoint endpoint;
    EXPECT_TRUE(endpoint.Ok());
    endpoint.SetReply(R"({"mode":"ok","id":"m-1"})");
    Delivered out;
    out.bodies = testsupport::RunOnePass(conninfo, endpoint);
    out.rows = testsupport::WrittenColumns(db);
    EXPECT_EQ(out.bodies.size(), 3u);
    return out;
}

void ExpectSame(const Delivered& got, const Delivered& reference) {
    ASSERT_EQ(got.bodies.size(), reference.bodies.size());
    for (std::size_t i = 0; i < got.bodies.size(); ++i) {
        EXPECT_EQ(got.bodies[i], reference.bodies[i]) << "request " << i;
    }
    EXPECT_EQ(got.rows, reference.rows);
}

// A copy of the template whose default date style is style, with one
// message of each kind queued. The test's own connection shows the queue
// row's dtcriacao in that style, as long as PGDATESTYLE is unset.
std::unique_ptr<TestDatabase> QueueIn(const char* style, const char* shown) {
    auto db = std::make_unique<TestDatabase>();
    db->SetDefault("datestyle", style);
    testsupport::QueueOneOfEachKind(*db);
    EXPECT_EQ(db->Scalar("SELECT dtcriacao FROM tblmessages WHERE id=1"), shown) << style;
    return db;
}

TEST(DbDateStyle, RequestsAreTheSameWhateverTheDatabasesDateStyle) {
    unsetenv("PGDATESTYLE");
    struct Case {
        const char* dateStyle;
        const char* shown;  // queue row 1's dtcriacao in that style
    } cases[] = {
        {"ISO, MDY", "2024-05-01 10:00:01"},  // the reference
        {"SQL, DMY", "01/05/2024 10:00:01"},
        {"German", "01.05.2024 10:00:01"},
        {"Postgres, MDY", "Wed May 01 10:00:01 2024"},
    };
    // All made first: once the daemon's code has run, this process's own
    // connections start in ISO too.
    std::vector<std::unique_ptr<TestDatabase>> dbs;
    for (const Case& c : cases) dbs.push_back(QueueIn(c.dateStyle, c.shown));

    Delivered reference = Deliver(*dbs[0], dbs[0]->ConnectionString());
    ASSERT_EQ(reference.bodies.size(), 3u);
    EXPECT_NE(reference.bodies[1].find("2024-03-26 16:16:37"), std::string::npos) << reference.bodies[1];
    for (std::size_t k = 1; k < dbs.size(); ++k) {
        SCOPED_TRACE(cases[k].dateStyle);
        ExpectSame(Deliver(*dbs[k], dbs[k]->ConnectionString()), reference);
    }
}

// pgbouncer passes the date style of the start-up packet on to the server
// and keeps it for the pooled connection.
TEST(DbDateStyle, ThroughPgbouncerTheRequestsAreTheSameToo) {
    unsetenv("PGDATESTYLE");
    auto iso = QueueIn("ISO, MDY", "2024-05-01 10:00:01");
    auto dmy = QueueIn("SQL, DMY", "01/05/2024 10:00:01");
    testsupport::Pgbouncer pooler;
    ASSERT_TRUE(pooler.Ok());

    Delivered reference = Deliver(*iso, iso->ConnectionString());
    Delivered pooled = Deliver(*dmy, pooler.ConnectionString(dmy->Name()));
    ExpectSame(pooled, reference);
    EXPECT_NE(pooler.Log().find(dmy->Name()), std::string::npos) << "pgbouncer was not used: " << pooler.Log();
}

}  // namespace
