// The database object on its own: forced opening, statements with a result
// slot, raw value statuses and the two literal forms of the UPDATE text.

#include <gtest/gtest.h>

#include <string>

#include "db_test_util.h"
#include "support/test_db.h"
#include "utils/cBD.h"

namespace {

using testsupport::TestDatabase;

// Walks one object through reuse, forced reconnection, a failing statement and two closes. The
// backend pid tells the connections apart, and the reader-connection count shows which closes end
// a backend.
TEST(DbObject, ForcedOpeningAndResultSlot) {
    TestDatabase db;
    cBD object(dbtest::ReaderConnectionString(db).c_str(), "unused");
    // Constructing the object opens nothing; the first Connect or exec2 does.
    EXPECT_FALSE(object.IsConnected());

    pg_conn* first = object.Connect(0);
    ASSERT_NE(first, nullptr) << object.GetError().c_str();
    // While the connection is healthy, Connect(0) hands back the same pointer, so pointer equality
    // is the proof of reuse.
    EXPECT_EQ(object.Connect(0), first) << "a healthy connection is reused";
    EXPECT_TRUE(object.StandardConformingStrings());

    VORN::PgResultHandle slot;
    ASSERT_EQ(object.exec2("SELECT pg_backend_pid() AS pid, NULL::text AS n", &slot), 1);
    ASSERT_TRUE(slot);
    std::string pid = object.GetString(slot.get(), 0, "pid").str();

    // After Connect(1), the next statement must report a pid different from the one saved above.
    ASSERT_NE(object.Connect(1), nullptr) << "force opens a new connection";
    ASSERT_EQ(object.exec2("SELECT pg_backend_pid()", &slot), 1);
    EXPECT_NE(object.GetString(slot.get(), 0, 0).str(), pid);
    // The count falls back to one, so the replaced connection was finished rather than kept aside.
    EXPECT_TRUE(dbtest::WaitForReaderConnections(db, 1)) << "the old connection is finished";

    // exec2 gives -1 on failure and 1 for a query with rows. An UPDATE that matches no row (no id
    // is -1), run with a null slot, gives 0.
    EXPECT_EQ(object.exec2("SELEC", &slot), -1);
    EXPECT_FALSE(slot) << "a failed statement leaves the slot empty";
    EXPECT_NE(std::string(object.GetError().c_str()).find("syntax error"), std::string::npos);
    EXPECT_EQ(object.exec2("UPDATE tblmessages SET status=3 WHERE id=-1", nullptr), 0);

    // This connection saw an error: closing ends it.
    object.DBClose();
    EXPECT_FALSE(object.IsConnected());
    // The flag reads false once closed, so it follows the open connection rather than a stored
    // setting.
    EXPECT_FALSE(object.StandardConformingStrings());
    EXPECT_TRUE(dbtest::WaitForReaderConnections(db, 0));

    // exec2 reconnects on its own after DBClose.
    ASSERT_EQ(object.exec2("SELECT pg_backend_pid()", &slot), 1);
    const std::string last = object.GetString(slot.get(), 0, 0).str();
    object.DBClose();
    EXPECT_FALSE(object.IsConnected());
    // One that saw none is handed back, not ended: the backend stays, idle,
    // and the next object with the same string reuses it.
    EXPECT_EQ(dbtest::ReaderConnections(db), 1);
    // last is the pid as text, so it is appended straight into the query.
    EXPECT_EQ(db.Scalar("SELECT state FROM pg_stat_activity WHERE pid=" + last), "idle");
    cBD next(dbtest::ReaderConnectionString(db).c_str(), "unused");
    ASSERT_EQ(next.exec2("SELECT pg_backend_pid()", &slot), 1) << next.GetError().c_str();
    EXPECT_EQ(next.GetString(slot.get(), 0, 0).str(), last);
    EXPECT_EQ(dbtest::ReaderConnections(db), 1);
}

// A present column gives kValueOk even when NULL, with out set to empty. An unknown name or index
// gives kMissingValue, and a bad row or null result gives kNoValue.
TEST(DbObject, RawValueStatuses) {
    TestDatabase db;
    cBD object(db.ConnectionString().c_str(), "unused");
    VORN::PgResultHandle slot;
    ASSERT_EQ(object.exec2("SELECT 'v' AS a, NULL::text AS n", &slot), 1);

    std::string out = "stale";
    EXPECT_EQ(object.GetValue(slot.get(), 0, "a", out), cBD::kValueOk);
    EXPECT_EQ(out, "v");
    EXPECT_EQ(object.GetValue(slot.get(), 0, "n", out), cBD::kValueOk);
    EXPECT_EQ(out, "");
    EXPECT_EQ(object.GetValue(slot.get(), 0, "missing", out), cBD::kMissingValue);
    // The result has columns 0 and 1, so index 2 is out of range.
    EXPECT_EQ(object.GetValue(slot.get(), 0, 2, out), cBD::kMissingValue);
    EXPECT_EQ(object.GetValue(slot.get(), 1, "a", out), cBD::kNoValue);
    EXPECT_EQ(object.GetValue(slot.get(), -1, "a", out), cBD::kNoValue);
    EXPECT_EQ(object.GetValue(nullptr, 0, "a", out), cBD::kNoValue);
    EXPECT_EQ(out, "");
}

TEST(DbObject, UpdateTextForBothLiteralReadings) {
    // An empty connection string is enough, since building the statement needs no server.
    cBD object("", "unused");
    object.Query_Mount_Init();
    EXPECT_EQ(object.Query_PutValue("a", "x\\y'z\\"), 0);
    EXPECT_EQ(object.Query_PutValue("b", "plain"), 0);
    EXPECT_EQ(object.Query_PutValue("c", 5), 0);
    EXPECT_EQ(object.Query_PutValueRAW("d", "'raw\\'"), 0);
    EXPECT_EQ(object.Query_PutValue("e", std::string("\xc3\xa3", 2)), 0) << "the byte twin does not convert";
    EXPECT_EQ(object.Query_PutValue_MaxLength("f", "abcdef", 2), 0);
    // find_collum is 1-based (c was the third column put), case-sensitive, and returns 0 when not
    // found.
    EXPECT_EQ(object.find_collum("c"), 3);
    EXPECT_EQ(object.find_collum("C"), 0);

    std::string standard;
    object.Query_Mount_UPDATE("t", &standard);
    EXPECT_EQ(standard, "UPDATE t SET a='x\\y z\\',b='plain',c=5,d='raw\\',e='\xc3\xa3',f='ab' ");
    std::string escapes;
    object.Query_Mount_UPDATE("t", &escapes, true);
    EXPECT_EQ(escapes, "UPDATE t SET a=E'x\\\\y z\\\\',b='plain',c=5,d='raw\\',e='\xc3\xa3',f='ab' ")
        << "only the quoted texts are rewritten";

    // Null names or values are refused with -1 and a builder error, and add no column, so six
    // remain.
    EXPECT_EQ(object.Query_PutValueRAW("g", nullptr), -1);
    EXPECT_EQ(object.Query_PutValue(nullptr, "x"), -1);
    EXPECT_FALSE(object.BuilderError().empty());
    EXPECT_EQ(object.Columns().size(), 6u);
    // Query_Mount_Init clears both the columns and the builder error, so it starts each new
    // statement.
    object.Query_Mount_Init();
    EXPECT_TRUE(object.BuilderError().empty());
    EXPECT_TRUE(object.Columns().empty());
}

}  // namespace
