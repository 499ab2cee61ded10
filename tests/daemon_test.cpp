// The real daemon binary: start-up checks, log file and levels, polling,
// graceful stop on SIGTERM and the single-instance lock.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/daemon_env.h"
#include "support/daemon_process.h"
#include "support/sender_fixture.h"
#include "support/test_db.h"
#include "support/wait.h"

namespace {

using testsupport::DaemonProcess;
using testsupport::ReadFile;
using testsupport::TempDir;

int UniqueClientId() {
    return 700000 + static_cast<int>(getpid() % 100000);
}

using testsupport::WaitFor;

class DaemonTest : public ::testing::Test {
protected:
    testsupport::DaemonEnv Env(const std::string& db) const { return {clientId, db, dir.Path()}; }
    std::string LogFile() const { return dir.Path() + "/log/" + std::to_string(clientId) + "-trelvano.log"; }

    TempDir dir;
    int clientId = UniqueClientId();
};

TEST_F(DaemonTest, StartupRefusesBadSettingsWithOneLine) {
    const std::string log = "TRELVANO_LOG_DIR=" + dir.Path() + "/log";
    const std::string data = "TRELVANO_DATA_DIR=" + dir.Path() + "/data";
    const std::string id = "TRELVANO_CLIENT_ID=" + std::to_string(clientId);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* message;
    } cases[] = {
        {{}, {log, data}, "TRELVANO_CLIENT_ID is not set"},
        {{}, {"TRELVANO_CLIENT_ID=12a", log, data}, "signed 32-bit"},
        {{}, {"TRELVANO_CLIENT_ID=2147483648", log, data}, "signed 32-bit"},
        {{}, {"TRELVANO_CLIENT_ID=", log, data}, "TRELVANO_CLIENT_ID is not set"},
        {{}, {id, "TRELVANO_LOG_DIR=/proc/trelvano", data}, "log directory"},
        {{}, {id, "TRELVANO_LOG_DIR=relative/logs", data}, "absolute path"},
        {{}, {id, log, data, "TRELVANO_HTTP_TIMEOUT=0"}, "TRELVANO_HTTP_TIMEOUT"},
        {{}, {id, log, data, "TRELVANO_PAUSE_MS=199"}, "TRELVANO_PAUSE_MS must be a whole number from 200"},
        {{},
         {id, log, data, "TRELVANO_SHARED_QUEUE=yes"},
         "TRELVANO_SHARED_QUEUE must be a whole number from 0 to 1"},
        {{}, {id, log, data, "TRELVANO_CA_FILE=/nonexistent/ca.pem"}, "TRELVANO_CA_FILE"},
        {{}, {id, log, data, "TRELVANO_MSG_HOST=https://evil/path"}, "host:port"},
        {{"-x"}, {id, log, data}, "unknown argument '-x'"},
        {{}, {id, log, data, "TRELVANO_CA_FILE=" + dir.Path()}, "is a directory, not a PEM bundle"},
        {{}, {id, log, data, "TRELVANO_CA_FILE=" + dir.Path() + "/text.pem"}, "holds no PEM certificate"},
        {{}, {id, log, data, "TRELVANO_CA_FILE=" + dir.Path() + "/broken.pem"}, "is not a valid PEM bundle"},
        {{}, {id, log, data, "TRELVANO_MSG_RW_HOST=localhost:99999"}, "TRELVANO_MSG_RW_HOST"},
        {{}, {id, log, data, "TRELVANO_DB_SENDER=host=x port"}, "TRELVANO_DB_SENDER is not a valid connection"},
        {{},
         {id, log, data, "TRELVANO_LOG_LEVEL=loud"},
         "TRELVANO_LOG_LEVEL must be one of error,warning,info,debug"},
        {{}, {id, log, data, "TRELVANO_LOCK_DIR=lock"}, "TRELVANO_LOCK_DIR"},
        // A service instance started with another installation's settings.
        {{},
         {id, log, data, "TRELVANO_INSTANCE=" + std::to_string(clientId + 1)},
         "differs from TRELVANO_CLIENT_ID"},
    };
    std::ofstream(dir.Path() + "/text.pem") << "no certificate here\n";
    std::ofstream(dir.Path() + "/broken.pem") << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                                                 "-----END CERTIFICATE-----\n";
    for (const auto& c : cases) {
        std::string out, err;
        int code = testsupport::RunDaemon(c.args, c.env, dir.Path(), &out, &err);
        EXPECT_EQ(code, 2) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(testsupport::CountOf(err, "\n"), 1) << err;
        EXPECT_EQ(out, "");
    }
}

TEST_F(DaemonTest, HelpAndVersionAnswerAndExitZero) {
    std::string out, err;
    EXPECT_EQ(testsupport::RunDaemon({"--help"}, {}, dir.Path(), &out, &err), 0);
    EXPECT_NE(out.find("Usage: trelvano"), std::string::npos) << out;
    EXPECT_EQ(testsupport::RunDaemon({"--version"}, {}, dir.Path(), &out, &err), 0);
    EXPECT_EQ(out, std::string("trelvano ") + TRELVANO_VERSION_TEXT + "\n");
}

TEST_F(DaemonTest, ExportsTheProgramNameFunction) {
    std::string symbols = testsupport::CommandOutput(std::string("nm -D --defined-only ") + TRELVANO_BINARY);
    EXPECT_NE(symbols.find(" T DEBUG_PrintAppExecFileName\n"), std::string::npos);
}

TEST_F(DaemonTest, PollsQuietlyAndStopsOnSigterm) {
    testsupport::TestDatabase db;
    int unknown = db.InsertId("INSERT INTO tblmessages (status,tipo,objid) VALUES (3,104,1) RETURNING id");
    int report = db.InsertId("INSERT INTO tblmessages (status,tipo,objid) VALUES (3,103,424242) RETURNING id");
    db.Exec("UPDATE tblmessages SET dtcriacao = now() + interval '1 second' WHERE id=" + std::to_string(unknown));

    // A pause of a minute after each row: the stop below lands in it.
    DaemonProcess daemon({}, Env(db.ConnectionString()).Set("TRELVANO_PAUSE_MS", "60000"), dir.Path());
    // The first pass runs at once: the report row names no task.
    ASSERT_TRUE(WaitFor(
        [&] { return db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(report)) == "1"; },
        15000))
        << daemon.Stderr();
    EXPECT_EQ(db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(unknown)), "3");

    // The prompt exit is the property here, so the exit is bounded by time:
    // generously (15 s, room for a loaded machine and the sanitizers), yet
    // far below the minute a daemon that slept out its pause would take.
    auto sent = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(daemon.WaitExit(20000, &code)) << "no prompt exit on SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(daemon.Stdout(), "");
    EXPECT_EQ(daemon.Stderr(), "");
    // Without -dbg only error and critical records are written.
    EXPECT_TRUE(std::ifstream(LogFile()).good());
    EXPECT_EQ(ReadFile(LogFile()), "");
}

TEST_F(DaemonTest, DebugModeLogsEverythingToFileAndStdout) {
    testsupport::TestDatabase db;
    DaemonProcess daemon({"-dbg"}, Env(db.ConnectionString()), dir.Path());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("started") != std::string::npos; }, 10000))
        << daemon.Stderr();
    daemon.Signal(SIGINT);
    int code = -1;
    ASSERT_TRUE(daemon.WaitExit(4000, &code));
    EXPECT_EQ(code, 0);
    std::string file = ReadFile(LogFile());
    EXPECT_NE(file.find("info"), std::string::npos) << file;
    EXPECT_NE(file.find("stop requested"), std::string::npos) << file;
    EXPECT_NE(daemon.Stdout().find("started"), std::string::npos);
    EXPECT_EQ(file.find(db.Name() + " password"), std::string::npos);
}

TEST_F(DaemonTest, UnreachableDatabaseIsLoggedOnceAsError) {
    TempDir nowhere;
    std::string deadDb = testsupport::UnreachableConnectionString(nowhere.Path(), "password=s3cret");
    DaemonProcess daemon({}, Env(deadDb), dir.Path());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("unreachable") != std::string::npos; }, 10000))
        << daemon.Stderr();
    daemon.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(daemon.WaitExit(4000, &code));
    EXPECT_EQ(code, 0);
    std::string file = ReadFile(LogFile());
    EXPECT_EQ(testsupport::CountOf(file, "unreachable"), 1) << file;
    EXPECT_NE(file.find("error"), std::string::npos) << file;
    EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
}

TEST_F(DaemonTest, SecondInstanceForTheSameClientRefusesToStart) {
    testsupport::TestDatabase db;
    DaemonProcess first({}, Env(db.ConnectionString()), dir.Path());
    ASSERT_TRUE(WaitFor([&] { return std::ifstream(LogFile()).good(); }, 10000)) << first.Stderr();

    std::string out, err;
    EXPECT_EQ(testsupport::RunDaemon({}, Env(db.ConnectionString()), dir.Path(), &out, &err), 3);
    EXPECT_NE(err.find("another trelvano for client " + std::to_string(clientId)), std::string::npos) << err;

    first.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(first.WaitExit(4000, &code));
    EXPECT_EQ(code, 0);
}

// Under systemd standard error is the journal's stream: a line that ends
// the daemon before (or instead of) logging carries priority 3, so that
// `journalctl -p err` shows it; elsewhere the same line has no prefix.
TEST_F(DaemonTest, RefusalsReachTheJournalAsErrors) {
    testsupport::TestDatabase db;
    DaemonProcess holder({}, Env(db.ConnectionString()), dir.Path());
    ASSERT_TRUE(WaitFor([&] { return std::ifstream(LogFile()).good(); }, 10000)) << holder.Stderr();

    const std::string id = std::to_string(clientId);
    std::vector<std::string> mismatch = Env(db.ConnectionString());
    mismatch.push_back("TRELVANO_INSTANCE=" + std::to_string(clientId + 1));
    std::vector<std::string> badPause = Env(db.ConnectionString());
    badPause.push_back("TRELVANO_PAUSE_MS=199");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::string line;  // a prefix of the one line on standard error
    } cases[] = {
        {{}, badPause, 2, "trelvano: TRELVANO_PAUSE_MS must be a whole number from 200"},
        {{}, mismatch, 2, "trelvano: TRELVANO_INSTANCE"},
        {{"-x"}, Env(db.ConnectionString()), 2, "trelvano: unknown argument '-x' (see --help)"},
        {{}, Env(db.ConnectionString()), 3, "trelvano: another trelvano for client " + id},
        {{"--check", "--bogus"}, {}, 2, "trelvano: unknown argument '--bogus' (see --help)"},
        {{"--check", "--env-file", dir.Path() + "/none.env"}, {}, 2, "trelvano: environment file "},
    };
    for (const auto& c : cases) {
        for (const bool journal : {true, false}) {
            SCOPED_TRACE(c.line + (journal ? " (journal)" : " (no journal)"));
            DaemonProcess p(c.args, c.env, dir.Path(), journal);
            int code = -1;
            ASSERT_TRUE(p.WaitExit(10000, &code));
            EXPECT_EQ(code, c.code);
            const std::string err = p.Stderr();
            const std::string want = (journal ? "<3>" : "") + c.line;
            EXPECT_EQ(err.compare(0, want.size(), want), 0) << err;
            EXPECT_EQ(testsupport::CountOf(err, "\n"), 1) << err;
            EXPECT_EQ(err.back(), '\n') << err;
        }
    }

    holder.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(holder.WaitExit(4000, &code));
    EXPECT_EQ(code, 0);
}

// With TRELVANO_LOG_LEVEL=warning the log tells when the daemon started and
// stopped; SIGHUP reopens the file an outside rotation moved away instead of
// ending the daemon; under systemd (standard error is the journal's stream)
// every record also goes there, one line each with its priority.
TEST_F(DaemonTest, SighupReopensTheLogAndRecordsReachTheJournal) {
    testsupport::TestDatabase db;
    std::vector<std::string> env = Env(db.ConnectionString());
    env.push_back("TRELVANO_LOG_LEVEL=warning");
    DaemonProcess daemon({}, env, dir.Path(), /*journalStderr=*/true);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("started") != std::string::npos; }, 10000))
        << daemon.Stderr();
    const std::string rotated = LogFile() + ".1";
    ASSERT_EQ(std::rename(LogFile().c_str(), rotated.c_str()), 0);

    daemon.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("reopened") != std::string::npos; }, 5000))
        << "no new log file after SIGHUP";
    int code = -1;
    EXPECT_FALSE(daemon.WaitExit(0, &code)) << "SIGHUP ended the daemon";
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.WaitExit(4000, &code));
    EXPECT_EQ(code, 0);

    const std::string before = ReadFile(rotated);
    const std::string after = ReadFile(LogFile());
    const std::string id = std::to_string(clientId);
    EXPECT_NE(before.find("warning  ["), std::string::npos) << before;
    EXPECT_NE(before.find(std::string("trelvano ") + TRELVANO_VERSION_TEXT + " started for client " + id),
              std::string::npos)
        << before;
    EXPECT_NE(before.find("dbname=" + db.Name()), std::string::npos) << before;
    EXPECT_EQ(before.find("reopened"), std::string::npos) << before;
    EXPECT_NE(after.find("reopened after SIGHUP"), std::string::npos) << after;
    EXPECT_NE(after.find("trelvano stopped for client " + id + ": stop request (SIGTERM)"), std::string::npos)
        << after;

    // The journal's copy: the same records, each line "<priority>text".
    const std::string journal = daemon.Stderr();
    EXPECT_NE(journal.find("<4>trelvano " + std::string(TRELVANO_VERSION_TEXT) + " started for client " + id),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("<4>log file " + LogFile() + " reopened after SIGHUP\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("<4>trelvano stopped for client " + id), std::string::npos) << journal;
    std::istringstream lines(journal);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
    EXPECT_EQ(daemon.Stdout(), "");
}

// The lock lives where TRELVANO_LOCK_DIR says: a daemon looking elsewhere
// does not see it, one looking there is refused.
TEST_F(DaemonTest, LockDirectorySettingMovesTheInstanceLock) {
    testsupport::TestDatabase db;
    const std::string lockA = dir.Path() + "/lock-a";
    const std::string lockB = dir.Path() + "/lock-b";
    std::vector<std::string> envA = Env(db.ConnectionString());
    envA.push_back("TRELVANO_LOCK_DIR=" + lockA);
    std::vector<std::string> envB = Env(db.ConnectionString());
    envB.push_back("TRELVANO_LOCK_DIR=" + lockB);

    DaemonProcess first({}, envA, dir.Path());
    const std::string lockFile = lockA + "/trelvano-" + std::to_string(clientId) + ".lock";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(lockFile) == std::to_string(first.Pid()) + "\n"; }, 10000))
        << first.Stderr();

    std::string out, err;
    EXPECT_EQ(testsupport::RunDaemon({}, envA, dir.Path(), &out, &err), 3);
    EXPECT_NE(err.find("(lock " + lockFile + ")"), std::string::npos) << err;

    DaemonProcess second({}, envB, dir.Path());
    const std::string lockFileB = lockB + "/trelvano-" + std::to_string(clientId) + ".lock";
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(lockFileB).empty(); }, 10000)) << second.Stderr();
    int code = -1;
    EXPECT_FALSE(second.WaitExit(500, &code)) << second.Stderr();
    for (DaemonProcess* d : {&first, &second}) {
        d->Signal(SIGTERM);
        ASSERT_TRUE(d->WaitExit(4000, &code));
        EXPECT_EQ(code, 0);
    }
}

// A connection string libpq cannot parse stops start-up and fails --check
// with a line that names the setting and the problem; libpq's own message
// quotes the stretch it stumbled on, which here is part of a password. No
// piece of the password (four characters or more) reaches standard error,
// standard output or a log file.
TEST_F(DaemonTest, UnreadableConnectionStringsShowNoPieceOfTheirPassword) {
    struct Case {
        const char* setting;
        std::string conninfo;
        const char* password;
        const char* problem;
    } cases[] = {
        {"TRELVANO_DB", "host=db.invalid password=Tr0ub4dor &3xyz", "Tr0ub4dor &3xyz", "missing \"=\" after"},
        {"TRELVANO_DB_SENDER", "dbname=x password = 'Qx0tz Zebr4cadabrq", "Qx0tz Zebr4cadabrq",
         "unterminated quoted string"},
        {"TRELVANO_DB_POLL", "password=abc Pl4nted=1", "abc Pl4nted", "invalid connection option"},
        {"TRELVANO_DB", "postgresql://trelvano:Sw0rd%zzfish@db.invalid/acesso", "Sw0rd%zzfish",
         "invalid percent-encoded token"},
        {"TRELVANO_DB_SENDER", "postgresql://db.invalid/acesso?password=H1dd3n%zq", "H1dd3n%zq",
         "invalid percent-encoded token"},
        {"TRELVANO_DB_POLL", "postgresql://u:Br4ck3tpw@[::1/acesso", "Br4ck3tpw",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"...\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo);
        std::vector<std::string> env = Env("dbname=x");
        env.erase(
            std::remove_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.rfind(std::string(c.setting) + "=", 0) == 0; }),
            env.end());
        env.push_back(std::string(c.setting) + "=" + c.conninfo);
        std::string out, err, checkOut, checkErr;
        EXPECT_EQ(testsupport::RunDaemon({}, env, dir.Path(), &out, &err), 2);
        EXPECT_NE(err.find(std::string(c.setting) + " is not a valid connection string: " + c.problem),
                  std::string::npos)
            << err;
        EXPECT_EQ(testsupport::RunDaemon({"--check"}, env, dir.Path(), &checkOut, &checkErr, 60000), 1)
            << checkOut << checkErr;
        EXPECT_NE(checkOut.find(c.problem), std::string::npos) << checkOut;
        std::string everything = out + err + checkOut + checkErr;
        for (const char* file : {"", ".1"}) everything += ReadFile(LogFile() + file);
        const std::string password = c.password;
        for (std::size_t at = 0; at + 4 <= password.size(); ++at)
            EXPECT_EQ(everything.find(password.substr(at, 4)), std::string::npos)
                << "'" << password.substr(at, 4) << "' shown:\n"
                << everything;
    }
}

// Notices the server sends with a statement (here from a trigger on the
// write-back) go into the log at debug level, on one line, and never to
// standard error, where libpq would print them by itself.
TEST_F(DaemonTest, ServerNoticesGoToTheLogNotToStandardError) {
    testsupport::TestDatabase db;
    db.Exec(
        "CREATE FUNCTION noisy() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
        "RAISE NOTICE 'n0tice for row %', NEW.id; RAISE WARNING 'w4rning for row %', NEW.id; RETURN NEW; END$$; "
        "CREATE TRIGGER noisy BEFORE UPDATE ON tblmessages FOR EACH ROW EXECUTE FUNCTION noisy()");
    const int row = db.InsertId("INSERT INTO tblmessages (status,tipo,objid) VALUES (3,103,424242) RETURNING id");
    std::vector<std::string> env = Env(db.ConnectionString());
    env.push_back("TRELVANO_LOG_LEVEL=debug");
    DaemonProcess daemon({}, env, dir.Path());
    // The report row names no task: its write-back fires the trigger. The
    // log writes a run of blanks as one.
    ASSERT_TRUE(WaitFor(
        [&] { return db.Scalar("SELECT status FROM tblmessages WHERE id=" + std::to_string(row)) == "1"; }, 15000))
        << daemon.Stderr();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("w4rning") != std::string::npos; }, 5000));
    daemon.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(daemon.WaitExit(10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(daemon.Stderr(), "");
    const std::string log = ReadFile(LogFile());
    for (const std::string notice : {"NOTICE: n0tice for row ", "WARNING: w4rning for row "}) {
        const std::string line = "debug    [";
        const std::size_t at = log.find(notice + std::to_string(row));
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t start = log.rfind('\n', at) + 1;
        const std::string record = log.substr(start, log.find('\n', at) - start);
        EXPECT_NE(record.find(line), std::string::npos) << record;
        EXPECT_NE(record.find("database server: " + notice), std::string::npos) << record;
    }
}

}  // namespace
