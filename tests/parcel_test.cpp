// Parcel notices (tipo 100, 101, 102) against the real database and the
// local HTTPS endpoint: the exact bytes posted, the photos attached and the
// queue row afterwards.

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "messages/senders.h"
#include "support/notice_checks.h"
#include "support/sender_fixture.h"

namespace {

using testsupport::Bytea;
using testsupport::DecodeBase64;
using testsupport::ParseJsonOrFail;
using testsupport::SenderFixture;

// JSON text as it appears inside another JSON string (no control
// characters expected).
std::string Quoted(const std::string& text) {
    // Escapes only '"' and '\\', turning a"b\c into a\"b\\c. That is enough to embed the notice
    // JSON inside the msgtext string, because the notice holds no control characters.
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Binary content unique to one photo: NUL, high bytes and the name.
std::string PhotoBytes(const std::string& name) {
    // The length 4 is passed explicitly because the first byte is NUL, which would end a plain C
    // string. PhotoBytes("a1") gives 7 bytes: 4 fixed, 2 from the name and a trailing \x01.
    return std::string("\x00\xff\xd8\x80", 4) + name + "\x01";
}

// Sends parcel notices through the fixture's context and endpoint. The queue row is read back
// before each send.
class ParcelTest : public SenderFixture {
protected:
    // Users 7 and 8 and persons 11 and 12 exist in every test. Parcels use uid 7 and mpid 11, so
    // their notices name person 11.
    void SetUp() override {
        SenderFixture::SetUp();
        db->Exec("INSERT INTO tblusuarios (id,cargo,depto) VALUES (7,'sindico','adm'),(8,'porteiro','port')");
        db->Exec(
            "INSERT INTO tblpessoas (id,nome) VALUES (11,'Ana Lu\xed"
            "sa'),(12,'Bruno')");
    }

    // A parcel of user 7 with the given id and status and nothing else.
    void Parcel(int id, int status) {
        // vid 5, uid 7 and mpid 11 are fixed; the other parcel columns stay at their defaults or
        // NULL.
        db->Exec("INSERT INTO packages (id,vid,uid,mpid,status) VALUES (" + std::to_string(id) + ",5,7,11," +
                 std::to_string(status) + ")");
    }

    // A stored photo; content is an SQL expression (Bytea(...) or NULL).
    int Photo(int id, int uid, int tipo, int objid, const std::string& name, const std::string& content) {
        // The name goes into the SQL as a quoted literal with no escaping, and content is spliced
        // in raw. Names must therefore hold no single quote, and content can be NULL or any bytea
        // expression. Returns the id given back by RETURNING.
        return db->InsertId("INSERT INTO tblfotos (id,uid,tipo,objid,nome,foto) VALUES (" + std::to_string(id) +
                            "," + std::to_string(uid) + "," + std::to_string(tipo) + "," + std::to_string(objid) +
                            ",'" + name + "'," + content + ") RETURNING id");
    }

    void Send(int tipo, int queueId) {
        // Reads the queue row as stored, so the sender sees exactly what Queue inserted.
        auto row = QueueRow(queueId);
        SendMessageEncomenda(*context, tipo, *row);
    }

    // The attachments of the single request posted.
    Json::Value PostedAttachments() {
        // EXPECT rather than ASSERT, because this helper returns a value. The caller's own size
        // ASSERT stops the test if no request was posted.
        EXPECT_EQ(endpoint->RequestCount(), 1u);
        Json::Value request = LastRequest();
        EXPECT_TRUE(request["anexos"].isArray());
        return request["anexos"];
    }
};

// The expected form of one posted attachment; the hand-over flag decides whether the key "saida"
// or "chegada" is present.
struct Attachment {
    std::string name;  // filename and cid
    std::string ext;   // "" when fileextension/filetype must be absent
    std::string type;
    bool handOver;
    std::string bytes;
};

void ExpectAttachment(const Json::Value& got, const Attachment& want) {
    SCOPED_TRACE(want.name);
    ASSERT_TRUE(got.isObject());
    // The exact key set: four keys always, the arrival or hand-over flag, and the extension and
    // type only when the name gives a known one. The list is sorted because jsoncpp returns member
    // names in key order.
    std::vector<std::string> keys = {"attachment", "cid", "data", "filename", want.handOver ? "saida" : "chegada"};
    if (!want.ext.empty()) {
        keys.push_back("fileextension");
        keys.push_back("filetype");
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(got.getMemberNames(), keys);
    EXPECT_EQ(got["filename"].asString(), want.name);
    EXPECT_EQ(got["cid"].asString(), want.name);
    EXPECT_EQ(got["attachment"].asString(), "inline");
    if (!want.ext.empty()) {
        EXPECT_EQ(got["fileextension"].asString(), want.ext);
        EXPECT_EQ(got["filetype"].asString(), want.type);
    }
    const Json::Value& flag = got[want.handOver ? "saida" : "chegada"];
    // The flag must be the boolean true, not a string or a number.
    EXPECT_TRUE(flag.isBool() && flag.asBool());
    ASSERT_TRUE(got["data"].isString());
    const std::string data = got["data"].asString();
    // Standard padded Base64 on one line gives 4 characters per 3 bytes, rounded up.
    // PhotoBytes("a1") is 7 bytes, so (7 + 2) / 3 * 4 = 12 characters.
    EXPECT_EQ(data.size(), (want.bytes.size() + 2) / 3 * 4);  // one line, padded
    EXPECT_EQ(DecodeBase64(data), want.bytes);
}

TEST_F(ParcelTest, MissingParcelIsRecordedAndNothingIsPosted) {
    // The parcel id matches no parcel; the recipient name and the sender columns are set so the
    // test can show they survive.
    int id = Queue(100, 424242, 0, "dest@example.test", "toname,fromemail,fromname",
                   "'Fulano','antigo@example.test','Antigo'");
    Send(100, id);

    EXPECT_EQ(endpoint->RequestCount(), 0u);
    // Status 1 with a reason and a fresh dtstatus. The recipient and sender columns keep their
    // queued values, and msgid stays NULL because nothing was posted.
    EXPECT_EQ(Column(id, "status"), "1");
    EXPECT_EQ(Column(id, "statusmsg"), "Encomenda n\xe3o existe");
    EXPECT_EQ(Column(id, "dtstatus > now() - interval '1 minute'"), "t");
    EXPECT_EQ(Column(id, "toemail"), "dest@example.test");
    EXPECT_EQ(Column(id, "toname"), "Fulano");
    EXPECT_EQ(Column(id, "fromemail"), "antigo@example.test");
    EXPECT_EQ(Column(id, "fromname"), "Antigo");
    EXPECT_EQ(Column(id, "msgid"), "<NULL>");
}

TEST_F(ParcelTest, UnreachableDatabaseLeavesTheRowPending) {
    Parcel(501, 50);
    int id = Queue(100, 501, 0, "dest@example.test");
    testsupport::TempDir nowhere;
    // Only the sender's connection is redirected to a socket with no server; the test's own
    // session still reads the row.
    context->strConnSender = testsupport::UnreachableConnectionString(nowhere.Path());
    Send(100, id);
    EXPECT_EQ(endpoint->RequestCount(), 0u);
    // Status 3 with dtstatus still NULL, unlike a refusal, which stamps dtstatus. A database that
    // cannot be reached leaves the row as it was queued.
    EXPECT_EQ(Column(id, "status"), "3");
    EXPECT_EQ(Column(id, "dtstatus"), "<NULL>");
}

// The whole request, byte for byte: key order at both levels, the parcel
// data object's keys and sources, NULL dates and texts, escaping, and the
// Latin-1 bytes passed through.
TEST_F(ParcelTest, RequestBytesCarryTheParcelDataObject) {
    // msg is the expected parcel data object with its keys in sorted order. The first case shows
    // fractional seconds dropped, a NULL dtsaida sent as "0000-00-00 00:00:00" and NULL texts sent
    // as "". The second shows an unknown mpid giving an empty nome, and recebedor_mpid 12 giving
    // s_nome "Bruno".
    struct Case {
        const char* what;
        int tipo;
        int vid;
        const char* columns;
        const char* values;
        const char* msg;  // the parcel data object's text, with PKGID for the parcel id
    } cases[] = {
        {"arrived, texts with quotes, newline and Latin-1, NULL hand-over", 101, 77,
         "vid,uid,mpid,status,rastreio,remetente,transportadora,nomeentregador,obsentrada,obssaida,"
         "destinatario,dtentrada,dtsaida,recebedor_mpid,recebedor_nome",
         "77,7,11,50,'BR123','Loja \"Boa\"','Correios','Jos\xe9',E'caixa\\namassada',NULL,"
         "'Apto 12','2024-02-29 23:59:58.123456',NULL,NULL,NULL",
         "{\"destinatario\":\"Apto 12\",\"dtcriacao\":\"2024-03-01 07:08:09\","
         "\"dtentrada\":\"2024-02-29 23:59:58\",\"dtsaida\":\"0000-00-00 00:00:00\",\"mpid\":11,"
         "\"nome\":\"Ana Lu\xed"
         "sa\",\"nomeentregador\":\"Jos\xe9\",\"obsentrada\":\"caixa\\namassada\","
         "\"obssaida\":\"\",\"pkgid\":PKGID,\"rastreio\":\"BR123\",\"recebedor_nome\":\"\","
         "\"remetente\":\"Loja \\\"Boa\\\"\",\"s_nome\":\"\",\"status\":50,\"transportadora\":\"Correios\","
         "\"uid\":7}"},
        {"handed over to another person, mpid naming nobody", 102, 78,
         "vid,uid,mpid,status,rastreio,obssaida,dtentrada,dtsaida,recebedor_mpid,recebedor_uid,recebedor_nome",
         "78,8,999,55,'XY9','retirado','2024-01-02 03:04:05','2024-01-03 10:00:00',12,7,'Bruno S.'",
         "{\"destinatario\":\"\",\"dtcriacao\":\"2024-03-01 07:08:09\",\"dtentrada\":\"2024-01-02 03:04:05\","
         "\"dtsaida\":\"2024-01-03 10:00:00\",\"mpid\":999,\"nome\":\"\",\"nomeentregador\":\"\","
         "\"obsentrada\":\"\",\"obssaida\":\"retirado\",\"pkgid\":PKGID,\"rastreio\":\"XY9\","
         "\"recebedor_nome\":\"Bruno S.\",\"remetente\":\"\",\"s_nome\":\"Bruno\",\"status\":55,"
         "\"transportadora\":\"\",\"uid\":8}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pkg = db->InsertId(std::string("INSERT INTO packages (") + c.columns + ") VALUES (" + c.values +
                               ") RETURNING id");
        // A fixed dtcriacao makes the body deterministic; it appears both in the request and
        // inside the notice.
        int id = Queue(c.tipo, pkg, 0, "ana@example.test", "dtcriacao", "'2024-03-01 07:08:09'");
        std::size_t before = endpoint->RequestCount();
        Send(c.tipo, id);
        auto requests = endpoint->Requests();
        ASSERT_EQ(requests.size(), before + 1);
        // Every post goes to the same path, carrying the client id 4321 as a query parameter.
        EXPECT_EQ(requests.back().target, "/cmsg/Message.VORN?clienteid=4321");

        std::string msg = c.msg;
        // The parcel id is known only after the insert, so it replaces the PKGID placeholder here.
        msg.replace(msg.find("PKGID"), 5, std::to_string(pkg));
        // Inside the notice, msg is a nested object, not a string; the whole notice is then
        // escaped into the request's msgtext string.
        const std::string notice =
            "{\"cliente_nome\":\"Condom\xed"
            "nio Jardim\",\"cliente_nome_curto\":\"Jardim\","
            "\"clienteid\":4321,\"msg\":" +
            msg + ",\"tipo\":" + std::to_string(c.tipo) + "}";
        // The request's keys are sorted. anexos is empty because these parcels have no photos,
        // msgtype is 100 for every parcel tipo, and a row queued with delivery type 0 is sent as
        // deliverytype 3.
        const std::string expected =
            "{\"anexos\":[],\"appname\":\"trelvano\",\"build\":2104161432,\"clienteid\":4321,\"cmsgid\":" +
            std::to_string(id) +
            ",\"deliverytype\":3,\"dtcriacao\":\"2024-03-01 07:08:09\",\"email\":\"ana@example.test\","
            "\"msghtml\":\"\",\"msgtext\":\"" +
            Quoted(notice) +
            "\",\"msgtype\":100,\"phone\":\"\",\"subject\":\"\",\"toemail\":\"ana@example.test\","
            "\"toname\":\"\",\"vid\":" +
            std::to_string(c.vid) + "}";
        // Compared byte for byte, so key order, escaping and the non-ASCII bytes all count.
        EXPECT_EQ(requests.back().body, expected);
        EXPECT_EQ(Column(id, "status"), "46");
    }
}

TEST_F(ParcelTest, TypesDifferOnlyInTheNoticeTipo) {
    Parcel(501, 50);
    // One photo, so the compared bodies include an attachment as well.
    Photo(1, 7, 9, 501, "a.jpg", Bytea(PhotoBytes("a")));
    std::vector<std::string> bodies;
    std::vector<int> ids;
    for (int tipo : {100, 101, 102}) {
        // Three rows for one parcel, differing only in their tipo.
        ids.push_back(Queue(tipo, 501, 4, "+5511999990000", "dtcriacao", "'2024-03-01 07:08:09'"));
        Send(tipo, ids.back());
        ASSERT_EQ(endpoint->RequestCount(), ids.size());
        bodies.push_back(endpoint->Bodies().back());
    }
    const std::string& first = bodies[0];
    // msgtype stays 100 for all three tipos; only the escaped tipo at the end of the notice
    // follows the row.
    ASSERT_NE(first.find("\"msgtype\":100,"), std::string::npos);
    ASSERT_NE(first.find("\\\"tipo\\\":100}"), std::string::npos);
    for (std::size_t i = 1; i < bodies.size(); ++i) {
        std::string expected = first;
        const std::string cmsgid = "\"cmsgid\":" + std::to_string(ids[0]) + ",";
        // Row ids differ, so cmsgid is swapped before the comparison.
        expected.replace(expected.find(cmsgid), cmsgid.size(), "\"cmsgid\":" + std::to_string(ids[i]) + ",");
        const std::string tipo = "\\\"tipo\\\":100}";
        // With i = 1, for example, \"tipo\":100} becomes \"tipo\":101}; nothing else in the body
        // may differ.
        expected.replace(expected.find(tipo), tipo.size(), "\\\"tipo\\\":" + std::to_string(100 + i) + "}");
        EXPECT_EQ(bodies[i], expected) << "tipo " << 100 + i;
    }
}

TEST_F(ParcelTest, RecipientKeysFollowTheDeliveryType) {
    Parcel(501, 50);
    const std::string to = "+5511999990000";
    // For each delivery type the support code lists, the recipient keys of the request and the row
    // after acceptance are both checked.
    for (const testsupport::DeliveryCase& c : testsupport::NoticeDeliveryCases()) {
        SCOPED_TRACE(c.queued);
        int id = Queue(100, 501, c.queued, to, "toname", "'Fulano'");
        std::size_t before = endpoint->RequestCount();
        Send(100, id);
        ASSERT_EQ(endpoint->RequestCount(), before + 1);
        Json::Value request = LastRequest();
        EXPECT_EQ(request["msgtype"], 100);
        testsupport::ExpectNoticeRecipient(request, c, to);
        // Accepted: the row names the queued recipient and no name.
        testsupport::ExpectAcceptedNoticeRow(*this, id, to);
    }
}

TEST_F(ParcelTest, RefusedNoticeBlanksTheRecipientNameAndStaysPending) {
    Parcel(501, 50);
    // The endpoint refuses with "caixa cheia"; the row must keep the refusal and stay pending.
    endpoint->SetReply(R"({"mode":"refuse","error":"caixa cheia"})");
    int id = Queue(100, 501, 2, "dest@example.test", "toname", "'Fulano'");
    Send(100, id);
    ASSERT_EQ(endpoint->RequestCount(), 1u);
    // Status 3 with "Erro: " before the endpoint's text and a fresh dtstatus. The queued address
    // is kept, and the recipient name is blanked.
    EXPECT_EQ(Column(id, "status"), "3");
    EXPECT_EQ(Column(id, "statusmsg"), "Erro: caixa cheia");
    EXPECT_EQ(Column(id, "dtstatus > now() - interval '1 minute'"), "t");
    EXPECT_EQ(Column(id, "toemail"), "dest@example.test");
    EXPECT_EQ(Column(id, "toname"), "");
}

TEST_F(ParcelTest, HandedOverParcelCarriesArrivalThenHandOverPhotos) {
    // Status 55 is the one with hand-over photos. The next test shows 0, 54 and 56 without them.
    Parcel(501, 55);
    // Ids chosen so that id order differs from insertion order and the
    // hand-over photo has the lowest id: arrival photos still come first.
    Photo(30, 7, 9, 501, "a2.png", Bytea(PhotoBytes("a2")));
    Photo(20, 7, 9, 501, "a1.jpg", Bytea(PhotoBytes("a1")));
    Photo(10, 7, 10, 501, "p1.jpg", Bytea(PhotoBytes("p1")));
    // Not this parcel's photos of these kinds.
    Photo(11, 8, 9, 501, "other-owner.jpg", Bytea("x"));
    Photo(12, 7, 9, 502, "other-parcel.jpg", Bytea("x"));
    Photo(13, 7, 11, 501, "other-kind.jpg", Bytea("x"));
    int id = Queue(100, 501, 0, "dest@example.test");
    Send(100, id);

    Json::Value anexos = PostedAttachments();
    ASSERT_EQ(anexos.size(), 3u);
    // Arrival photos come in id order, a1 (id 20) before a2 (id 30). The hand-over photo gets the
    // "saida_" prefix and the saida flag, and .jpg maps to ".jpeg".
    ExpectAttachment(anexos[0], {"a1.jpg", ".jpeg", "image/jpeg", false, PhotoBytes("a1")});
    ExpectAttachment(anexos[1], {"a2.png", ".png", "image/png", false, PhotoBytes("a2")});
    ExpectAttachment(anexos[2], {"saida_p1.jpg", ".jpeg", "image/jpeg", true, PhotoBytes("p1")});
    EXPECT_EQ(Column(id, "status"), "46");
}

TEST_F(ParcelTest, ParcelNotHandedOverCarriesArrivalPhotosOnly) {
    for (int status : {0, 54, 56}) {
        SCOPED_TRACE(status);
        // A separate parcel per status keeps photos apart. Status 54, for example, gives parcel
        // 654 with photos 6541 and 6542.
        const int pkg = 600 + status;
        Parcel(pkg, status);
        Photo(pkg * 10 + 1, 7, 9, pkg, "a1.jpg", Bytea(PhotoBytes("a1")));
        Photo(pkg * 10 + 2, 7, 10, pkg, "p1.jpg", Bytea(PhotoBytes("p1")));
        std::size_t before = endpoint->RequestCount();
        Send(100, Queue(100, pkg, 0, "dest@example.test"));
        ASSERT_EQ(endpoint->RequestCount(), before + 1);

        Json::Value anexos = LastRequest()["anexos"];
        ASSERT_EQ(anexos.size(), 1u);
        // Only the arrival photo is attached; the hand-over photo (kind 10) is left out.
        ExpectAttachment(anexos[0], {"a1.jpg", ".jpeg", "image/jpeg", false, PhotoBytes("a1")});
    }
}

// The extension is matched without regard to case: .PNG gives ".png" and .JpG gives ".jpeg". A
// .gif or a name with no extension is still sent, without the extension and type keys. Photos with
// NULL or empty content are left out, and the rest keep their id order.
TEST_F(ParcelTest, FileNameSetsTheTypeAndUnreadablePhotosAreLeftOut) {
    Parcel(501, 50);
    Photo(1, 7, 9, 501, "A.PNG", Bytea(PhotoBytes("A")));
    Photo(2, 7, 9, 501, "null.jpg", "NULL");  // no content
    Photo(3, 7, 9, 501, "c.gif", Bytea(PhotoBytes("c")));
    Photo(4, 7, 9, 501, "empty.jpg", "''::bytea");
    Photo(5, 7, 9, 501, "d.JpG", Bytea(PhotoBytes("d")));
    Photo(6, 7, 9, 501, "semextensao", Bytea(PhotoBytes("s")));
    Send(100, Queue(100, 501, 0, "dest@example.test"));

    Json::Value anexos = PostedAttachments();
    ASSERT_EQ(anexos.size(), 4u);
    ExpectAttachment(anexos[0], {"A.PNG", ".png", "image/png", false, PhotoBytes("A")});
    ExpectAttachment(anexos[1], {"c.gif", "", "", false, PhotoBytes("c")});
    ExpectAttachment(anexos[2], {"d.JpG", ".jpeg", "image/jpeg", false, PhotoBytes("d")});
    ExpectAttachment(anexos[3], {"semextensao", "", "", false, PhotoBytes("s")});
}

// The photo goes out from the bytes read, but only once its cache copy is
// written: a photo that cannot be cached is left out, the others go, and
// the cached copies hold exactly the bytes that were sent.
TEST_F(ParcelTest, PhotoThatCannotBeCachedIsLeftOut) {
    Parcel(501, 50);
    Photo(1, 7, 9, 501, "a.jpg", Bytea(PhotoBytes("a")));
    Photo(2, 7, 9, 501, "b.jpg", Bytea(PhotoBytes("b")));
    Photo(3, 7, 9, 501, "c.jpg", Bytea(PhotoBytes("c")));
    // A file where photo 2's cache directory belongs.
    std::filesystem::create_directories(context->dataDir + "/fotos");
    std::ofstream(context->dataDir + "/fotos/2") << "not a directory";
    int id = Queue(100, 501, 0, "dest@example.test");
    Send(100, id);

    Json::Value anexos = PostedAttachments();
    ASSERT_EQ(anexos.size(), 2u);
    ExpectAttachment(anexos[0], {"a.jpg", ".jpeg", "image/jpeg", false, PhotoBytes("a")});
    ExpectAttachment(anexos[1], {"c.jpg", ".jpeg", "image/jpeg", false, PhotoBytes("c")});
    EXPECT_EQ(testsupport::ReadFile(context->dataDir + "/fotos/1/a.jpg"), PhotoBytes("a"));
    EXPECT_EQ(testsupport::ReadFile(context->dataDir + "/fotos/3/c.jpg"), PhotoBytes("c"));
    // Leaving one photo out does not stop the notice from being accepted.
    EXPECT_EQ(Column(id, "status"), "46");
}

// A photo the database cannot give is not a photo that is absent: the
// notice is not sent without it but waits for the next pass, and goes out
// complete once the photos can be read again.
TEST_F(ParcelTest, PhotosTheDatabaseCannotGiveKeepTheRowPending) {
    // Each case renames a column so that one step of reading photos fails, then renames it back.
    struct Case {
        const char* what;
        const char* breakIt;  // run by the test's own session
        const char* mendIt;
    } cases[] = {
        {"the photos cannot be listed", "ALTER TABLE tblfotos RENAME COLUMN tipo TO tipo_fora",
         "ALTER TABLE tblfotos RENAME COLUMN tipo_fora TO tipo"},
        {"a photo cannot be fetched", "ALTER TABLE tblfotos RENAME COLUMN foto TO foto_fora",
         "ALTER TABLE tblfotos RENAME COLUMN foto_fora TO foto"},
    };
    Parcel(501, 55);
    Photo(1, 7, 9, 501, "a.jpg", Bytea(PhotoBytes("a")));
    Photo(2, 7, 10, 501, "s.jpg", Bytea(PhotoBytes("s")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int id = Queue(100, 501, 0, "dest@example.test");
        const std::size_t posted = endpoint->RequestCount();
        db->Exec(c.breakIt);
        Send(100, id);
        // The column is restored before the checks, so a failed check does not leave the next case
        // with a broken table.
        db->Exec(c.mendIt);
        // Nothing is posted, and the row stays at status 3 with dtstatus NULL, as when the
        // database cannot be reached.
        EXPECT_EQ(endpoint->RequestCount(), posted);
        EXPECT_EQ(Column(id, "status"), "3");
        EXPECT_EQ(Column(id, "dtstatus"), "<NULL>");

        // Once the column is restored, the same row goes out with both photos, arrival first.
        Send(100, id);
        ASSERT_EQ(endpoint->RequestCount(), posted + 1);
        Json::Value anexos = LastRequest()["anexos"];
        ASSERT_EQ(anexos.size(), 2u);
        ExpectAttachment(anexos[0], {"a.jpg", ".jpeg", "image/jpeg", false, PhotoBytes("a")});
        ExpectAttachment(anexos[1], {"saida_s.jpg", ".jpeg", "image/jpeg", true, PhotoBytes("s")});
        EXPECT_EQ(Column(id, "status"), "46");
    }
}

// Photos of megabytes take the same path as small ones: every byte value,
// a length that leaves a Base64 tail, and a body large enough to be mapped
// on its own.
TEST_F(ParcelTest, MegabytePhotoArrivesWhole) {
    std::string big;
    // (3 << 20) + 1 = 3145729 bytes. 3145728 divides by 3, so the extra byte leaves a Base64 tail
    // with padding.
    for (std::size_t i = 0; i < (std::size_t(3) << 20) + 1; ++i) big += static_cast<char>((i * 7919) >> 3);
    Parcel(501, 50);
    Photo(1, 7, 9, 501, "big.jpg", Bytea(big));
    int id = Queue(100, 501, 0, "dest@example.test");
    Send(100, id);

    Json::Value anexos = PostedAttachments();
    ASSERT_EQ(anexos.size(), 1u);
    ExpectAttachment(anexos[0], {"big.jpg", ".jpeg", "image/jpeg", false, big});
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print both multi-megabyte
    // strings.
    EXPECT_TRUE(testsupport::ReadFile(context->dataDir + "/fotos/1/big.jpg") == big);
    EXPECT_EQ(Column(id, "status"), "46");
}

// 12 arrival and 7 hand-over photos. Only the first 10 and the first 5, in id order, are attached,
// arrival first.
TEST_F(ParcelTest, AtMostTenArrivalAndFiveHandOverPhotos) {
    Parcel(501, 55);
    for (int i = 1; i <= 12; ++i) {
        Photo(100 + i, 7, 9, 501, "c" + std::to_string(i) + ".jpg", Bytea(PhotoBytes("c" + std::to_string(i))));
    }
    for (int i = 1; i <= 7; ++i) {
        Photo(200 + i, 7, 10, 501, "s" + std::to_string(i) + ".jpg", Bytea(PhotoBytes("s" + std::to_string(i))));
    }
    Send(100, Queue(100, 501, 0, "dest@example.test"));

    Json::Value anexos = PostedAttachments();
    std::vector<std::string> names;
    for (const Json::Value& a : anexos) names.push_back(a["filename"].asString());
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) expected.push_back("c" + std::to_string(i) + ".jpg");
    for (int i = 1; i <= 5; ++i) expected.push_back("saida_s" + std::to_string(i) + ".jpg");
    EXPECT_EQ(names, expected);
}

}  // namespace
