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

TEST(DbDateStyle, RequestsAreTheSameWhateverTheDatabasesDateStyle) {
    // The test's own connections must show the databases' defaults until the
    // daemon's code runs.
    unsetenv("PGDATESTYLE");
    struct Case {
        const char* dateStyle;
        bool throughPgbouncer;
        const char* shownByDefault;  // queue row 1's dtcriacao in that style
    } cases[] = {
        {"ISO, MDY", false, "2024-05-01 10:00:01"},  // the reference
        {"SQL, DMY", false, "01/05/2024 10:00:01"},
        {"German", false, "01.05.2024 10:00:01"},
        {"Postgres, MDY", false, "Wed May 01 10:00:01 2024"},
        {"SQL, DMY", true, "01/05/2024 10:00:01"},
    };
    std::vector<std::unique_ptr<TestDatabase>> dbs;
    for (const Case& c : cases) {
        dbs.push_back(std::make_unique<TestDatabase>());
        dbs.back()->SetDefault("datestyle", c.dateStyle);
        testsupport::QueueOneOfEachKind(*dbs.back());
        ASSERT_EQ(dbs.back()->Scalar("SELECT dtcriacao FROM tblmessages WHERE id=1"), c.shownByDefault);
    }

    std::vector<std::string> reference;
    std::string referenceRows;
    for (std::size_t k = 0; k < dbs.size(); ++k) {
        const Case& c = cases[k];
        TestDatabase& db = *dbs[k];
        SCOPED_TRACE(std::string(c.dateStyle) + (c.throughPgbouncer ? " through pgbouncer" : ""));
        std::unique_ptr<testsupport::Pgbouncer> pooler;
        std::string conninfo = db.ConnectionString();
        if (c.throughPgbouncer) {
            pooler = std::make_unique<testsupport::Pgbouncer>();
            ASSERT_TRUE(pooler->Ok());
            conninfo = pooler->ConnectionString(db.Name());
        }
        testsupport::TestEndpoint endpoint;
        ASSERT_TRUE(endpoint.Ok());
        endpoint.SetReply(R"({"mode":"ok","id":"m-1"})");

        std::vector<std::string> bodies = testsupport::RunOnePass(conninfo, endpoint);

        ASSERT_EQ(bodies.size(), 3u) << (pooler ? pooler->Log() : "");
        EXPECT_NE(bodies[1].find("2024-03-26 16:16:37"), std::string::npos) << bodies[1];
        std::string rows = testsupport::WrittenColumns(db);
        if (reference.empty()) {
            reference = bodies;
            referenceRows = rows;
            continue;
        }
        for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], reference[i]) << "request " << i;
        EXPECT_EQ(rows, referenceRows);
    }
}

}  // namespace
