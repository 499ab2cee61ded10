// trelvano --check, run as the real binary against a real database and a
// real HTTPS endpoint: a good setup passes every item; each broken one
// fails (or warns) on exactly the item that is broken, with the reason.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_env.h"
#include "support/daemon_process.h"
#include "support/endpoint.h"
#include "support/files.h"
#include "support/test_db.h"

namespace {

using testsupport::TempDir;
using testsupport::TestDatabase;
using testsupport::TestEndpoint;

// Splits captured output at newlines. getline drops each separator, and a trailing newline adds no
// empty element, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Runs SQL on the test server's maintenance database (roles are
// cluster-wide, so they are made and dropped from there).
void AdminExec(const std::string& sql) {
    // Connects to the cluster's postgres database as the postgres user, on the host and port the
    // test support reports. CREATE ROLE and DROP ROLE act on the whole cluster, not on one test
    // database.
    const std::string conninfo =
        "host=" + testsupport::PgHost() + " port=" + testsupport::PgPort() + " dbname=postgres user=postgres";
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    // Only PGRES_COMMAND_OK counts as success, which fits the utility statements passed here. A
    // failure is added to the running test with the SQL and the server's message, but the test
    // goes on.
    if (PQresultStatus(r) != PGRES_COMMAND_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    // The result and the connection are released whether or not the statement succeeded.
    PQclear(r);
    PQfinish(c);
}

// A login role for one test, dropped with everything granted to it.
class TestRole {
public:
    // The role name takes the process id, so separate test processes against one server get
    // different names. The role is created at construction, so it exists for as long as the object
    // does.
    TestRole() : name_("chk_" + std::to_string(getpid())) { AdminExec("CREATE ROLE " + name_ + " LOGIN"); }
    // IF EXISTS lets the drop succeed when the role is already gone. In the privilege test the
    // role is declared before the TestDatabase, so the database is destroyed first and the role is
    // dropped after it.
    ~TestRole() { AdminExec("DROP ROLE IF EXISTS " + name_); }
    // Copying is forbidden so that exactly one object creates and drops the role.
    TestRole(const TestRole&) = delete;
    TestRole& operator=(const TestRole&) = delete;
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

// Each test gets its own temporary directory, with log and data subdirectories, and a local HTTPS
// endpoint. Every check run within that test shares them.
class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host and certificate items contact this endpoint, so nothing is checked unless it is
        // serving. A failed ASSERT in SetUp skips the test body.
        ASSERT_TRUE(endpoint.Ok());
        // The environment-file test names these directories as TRELVANO_LOG_DIR and
        // TRELVANO_DATA_DIR, so they must exist before any run.
        std::filesystem::create_directories(dir.Path() + "/log");
        std::filesystem::create_directories(dir.Path() + "/data");
    }

    // The settings of a setup where everything passes; a password that the
    // (trust) server never asks for shows that none is printed.
    std::vector<std::string> GoodEnv(const TestDatabase& db) const {
        // Client id 77, this database's connection string with a password the trust server never
        // checks, and the temporary directory, completed by the endpoint's host and CA file. Tests
        // append " user=..." to element 1 of the result to change the database role, so the order
        // of entries matters.
        return testsupport::DaemonEnv(77, db.ConnectionString() + " password=s3cret", dir.Path())
            .Endpoint(endpoint.Host(), endpoint.CaFile());
    }

    // Returns the daemon's exit status. The tests expect 0 when every item passes or only warns, 1
    // when an item fails, and 2 for bad arguments or an unreadable environment file.
    int Check(const std::vector<std::string>& env, std::string* out, std::string* err,
              const std::vector<std::string>& args = {"--check"}) {
        // Runs the real binary with exactly the given environment and arguments in the temporary
        // directory, capturing stdout and stderr separately.
        return testsupport::RunDaemon(args, env, dir.Path(), out, err, 60000);
    }

    TempDir dir;
    TestEndpoint endpoint;
};

// The name keeps its '=', so "TRELVANO_DB=x" matches only "TRELVANO_DB=..." and leaves
// TRELVANO_DB_POLL and TRELVANO_DB_SENDER alone. A setting with no '=' gives npos + 1 == 0, an
// empty name that matches and replaces every entry. When nothing matches, the setting is not
// added.
std::vector<std::string> With(std::vector<std::string> env, const std::string& setting) {
    const std::string name = setting.substr(0, setting.find('=') + 1);
    for (auto& e : env)
        if (e.compare(0, name.size(), name) == 0) e = setting;
    return env;
}

// Exit 0 with nothing on stderr, and the password shown only as asterisks in the echoed connection
// string.
TEST_F(CheckTest, GoodSetupPassesEveryItemWithoutPrintingThePassword) {
    TestDatabase db;
    std::string out, err;
    // ASSERT, because the line checks below are meaningless if the run failed.
    ASSERT_EQ(Check(GoodEnv(db), &out, &err), 0) << out << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("password=********"), std::string::npos) << out;
    const auto lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "all checks passed");
    // Every line but the final summary starts with "OK" padded to six characters. The bound i + 1
    // < size leaves out the summary line and is safe because lines is not empty.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].compare(0, 6, "OK    "), 0) << lines[i];
    // One line for each item the daemon depends on.
    for (const char* item :
         {"TRELVANO_CLIENT_ID = 77", "TRELVANO_HTTP_TIMEOUT = 60 (default)", "card font: ", "queue database (",
          "DateStyle ISO", "server_encoding LATIN1, client_encoding LATIN1", "queue table tblmessages",
          "queue index on tblmessages (status, dtcriacao)", "sender table tblmessages", "sender table tblvisitas",
          "sender table packages", "sender table tblusuarios", "sender table tblpessoas",
          "sender table reporttask", "sender table tblfotos",
          "TRELVANO_MSG_HOST localhost:", "TRELVANO_MSG_RW_HOST localhost:", "certificate verified"}) {
        EXPECT_NE(out.find(item), std::string::npos) << item << "\n" << out;
    }
    // Nothing was sent and nothing written.
    EXPECT_EQ(endpoint.RequestCount(), 0u);
    // Scalar returns the value as text, so the count is compared with the string "0".
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM tblmessages"), "0");
}

// Each case breaks exactly one thing, either in the database or in the settings, and checks both
// the exit status and that the FAIL and WARN lines name only that thing.
TEST_F(CheckTest, BrokenSetupsFailOnTheBrokenItem) {
    TempDir otherCa;
    // A self-signed certificate unrelated to the endpoint's, so a CA file holding it cannot verify
    // the endpoint. MakeSelfSignedCert returns an empty string on success.
    ASSERT_EQ(TestEndpoint::MakeSelfSignedCert(otherCa.Path() + "/ca.pem", otherCa.Path() + "/key.pem"), "");
    // A readable file in the same directory with no certificate in it.
    std::ofstream(otherCa.Path() + "/not.pem") << "just text\n";
    TempDir nowhere;
    // A connection string pointing at a socket directory where no server listens.
    const std::string deadDb = testsupport::UnreachableConnectionString(nowhere.Path());

    struct Case {
        const char* what;
        // Runs against this case's fresh database before the check; cases that break only the
        // settings pass the no-op below.
        std::function<void(TestDatabase&)> arrange;                                  // breaks the database
        std::function<std::vector<std::string>(std::vector<std::string>)> settings;  // or the settings
        int code;
        std::vector<std::string> expected;  // every FAIL or WARN line, by its start
    };
    // The identity and no-op, used when a case leaves the settings or the database as they are.
    auto same = [](std::vector<std::string> env) { return env; };
    auto none = [](TestDatabase&) {};
    const std::vector<Case> cases = {
        {"missing table",
         [](TestDatabase& db) { db.Exec("DROP TABLE tblfotos"); },
         same,
         1,
         {"FAIL  sender table tblfotos: missing"}},
        {"missing column",
         [](TestDatabase& db) { db.Exec("ALTER TABLE tblvisitas DROP COLUMN telefone"); },
         same,
         1,
         {"FAIL  sender table tblvisitas: missing column(s) telefone"}},
        {"missing index",
         [](TestDatabase& db) { db.Exec("DROP INDEX tblmessages_status_dtcriacao"); },
         same,
         0,
         {"WARN  queue index on tblmessages (status, dtcriacao): missing"}},
        {"no such role",
         none,
         [](std::vector<std::string> env) {
             // Names a role the server does not know. Both the queue and the sender database items
             // fail, because the malformed-string case shows the sender and poll connections also
             // come from the TRELVANO_DB setting.
             env[1] += " user=nobody_here";
             return env;
         },
         1,
         {"FAIL  queue database (", "FAIL  sender database ("}},
        {"unreachable database",
         none,
         [&](std::vector<std::string> env) { return With(env, "TRELVANO_DB=" + deadDb); },
         1,
         {"FAIL  queue database (host=" + nowhere.Path(), "FAIL  sender database (host=" + nowhere.Path()}},
        {"untrusted certificate",
         none,
         [&](std::vector<std::string> env) { return With(env, "TRELVANO_CA_FILE=" + otherCa.Path() + "/ca.pem"); },
         1,
         {"FAIL  TRELVANO_MSG_HOST localhost:", "FAIL  TRELVANO_MSG_RW_HOST localhost:"}},
        {"CA path is a directory",
         none,
         [&](std::vector<std::string> env) { return With(env, "TRELVANO_CA_FILE=" + otherCa.Path()); },
         1,
         {"FAIL  TRELVANO_CA_FILE " + otherCa.Path() + " is a directory",
          "FAIL  TRELVANO_MSG_HOST localhost:", "FAIL  TRELVANO_MSG_RW_HOST localhost:"}},
        {"CA file is not PEM",
         none,
         [&](std::vector<std::string> env) {
             return With(env, "TRELVANO_CA_FILE=" + otherCa.Path() + "/not.pem");
         },
         1,
         {"FAIL  TRELVANO_CA_FILE " + otherCa.Path() + "/not.pem holds no PEM certificate",
          "FAIL  TRELVANO_MSG_HOST localhost:", "FAIL  TRELVANO_MSG_RW_HOST localhost:"}},
        {"port out of range",
         none,
         [](std::vector<std::string> env) { return With(env, "TRELVANO_MSG_HOST=localhost:99999"); },
         1,
         {"FAIL  TRELVANO_MSG_HOST: "}},
        {"malformed connection string",
         none,
         [](std::vector<std::string> env) { return With(env, "TRELVANO_DB=host=x port"); },
         1,
         {"FAIL  TRELVANO_DB is not a valid connection string", "FAIL  TRELVANO_DB_POLL is not a valid",
          "FAIL  TRELVANO_DB_SENDER is not a valid", "FAIL  queue database: not checked",
          "FAIL  sender database: not checked"}},
        {"closed messaging port",
         none,
         [](std::vector<std::string> env) { return With(env, "TRELVANO_MSG_RW_HOST=localhost:1"); },
         1,
         {"FAIL  TRELVANO_MSG_RW_HOST localhost:1: connection refused"}},
    };
    // Each case gets a fresh database, so a table dropped in one case is present again in the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase db;
        c.arrange(db);
        std::string out, err;
        // The broken settings are derived from the good environment built for this case's own
        // database.
        EXPECT_EQ(Check(c.settings(GoodEnv(db)), &out, &err), c.code) << out << err;
        const auto lines = Lines(out);
        for (const auto& want : c.expected) {
            bool found = false;
            // Expected lines are matched by prefix, because their tails carry host names, ports
            // and server messages that vary.
            for (const auto& l : lines) found = found || l.compare(0, want.size(), want) == 0;
            EXPECT_TRUE(found) << "no line starting with: " << want << "\n" << out;
        }
        // Only the broken items fail: everything else still reads OK.
        std::size_t bad = 0;
        // The count of FAIL and WARN lines must equal the expected count. In the "missing index"
        // case, for example, a single WARN line with exit 0 passes, and any extra failing item
        // breaks the test.
        for (const auto& l : lines) bad += (l.compare(0, 4, "FAIL") == 0 || l.compare(0, 4, "WARN") == 0);
        EXPECT_EQ(bad, c.expected.size()) << out;
        // The password must stay hidden even on failure, when connection strings are echoed with
        // their errors.
        EXPECT_EQ(out.find("s3cret"), std::string::npos);
    }
}

TEST_F(CheckTest, MissingPrivilegesAreNamed) {
    // The role is declared before the database, so the database is destroyed first and the role is
    // dropped last.
    TestRole role;
    TestDatabase db;
    // Grants SELECT everywhere and then narrows it. On packages the role may read only id, vid and
    // uid; on tblmessages it may update only dtstatus and status; on tblvisitas it may update
    // every column.
    db.Exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role.Name());
    db.Exec("REVOKE SELECT ON packages FROM " + role.Name());
    db.Exec("GRANT SELECT (id, vid, uid) ON packages TO " + role.Name());
    db.Exec("GRANT UPDATE (dtstatus, status) ON tblmessages TO " + role.Name());
    db.Exec("GRANT UPDATE ON tblvisitas TO " + role.Name());
    auto env = GoodEnv(db);
    // Connects as the narrowed role instead of the default user.
    env[1] += " user=" + role.Name();
    std::string out, err;
    EXPECT_EQ(Check(env, &out, &err), 1) << out << err;
    // The queue item passes with UPDATE on just dtstatus and status, while the sender item on the
    // same table needs the other columns listed below.
    EXPECT_NE(out.find("OK    queue table tblmessages"), std::string::npos) << out;
    // The trailing newline makes the listed columns the complete set the sender lacks, with
    // nothing after them.
    EXPECT_NE(out.find("FAIL  sender table tblmessages: no UPDATE privilege on statusmsg, msgid, fromemail, "
                       "fromname, toemail, toname\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("FAIL  sender table packages: no SELECT privilege on mpid, status, rastreio"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("OK    sender table tblvisitas"), std::string::npos) << out;
    EXPECT_NE(out.find("OK    sender table tblfotos"), std::string::npos) << out;
    // Revoking here leaves the role holding no privileges when it is dropped.
    db.Exec("REVOKE ALL ON ALL TABLES IN SCHEMA public FROM " + role.Name());
}

// A server of the test's own that asks for a password (the shared test
// server trusts every local user), stopped at the end.
class PasswordServer {
public:
    // Starts a cluster of its own under the temporary directory, requiring the password "right",
    // with the script's output kept in start.log. A start failure is reported with that log, and
    // Started() stays false.
    PasswordServer() {
        const std::string cmd = "TRELVANO_PG_PASSWORD=right bash " TRELVANO_SOURCE_DIR
                                "/scripts/pg-cluster.sh start " +
                                dir_.Path() + " 5432 >" + dir_.Path() + "/start.log 2>&1";
        // std::system returns 0 only when the shell, and so the script, exits with status 0.
        started_ = std::system(cmd.c_str()) == 0;
        if (!started_) ADD_FAILURE() << testsupport::ReadFile(dir_.Path() + "/start.log");
    }
    // The destructor body runs before the members are destroyed, so the cluster is stopped before
    // its directory is removed.
    ~PasswordServer() {
        const std::string cmd = "bash " TRELVANO_SOURCE_DIR "/scripts/pg-cluster.sh stop " + dir_.Path();
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot stop the password server";
    }
    PasswordServer(const PasswordServer&) = delete;
    PasswordServer& operator=(const PasswordServer&) = delete;
    bool Started() const { return started_; }
    // The host is the cluster's socket directory, so port 5432 here does not clash with a server
    // on the machine's TCP port.
    std::string ConnectionString(const std::string& password) const {
        return "host=" + dir_.Path() + "/socket port=5432 dbname=trelvano_tpl user=postgres password=" + password;
    }

private:
    TempDir dir_;
    bool started_ = false;
};

TEST_F(CheckTest, WrongPasswordFailsTheDatabaseItems) {
    PasswordServer server;
    ASSERT_TRUE(server.Started());
    TestDatabase unused;  // GoodEnv wants one; its connection is replaced
    // The same run with the right and then the wrong password. Only the exit status, the OK or
    // FAIL prefix and the authentication message may differ.
    for (const char* password : {"right", "wrong"}) {
        SCOPED_TRACE(password);
        const bool right = std::string(password) == "right";
        std::string out, err;
        // Only TRELVANO_DB is replaced; the client id, the directories and the endpoint come from
        // the good environment.
        EXPECT_EQ(Check(With(GoodEnv(unused), "TRELVANO_DB=" + server.ConnectionString(password)), &out, &err),
                  right ? 0 : 1)
            << out << err;
        // The password's own text must not appear in the output, whether or not it was accepted.
        EXPECT_EQ(out.find(password), std::string::npos) << out;
        for (const char* role : {"queue", "sender"}) {
            // Both database items, queue and sender, must show the same outcome.
            const std::string line = std::string(right ? "OK    " : "FAIL  ") + role + " database (";
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        if (!right) {
            EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
        }
    }
}

// The environment file is read with the same rules as the service unit: comments and blank lines,
// quoting, escapes, and the lines the unit would ignore or refuse.
TEST_F(CheckTest, EnvironmentFileIsReadAsTheUnitWould) {
    TestDatabase db;
    const std::string file = dir.Path() + "/77.env";
    std::ostringstream settings;
    // Covers comment lines starting with '#' and ';', a blank line, a double-quoted value with
    // escaped quotes and trailing spaces, and a single-quoted value with spaces around '='.
    settings << "# settings of client 77\n"
             << "; also a comment\n\n"
             << "TRELVANO_CLIENT_ID=77\n"
             << "TRELVANO_CLIENT_NAME=\"Condom\xc3\xadnio \\\"Sol\\\"\"  \n"
             << "  TRELVANO_DB = '" << db.ConnectionString() << "'\n"
             << "TRELVANO_LOG_DIR=" << dir.Path() << "/log\n"
             << "TRELVANO_DATA_DIR=" << dir.Path() << "/data\n"
             << "TRELVANO_MSG_HOST=" << endpoint.Host() << "\n"
             << "TRELVANO_MSG_RW_HOST=" << endpoint.Host() << "\n"
             << "TRELVANO_CA_FILE=" << endpoint.CaFile() << "\n";
    std::ofstream(file) << settings.str();
    // What the caller's shell holds does not leak into the check: the unit
    // would not see it.
    const std::vector<std::string> shell = {"TRELVANO_CLIENT_ID=1", "TRELVANO_HTTP_TIMEOUT=abc",
                                            "TRELVANO_MSG_HOST=localhost:1"};
    std::string out, err;
    // The file's settings pass and the shell's values are unseen. The next lines show the client
    // name and a default timeout instead of the shell's "abc".
    EXPECT_EQ(Check(shell, &out, &err, {"--check", "--env-file", file}), 0) << out << err;
    // The surrounding double quotes are removed, the escaped inner quotes become plain quotes, and
    // the trailing spaces after the closing quote are dropped.
    EXPECT_NE(out.find("OK    TRELVANO_CLIENT_NAME = Condom\xc3\xadnio \"Sol\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("OK    TRELVANO_HTTP_TIMEOUT = 60 (default)"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;

    // Lines systemd ignores are warnings naming the line (the check still
    // passes); a file systemd refuses to load fails it, as the service
    // would not start. Line 12 is the first line after the settings.
    struct Extra {
        const char* lines;
        int code;
        const char* verdict;
    } extras[] = {
        {"TRELVANO_DB\n", 0,
         "WARN  environment file F, line 12: 'TRELVANO_DB' has no '='; systemd ignores the line"},
        {"export TRELVANO_PAUSE_MS=1\n", 0,
         "WARN  environment file F, line 12: 'export TRELVANO_PAUSE_MS' is not a variable name; systemd ignores "
         "the "
         "assignment"},
        {"# old host:\\\nTRELVANO_HTTP_TIMEOUT=abc\n", 0,
         "WARN  environment file F, line 13: the comment on line 12 ends in a backslash, so systemd reads this "
         "line "
         "as part of it"},
        {"TRELVANO_CLIENT_NAME=Condom\xednio\n", 1,
         "FAIL  environment file F, line 12: the value of TRELVANO_CLIENT_NAME is not valid UTF-8; systemd "
         "refuses "
         "the file and the service does not start"},
    };
    // Each extra is appended to the same good settings, so its verdict is the only thing that
    // changes.
    for (const auto& x : extras) {
        SCOPED_TRACE(x.lines);
        // Truncating rewrites the file from scratch, so the extras do not build up.
        std::ofstream(file, std::ios::trunc) << settings.str() << x.lines;
        // An empty environment shows that everything comes from the file.
        EXPECT_EQ(Check({}, &out, &err, {"--check", "--env-file", file}), x.code) << out << err;
        std::string verdict = x.verdict;
        const std::size_t f = verdict.find(" F,");
        if (f != std::string::npos) verdict.replace(f + 1, 1, file);
        // A warning must end exactly where the expected text ends, so a newline is appended. A
        // failure is matched as a prefix and may carry more text after it.
        EXPECT_NE(out.find(verdict + (x.code == 0 ? "\n" : "")), std::string::npos) << out;
        // Even a refused file is reported on stdout as an item, not on stderr as a usage error.
        EXPECT_EQ(err, "");
    }
    // Quotes count only where a value starts: the rest of this line is one
    // connection string, quotes and all, as libpq wants it.
    std::ofstream(file, std::ios::trunc)
        << settings.str() << "TRELVANO_DB=" << db.ConnectionString() << " application_name='trelvano 1'\n";
    EXPECT_EQ(Check({}, &out, &err, {"--check", "--env-file", file}), 0) << out << err;
    EXPECT_NE(out.find("OK    TRELVANO_DB = "), std::string::npos) << out;
    EXPECT_NE(out.find("trelvano 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;

    // A file that cannot be read ends the run with exit 2 and a single line on stderr, before any
    // item is checked.
    EXPECT_EQ(Check({}, &out, &err, {"--check", "--env-file", dir.Path() + "/none.env"}), 2);
    EXPECT_EQ(err, "trelvano: environment file " + dir.Path() + "/none.env cannot be read\n");
    EXPECT_EQ(Check({}, &out, &err, {"--check", "--env-file", dir.Path()}), 2);
    EXPECT_EQ(err, "trelvano: environment file " + dir.Path() + " is a directory\n");
}

// Every case is a usage error: an unknown flag, a missing or unknown value, flags that do not go
// together, or a non-positive or non-numeric age.
TEST_F(CheckTest, BadArgumentsExitTwoWithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--check", "--bogus"}, {"--check", "--env-file"},        {"--check", "--queue"},
        {"--check", "--json"},  {"--queue", "--older-than", "0"}, {"--queue", "--older-than", "ten"},
        {"--queue", "-dbg-db"},
    };
    for (const auto& args : cases) {
        std::string out, err;
        // args[1] labels the case, because it differs between the cases that share a first
        // argument.
        EXPECT_EQ(Check({}, &out, &err, args), 2) << args[1];
        EXPECT_EQ(out, "");
        // Exactly one newline, so the error is reported on a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.compare(0, 10, "trelvano: "), 0) << err;
    }
}

}  // namespace
