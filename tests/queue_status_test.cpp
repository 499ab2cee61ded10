// trelvano --queue, run as the real binary against a seeded queue: exact
// figures, the waiting threshold, a starved batch, and the exit codes a
// monitoring check relies on.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>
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

class QueueStatusTest : public ::testing::Test {
protected:
    std::vector<std::string> Env() const {
        // Directories the daemon would need do not matter here, and nothing
        // is created.
        return testsupport::DaemonEnv(78, db.ConnectionString(), dir.Path() + "/never");
    }
    int Queue(const std::vector<std::string>& args, std::string* out, std::string* err) {
        std::vector<std::string> all = {"--queue"};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunDaemon(all, Env(), dir.Path(), out, err, 30000);
    }
    Json::Value QueueJson(const std::vector<std::string>& args, int* code) {
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), args.begin(), args.end());
        std::string out, err;
        *code = Queue(all, &out, &err);
        EXPECT_EQ(err, "");
        return testsupport::ParseJsonOrFail(out);
    }
    // Inserts n pending rows created minutesAgo minutes ago.
    void Pending(int n, int tipo, const std::string& statusmsg, int minutesAgo, bool attempted) {
        db.Exec(
            "INSERT INTO tblmessages (status, tipo, objid, statusmsg, dtstatus, dtcriacao) "
            "SELECT 3, " +
            std::to_string(tipo) + ", g, " + (statusmsg.empty() ? "NULL" : "'" + statusmsg + "'") + ", " +
            (attempted ? "LOCALTIMESTAMP" : "NULL") + ", LOCALTIMESTAMP - interval '" +
            std::to_string(minutesAgo) + " minutes' - g * interval '1 second' FROM generate_series(1, " +
            std::to_string(n) + ") g");
    }

    TempDir dir;
    TestDatabase db;
};

TEST_F(QueueStatusTest, SeededQueueGivesExactFigures) {
    db.Exec(
        "INSERT INTO tblmessages (status, tipo, objid, dtstatus, statusmsg) VALUES "
        "(46, 0, 1, '2026-01-02 03:04:05', 'Enviado'), (46, 100, 2, '2026-01-01 00:00:00', 'Enviado'), "
        "(46, 103, 3, NULL, 'Enviado'), (1, 103, 4, LOCALTIMESTAMP, 'x'), (36, 0, 5, LOCALTIMESTAMP, 'y')");
    Pending(3, 100, "Erro: caixa cheia", 10, true);
    Pending(2, 0, "Erro: destinat\xe1rio inv\xe1lido", 10, true);
    Pending(1, 101, "Erro: x", 10, true);
    Pending(2, 104, "", 5, false);
    Pending(1, 7, "", 5, true);
    Pending(1, 0, "", 45, false);  // the oldest never attempted
    Pending(1, 102, "", 0, false);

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
    EXPECT_GE(q["oldest_unattempted_age_seconds"].asInt(), 45 * 60);
    EXPECT_LT(q["oldest_unattempted_age_seconds"].asInt(), 50 * 60);
    EXPECT_TRUE(q["oldest_unattempted"].isString());
    EXPECT_EQ(q["refused"].asInt(), 6);
    ASSERT_EQ(q["top_refusals"].size(), 3u);
    EXPECT_EQ(q["top_refusals"][0]["text"].asString(), "Erro: caixa cheia");
    EXPECT_EQ(q["top_refusals"][0]["count"].asInt(), 3);
    // Latin-1 in the database, UTF-8 for the reader.
    EXPECT_EQ(q["top_refusals"][1]["text"].asString(), "Erro: destinat\xc3\xa1rio inv\xc3\xa1lido");
    EXPECT_EQ(q["top_refusals"][1]["count"].asInt(), 2);
    EXPECT_EQ(q["unhandled"].asInt(), 3);
    EXPECT_EQ(q["unhandled_by_type"]["104"].asInt(), 2);
    EXPECT_EQ(q["unhandled_by_type"]["7"].asInt(), 1);
    EXPECT_EQ(q["last_delivery"].asString(), "2026-01-02 03:04:05");
    EXPECT_EQ(q["batch_rows"].asInt(), 11);
    EXPECT_EQ(q["batch_blocked"].asInt(), 9);
    EXPECT_FALSE(q["starved"].asBool());
    EXPECT_TRUE(q["overdue"].asBool());
    EXPECT_EQ(q["threshold_minutes"].asInt(), 30);
    EXPECT_FALSE(q["ok"].asBool());

    // A longer threshold lets the same queue pass.
    q = QueueJson({"--older-than", "60"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(q["overdue"].asBool());
    EXPECT_TRUE(q["ok"].asBool());

    std::string out, err;
    EXPECT_EQ(Queue({}, &out, &err), 1);
    EXPECT_EQ(err, "");
    for (const char* line :
         {"pending, refused: 6\n", "       3  Erro: caixa cheia\n",
          "       2  Erro: destinat\xc3\xa1rio inv\xc3\xa1lido\n", "pending, of types no sender handles: 3\n",
          "       2  tipo 104\n", "last delivery: 2026-01-02 03:04:05\n", "WARNING: a pending row has waited 4"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find("starved"), std::string::npos) << out;
    // Nothing was written, nothing created.
    EXPECT_EQ(db.Scalar(snapshot), before);
    EXPECT_FALSE(std::ifstream(dir.Path() + "/never").good());
}

TEST_F(QueueStatusTest, BatchOfRefusedAndUnhandledRowsIsStarved) {
    struct Case {
        int refused, unhandled;  // the oldest rows
        bool starved;
    } cases[] = {
        {30, 20, true},   // the whole batch is blocked: the newer row is never reached
        {30, 19, false},  // one place left: the newer row gets it
        {50, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refused) + " refused, " + std::to_string(c.unhandled) + " unhandled");
        db.Exec("DELETE FROM tblmessages");
        Pending(c.refused, 100, "Erro: caixa cheia", 20, true);
        Pending(c.unhandled, 104, "", 15, true);
        Pending(1, 0, "", 1, false);  // a newer message that could be sent
        int code = -1;
        Json::Value q = QueueJson({}, &code);
        EXPECT_EQ(code, c.starved ? 1 : 0);
        EXPECT_EQ(q["starved"].asBool(), c.starved);
        EXPECT_EQ(q["batch_rows"].asInt(), std::min(50, c.refused + c.unhandled + 1));
        EXPECT_EQ(q["batch_blocked"].asInt(), c.refused + c.unhandled);
        EXPECT_FALSE(q["overdue"].asBool());
        std::string out, err;
        EXPECT_EQ(Queue({}, &out, &err), c.starved ? 1 : 0);
        EXPECT_EQ(out.find("WARNING: the batch is starved") != std::string::npos, c.starved) << out;
    }
}

TEST_F(QueueStatusTest, UnreadableQueueExitsTwoWithOneLine) {
    TempDir nowhere;
    for (const std::string& db : {testsupport::UnreachableConnectionString(nowhere.Path(), "password=s3cret"),
                                  std::string("host=x port")}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--queue"}, std::vector<std::string>{"--queue", "--json"}}) {
            std::string out, err;
            EXPECT_EQ(testsupport::RunDaemon(args, testsupport::DaemonEnv(78, db, dir.Path() + "/never"),
                                             dir.Path(), &out, &err),
                      2);
            EXPECT_EQ(out, "");
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
        }
    }
    // A queue without its table cannot be read either.
    this->db.Exec("DROP TABLE tblmessages");
    std::string out, err;
    EXPECT_EQ(Queue({}, &out, &err), 2);
    EXPECT_NE(err.find("tblmessages"), std::string::npos) << err;
}

}  // namespace
