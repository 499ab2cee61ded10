// The database reader against a real PostgreSQL server: connection life,
// statements, cursor and typed getters.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db_test_util.h"
#include "platform/console.h"
#include "support/test_db.h"
#include "utils/DataReader.h"

namespace {

using dbtest::ReaderConnections;
using dbtest::ReaderConnectionString;
using dbtest::WaitForReaderConnections;
using testsupport::TestDatabase;

// Expected error text when the connection string is empty; the failures test looks for it inside
// the reader's error.
const char kNoConnectionString[] =
    "DEFINA A STRING DE CONEX\xc3"
    "O";

// Turns each byte into two lowercase hex digits, high nibble first, so "\x41\xff" becomes "41ff".
// It builds literals for PostgreSQL's decode(..., 'hex') and makes byte comparisons readable in
// failure output.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char keeps bytes of 0x80 and above from giving a negative index: 0xff
    // yields digits[15] twice.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ReaderConnections stays at 1 through Close, a reconnect and a second reader, so no second
// backend is ever opened for the same string.
TEST(DbReaderConnection, OpensLazilyAndReconnectsAfterClose) {
    TestDatabase db;
    VORN::DataReader reader("Lazy");
    EXPECT_EQ(reader.Connect(ReaderConnectionString(db)), 0);
    EXPECT_EQ(ReaderConnections(db), 0) << "Connect must not reach the server";

    // The first statement is what opens the connection; its backend pid identifies that connection
    // for the rest of the test.
    ASSERT_EQ(reader.execFmt("SELECT pg_backend_pid() AS pid"), 1);
    ASSERT_TRUE(reader.Read());
    int firstPid = reader.GetInt("pid");
    EXPECT_EQ(ReaderConnections(db), 1);

    // The second statement reuses the connection.
    ASSERT_EQ(reader.execFmt("SELECT pg_backend_pid() AS pid"), 1);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetInt("pid"), firstPid);

    reader.Close();
    EXPECT_FALSE(reader.Read()) << "Close drops the result";
    // Close hands the connection back: its backend stays, idle, and the
    // next statement with the same string reuses it.
    EXPECT_EQ(ReaderConnections(db), 1);
    // pg_stat_activity shows the handed-back backend as idle, neither ended nor inside a
    // transaction.
    EXPECT_EQ(db.Scalar("SELECT state FROM pg_stat_activity WHERE pid=" + std::to_string(firstPid)), "idle");

    // The same reader picks the idle connection up again after Close, with no error left from the
    // close.
    ASSERT_EQ(reader.execFmt("SELECT pg_backend_pid() AS pid"), 1) << reader.GetError().c_str();
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetInt("pid"), firstPid);
    EXPECT_FALSE(reader.HasError());

    // So does the next reader with the same string.
    reader.Close();
    // A different reader with an equal string is served by the same backend, so reuse follows the
    // string, not the reader object.
    VORN::DataReader next("Next");
    next.Connect(ReaderConnectionString(db));
    ASSERT_EQ(next.execFmt("SELECT pg_backend_pid() AS pid"), 1) << next.GetError().c_str();
    ASSERT_TRUE(next.Read());
    EXPECT_EQ(next.GetInt("pid"), firstPid);
    EXPECT_EQ(ReaderConnections(db), 1);
}

// Connect while a connection is open returns 1 and only stores the new string, which takes effect
// once Close releases the current connection.
TEST(DbReaderConnection, SecondConnectOnlyReplacesTheString) {
    TestDatabase db;
    dbtest::DeadServer dead;
    VORN::DataReader reader("Replace");
    EXPECT_EQ(reader.Connect(ReaderConnectionString(db)), 0);
    ASSERT_EQ(reader.execFmt("SELECT pg_backend_pid() AS pid"), 1);
    ASSERT_TRUE(reader.Read());
    int pid = reader.GetInt("pid");

    EXPECT_EQ(reader.Connect(dead.ConnectionString()), 1);
    // The open connection stays in use ...
    ASSERT_EQ(reader.execFmt("SELECT pg_backend_pid() AS pid"), 1) << reader.GetError().c_str();
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetInt("pid"), pid);
    // ... until it is closed; then the new string is the one used.
    reader.Close();
    // With the connection released, the stored string points at the dead server, so the statement
    // fails and the error names its socket directory.
    EXPECT_EQ(reader.execFmt("SELECT 1"), -1);
    EXPECT_NE(std::string(reader.GetError().c_str()).find(dead.SocketDir()), std::string::npos)
        << reader.GetError().c_str();
}

// Each problem with the string surfaces on the first statement, as -1 with an error that contains
// errorPart.
TEST(DbReaderConnection, ConnectionFailuresReportTheirText) {
    TestDatabase db;
    dbtest::DeadServer dead;
    std::string longest = ReaderConnectionString(db);
    // Padding the working string with spaces to 1023 characters keeps it valid, so 1023 connects
    // while one more space, 1024, is refused with the length error.
    longest.resize(1023, ' ');
    std::string tooLong = longest + " ";

    struct Case {
        const char* what;
        std::string connection;
        int rows;
        std::string errorPart;  // expected inside the error text; empty: no error
    } cases[] = {
        {"empty string", "", -1, kNoConnectionString},
        {"nothing listening", dead.ConnectionString(), -1,
         "connection to server on socket \"" + dead.SocketDir() + "/.s.PGSQL."},
        {"1024 characters", tooLong, -1,
         "STRING DE CONEX\xc3"
         "O MAIOR QUE 1023 CARACTERES"},
        {"1023 characters", longest, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VORN::DataReader reader("Failures");
        EXPECT_EQ(reader.Connect(c.connection), 0) << "Connect never fails";
        EXPECT_EQ(reader.execFmt("SELECT 1"), c.rows);
        if (c.errorPart.empty()) {
            EXPECT_FALSE(reader.HasError()) << reader.GetError().c_str();
            continue;
        }
        EXPECT_TRUE(reader.HasError());
        EXPECT_NE(std::string(reader.GetError().c_str()).find(c.errorPart), std::string::npos)
            << reader.GetError().c_str();
        EXPECT_FALSE(reader.Read());
        EXPECT_FALSE(reader.HasRows());
        // The next statement tries again and fails the same way.
        EXPECT_EQ(reader.execFmt("SELECT 1"), -1);
    }
}

// A reader never given a string refuses statements with a fixed error and answers getters with
// empty values.
TEST(DbReaderConnection, StatementsBeforeConnectAreRefused) {
    VORN::DataReader reader("NoConnect");
    EXPECT_EQ(reader.execFmt("SELECT 1"), -1);
    EXPECT_STREQ(reader.GetError().c_str(), "Conecte primeiro");
    EXPECT_FALSE(reader.Read());
    EXPECT_EQ(reader.GetString("x").str(), "");
    reader.Close();  // harmless without a database object
}

TEST(DbReaderConnection, RecoversAfterFailedStatementAndKilledConnection) {
    TestDatabase db;
    VORN::DataReader reader("Recovery");
    reader.Connect(ReaderConnectionString(db));

    // A syntax error returns -1 and leaves no rows, but the connection stays usable.
    EXPECT_EQ(reader.execFmt("SELEC 1"), -1);
    EXPECT_TRUE(reader.HasError());
    EXPECT_NE(std::string(reader.GetError().c_str()).find("syntax error"), std::string::npos);
    EXPECT_FALSE(reader.Read());
    EXPECT_FALSE(reader.HasRows());

    ASSERT_EQ(reader.execFmt("SELECT pg_backend_pid() AS pid"), 1);
    EXPECT_FALSE(reader.HasError()) << "a good statement clears the error";
    ASSERT_TRUE(reader.Read());
    std::string pid = reader.GetString("pid").str();

    // The server ends the connection behind the reader's back.
    db.Exec("SELECT pg_terminate_backend(" + pid + ")");
    // Waits until the terminated backend has left pg_stat_activity, so the next statement surely
    // meets a dead connection.
    testsupport::WaitFor(
        [&] { return db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid=" + pid) == "0"; }, 5000);
    // The first statement on the dead connection reports the failure; only the one after it gets a
    // new backend, as its different pid shows.
    EXPECT_EQ(reader.execFmt("SELECT 1"), -1);
    EXPECT_TRUE(reader.HasError());
    // The broken connection is replaced by the next statement.
    ASSERT_EQ(reader.execFmt("SELECT pg_backend_pid() AS pid"), 1) << reader.GetError().c_str();
    ASSERT_TRUE(reader.Read());
    EXPECT_NE(reader.GetString("pid").str(), pid);
    EXPECT_FALSE(reader.HasError());
}

// execFmt returns the row count and positions before the first row; each Read advances one row,
// and getters give zero or empty whenever no row is current.
TEST(DbReaderCursor, VisitsEveryRowOnce) {
    TestDatabase db;
    VORN::DataReader reader("Cursor");
    reader.Connect(db.ConnectionString());

    ASSERT_EQ(reader.execFmt("SELECT g FROM generate_series(%d, %d) AS g", 1, 3), 3);
    EXPECT_TRUE(reader.HasRows());
    EXPECT_EQ(reader.GetInt("g"), 0) << "no current row before the first Read";
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(reader.Read());
        EXPECT_EQ(reader.GetInt("g"), expected);
        EXPECT_EQ(reader.GetInt(0), expected);
    }
    // Read stays false once past the end, and HasRows turns false there although the statement had
    // three rows.
    EXPECT_FALSE(reader.Read());
    EXPECT_FALSE(reader.Read());
    EXPECT_FALSE(reader.HasRows());
    EXPECT_EQ(reader.GetString("g").str(), "") << "no current row past the last";

    // A query with no rows and an UPDATE that matches nothing both return 0, with no error and
    // nothing to read.
    EXPECT_EQ(reader.execFmt("SELECT 1 WHERE false"), 0);
    EXPECT_FALSE(reader.HasRows());
    EXPECT_FALSE(reader.Read());

    EXPECT_EQ(reader.execFmt("UPDATE tblmessages SET status=3 WHERE id=-1"), 0);
    EXPECT_FALSE(reader.HasError());
    EXPECT_FALSE(reader.Read());
}

// GetBool is expected to equal GetInt > 0, so both the text "t" and a boolean true read as false.
TEST(DbReaderValues, TextIntAndBoolGetters) {
    TestDatabase db;
    VORN::DataReader reader("Values");
    reader.Connect(db.ConnectionString());
    // The column order also fixes the indexes used below: blanks is 1 and i is 4.
    ASSERT_EQ(reader.execFmt("SELECT NULL::text AS n, '  padded \t'::text AS blanks, 't'::text AS t, true AS b, "
                             "'42' AS i, ' 7' AS lead, '2147483648' AS over, '-99999999999' AS under, "
                             "'12abc' AS mixed, '+5' AS plus, '' AS empty, -3 AS neg, 'Jo\xe3o' AS latin"),
              1)
        << reader.GetError().c_str();
    ASSERT_TRUE(reader.Read());

    struct Case {
        const char* column;
        const char* text;
        int number;
    } cases[] = {
        {"n", "", 0},
        {"blanks", "padded", 0},
        {"t", "t", 0},
        {"b", "t", 0},
        {"i", "42", 42},
        {"lead", "7", 0},
        {"over", "2147483648", INT_MAX},
        {"under", "-99999999999", INT_MIN},
        {"mixed", "12abc", 12},
        {"plus", "+5", 5},
        {"empty", "", 0},
        {"neg", "-3", -3},
        {"latin", "Jo\xe3o", 0},
        {"no_such_column", "", 0},
    };
    // The expected numbers trace the parse: "12abc" stops at the letter giving 12, "2147483648"
    // clamps to INT_MAX, "-99999999999" to INT_MIN, and " 7" gives 0 although its text trims to
    // "7".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(reader.GetString(c.column).str(), c.text);
        EXPECT_EQ(reader[c.column].str(), c.text);
        EXPECT_EQ(reader.GetInt(c.column), c.number);
        EXPECT_EQ(reader.GetBool(c.column), c.number > 0);
    }
    EXPECT_EQ(reader.GetString(1).str(), "padded");
    EXPECT_EQ(reader[4].str(), "42");
    EXPECT_EQ(reader.GetInt(4), 42);
    // Indexes outside the row, high or negative, read as empty or zero, like unknown names.
    EXPECT_EQ(reader.GetString(99).str(), "");
    EXPECT_EQ(reader.GetString(-1).str(), "");
    EXPECT_EQ(reader.GetInt(99), 0);
}

// GetDateTime normalizes a column's text to YYYY-MM-DD HH:MM:SS and gives all zeros when the text
// does not fit that pattern or is too long.
TEST(DbReaderValues, DateTimeForms) {
    TestDatabase db;
    VORN::DataReader reader("DateTime");
    reader.Connect(db.ConnectionString());
    const std::string zero = "0000-00-00 00:00:00";
    const std::string full = "2024-03-05 14:07:09";

    // Lengths count from full, 19 characters: 21 more make 40 bytes, still parsed from its start,
    // while 22 more make 41 bytes and give zeros, as do the 57 characters of three copies.
    struct Case {
        const char* what;
        std::string sql;  // a text expression
        std::string expected;
    } cases[] = {
        {"fraction and zone", "'2024-03-05 14:07:09.123-03'", full},
        {"date only", "'2024-03-05'", "2024-03-05 00:00:00"},
        {"date with blanks", "'  2024-03-05 '", "2024-03-05 00:00:00"},
        {"timestamp column", "'2024-03-05 14:07:09'::timestamp", full},
        {"null", "NULL::text", zero},
        {"empty", "''", zero},
        {"13 characters", "'2024-03-05 14'", zero},
        {"short date", "'2024-3-5'", zero},
        {"17 characters", "'2024-03-05 14:07:'", zero},
        {"40 bytes", "'" + full + std::string(21, 'x') + "'", full},
        {"41 bytes", "'" + full + std::string(22, 'x') + "'", zero},
        {"three times over", "repeat('" + full + "', 3)", zero},
        {"garbage pieces", "'abcd-ef-gh ij:kl:mn'", zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(reader.execFmt("SELECT %s AS v", c.sql.c_str()), 1) << reader.GetError().c_str();
        ASSERT_TRUE(reader.Read());
        // Blanks are trimmed and fraction and zone dropped, but each piece needs its fixed width:
        // "2024-3-5" and the 13- and 17-character cuts read as zeros.
        EXPECT_EQ(reader.GetDateTime("v").GetDateTimeString().str(), c.expected);
    }
    // The same reader goes on after the over-long values.
    EXPECT_EQ(reader.GetDateTime("no_such_column").GetDateTimeString().str(), zero);
    EXPECT_FALSE(reader.Read());
    EXPECT_EQ(reader.GetDateTime("v").GetDateTimeString().str(), zero) << "past the last row";

    // By number the read field holds 100 bytes.
    std::string sixty = full + std::string(41, 'x');
    // A 60-character value exceeds the 40 bytes read by name, but the read by column number holds
    // 100 bytes, so index 0 parses while the absent index 1 gives zeros.
    ASSERT_EQ(reader.execFmt("SELECT '%s' AS v", sixty.c_str()), 1);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetDateTime("v").GetDateTimeString().str(), zero);
    EXPECT_EQ(reader.GetDateTime(0).GetDateTimeString().str(), full);
    EXPECT_EQ(reader.GetDateTime(1).GetDateTimeString().str(), zero);
}

// exec converts a UTF-8 statement to Latin-1 before sending it; a non-const u_string is rewritten
// in place, a const one is converted on a copy.
TEST(DbReaderEncoding, Utf8StatementReachesServerAsLatin1) {
    TestDatabase db;
    int id = db.InsertId("INSERT INTO tblmessages (tipo, objid) VALUES (0, 1) RETURNING id");
    VORN::DataReader reader("Encoding");
    reader.Connect(db.ConnectionString());

    u_string statement;
    // The last character has no Latin-1 form and is expected as '?' both in the rewritten
    // statement and in the stored text.
    statement.printf("UPDATE tblmessages SET statusmsg='Jo\xc3\xa3o \xc3\x81gua \xe2\x82\xac' WHERE id=%d", id);
    ASSERT_EQ(reader.exec(statement), 0) << reader.GetError().c_str();
    EXPECT_EQ(statement.str(),
              "UPDATE tblmessages SET statusmsg='Jo\xe3o \xc1gua ?' WHERE id=" + std::to_string(id))
        << "the caller's statement is converted in place";
    // Converting the stored value to Latin-1 and hex-encoding it on the server checks it byte for
    // byte.
    EXPECT_EQ(db.Scalar("SELECT encode(convert_to(statusmsg, 'LATIN1'), 'hex') FROM tblmessages WHERE id=" +
                        std::to_string(id)),
              Hex("Jo\xe3o \xc1gua ?"));

    // Latin-1 text is not UTF-8 and passes unchanged; a const statement is
    // converted on a copy.
    const u_string latin("UPDATE tblmessages SET toname='Jo\xe3o' WHERE id=" + std::to_string(id));
    // Text already in Latin-1 is not valid UTF-8 and goes through unchanged.
    ASSERT_EQ(reader.exec(latin), 0) << reader.GetError().c_str();
    const u_string utf8("UPDATE tblmessages SET fromname='\xc3\xa7' WHERE id=" + std::to_string(id));
    ASSERT_EQ(reader.exec(utf8), 0) << reader.GetError().c_str();
    // The const statement still holds its UTF-8 bytes after exec.
    EXPECT_NE(utf8.str().find("\xc3\xa7"), std::string::npos);

    ASSERT_EQ(reader.execFmt("SELECT statusmsg, toname, fromname FROM tblmessages WHERE id=%d", id), 1);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetString("statusmsg").str(), "Jo\xe3o \xc1gua ?");
    EXPECT_EQ(reader.GetString("toname").str(), "Jo\xe3o");
    EXPECT_EQ(reader.GetString("fromname").str(), "\xe7");
}

TEST(DbReaderFormat, LongTextsAndFormatErrors) {
    TestDatabase db;
    VORN::DataReader reader("Format");
    reader.Connect(db.ConnectionString());

    std::string big(5000, 'x');
    // A 5000-character argument comes back whole, so the formatted statement is not cut at a small
    // fixed size.
    ASSERT_EQ(reader.execFmt("SELECT '%s' AS big, %d AS n", big.c_str(), 7), 1);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetString("big").length(), 5000u);
    EXPECT_EQ(reader.GetInt("n"), 7);

    ASSERT_EQ(reader.execFmt("SELEC"), -1);
    u_string before = reader.GetError();
    ASSERT_EQ(reader.execFmt("SELECT g FROM generate_series(1, 2) AS g"), 2);
    ASSERT_TRUE(reader.Read());
    // A wide character that the C locale cannot convert fails the formatter:
    // nothing runs and the reader keeps its result and cursor.
    EXPECT_EQ(reader.execFmt("SELECT '%ls'", L"\xe9"), -1);
    // The refused format sets no error and leaves the cursor on row 1, so the next Read reaches
    // row 2.
    EXPECT_FALSE(reader.HasError());
    EXPECT_EQ(reader.GetInt("g"), 1);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetInt("g"), 2);
    EXPECT_FALSE(before.empty());
}

// GetBytes is true only for a non-NULL value at a current row, and it empties out on every false
// answer so no stale bytes remain.
TEST(DbReaderBytes, ByteaValuesComeBackExactly) {
    TestDatabase db;
    // The length argument keeps the embedded zero bytes; without it the string would be empty,
    // since the first byte is zero.
    const std::string photo("\x00\xff\x41\x00\x00\xff\x7f\x80\x5c\x27", 10);
    db.Exec("INSERT INTO tblfotos (id, foto) VALUES (1, decode('" + Hex(photo) +
            "', 'hex')), (2, NULL), (3, ''::bytea)");
    VORN::DataReader reader("Bytes");
    reader.Connect(db.ConnectionString());
    ASSERT_EQ(reader.execFmt("SELECT id, foto FROM tblfotos ORDER BY id"), 3);

    std::string out = "stale";
    EXPECT_FALSE(reader.GetBytes("foto", out)) << "no current row";
    EXPECT_EQ(out, "");

    ASSERT_TRUE(reader.Read());
    ASSERT_TRUE(reader.GetBytes("foto", out));
    EXPECT_EQ(Hex(out), Hex(photo));
    out = "stale";
    EXPECT_FALSE(reader.GetBytes("no_such_column", out));
    EXPECT_EQ(out, "");

    ASSERT_TRUE(reader.Read());
    out = "stale";
    EXPECT_FALSE(reader.GetBytes("foto", out)) << "NULL";
    EXPECT_EQ(out, "");

    ASSERT_TRUE(reader.Read());
    out = "stale";
    // An empty bytea differs from NULL: true, with out empty.
    EXPECT_TRUE(reader.GetBytes("foto", out)) << "an empty bytea is a value";
    EXPECT_EQ(out, "");
}

// With "-dbg-db" on the command line every statement sent is echoed on
// standard output after a line "exec". The test runs itself again as a
// child process with and without the argument.
const char kEchoChild[] = "db-echo-child";
// The child runs this statement; the parent searches the child's output for it.
const char kEchoProbe[] = "SELECT 'echo-probe' AS probe";

// Reruns this test binary, filtered to the echo test, with kEchoChild on the command line so that
// run takes the child branch. Standard error is discarded, standard output read to the end, and a
// nonzero exit appends a marker the caller checks.
std::string RunEchoChild(bool withDbgDb) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // Single quotes keep a path containing spaces as one shell word.
    std::string command = "'" + exe + "' --gtest_filter=DbReaderEcho.EchoesStatementsWithDbgDb " + kEchoChild +
                          (withDbgDb ? " -dbg-db" : "") + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = pclose(pipe);
    if (status != 0) out += "<child failed>";
    return out;
}

TEST(DbReaderEcho, EchoesStatementsWithDbgDb) {
    // In the child the marker argument is present: run the probe once and return, leaving any echo
    // on standard output.
    if (VORN::Console.CommandLineContainArgument(kEchoChild)) {
        TestDatabase db;
        VORN::DataReader reader("Echo");
        reader.Connect(db.ConnectionString());
        ASSERT_EQ(reader.execFmt("%s", kEchoProbe), 1) << reader.GetError().c_str();
        return;
    }
    std::string echoed = RunEchoChild(true);
    EXPECT_EQ(echoed.find("<child failed>"), std::string::npos) << echoed;
    // With -dbg-db the probe appears on its own line right after a line holding exec.
    EXPECT_NE(echoed.find(std::string("\nexec\n") + kEchoProbe + "\n"), std::string::npos) << echoed;

    std::string quiet = RunEchoChild(false);
    EXPECT_EQ(quiet.find("<child failed>"), std::string::npos) << quiet;
    // Without the argument the statement text never appears in the output.
    EXPECT_EQ(quiet.find(kEchoProbe), std::string::npos) << quiet;
}

}  // namespace
