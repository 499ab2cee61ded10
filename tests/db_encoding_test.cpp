// Databases of any encoding: the daemon's texts stay Latin-1, a row the
// server cannot convert to Latin-1 no longer fails the whole queue, and a
// text that lost characters on its way in is never written back over its
// stored original.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/endpoint.h"
#include "support/pass_runner.h"
#include "support/test_db.h"

namespace {

using testsupport::TestDatabase;
using testsupport::Utf8Text;

const char kFixedReply[] = R"({"mode":"ok","id":"m-1"})";

// The same Latin-1 rows give the same request bytes and the same written
// columns on a LATIN1, a UTF8 and a SQL_ASCII database.
TEST(DbEncoding, LatinOneRowsGiveTheSameRequestsOnEveryEncoding) {
    std::vector<std::string> reference;
    std::string referenceRows;
    for (const char* encoding : {"LATIN1", "UTF8", "SQL_ASCII"}) {
        SCOPED_TRACE(encoding);
        TestDatabase db(encoding);
        ASSERT_EQ(db.Scalar("SHOW server_encoding"), encoding);
        testsupport::QueueOneOfEachKind(db);
        testsupport::TestEndpoint endpoint;
        ASSERT_TRUE(endpoint.Ok());
        endpoint.SetReply(kFixedReply);

        std::vector<std::string> bodies = testsupport::RunOnePass(db.ConnectionString(), endpoint);
        ASSERT_EQ(bodies.size(), 3u);
        EXPECT_NE(bodies[0].find("\"toname\":\"Jos\xe9 Concei\xe7\xe3o\""), std::string::npos) << bodies[0];
        std::string rows = testsupport::WrittenColumns(db);
        EXPECT_EQ(db.Scalar("SELECT count(*) FROM tblmessages WHERE status=46"), "3") << rows;
        if (reference.empty()) {
            reference = bodies;
            referenceRows = rows;
            continue;
        }
        for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], reference[i]) << "request " << i;
        EXPECT_EQ(rows, referenceRows);
    }
}

// The rows of the issue on a UTF8 database: characters Latin-1 cannot hold
// travel as "?", every row is delivered, and a degraded recipient text
// leaves its stored column alone.
TEST(DbEncoding, RowsBeyondLatinOneAreDeliveredOnAUtf8Database) {
    TestDatabase db("UTF8");
    const std::string nguyen = Utf8Text("Nguy\xe1\xbb\x85n");  // U+1EC5 for the e
    const std::string van = Utf8Text("V\xc4\x83n");            // U+0103 for the a
    const std::string nguyenVan = Utf8Text("Nguy\xe1\xbb\x85n V\xc4\x83n");
    const std::string dvorak = Utf8Text("Dvo\xc5\x99\xc3\xa1k");  // U+0159 for the r
    const std::string dvorakMail = Utf8Text("dvo\xc5\x99\xc3\xa1k@example.test");
    db.Exec(
        "INSERT INTO tblvisitas (id,nome,sobrenome,email,telefone,qrcode) VALUES "
        "(1," +
        nguyen + "," + van +
        ",'nguyen@example.test','1','VQ-1'),"
        "(4,'Jos\xe9','Concei\xe7\xe3o','jose@example.test','4','VQ-4')");
    db.Exec("INSERT INTO reporttask (id,vid) VALUES (31,3)");
    db.Exec(
        "INSERT INTO tblmessages (id,status,tipo,objid,deliverytype,toemail,toname,dtcriacao) VALUES "
        "(1,3,0,1,0,'fila@example.test'," +
        nguyenVan +
        ",'2024-05-01 10:00:01'),"
        "(2,3,103,31,3,'r@example.test'," +
        dvorak +
        ",'2024-05-01 10:00:02'),"
        "(3,3,103,31,3,'plain@example.test',NULL,'2024-05-01 10:00:03'),"
        "(4,3,0,4,0,'fila@example.test',NULL,'2024-05-01 10:00:04'),"
        "(5,3,103,31,3," +
        dvorakMail + ",NULL,'2024-05-01 10:00:05')");
    testsupport::TestEndpoint endpoint;
    ASSERT_TRUE(endpoint.Ok());
    endpoint.SetReply(kFixedReply);

    std::vector<std::string> bodies = testsupport::RunOnePass(db.ConnectionString(), endpoint);

    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_NE(bodies[0].find("\"toname\":\"Nguy?n V?n\""), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[3].find("\"toname\":\"Jos\xe9 Concei\xe7\xe3o\""), std::string::npos) << bodies[3];
    EXPECT_NE(bodies[4].find("\"toemail\":\"dvo?\xe1k@example.test\""), std::string::npos) << bodies[4];
    EXPECT_EQ(db.Scalar("SELECT string_agg(id||':'||status, ' ' ORDER BY id) FROM tblmessages"),
              "1:46 2:46 3:46 4:46 5:46");
    // Degraded texts were not written back; the others were.
    EXPECT_EQ(db.Scalar("SELECT toname = " + nguyenVan + " FROM tblmessages WHERE id=1"), "t");
    EXPECT_EQ(db.Scalar("SELECT toemail FROM tblmessages WHERE id=1"), "nguyen@example.test");
    EXPECT_EQ(db.Scalar("SELECT toname FROM tblmessages WHERE id=4"), "Jos\xe9 Concei\xe7\xe3o");
    EXPECT_EQ(db.Scalar("SELECT toemail = " + dvorakMail + " FROM tblmessages WHERE id=5"), "t");
    EXPECT_EQ(db.Scalar("SELECT fromemail FROM tblmessages WHERE id=5"), "noreply@example.test");
    // The visitor's own record is only read.
    EXPECT_EQ(db.Scalar("SELECT nome = " + nguyen + " FROM tblvisitas WHERE id=1"), "t");
}

// The write-back never changes a stored recipient by the way it writes it:
// a text that would be quoted or converted into other bytes (an apostrophe,
// a Latin-1 text that happens to be valid UTF-8, a SQL_ASCII database
// holding UTF-8) is left out of the statement and keeps its stored bytes,
// on every encoding; the request still carries it as read.
TEST(DbEncoding, RecipientsAreWrittenBackOnlyAsTheyWereRead) {
    struct Case {
        const char* what;
        int row;              // queue row; 1 is an invitation, the others report notices
        const char* toemail;  // as the test's LATIN1 session inserts it
        const char* sent;     // in the request, as read
    } cases[] = {
        {"the visitor's e-mail, written", 1, "fila@example.test", "\"toemail\":\"ana@x.test\""},
        {"an apostrophe", 2, "o'brien@x.test", "\"toemail\":\"o'brien@x.test\""},
        {"Latin-1 that happens to be UTF-8", 3, "jo\xc3\xa9@x.test", "\"toemail\":\"jo\xc3\xa9@x.test\""},
        {"UTF-8 beyond Latin-1, raw", 4, "j\xc3\xb5\xc3\xa3o\xe2\x82\xac@x.test",
         "\"toemail\":\"j\xc3\xb5\xc3\xa3o\xe2\x82\xac@x.test\""},
        {"plain Latin-1", 5, "jos\xe9@x.test", "\"toemail\":\"jos\xe9@x.test\""},
        {"ASCII", 6, "plain@x.test", "\"toemail\":\"plain@x.test\""},
    };
    // The stored bytes of a column, in the database's own encoding.
    const auto bytes = [](TestDatabase& db, const char* column, int row) {
        return db.Scalar(std::string("SELECT encode(convert_to(") + column +
                         ", getdatabaseencoding()), 'hex') FROM tblmessages WHERE id=" + std::to_string(row));
    };
    for (const char* encoding : {"LATIN1", "UTF8", "SQL_ASCII"}) {
        SCOPED_TRACE(encoding);
        TestDatabase db(encoding);
        db.Exec(
            "INSERT INTO tblvisitas (id,nome,sobrenome,email,telefone,qrcode) VALUES "
            "(1,'Se\xe1n','O''Brien','ana@x.test','1','VQ-1')");
        db.Exec("INSERT INTO reporttask (id,vid) VALUES (31,3)");
        for (const auto& c : cases) {
            std::string toemail = c.toemail;
            std::string::size_type quote = toemail.find('\'');
            if (quote != std::string::npos) toemail.insert(quote, "'");
            db.Exec(
                "INSERT INTO tblmessages (id,status,tipo,objid,deliverytype,toemail,toname,dtcriacao) VALUES (" +
                std::to_string(c.row) + ",3," + (c.row == 1 ? "0,1" : "103,31") + ",3,'" + toemail +
                "','antigo','2024-05-01 10:00:0" + std::to_string(c.row) + "')");
        }
        std::vector<std::string> emailsBefore;
        for (const auto& c : cases) emailsBefore.push_back(bytes(db, "toemail", c.row));
        const std::string nameBefore = bytes(db, "toname", 1);
        testsupport::TestEndpoint endpoint;
        ASSERT_TRUE(endpoint.Ok());
        endpoint.SetReply(kFixedReply);

        std::vector<std::string> bodies = testsupport::RunOnePass(db.ConnectionString(), endpoint);

        ASSERT_EQ(bodies.size(), 6u);
        EXPECT_EQ(db.Scalar("SELECT string_agg(id||':'||status, ' ' ORDER BY id) FROM tblmessages"),
                  "1:46 2:46 3:46 4:46 5:46 6:46");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_NE(bodies[static_cast<std::size_t>(c.row - 1)].find(c.sent), std::string::npos)
                << bodies[static_cast<std::size_t>(c.row - 1)];
        }
        EXPECT_NE(bodies[0].find("\"toname\":\"Se\xe1n O'Brien\""), std::string::npos) << bodies[0];
        // The invitation writes the visitor's e-mail; its name, with the
        // apostrophe, is left out and the row's name stays. The notices
        // write the empty name and leave every recipient address as stored.
        EXPECT_EQ(bytes(db, "toemail", 1), "616e6140782e74657374");  // ana@x.test
        EXPECT_EQ(bytes(db, "toname", 1), nameBefore);
        for (std::size_t i = 1; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].what);
            EXPECT_EQ(bytes(db, "toemail", cases[i].row), emailsBefore[i]);
            EXPECT_EQ(bytes(db, "toname", cases[i].row), "");
        }
    }
}

}  // namespace
