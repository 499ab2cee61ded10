// trelvano --queue, run as the real binary against a seeded queue: exact
// figures, the waiting threshold, a starved batch, the exit codes a
// monitoring check relies on, and the same figures as Prometheus metrics,
// read by Debian's parser of the format.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_env.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/sender_fixture.h"
#include "support/test_db.h"

namespace {

using testsupport::TempDir;
using testsupport::TestDatabase;

// Each test gets its own TempDir and TestDatabase, because gtest builds a new fixture per test;
// the binary runs as a child process and reaches that database only through the environment Env()
// builds.
class QueueStatusTest : public ::testing::Test {
protected:
    // Client 78 is the value every metric's client label is checked against. The "never" directory
    // is checked at the end of SeededQueueGivesExactFigures to prove that --queue creates nothing.
    // FormatArguments overwrites element 0 with TRELVANO_CLIENT_ID, so it relies on that variable
    // coming first.
    std::vector<std::string> Env() const {
        // Directories the daemon would need do not matter here, and nothing
        // is created.
        return testsupport::DaemonEnv(78, db.ConnectionString(), dir.Path() + "/never");
    }
    // Prepends --queue, so callers pass only the options after it. Returns the process's exit code
    // and fills out and err with its standard output and error.
    int Queue(const std::vector<std::string>& args, std::string* out, std::string* err) {
        std::vector<std::string> all = {"--queue"};
        all.insert(all.end(), args.begin(), args.end());
        // The working directory is the test's own directory, and the last argument is the timeout
        // passed to RunDaemon.
        return testsupport::RunDaemon(all, Env(), dir.Path(), out, err, 30000);
    }
    // With Queue's prefix the command line becomes --queue --json followed by args. The exit code
    // goes back through code, so a caller can check code 1 and still read the figures.
    Json::Value QueueJson(const std::vector<std::string>& args, int* code) {
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out, err;
        *code = Queue(all, &out, &err);
        // The JSON form writes nothing to standard error, even when it exits 1 for an overdue or
        // starved queue.
        EXPECT_EQ(err, "");
        return testsupport::ParseJsonOrFail(out);
    }
    // Inserts n pending rows created minutesAgo minutes ago.
    void Pending(int n, int tipo, const std::string& statusmsg, int minutesAgo, bool attempted) {
        // generate_series gives g = 1..n. g becomes the objid and moves each row g seconds further
        // back, so creation times all differ. For n=3 and minutesAgo=10, rows are created 10m1s,
        // 10m2s and 10m3s ago. An empty statusmsg stores NULL, which is how a row counts as not
        // refused. attempted sets dtstatus to the current time instead of NULL.
        db.Exec(
            "INSERT INTO tblmessages (status, tipo, objid, statusmsg, dtstatus, dtcriacao) "
            "SELECT 3, " +
            std::to_string(tipo) + ", g, " + (statusmsg.empty() ? "NULL" : "'" + statusmsg + "'") + ", " +
            (attempted ? "LOCALTIMESTAMP" : "NULL") + ", LOCALTIMESTAMP - interval '" +
            std::to_string(minutesAgo) + " minutes' - g * interval '1 second' FROM generate_series(1, " +
            std::to_string(n) + ") g");
    }

    // The command's metrics as python3-prometheus-client reads them, with
    // the README's table of series (see tests/support/prom_parse.py).
    Json::Value Metrics(const std::string& text) {
        // Truncated and binary, so the parser reads exactly the bytes the command printed.
        const std::string file = dir.Path() + "/metrics.prom";
        std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
        const std::string source = TRELVANO_SOURCE_DIR;
        // Standard error is merged into the captured output, so a parser failure shows up as
        // unparseable JSON rather than going unnoticed. The README path lets the script report the
        // documented series ("documented"), those still waiting ("awaiting") and what it parsed
        // ("families").
        return testsupport::ParseJsonOrFail(testsupport::CommandOutput("/usr/bin/python3 '" + source +
                                                                       "/tests/support/prom_parse.py' '" + file +
                                                                       "' '" + source + "/README.md' 2>&1"));
    }

    TempDir dir;
    // UnreadableQueueExitsTwoWithOneLine shadows this member with a loop variable named db, so
    // that test writes this->db.
    TestDatabase db;
};

TEST_F(QueueStatusTest, SeededQueueGivesExactFigures) {
    // Five rows that are not pending: three with status 46, one with 1 and one with 36. Their
    // latest status-46 dtstatus is the value last_delivery must report.
    db.Exec(
        "INSERT INTO tblmessages (status, tipo, objid, dtstatus, statusmsg) VALUES "
        "(46, 0, 1, '2026-01-02 03:04:05', 'Enviado'), (46, 100, 2, '2026-01-01 00:00:00', 'Enviado'), "
        "(46, 103, 3, NULL, 'Enviado'), (1, 103, 4, LOCALTIMESTAMP, 'x'), (36, 0, 5, LOCALTIMESTAMP, 'y')");
    // The seed adds 11 pending rows. Six have a statusmsg (3+2+1) and are refused. Four were never
    // attempted (two of tipo 104, one of tipo 0, one of tipo 102). Three have tipo 104 or 7 and
    // are unhandled.
    Pending(3, 100, "Erro: caixa cheia", 10, true);
    Pending(2, 0, "Erro: destinat\xe1rio inv\xe1lido", 10, true);
    Pending(1, 101, "Erro: x", 10, true);
    Pending(2, 104, "", 5, false);
    Pending(1, 7, "", 5, true);
    // 45 minutes is past the default 30-minute threshold, which makes the first run exit 1.
    Pending(1, 0, "", 45, false);  // the oldest never attempted
    Pending(1, 102, "", 0, false);

    // A single hash over every row in id order; comparing it at the end proves that --queue
    // changed no row.
    const std::string snapshot = "SELECT md5(string_agg(t::text, ',' ORDER BY id)) FROM tblmessages t";
    const std::string before = db.Scalar(snapshot);

    int code = -1;
    Json::Value q = QueueJson({}, &code);
    EXPECT_EQ(code, 1) << "a row waits longer than 30 minutes";
    EXPECT_EQ(q["pending"].asInt(), 11);
    EXPECT_EQ(q["by_status"]["3"].asInt(), 11);
    EXPECT_EQ(q["by_status"]["46"].asInt(), 3);
    EXPECT_EQ(q["by_status"]["1"].asInt(), 1);
    EXPECT_EQ(q["by_status"]["36"].asInt(), 1);
    EXPECT_EQ(q["by_status"].size(), 4u);
    EXPECT_EQ(q["unattempted"].asInt(), 4);
    // The row is 45 minutes plus g = 1 second old when inserted. The upper bound leaves room for
    // the time the binary takes to start.
    EXPECT_GE(q["oldest_unattempted_age_seconds"].asInt(), 45 * 60);
    EXPECT_LT(q["oldest_unattempted_age_seconds"].asInt(), 50 * 60);
    EXPECT_TRUE(q["oldest_unattempted"].isString());
    EXPECT_EQ(q["refused"].asInt(), 6);
    // Only three distinct texts are refused, and they come ordered by count: 3 before 2 before 1.
    ASSERT_EQ(q["top_refusals"].size(), 3u);
    EXPECT_EQ(q["top_refusals"][0]["text"].asString(), "Erro: caixa cheia");
    EXPECT_EQ(q["top_refusals"][0]["count"].asInt(), 3);
    // Latin-1 in the database, UTF-8 for the reader.
    EXPECT_EQ(q["top_refusals"][1]["text"].asString(), "Erro: destinat\xc3\xa1rio inv\xc3\xa1lido");
    EXPECT_EQ(q["top_refusals"][1]["count"].asInt(), 2);
    // Tipos 104 (2 rows) and 7 (1 row) are outside the 0 and 100 to 103 that the poll dispatches.
    EXPECT_EQ(q["unhandled"].asInt(), 3);
    EXPECT_EQ(q["unhandled_by_type"]["104"].asInt(), 2);
    EXPECT_EQ(q["unhandled_by_type"]["7"].asInt(), 1);
    EXPECT_EQ(q["last_delivery"].asString(), "2026-01-02 03:04:05");
    EXPECT_EQ(q["batch_rows"].asInt(), 11);
    // Blocked rows are the 6 refused plus the 3 unhandled. The other 2 of the 11 (tipo 0 and tipo
    // 102, never attempted) can still be sent, so the batch is not starved.
    EXPECT_EQ(q["batch_blocked"].asInt(), 9);
    EXPECT_FALSE(q["starved"].asBool());
    EXPECT_TRUE(q["overdue"].asBool());
    EXPECT_EQ(q["threshold_minutes"].asInt(), 30);
    EXPECT_FALSE(q["ok"].asBool());

    // A longer threshold lets the same queue pass.
    q = QueueJson({"--older-than", "60"}, &code);
    // The oldest wait of about 45 minutes is under 60, so the exit code and "ok" both turn.
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(q["overdue"].asBool());
    EXPECT_TRUE(q["ok"].asBool());

    std::string out, err;
    // Text output keeps the exit code of the JSON form for the same queue and threshold.
    EXPECT_EQ(Queue({}, &out, &err), 1);
    EXPECT_EQ(err, "");
    // Counts are right-aligned to eight columns and followed by two spaces. The warning is matched
    // only up to "waited 4" because the minute count can be anything from 45 upwards.
    for (const char* line :
         {"pending, refused: 6\n", "       3  Erro: caixa cheia\n",
          "       2  Erro: destinat\xc3\xa1rio inv\xc3\xa1lido\n", "pending, of types no sender handles: 3\n",
          "       2  tipo 104\n", "last delivery: 2026-01-02 03:04:05\n", "WARNING: a pending row has waited 4"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // The batch has 2 free rows, so the starved warning must be absent.
    EXPECT_EQ(out.find("starved"), std::string::npos) << out;
    // Nothing was written, nothing created.
    EXPECT_EQ(db.Scalar(snapshot), before);
    // The "never" directory from Env() must still not exist.
    EXPECT_FALSE(std::ifstream(dir.Path() + "/never").good());
}

// The batch holds 50 rows taken oldest first. Refused rows are 20 minutes old, unhandled 15 and
// the sendable row 1, so the sendable row is always last in line.
TEST_F(QueueStatusTest, BatchOfRefusedAndUnhandledRowsIsStarved) {
    struct Case {
        // For example, 30 + 20 = 50 blocked rows fill the whole batch and leave the sendable row
        // out, while 30 + 19 = 49 leave it one place.
        int refused, unhandled;  // the oldest rows
        bool starved;
    } cases[] = {
        {30, 20, true},   // the whole batch is blocked: the newer row is never reached
        {30, 19, false},  // one place left: the newer row gets it
        {50, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refused) + " refused, " + std::to_string(c.unhandled) + " unhandled");
        // Clears the previous case's rows so that every case counts only its own.
        db.Exec("DELETE FROM tblmessages");
        Pending(c.refused, 100, "Erro: caixa cheia", 20, true);
        Pending(c.unhandled, 104, "", 15, true);
        Pending(1, 0, "", 1, false);  // a newer message that could be sent
        int code = -1;
        Json::Value q = QueueJson({}, &code);
        EXPECT_EQ(code, c.starved ? 1 : 0);
        EXPECT_EQ(q["starved"].asBool(), c.starved);
        // Worked through: case 1 gives min(50, 51) = 50, case 2 gives 50, case 3 gives min(50, 51)
        // = 50.
        EXPECT_EQ(q["batch_rows"].asInt(), std::min(50, c.refused + c.unhandled + 1));
        EXPECT_EQ(q["batch_blocked"].asInt(), c.refused + c.unhandled);
        // The only unattempted row is one minute old, so any exit 1 here comes from starvation
        // alone.
        EXPECT_FALSE(q["overdue"].asBool());
        std::string out, err;
        EXPECT_EQ(Queue({}, &out, &err), c.starved ? 1 : 0);
        // The text form prints the starved warning exactly in the cases where the JSON form sets
        // starved.
        EXPECT_EQ(out.find("WARNING: the batch is starved") != std::string::npos, c.starved) << out;
    }
}

// Every series of the README's table, with its help text, type and labels,
// and each value the figure --json gives for the same queue.
TEST_F(QueueStatusTest, PrometheusMetricsCarryTheJsonFiguresUnderTheDocumentedNames) {
    // Two daemons, one of them with its claim session; this command's own
    // connection (named like theirs) is not counted.
    testsupport::HeldLocks daemonA(db.ConnectionString() + " application_name='trelvano 78 shared hosta:11'",
                                   {"SELECT 1"});
    testsupport::HeldLocks daemonAClaims(
        db.ConnectionString() + " application_name='trelvano 78 shared hosta:11 claims'", {"SELECT 1"});
    // Daemon B has a distinct host and port in its application_name, so it counts as a second
    // daemon.
    testsupport::HeldLocks daemonB(db.ConnectionString() + " application_name='trelvano 78 shared hostb:22'",
                                   {"SELECT 1"});
    // Of every series name, the --json figure it carries (for the labelled
    // one, per status).
    using Figure = double (*)(const Json::Value& q, const Json::Value& labels);
    const std::map<std::string, Figure> figures = {
        {"trelvano_queue_rows",
         [](const Json::Value& q, const Json::Value& l) {
             return q["by_status"][l["status"].asString()].asDouble();
         }},
        {"trelvano_pending_rows",
         [](const Json::Value& q, const Json::Value&) { return q["pending"].asDouble(); }},
        {"trelvano_unattempted_rows",
         [](const Json::Value& q, const Json::Value&) { return q["unattempted"].asDouble(); }},
        {"trelvano_unattempted_oldest_age_seconds",
         [](const Json::Value& q, const Json::Value&) {
             // The empty-queue case has no unattempted row, so this field is null, and the metric
             // must then read 0.
             return q["oldest_unattempted_age_seconds"].isNull() ? 0.0
                                                                 : q["oldest_unattempted_age_seconds"].asDouble();
         }},
        {"trelvano_refused_rows",
         [](const Json::Value& q, const Json::Value&) { return q["refused"].asDouble(); }},
        {"trelvano_refused_resting_rows",
         [](const Json::Value& q, const Json::Value&) { return q["refused_resting"].asDouble(); }},
        {"trelvano_journal_open_entries",
         [](const Json::Value& q, const Json::Value&) {
             // The metric counts the entries of the accepted_unwritten array, not a numeric field.
             return static_cast<double>(q["accepted_unwritten"].size());
         }},
        {"trelvano_unhandled_rows",
         [](const Json::Value& q, const Json::Value&) { return q["unhandled"].asDouble(); }},
        {"trelvano_batch_rows",
         [](const Json::Value& q, const Json::Value&) { return q["batch_rows"].asDouble(); }},
        {"trelvano_batch_blocked_rows",
         [](const Json::Value& q, const Json::Value&) { return q["batch_blocked"].asDouble(); }},
        {"trelvano_batch_starved",
         [](const Json::Value& q, const Json::Value&) { return q["starved"].asBool() ? 1.0 : 0.0; }},
        {"trelvano_daemons_connected",
         [](const Json::Value& q, const Json::Value&) { return static_cast<double>(q["daemons"].size()); }},
        {"trelvano_queue_ok",
         [](const Json::Value& q, const Json::Value&) { return q["ok"].asBool() ? 1.0 : 0.0; }},
    };
    // The last delivery, written 2026-01-02 03:04:05 in the sessions' time
    // zone, in Unix seconds.
    struct Case {
        const char* what;
        const char* timeZone;  // PGTZ of the command
        bool empty;            // no rows at all
        std::vector<std::string> args;
        int code;
        // Unix seconds for the seeded delivery time. The Sao Paulo value is 10800 (three hours)
        // above the UTC one, because the same wall-clock time in a zone three hours behind UTC is
        // a later instant. In the empty case it is 0.
        double lastDelivery;
    } cases[] = {
        {"UTC, a row waits too long", "UTC", false, {}, 1, 1767323045},
        {"three hours behind, threshold not reached",
         "America/Sao_Paulo",
         false,
         {"--older-than", "60"},
         0,
         1767333845},
        {"empty queue", "UTC", true, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.Exec("DELETE FROM tblmessages");
        // The empty case skips the seed, which exercises the null and zero paths of every series.
        if (!c.empty) {
            db.Exec(
                "INSERT INTO tblmessages (status, tipo, objid, dtstatus, statusmsg) VALUES "
                "(46, 0, 1, '2026-01-02 03:04:05', 'Enviado'), (46, 100, 2, '2026-01-01 00:00:00', 'Enviado'), "
                "(1, 103, 4, LOCALTIMESTAMP, 'x'), (36, 0, 5, LOCALTIMESTAMP, 'y')");
            // Figures that differ from each other, so that no series can
            // pass with another's: 11 pending, 6 never attempted, 4
            // refused, 5 unhandled, 9 blocked.
            Pending(4, 100, "Erro: caixa cheia", 10, true);
            Pending(4, 104, "", 5, false);
            Pending(1, 7, "", 5, true);
            Pending(2, 0, "", 45, false);
        }
        std::vector<std::string> env = Env();
        // PGTZ sets the command's session time zone, which changes how the stored wall-clock
        // delivery time becomes Unix seconds.
        env.push_back(std::string("PGTZ=") + c.timeZone);
        std::vector<std::string> args = {"--queue", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        // The JSON run comes first, and its figures become the expected value of every series.
        ASSERT_EQ(testsupport::RunDaemon(args, env, dir.Path(), &out, &err, 30000), c.code) << err;
        const Json::Value q = testsupport::ParseJsonOrFail(out);
        // Rewrites the arguments, for example --queue --json --older-than 60 becomes --queue
        // --format prometheus --older-than 60. The exit code must not change with the format.
        args[1] = "--format";
        args.insert(args.begin() + 2, "prometheus");
        ASSERT_EQ(testsupport::RunDaemon(args, env, dir.Path(), &out, &err, 30000), c.code) << err;
        EXPECT_EQ(err, "");
        const Json::Value m = Metrics(out);

        // Exactly the documented series, in the README's order, each with
        // its help text and labels.
        ASSERT_EQ(m["families"].size(), m["documented"].size()) << out;
        for (Json::ArrayIndex i = 0; i < m["documented"].size(); ++i) {
            const Json::Value& doc = m["documented"][i];
            const Json::Value& family = m["families"][i];
            const std::string name = doc["name"].asString();
            SCOPED_TRACE(name);
            EXPECT_EQ(family["name"].asString(), name);
            EXPECT_EQ(family["type"].asString(), "gauge");
            EXPECT_EQ(family["help"].asString(), doc["help"].asString());
            // The by-status series has a sample per status, the others one.
            const Json::ArrayIndex expectedSamples =
                name == "trelvano_queue_rows" ? q["by_status"].size() : Json::ArrayIndex(1);
            // trelvano_queue_rows gets one sample per key of by_status, for example 4 samples for
            // statuses 1, 3, 36 and 46.
            ASSERT_EQ(family["samples"].size(), expectedSamples) << out;
            for (const Json::Value& sample : family["samples"]) {
                EXPECT_EQ(sample["name"].asString(), name);
                std::set<std::string> labels;
                for (const std::string& label : sample["labels"].getMemberNames()) labels.insert(label);
                std::set<std::string> documented;
                for (const Json::Value& label : doc["labels"]) documented.insert(label.asString());
                EXPECT_EQ(labels, documented) << out;
                // Every sample carries the client label, taken from Env()'s client number.
                EXPECT_EQ(sample["labels"]["client"].asString(), "78");
                if (name == "trelvano_last_delivery_timestamp_seconds") {
                    EXPECT_EQ(sample["value"].asDouble(), c.lastDelivery);
                } else {
                    // A series documented in the README with no entry in the figures map fails
                    // here, so adding a series means adding its figure.
                    ASSERT_EQ(figures.count(name), 1u) << "no --json figure known for " << name;
                    EXPECT_EQ(sample["value"].asDouble(), figures.at(name)(q, sample["labels"])) << out;
                }
            }
        }
        // The series still waiting for their figures are documented but
        // not printed yet.
        EXPECT_EQ(m["awaiting"].size(), 0u);
        // A series listed as awaiting in the README must not appear in the printed metrics.
        for (const Json::Value& name : m["awaiting"])
            EXPECT_EQ(out.find(name.asString()), std::string::npos) << out;
        if (!c.empty) {
            // Daemons A and B only: A's claims session and this command's own connection are not
            // counted.
            EXPECT_EQ(q["daemons"].size(), 2u) << q["daemons"];
            // Status 46 holds two rows in this seed, printed with labels in the order client,
            // status.
            EXPECT_NE(out.find("trelvano_queue_rows{client=\"78\",status=\"46\"} 2\n"), std::string::npos) << out;
        }
    }
}

// --format takes text, json or prometheus, once, and only with --queue;
// the metrics need the client number for their label.
TEST_F(QueueStatusTest, FormatArguments) {
    // Nothing here changes between two runs (no row waits for an attempt).
    db.Exec(
        "INSERT INTO tblmessages (status, tipo, objid, dtstatus, statusmsg) VALUES "
        "(46, 0, 1, '2026-01-02 03:04:05', 'Enviado')");
    // Both rows were attempted and the delivered row is fixed, so two runs give identical output.
    Pending(2, 100, "Erro: caixa cheia", 10, true);
    struct Same {
        std::vector<std::string> args, sameAs;
    } same[] = {
        {{"--format", "json"}, {"--json"}},
        {{"--format", "text"}, {}},
    };
    // Each pair runs separately, and the outputs must match byte for byte.
    for (const auto& c : same) {
        std::string out, err, expected;
        EXPECT_EQ(Queue(c.args, &out, &err), 0) << err;
        EXPECT_EQ(Queue(c.sameAs, &expected, &err), 0) << err;
        EXPECT_EQ(out, expected);
    }

    // Covers a missing value, an unknown value, wrong case, --json with --format in either order,
    // a repeated --format, and --format without --queue.
    const std::vector<std::vector<std::string>> bad = {
        {"--queue", "--format"},
        {"--queue", "--format", "xml"},
        {"--queue", "--format", "Prometheus"},
        {"--queue", "--json", "--format", "prometheus"},
        {"--queue", "--format", "prometheus", "--json"},
        {"--queue", "--format", "text", "--format", "json"},
        {"--check", "--format", "json"},
    };
    for (const auto& args : bad) {
        std::string out, err;
        // A usage error exits 2, prints nothing on standard output and a single line on standard
        // error starting with "trelvano: ".
        EXPECT_EQ(testsupport::RunDaemon(args, Env(), dir.Path(), &out, &err), 2) << args.back();
        EXPECT_EQ(out, "");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.compare(0, 10, "trelvano: "), 0) << err;
    }
    // Without a client number the metrics cannot be labelled; the other
    // formats do without it.
    for (const char* clientId : {"", "seven"}) {
        std::vector<std::string> env = Env();
        // Element 0 is replaced by an empty and by a non-numeric client number.
        env[0] = std::string("TRELVANO_CLIENT_ID=") + clientId;
        std::string out, err;
        EXPECT_EQ(testsupport::RunDaemon({"--queue", "--format", "prometheus"}, env, dir.Path(), &out, &err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("TRELVANO_CLIENT_ID"), std::string::npos) << err;
        // Only the Prometheus format needs the client number, so the JSON form still exits 0.
        EXPECT_EQ(testsupport::RunDaemon({"--queue", "--json"}, env, dir.Path(), &out, &err, 30000), 0) << err;
    }
}

TEST_F(QueueStatusTest, UnreadableQueueExitsTwoWithOneLine) {
    TempDir nowhere;
    // Two failures: a socket directory with no server (its connection string carrying a password)
    // and a connection string that cannot be parsed.
    for (const std::string& db : {testsupport::UnreachableConnectionString(nowhere.Path(), "password=s3cret"),
                                  std::string("host=x port")}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--queue"}, std::vector<std::string>{"--queue", "--json"},
              std::vector<std::string>{"--queue", "--format", "prometheus"}}) {
            std::string out, err;
            EXPECT_EQ(testsupport::RunDaemon(args, testsupport::DaemonEnv(78, db, dir.Path() + "/never"),
                                             dir.Path(), &out, &err),
                      2);
            EXPECT_EQ(out, "");
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            // The connection string's password must never be echoed in the error line.
            EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
        }
    }
    // A queue without its table cannot be read either.
    this->db.Exec("DROP TABLE tblmessages");
    std::string out, err;
    // A reachable database without the queue table also exits 2, and the error names the missing
    // table.
    EXPECT_EQ(Queue({}, &out, &err), 2);
    EXPECT_NE(err.find("tblmessages"), std::string::npos) << err;
}

}  // namespace
