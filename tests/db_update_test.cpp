// The row update builder: statement text, column rules, execution against a
// real PostgreSQL server, and literals that stay literals whatever the
// server's string settings.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "db_test_util.h"
#include "support/test_db.h"
#include "utils/DataReader.h"

namespace {

using dbtest::ReaderConnectionString;
using dbtest::WaitForReaderConnections;
using testsupport::TestDatabase;

// A reader in query-text mode on a server that is never reached.
class CapturingReader {
public:
    // Connect comes before InsertOrUpdateInit because InsertOrUpdateInit on a reader never
    // connected sets the error "Conecte primeiro", which would make every HasError check below
    // fail; in query-text mode Update only builds text, so the unreachable host is never needed.
    CapturingReader() : reader_("Capture") {
        reader_.Connect("host=/nonexistent dbname=x");
        reader_.setModeQueryString(true);
        reader_.InsertOrUpdateInit();
    }
    // Gives each case direct access to the wrapped reader, so it can call set, colSearch and
    // LeftOut on it.
    VORN::DataReader& operator*() { return reader_; }
    VORN::DataReader* operator->() { return &reader_; }

    // The statement that Update(table, 1) would run.
    std::string Statement() {
        // In query-text mode Update returns 0 and leaves the built statement in getQueryString,
        // which is read back as the result.
        EXPECT_EQ(reader_.Update("t", 1), 0);
        return reader_.getQueryString().str();
    }

private:
    // Each test or case builds its own CapturingReader, so no column assignments carry over from
    // one to the next.
    VORN::DataReader reader_;
};

// Matches the builder's exact layout: two blanks before and after WHERE and a trailing ";\n". With
// no column, the result is "UPDATE t SET   WHERE  id=1;\n".
std::string Expected(const std::string& setPart) {
    return "UPDATE t SET " + setPart + "  WHERE  id=1;\n";
}

TEST(DbUpdate, WriteBackStatementTextAndExecution) {
    TestDatabase db;
    // Both rows start with status 3 from the table, as the query-text check below relies on.
    db.Exec("INSERT INTO tblmessages (id, tipo, objid) VALUES (17, 0, 1), (18, 0, 1)");
    VORN::DataReader reader("WriteBack");
    EXPECT_EQ(reader.Connect(ReaderConnectionString(db)), 0);

    reader.setModeQueryString(true);
    reader.InsertOrUpdateInit();
    // The SET part lists columns in the order they are first set: dtstatus, then status, then
    // statusmsg.
    reader.setNow("dtstatus");
    // false writes the integer as a bare number; true would quote it as text ('1').
    reader.set("status", 1, false);
    reader.set("statusmsg", "Enviado");
    EXPECT_EQ(reader.Update("tblmessages", 17), 0);
    EXPECT_EQ(reader.getQueryString().str(),
              "UPDATE tblmessages SET dtstatus=NOW(),status=1,statusmsg='Enviado'  WHERE  id=17;\n");
    // Row 17 still holds its starting status 3, so building the text ran nothing on the server.
    EXPECT_EQ(db.Scalar("SELECT status FROM tblmessages WHERE id=17"), "3") << "query-text mode runs nothing";
    // No connection under the reader's application name exists yet, because only query-text work
    // has been done.
    EXPECT_EQ(dbtest::ReaderConnections(db), 0);

    // The same columns, run for real: Update leaves them assigned.
    reader.setModeQueryString(false);
    // Nothing was assigned again here: the earlier Update kept the three columns, so the same SET
    // part now runs for real.
    EXPECT_EQ(reader.Update("tblmessages", 17), 0) << reader.GetError().c_str();
    EXPECT_FALSE(reader.HasError());
    // db.Rows shows SQL NULL as "<NULL>" and a boolean as t or f, so row 18 proves the WHERE
    // clause touched only id 17.
    auto rows = db.Rows("SELECT id, status, statusmsg, dtstatus IS NOT NULL FROM tblmessages ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"17", "1", "Enviado", "t"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"18", "3", "<NULL>", "f"}));
    // Update hands its connection back: the backend stays, idle, for the
    // next reader with the same string.
    EXPECT_EQ(dbtest::ReaderConnections(db), 1) << "Update hands its connection back";
    // The one backend that remains is idle rather than running a statement, so it is kept for the
    // next reader with the same string and not left busy.
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name='" +
                        std::string(dbtest::kAppName) + "' AND state='idle'"),
              "1");

    // An UPDATE that matches no row is a success.
    EXPECT_EQ(reader.Update("tblmessages", 99), 0);
    // An UPDATE that matches zero rows still returns 0 with no error, so callers cannot use the
    // result to tell whether a row existed.
    EXPECT_FALSE(reader.HasError());
}

// Each case assigns columns on a fresh capturing reader and compares only the SET part of the
// built statement.
TEST(DbUpdate, ColumnRules) {
    struct Case {
        const char* what;
        std::function<void(VORN::DataReader&)> assign;
        std::string setPart;
    } cases[] = {
        {"repeated column keeps its first place with the last value",
         [](VORN::DataReader& r) {
             // Setting statusmsg, then status, then statusmsg again gives
             // "statusmsg='B',status=1": the column keeps its first slot and takes the last value.
             r.set("statusmsg", "A");
             r.set("status", 1, false);
             r.set("statusmsg", "B");
         },
         "statusmsg='B',status=1"},
        {"letter case and blanks name the same column",
         [](VORN::DataReader& r) {
             // Names are compared without case or surrounding blanks and written in lower case, so
             // all three calls write one column, statusmsg='C'.
             r.set("StatusMsg", "A");
             r.set(" statusmsg ", "B");
             r.set("STATUSMSG", "C");
         },
         "statusmsg='C'"},
        {"integer as number", [](VORN::DataReader& r) { r.set("c", 7, false); }, "c=7"},
        {"integer as text", [](VORN::DataReader& r) { r.set("c", 7, true); }, "c='7'"},
        {"lowest integer", [](VORN::DataReader& r) { r.set("c", INT_MIN, false); }, "c=-2147483648"},
        {"now", [](VORN::DataReader& r) { r.setNow("dtstatus"); }, "dtstatus=NOW()"},
        {"apostrophes become blanks", [](VORN::DataReader& r) { r.set("c", "O'Brien'"); }, "c='O Brien '"},
        {"empty text", [](VORN::DataReader& r) { r.set("c", ""); }, "c=''"},
        {"backslash kept in the standard form", [](VORN::DataReader& r) { r.set("c", "a\\b\\"); }, "c='a\\b\\'"},
        {"UTF-8 becomes Latin-1", [](VORN::DataReader& r) { r.set("c", "Jo\xc3\xa3o"); }, "c='Jo\xe3o'"},
        {"Latin-1 stays", [](VORN::DataReader& r) { r.set("c", "Jo\xe3o"); }, "c='Jo\xe3o'"},
        {"cut to 3 bytes", [](VORN::DataReader& r) { r.set_char_maxlength("c", "abcdef", 3); }, "c='abc'"},
        {"limit 0 means none", [](VORN::DataReader& r) { r.set_char_maxlength("c", "abcdef", 0); }, "c='abcdef'"},
        {"negative limit means none", [](VORN::DataReader& r) { r.set_char_maxlength("c", "abcdef", -2); },
         "c='abcdef'"},
        {"limit equal to the length", [](VORN::DataReader& r) { r.set_char_maxlength("c", "abcdef", 6); },
         "c='abcdef'"},
        // The cut counts bytes before the conversion: a sequence cut in two
        // is no longer UTF-8, so its first byte stays as a Latin-1 letter.
        {"cut inside a UTF-8 sequence", [](VORN::DataReader& r) { r.set_char_maxlength("c", "Jo\xc3\xa3o", 3); },
         "c='Jo\xc3'"},
        {"no column", [](VORN::DataReader&) {}, ""},
    };
    // A new CapturingReader for each case keeps columns from one case out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturingReader reader;
        c.assign(*reader);
        // No assignment in these cases may set an error, including the empty case and the
        // truncating ones.
        EXPECT_FALSE(reader->HasError()) << reader->GetError().c_str();
        EXPECT_EQ(reader.Statement(), Expected(c.setPart));
    }
}

// A text read from the database goes into the statement only when the
// statement stores exactly its bytes; otherwise the column is left out and
// named, and the rest of the statement is as set would make it.
TEST(DbUpdate, TextsReadFromTheDatabaseAreWrittenOnlyAsRead) {
    // Each case sets status, then one text read from the database into toemail, then statusmsg.
    struct Case {
        const char* what;
        VORN::DbText read;
        // With toemail kept, the expected text is status=46,toemail='…',statusmsg='Jo\xe3o'; left
        // out, statusmsg follows status directly.
        std::string setPart;  // with statusmsg set to "Jo\xc3\xa3o" (UTF-8) after it
        // True when the read text cannot be written back byte for byte and must be dropped from
        // the statement.
        bool leftOut;
    } cases[] = {
        {"ASCII", VORN::DbText("a@x.test"), "status=46,toemail='a@x.test',statusmsg='Jo\xe3o'", false},
        {"empty", VORN::DbText(""), "status=46,toemail='',statusmsg='Jo\xe3o'", false},
        {"Latin-1", VORN::DbText("jos\xe9@x.test"), "status=46,toemail='jos\xe9@x.test',statusmsg='Jo\xe3o'",
         false},
        {"backslash", VORN::DbText("a\\b@x.test"), "status=46,toemail='a\\b@x.test',statusmsg='Jo\xe3o'", false},
        {"apostrophe", VORN::DbText("o'brien@x.test"), "status=46,statusmsg='Jo\xe3o'", true},
        {"Latin-1 that is valid UTF-8", VORN::DbText("jo\xc3\xa9@x.test"), "status=46,statusmsg='Jo\xe3o'", true},
        {"UTF-8 twice over", VORN::DbText("jo\xc3\x83\xc2\xa9@x.test"), "status=46,statusmsg='Jo\xe3o'", true},
        {"UTF-8 beyond Latin-1", VORN::DbText("j\xc3\xb5o\xe2\x82\xac@x.test"), "status=46,statusmsg='Jo\xe3o'",
         true},
        {"lost characters when read", VORN::DbText("dvo?\xe1k@x.test", true), "status=46,statusmsg='Jo\xe3o'",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturingReader reader;
        reader->set("status", 46, false);
        // setAsRead checks the stored bytes of the read text rather than changing them, so
        // apostrophes and UTF-8 sequences cause the column to be left out instead of being
        // converted.
        reader->setAsRead("toemail", c.read);
        reader->set("statusmsg", "Jo\xc3\xa3o");
        EXPECT_FALSE(reader->HasError()) << reader->GetError().c_str();
        EXPECT_EQ(reader.Statement(), Expected(c.setPart));
        // colSearch gives the column's 1-based place in the SET part, or 0 when it is absent; a
        // kept toemail is second, after status.
        EXPECT_EQ(reader->colSearch("toemail"), c.leftOut ? 0 : 2);
        ASSERT_EQ(reader->LeftOut().size(), c.leftOut ? 1u : 0u);
        if (c.leftOut) {
            // The left-out note begins with the column name followed by " (", which is how callers
            // can tell which column was dropped.
            EXPECT_EQ(reader->LeftOut()[0].rfind("toemail (", 0), 0u) << reader->LeftOut()[0];
        }
        // InsertOrUpdateInit clears the left-out list together with the columns, so an old note
        // never carries into the next statement.
        reader->InsertOrUpdateInit();
        EXPECT_TRUE(reader->LeftOut().empty());
    }
}

TEST(DbUpdate, AssignedColumnsAndNewStatement) {
    CapturingReader reader;
    reader->setNow("dtstatus");
    // "Status" and later "STATUS" are one column: it stays in place 2 and takes the last value,
    // quoted because the flag is true.
    reader->set("Status", 46, false);
    reader->set("statusmsg", "x");
    reader->set("STATUS", 1, true);
    EXPECT_EQ(reader->colSearch("dtstatus"), 1);
    EXPECT_EQ(reader->colSearch("status"), 2);
    EXPECT_EQ(reader->colSearch("StatusMsg"), 3);
    EXPECT_EQ(reader->colSearch("msgid"), 0);
    // A null name is not an error; it is reported as absent (0).
    EXPECT_EQ(reader->colSearch(nullptr), 0);
    EXPECT_EQ(reader.Statement(), Expected("dtstatus=NOW(),status='1',statusmsg='x'"));

    // After the reset no earlier column is found, and the next statement holds only msgid.
    reader->InsertOrUpdateInit();
    EXPECT_EQ(reader->colSearch("status"), 0);
    reader->set("msgid", "m");
    EXPECT_EQ(reader.Statement(), Expected("msgid='m'"));
}

TEST(DbUpdate, OverLongColumnNameIsRefused) {
    TestDatabase db;
    db.Exec("INSERT INTO tblmessages (id, tipo, objid) VALUES (5, 0, 1)");
    VORN::DataReader reader("LongName");
    reader.Connect(ReaderConnectionString(db));
    reader.InsertOrUpdateInit();
    reader.set("statusmsg", "Enviado");
    // A 256-byte name sets an error whose text starts with the limit message, and the column is
    // not recorded at all.
    reader.set(std::string(256, 'a'), "x");
    EXPECT_TRUE(reader.HasError());
    EXPECT_EQ(std::string(reader.GetError().c_str()).rfind("NOME DE COLUNA MAIOR QUE 255 BYTES", 0), 0u)
        << reader.GetError().c_str();
    EXPECT_EQ(reader.colSearch(std::string(256, 'a').c_str()), 0);
    // Later set calls still add columns, but the earlier error keeps Update from running anything.
    reader.set("status", 46, false);

    // Running the rest would record a partial outcome: nothing is run.
    EXPECT_EQ(reader.Update("tblmessages", 5), 1);
    // The error stays set, and row 5 keeps status 3 and a NULL statusmsg, so neither statusmsg nor
    // status was written.
    EXPECT_TRUE(reader.HasError());
    EXPECT_EQ(db.Rows("SELECT status, statusmsg FROM tblmessages WHERE id=5")[0],
              (std::vector<std::string>{"3", "<NULL>"}));

    // A new statement starts clean; 255 bytes are within the limit.
    reader.setModeQueryString(true);
    // The reset also clears the earlier error; a 255-byte name passes and is written in lower
    // case.
    reader.InsertOrUpdateInit();
    reader.set(std::string(255, 'B'), "x");
    EXPECT_EQ(reader.Update("t", 1), 0);
    EXPECT_FALSE(reader.HasError()) << reader.GetError().c_str();
    EXPECT_EQ(reader.getQueryString().str(), Expected(std::string(255, 'b') + "='x'"));
}

TEST(DbUpdate, FailuresAndRecovery) {
    TestDatabase db;
    db.Exec("INSERT INTO tblmessages (id, tipo, objid) VALUES (3, 0, 1)");
    VORN::DataReader reader("Failures");
    reader.Connect(ReaderConnectionString(db));

    reader.InsertOrUpdateInit();
    // With no column, the text "SET   WHERE" reaches the server, and Update returns 1 carrying the
    // server's syntax error.
    EXPECT_EQ(reader.Update("tblmessages", 3), 1) << "an empty SET part";
    EXPECT_TRUE(reader.HasError());
    EXPECT_NE(std::string(reader.GetError().c_str()).find("syntax error"), std::string::npos)
        << reader.GetError().c_str();

    reader.set("statusmsg", "ok");
    reader.set("no_such_column", 1, false);
    // The server rejects the whole statement, so the valid statusmsg column is not applied either.
    EXPECT_EQ(reader.Update("tblmessages", 3), 1);
    EXPECT_NE(std::string(reader.GetError().c_str()).find("no_such_column"), std::string::npos)
        << reader.GetError().c_str();
    EXPECT_EQ(db.Scalar("SELECT statusmsg FROM tblmessages WHERE id=3"), "<NULL>");
    // Both successful and failed Update calls hand back or close their connection, so none lingers
    // under the test's name.
    EXPECT_TRUE(WaitForReaderConnections(db, 0)) << "a failed Update closes its connection too";

    // The reset drops the unknown column; only statusmsg='ok' is sent, and a success clears
    // HasError.
    reader.InsertOrUpdateInit();
    reader.set("statusmsg", "ok");
    EXPECT_EQ(reader.Update("tblmessages", 3), 0) << reader.GetError().c_str();
    EXPECT_FALSE(reader.HasError());
    EXPECT_EQ(db.Scalar("SELECT statusmsg FROM tblmessages WHERE id=3"), "ok");

    // A WHERE text that cannot be formatted: -1, no error text, nothing run.
    reader.set("statusmsg", "changed");
    // When the WHERE format cannot be produced, Update returns -1 without error text and runs
    // nothing, and the row keeps 'ok'.
    EXPECT_EQ(reader.Update("tblmessages", "id=%ls", L"\xe9"), -1);
    EXPECT_FALSE(reader.HasError());
    EXPECT_EQ(db.Scalar("SELECT statusmsg FROM tblmessages WHERE id=3"), "ok");

    // Custom WHERE text.
    EXPECT_EQ(reader.Update("tblmessages", " id=%d AND tipo=%d", 3, 0), 0) << reader.GetError().c_str();
    // The columns survived the -1 call, so this format with two integers writes 'changed'.
    EXPECT_EQ(db.Scalar("SELECT statusmsg FROM tblmessages WHERE id=3"), "changed");
}

TEST(DbUpdate, ConnectionFailures) {
    // The socket directory exists, but no server listens in it, so libpq reports a failed
    // connection on that socket.
    dbtest::DeadServer dead;
    struct Case {
        std::string connection;
        std::string errorPart;
    } cases[] = {
        {"",
         "DEFINA A STRING DE CONEX\xc3"
         "O"},
        {dead.ConnectionString(), "connection to server on socket \"" + dead.SocketDir()},
    };
    // An empty string fails with the layer's own message; the dead server fails with the libpq
    // message naming the socket directory. Update returns 1 in both cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        VORN::DataReader reader("Down");
        reader.Connect(c.connection);
        reader.InsertOrUpdateInit();
        reader.set("statusmsg", "x");
        EXPECT_EQ(reader.Update("tblmessages", 1), 1);
        EXPECT_NE(std::string(reader.GetError().c_str()).find(c.errorPart), std::string::npos)
            << reader.GetError().c_str();
    }

    // Without Connect, InsertOrUpdateInit already sets "Conecte primeiro", and Update returns 1
    // with that same text.
    VORN::DataReader unconnected("NoConnect");
    unconnected.InsertOrUpdateInit();
    EXPECT_STREQ(unconnected.GetError().c_str(), "Conecte primeiro");
    unconnected.set("statusmsg", "x");
    EXPECT_EQ(unconnected.Update("tblmessages", 1), 1);
    EXPECT_STREQ(unconnected.GetError().c_str(), "Conecte primeiro");
}

TEST(DbUpdate, BuilderAndRowsOfTheSameReader) {
    TestDatabase db;
    db.Exec("INSERT INTO tblmessages (id, tipo, objid) VALUES (1, 0, 10), (2, 0, 20)");
    VORN::DataReader reader("Rows");
    reader.Connect(ReaderConnectionString(db));

    // Update does not touch the current result and cursor.
    reader.InsertOrUpdateInit();
    // execFmt returns the number of rows, and the first Read puts the cursor on row 1.
    ASSERT_EQ(reader.execFmt("SELECT objid FROM tblmessages ORDER BY id"), 2);
    ASSERT_TRUE(reader.Read());
    reader.set("statusmsg", "seen");
    // Update runs on a connection of its own, so the current result and cursor are untouched:
    // objid stays 10, and the next Read gives 20.
    EXPECT_EQ(reader.Update("tblmessages", 1), 0) << reader.GetError().c_str();
    EXPECT_EQ(reader.GetInt("objid"), 10);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetInt("objid"), 20);

    // A new statement drops the rows read before.
    ASSERT_EQ(reader.execFmt("SELECT objid FROM tblmessages ORDER BY id"), 2);
    ASSERT_TRUE(reader.Read());
    // InsertOrUpdateInit discards the current result: Read fails, and GetInt with no row gives 0.
    reader.InsertOrUpdateInit();
    EXPECT_FALSE(reader.Read());
    EXPECT_EQ(reader.GetInt("objid"), 0);

    // After Update the next statement opens a connection of its own.
    ASSERT_EQ(reader.execFmt("SELECT count(*) AS n FROM tblmessages WHERE statusmsg='seen'"), 1)
        << reader.GetError().c_str();
    // A count of 1 shows that the earlier Update was committed and can be seen from the new
    // connection.
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetInt("n"), 1);
}

// Texts chosen to break out of a literal: on a server that reads backslashes
// as escapes, the backslash that ends the first value would swallow its
// closing quote and turn the second value into SQL.
TEST(DbUpdate, HostileTextsStayLiteralsWhateverTheStringSetting) {
    // stored is what the server must hold: apostrophes become blanks, and backslashes and dollar
    // signs are kept byte for byte.
    struct Column {
        const char* name;
        const char* value;
        const char* stored;
    } columns[] = {
        {"toname", "x\\", "x\\"},
        {"fromname", ", status=99 WHERE 1=1; -- ", ", status=99 WHERE 1=1; -- "},
        {"statusmsg", "'; DROP TABLE sentinel; --", " ; DROP TABLE sentinel; --"},
        {"msgid", "$$ \\' \\\\ $x$ \\x41 \\", "$$ \\  \\\\ $x$ \\x41 \\"},
        {"fromemail", "\\", "\\"},
        {"toemail", "a'); DELETE FROM tblmessages; --\\", "a ); DELETE FROM tblmessages; --\\"},
    };
    for (const char* setting : {"on", "off"}) {
        SCOPED_TRACE(std::string("standard_conforming_strings=") + setting);
        TestDatabase db;
        // ALTER DATABASE changes only sessions opened later, so the setting is confirmed through
        // the reader's own connection below.
        db.Exec("ALTER DATABASE " + db.Name() + " SET standard_conforming_strings = " + setting);
        // The sentinel row count shows whether an injected DROP ever ran.
        db.Exec("CREATE TABLE sentinel (x integer); INSERT INTO sentinel VALUES (1)");
        db.Exec("INSERT INTO tblmessages (id, tipo, objid) VALUES (1, 0, 1), (2, 0, 2)");

        VORN::DataReader reader("Hostile");
        reader.Connect(ReaderConnectionString(db));
        ASSERT_EQ(reader.execFmt("SHOW standard_conforming_strings"), 1);
        ASSERT_TRUE(reader.Read());
        ASSERT_EQ(reader.GetString(0).str(), setting) << "the setting must reach new connections";
        // The check's result is closed before the builder starts.
        reader.Close();

        reader.InsertOrUpdateInit();
        // All six values go into one UPDATE, so a value that ended its literal early would turn
        // the next value into SQL.
        for (const auto& c : columns) reader.set(c.name, c.value);
        ASSERT_EQ(reader.Update("tblmessages", 1), 0) << reader.GetError().c_str();

        for (const auto& c : columns) {
            EXPECT_EQ(db.Scalar(std::string("SELECT ") + c.name + " FROM tblmessages WHERE id=1"), c.stored)
                << c.name;
        }
        // Row 2 is unchanged and row 1 keeps status 3, so no injected SET or WHERE text ran.
        EXPECT_EQ(db.Rows("SELECT id, status, toname, statusmsg FROM tblmessages ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{"1", "3", "x\\", " ; DROP TABLE sentinel; --"},
                                                         {"2", "3", "<NULL>", "<NULL>"}}));
        // The sentinel table still exists with its single row.
        EXPECT_EQ(db.Scalar("SELECT count(*) FROM sentinel"), "1");
    }
}

}  // namespace
