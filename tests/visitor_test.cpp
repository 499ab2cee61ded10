// Visitor invitations against the real database, the loopback HTTPS endpoint
// and the real invitation card: outcomes in the queue row, the request's
// content byte for byte, and the credential the attached QR code carries.

#include <gtest/gtest.h>
#include <json/value.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "messages/senders.h"
#include "platform/config.h"
#include "support/sender_fixture.h"
#include "utils/DataReader.h"

namespace {

namespace fs = std::filesystem;
using testsupport::DecodeBase64;
using testsupport::ReadFile;
using testsupport::SenderFixture;

// Expected msghtml of every invitation, in Latin-1 bytes. It is compared as a decoded JSON string
// and also, through Quoted, inside the raw body.
const char kHtml[] =
    "<html><body bgcolor=\"#ffffff\" text=\"#000000\"> <b>Voc\xea recebeu um convite digital</b><br> "
    "<img alt=\"Image inline\" src=\"cid:img1.png\" /> <br>Para parar de receber este email, consulte a "
    "administra\xe7\xe3o do local<br><a href='https://www.quenbra.com.br'>Mensagem enviada automaticamente "
    "pelo sistema Quenbra. www.quenbra.com.br</a> </body> </html> ";
// Expected msgtext. Its line feeds are what Quoted must turn into backslash-n in the raw body.
const char kText[] =
    "*Ol\xe1, eu sou o Vimo* O rob\xf4 da Quenbra\nVoc\xea recebeu um convite digital\nAbra esse convite e "
    "mostre na frente do leitor de controle de vivovi do local onde voc\xea ir\xe1 visitar.";

// Columns a pending row already holds from an earlier pass, so that any
// write shows in the row text.
const char kEarlierColumns[] = "toname,fromemail,fromname,dtstatus,statusmsg,msgid,dtcriacao";
// These values pair one for one with kEarlierColumns. The dtcriacao value reappears verbatim in
// the request checked by RequestCarriesTheInvitationByteForByte.
const char kEarlierValues[] =
    "'antigo','old@example.test','Antigo','2001-02-03 04:05:06','Erro: antes','msg-antiga',"
    "'2024-05-06 07:08:09'";

// Every symbol zbarimg finds in the PNG bytes, one per line.
std::string ScanQr(const std::string& png) {
    // The directory and its card file go away when dir leaves scope, after the scan has read the
    // file.
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/card.png";
    // Binary mode keeps the PNG bytes as received. The temporary stream is flushed and closed at
    // the end of the statement, before the scan reads the file.
    std::ofstream(path, std::ios::binary) << png;
    return testsupport::DecodeQrCodes(path);
}

// Also true for an empty string; the credential checks test the length separately.
bool IsLowerHex(const std::string& s) {
    for (char c : s) {
        // The cast to unsigned char keeps isdigit defined for bytes above 127.
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    }
    return true;
}

// Text as a JSON string literal the way the request carries it: Latin-1
// bytes as they are, quotes, backslashes and line feeds escaped.
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // A quote or backslash gets a backslash in front of it and is then copied itself.
        if (c == '"' || c == '\\') out += '\\';
        // A line feed becomes the two characters backslash and n; every other byte, Latin-1
        // included, passes unchanged.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Runs the visitor sender directly on one queue row at a time, using the fixture's db, context,
// endpoint and dataDir.
class VisitorTest : public SenderFixture {
protected:
    // SQL literal of a text, NULL for a null pointer.
    static std::string Lit(const char* s) { return s ? "'" + std::string(s) + "'" : "NULL"; }

    // A null pointer stores SQL NULL in that column. qrcode defaults to NULL, so the visitor
    // starts without a stored credential.
    void AddVisitor(int id, const char* nome, const char* sobrenome, const char* email = "ana@example.test",
                    const char* telefone = "+55 11 91234-5678", const char* qrcode = nullptr) {
        db->Exec("INSERT INTO tblvisitas (id,nome,sobrenome,email,telefone,qrcode) VALUES (" + std::to_string(id) +
                 "," + Lit(nome) + "," + Lit(sobrenome) + "," + Lit(email) + "," + Lit(telefone) + "," +
                 Lit(qrcode) + ")");
    }

    // Queues an invitation for visitor and hands it to the sender as the
    // poll would; returns the queue row's id.
    int Invite(int visitor, int deliverytype = 1) {
        // kEarlierColumns presets the row as an earlier pass left it, so every column the sender
        // writes shows up as a change.
        const int id = Queue(0, visitor, deliverytype, "fila@example.test", kEarlierColumns, kEarlierValues);
        auto row = QueueRow(id);
        // When this returns, any request has already reached the endpoint and the row holds the
        // outcome, so callers check both right away.
        SendMessageToVisitor(*context, *row);
        return id;
    }

    // column may be any SQL expression. The result is "<NULL>" for NULL and "<NOROW>" for a
    // missing visitor.
    std::string Visitor(int id, const std::string& column) {
        return db->Scalar("SELECT " + column + " FROM tblvisitas WHERE id=" + std::to_string(id));
    }

    // For example, visitor 7 gives <dataDir>/convites/7.png.
    std::string CardPath(int visitor) { return dataDir->Path() + "/convites/" + std::to_string(visitor) + ".png"; }

    // Hands queue row id to the sender again, as a later pass would.
    void SendAgain(int id) {
        auto row = QueueRow(id);
        SendMessageToVisitor(*context, *row);
    }

    // The credential the QR code of the last request's card carries.
    std::string ScannedCredential() {
        // The first attachment is the inline card; its base64 data is decoded to PNG bytes before
        // scanning.
        std::string scanned = ScanQr(DecodeBase64(LastRequest()["anexos"][0]["data"].asString()));
        // The scan ends each symbol with a line feed; dropping the last one leaves the bare
        // credential.
        if (!scanned.empty() && scanned.back() == '\n') scanned.pop_back();
        return scanned;
    }
};

// Each case names the columns the sender may write. The row text without them must stay as it was,
// and status and statusmsg must match even when nothing was written.
TEST_F(VisitorTest, EachOutcomeIsRecordedInTheRow) {
    // ConvitesIsAFile replaces the card directory with a plain file, so no card can be written.
    // SenderDatabaseDown points the sender's connection at a socket directory with no server.
    enum class Setup { None, ConvitesIsAFile, SenderDatabaseDown };
    const std::vector<std::string> failureWrites{"dtstatus", "status", "statusmsg"};
    // The refused set lacks status because a refusal leaves status at 3, the value the queued row
    // already holds. The no-reply case, which writes nothing and still reads 3, shows this.
    const std::vector<std::string> refusedWrites{"dtstatus", "statusmsg", "fromemail",
                                                 "fromname", "toemail",   "toname"};
    // An accepted send writes everything a refusal does, plus status and msgid.
    std::vector<std::string> acceptedWrites = refusedWrites;
    acceptedWrites.push_back("status");
    acceptedWrites.push_back("msgid");
    struct Case {
        const char* what;
        int objid;
        Setup setup;
        const char* plan;
        std::size_t posted;
        std::vector<std::string> written;
        const char* status;
        const char* statusmsg;
    } cases[] = {
        {"visitor not found", 999999, Setup::None, R"({"mode":"ok"})", 0, failureWrites, "1",
         "Visita n\xe3o existe"},
        {"no invitation image", 5, Setup::ConvitesIsAFile, R"({"mode":"ok"})", 0, failureWrites, "36",
         "C\xf3"
         "digo QR n\xe3o foi gerado."},
        {"accepted", 5, Setup::None, R"({"mode":"ok","id":"conv-5"})", 1, acceptedWrites, "46", "Enviado"},
        {"refused", 5, Setup::None, R"({"mode":"refuse","error":"sem saldo"})", 1, refusedWrites, "3",
         "Erro: sem saldo"},
        {"no reply", 5, Setup::None, R"({"mode":"close"})", 1, {}, "3", "Erro: antes"},
        {"lookup fails", 5, Setup::SenderDatabaseDown, R"({"mode":"ok"})", 0, {}, "3", "Erro: antes"},
    };
    // One visitor with a Latin-1 name and address serves every case. Its two name parts reappear
    // in toname, joined by a blank.
    AddVisitor(5, "Jo\xe3o", "Concei\xe7\xe3o", "jo\xe3o@example.test");
    // Kept so the case that breaks the sender's connection can restore it right after its send.
    const u_string liveSender = context->strConnSender;
    testsupport::TempDir nowhere;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh queue row per case, so each case starts from the same earlier-pass values.
        const int id = Queue(0, c.objid, 1, "fila@example.test", kEarlierColumns, kEarlierValues);
        // A snapshot of the row without the columns this case may write. Comparing it after the
        // send catches any other write.
        const std::string untouched = RowExcept(id, c.written);
        // Server time before the send; it is the lower bound for dtstatus.
        const std::string start = db->Scalar("SELECT localtimestamp::text");
        // Requests accumulate across cases, so each case counts only its own from here.
        const std::size_t posted = endpoint->RequestCount();
        endpoint->SetReply(c.plan);
        const std::string convites = dataDir->Path() + "/convites";
        if (c.setup == Setup::ConvitesIsAFile) {
            // The directory must be removed first; a file of the same name cannot replace it
            // otherwise.
            fs::remove_all(convites);
            std::ofstream(convites) << "not a directory";
        }
        if (c.setup == Setup::SenderDatabaseDown) {
            context->strConnSender = testsupport::UnreachableConnectionString(nowhere.Path());
        }

        auto row = QueueRow(id);
        SendMessageToVisitor(*context, *row);

        // Both changes are undone before the checks, so the next case runs against the live
        // database and without the blocking file.
        context->strConnSender = liveSender;
        if (c.setup == Setup::ConvitesIsAFile) fs::remove(convites);

        // Only the accepted, refused and no-reply cases reach the endpoint. A missing visitor, a
        // missing card and a failed lookup all stop before posting.
        EXPECT_EQ(endpoint->RequestCount(), posted + c.posted);
        EXPECT_EQ(RowExcept(id, c.written), untouched);
        EXPECT_EQ(Column(id, "status"), c.status);
        EXPECT_EQ(Column(id, "statusmsg"), c.statusmsg);
        // With nothing written, there is no timestamp to check.
        if (c.written.empty()) continue;
        // Column accepts an expression; this one reads t when dtstatus lies between the start time
        // and now.
        EXPECT_EQ(Column(id, "dtstatus >= '" + start + "' AND dtstatus <= localtimestamp"), "t");
        // The failure set (size 3) holds only columns already checked. The sender-side columns
        // follow only for the accepted (8) and refused (6) sets.
        if (c.written.size() == failureWrites.size()) continue;
        EXPECT_EQ(Column(id, "fromemail"), "noreply@example.test");
        EXPECT_EQ(Column(id, "fromname"), "Quenbra");
        EXPECT_EQ(Column(id, "toemail"), "jo\xe3o@example.test");
        EXPECT_EQ(Column(id, "toname"), "Jo\xe3o Concei\xe7\xe3o");
        // Only an accepted send stores the endpoint's id as msgid.
        if (std::string(c.status) == "46") {
            EXPECT_EQ(Column(id, "msgid"), "conv-5");
        }
    }
}

// Compares the whole body as a string, so member order, escaping and raw Latin-1 bytes all count,
// not just the parsed values.
TEST_F(VisitorTest, RequestCarriesTheInvitationByteForByte) {
    AddVisitor(7, "Jo\xe3o", "Concei\xe7\xe3o", "jo\xe3o@example.test", "+55 11 98765-4321");
    const int id = Invite(7, 1);

    auto received = endpoint->Requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/cmsg/Message.VORN?clienteid=4321");
    // The declared charset matches the unescaped Latin-1 bytes in the body.
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=ISO-8859-1");

    Json::Value request = testsupport::ParseJsonOrFail(r.body);
    ASSERT_TRUE(request.isObject());
    EXPECT_EQ(request["msghtml"].asString(), kHtml);
    EXPECT_EQ(request["msgtext"].asString(), kText);
    ASSERT_TRUE(request["anexos"].isArray());
    ASSERT_EQ(request["anexos"].size(), 1u);
    const std::string data = request["anexos"][0]["data"].asString();
    // The attachment is exactly the card file written for visitor 7.
    EXPECT_EQ(DecodeBase64(data), ReadFile(CardPath(7)));
    // The first eight bytes are the PNG signature.
    EXPECT_EQ(DecodeBase64(data).substr(0, 8), "\x89PNG\r\n\x1a\n");

    // Every member, in ascending byte order of the keys, Latin-1 untouched;
    // no sender address or name.
    const std::string expected =
        "{\"anexos\":[{\"attachment\":\"inline\",\"cid\":\"img1.png\",\"data\":\"" + data +
        "\",\"fileextension\":\".png\",\"filename\":\"VORN_Convite.png\",\"filetype\":\"image/png\"}],"
        "\"appname\":\"trelvano\",\"build\":2104161432,\"clienteid\":4321,\"cmsgid\":" +
        std::to_string(id) +
        ",\"deliverytype\":1,\"dtcriacao\":\"2024-05-06 07:08:09\",\"email\":\"jo\xe3o@example.test\","
        "\"msghtml\":" +
        Quoted(kHtml) + ",\"msgtext\":" + Quoted(kText) +
        ",\"msgtype\":0,\"phone\":\"+55 11 98765-4321\",\"subject\":\"Convite digital [000007]\","
        "\"toemail\":\"jo\xe3o@example.test\",\"toname\":\"Jo\xe3o Concei\xe7\xe3o\",\"vid\":7}";
    // dtcriacao comes from kEarlierValues, so the request carries the row's stored creation time,
    // not the send time.
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.body.find("noreply@example.test"), std::string::npos);
    // No key or value contains "from", so neither fromemail nor fromname was sent.
    EXPECT_EQ(r.body.find("from"), std::string::npos);

    EXPECT_EQ(Column(id, "status"), "46");
    EXPECT_EQ(Column(id, "toemail"), "jo\xe3o@example.test");
    EXPECT_EQ(Column(id, "toname"), "Jo\xe3o Concei\xe7\xe3o");
}

// Only deliverytype 0 gets a second attachment; the cases set 0 against 1, 3 and 4.
TEST_F(VisitorTest, EmailDeliveryAddsThePlainAttachment) {
    struct Case {
        int deliverytype;
        std::size_t attachments;
    } cases[] = {{0, 2}, {1, 1}, {3, 1}, {4, 1}};
    AddVisitor(8, "Ana", "Silva");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deliverytype);
        Invite(8, c.deliverytype);
        Json::Value request = LastRequest();
        // The request carries the row's delivery type as a number.
        EXPECT_EQ(request["deliverytype"], c.deliverytype);
        const Json::Value& list = request["anexos"];
        ASSERT_TRUE(list.isArray());
        ASSERT_EQ(list.size(), c.attachments);
        const std::string data = list[0]["data"].asString();
        // The first attachment holds the card file's bytes; the loop below checks that every other
        // attachment has the same data.
        EXPECT_EQ(DecodeBase64(data), ReadFile(CardPath(8)));
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(i);
            const Json::Value& a = list[i];
            EXPECT_EQ(a.getMemberNames(), (std::vector<std::string>{"attachment", "cid", "data", "fileextension",
                                                                    "filename", "filetype"}));
            EXPECT_EQ(a["filename"], "VORN_Convite.png");
            EXPECT_EQ(a["fileextension"], ".png");
            EXPECT_EQ(a["filetype"], "image/png");
            EXPECT_EQ(a["data"].asString(), data);
            // Only the first attachment is inline, with the content id that kHtml's cid:img1.png
            // refers to. A second one carries the same card with both members empty.
            EXPECT_EQ(a["attachment"], i == 0 ? "inline" : "");
            EXPECT_EQ(a["cid"], i == 0 ? "img1.png" : "");
        }
    }
}

// The subject pads the visitor id to six digits (7 gives [000007]), and longer ids pass whole
// (1234567). A missing first or last name leaves toname empty.
TEST_F(VisitorTest, SubjectAndRecipientName) {
    struct Case {
        int visitor;
        const char* nome;
        const char* sobrenome;
        const char* subject;
        const char* toname;
    } cases[] = {
        {7, "Ana", "Silva", "Convite digital [000007]", "Ana Silva"},
        {123456, "Bia", nullptr, "Convite digital [123456]", ""},
        {1234567, nullptr, "Souza", "Convite digital [1234567]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        AddVisitor(c.visitor, c.nome, c.sobrenome);
        const int id = Invite(c.visitor);
        Json::Value request = LastRequest();
        EXPECT_EQ(request["subject"], c.subject);
        EXPECT_EQ(request["toname"], c.toname);
        EXPECT_EQ(request["vid"], c.visitor);
        EXPECT_EQ(Column(id, "status"), "46");
        EXPECT_EQ(Column(id, "toname"), c.toname);  // the empty text, not NULL
    }
}

// A null or empty qrcode gets a fresh credential stored for the visitor; a preset one goes on the
// card unchanged.
TEST_F(VisitorTest, CardCarriesTheVisitorsStoredCredential) {
    const char kPreset[] = "CRED-preset-0001";
    AddVisitor(21, "Ana", "Silva", "a@example.test", "1", nullptr);
    // An empty credential is treated like NULL: the checks on second show it gets a fresh one.
    AddVisitor(22, "Bia", "Souza", "b@example.test", "2", "");
    AddVisitor(23, "Caio", "Lima", "c@example.test", "3", kPreset);

    // The credential scanned from the attached card of visitor's invitation.
    auto invitedWith = [&](int visitor) {
        SCOPED_TRACE(visitor);
        Invite(visitor);
        Json::Value request = LastRequest();
        const std::string png = DecodeBase64(request["anexos"][0]["data"].asString());
        EXPECT_EQ(png, ReadFile(CardPath(visitor)));
        // The card file on disk is readable and writable by its owner only.
        EXPECT_EQ(fs::status(CardPath(visitor)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        std::string scanned = ScanQr(png);
        // An empty scan is compared as a blank, so the failure message shows the scanned text.
        EXPECT_EQ(scanned.empty() ? ' ' : scanned.back(), '\n') << scanned;
        if (!scanned.empty() && scanned.back() == '\n') scanned.pop_back();
        // The card's credential is exactly what the sender stored in the visitor's row.
        EXPECT_EQ(scanned, Visitor(visitor, "qrcode"));
        return scanned;
    };

    const std::string first = invitedWith(21);
    const std::string second = invitedWith(22);
    for (const std::string& fresh : {first, second}) {
        // Fresh credentials are 32 lowercase hex characters.
        EXPECT_EQ(fresh.size(), 32u) << fresh;
        EXPECT_TRUE(IsLowerHex(fresh)) << fresh;
    }
    // The two fresh credentials differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(invitedWith(23), kPreset);
    EXPECT_EQ(Visitor(23, "qrcode"), kPreset);

    // A second invitation carries the same credential.
    EXPECT_EQ(invitedWith(21), first);
    // Inviting again keeps the stored credential instead of replacing it.
    EXPECT_EQ(Visitor(21, "qrcode"), first);
    // Four accepted sends in all: visitors 21, 22, 23, then 21 again.
    EXPECT_EQ(db->Scalar("SELECT count(*) FROM tblmessages WHERE status=46"), "4");
}

// A database fault while the card is made is a passing one: the row stays
// pending, untouched, and the invitation goes out once the fault is gone,
// its card carrying the credential stored for the visitor.
TEST_F(VisitorTest, DatabaseFaultsWhileTheCardIsMadeKeepTheRowPending) {
    // Each case breaks the database at the card step and sends once, expecting no change. It then
    // mends the database and sends again, expecting a normal delivery.
    struct Case {
        const char* what;
        int visitor;
        const char* breakIt;  // run by the test's own session; null: none
        const char* mendIt;
        bool rowLocked;  // another session holds the visitor's row meanwhile
    } cases[] = {
        {"the visitor cannot be read for the card", 41,
         "ALTER TABLE tblvisitas RENAME COLUMN qrcode TO qrcode_fora",
         "ALTER TABLE tblvisitas RENAME COLUMN qrcode_fora TO qrcode", false},
        {"the credential cannot be stored", 42,
         "CREATE FUNCTION recusa() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'recusado'; END$$; "
         "CREATE TRIGGER recusa BEFORE UPDATE ON tblvisitas FOR EACH ROW EXECUTE FUNCTION recusa()",
         "DROP TRIGGER recusa ON tblvisitas; DROP FUNCTION recusa()", false},
        {"the visitor's row is locked past the time-out", 43, nullptr, nullptr, true},
    };
    // The time-out drops to 2 seconds so the locked-row case ends quickly; the old value is put
    // back after the loop.
    const long timeout = VORN::Config.dbTimeoutSeconds;
    VORN::Config.dbTimeoutSeconds = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddVisitor(c.visitor, "Ana", "Souza");
        const int id = Queue(0, c.visitor, 1, "fila@example.test", kEarlierColumns, kEarlierValues);
        // An empty column list means the whole row text must come out unchanged after the failed
        // pass.
        const std::string untouched = RowExcept(id, {});
        const std::size_t posted = endpoint->RequestCount();
        // The test's own session does the breaking. The rename makes qrcode unreadable; the
        // trigger makes any update of tblvisitas raise an error.
        if (c.breakIt != nullptr) db->Exec(c.breakIt);
        {
            // Scoped to this block, so the row lock goes before the mend and the second pass.
            std::unique_ptr<testsupport::HeldLocks> holder;
            if (c.rowLocked) {
                // Another session holds the visitor's row FOR UPDATE for the whole first send, so
                // the sender waits until the 2-second time-out.
                holder = std::make_unique<testsupport::HeldLocks>(
                    db->ConnectionString(), std::vector<std::string>{"SELECT 1 FROM tblvisitas WHERE id=" +
                                                                     std::to_string(c.visitor) + " FOR UPDATE"});
            }
            SendAgain(id);
        }
        if (c.mendIt != nullptr) db->Exec(c.mendIt);
        // The failed pass posted nothing, left every column of the row as it was and stored no
        // credential.
        EXPECT_EQ(endpoint->RequestCount(), posted);
        EXPECT_EQ(RowExcept(id, {}), untouched);
        EXPECT_EQ(Visitor(c.visitor, "qrcode"), "<NULL>");

        // The second pass after the mend sends one request whose card carries the newly stored
        // 32-character credential.
        SendAgain(id);
        ASSERT_EQ(endpoint->RequestCount(), posted + 1);
        EXPECT_EQ(Column(id, "status"), "46");
        EXPECT_EQ(ScannedCredential(), Visitor(c.visitor, "qrcode"));
        EXPECT_EQ(Visitor(c.visitor, "length(qrcode)"), "32");
    }
    VORN::Config.dbTimeoutSeconds = timeout;
}

// A stored credential that lost characters when read (a UTF8 database
// holding characters Latin-1 cannot) is never put on a card: a QR code of
// the copy would not open the door. The row gets status 36 and the log an
// error naming the visitor; a credential read whole goes out as usual.
TEST_F(VisitorTest, CredentialThatLostCharactersWhenReadIsNeverSent) {
    // Swaps the fixture's database for a UTF8 one and points both connections at it, so a stored
    // character outside Latin-1 can exist.
    db = std::make_unique<testsupport::TestDatabase>("UTF8");
    context->strConnPoll = db->ConnectionString();
    context->strConnSender = db->ConnectionString();
    std::ostringstream logged;
    // The default logger is replaced by one writing level and message into logged, and restored
    // once both invitations have run.
    auto previous = spdlog::default_logger();
    auto logger =
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);

    AddVisitor(31, "Ana", "Souza", "a@example.test", "1", "x");
    AddVisitor(32, "Bia", "Lima", "b@example.test", "2", "QR-inteiro-32");
    // Exec's client encoding is LATIN1, so the character outside Latin-1 goes in through Utf8Text,
    // which builds it on the server from hex.
    db->Exec("UPDATE tblvisitas SET qrcode=" + testsupport::Utf8Text("QR\xe2\x82\xac-31") + " WHERE id=31");
    const int lost = Invite(31);
    const int whole = Invite(32);
    spdlog::set_default_logger(previous);

    // The degraded credential stops the invitation with status 36, no card file and no request.
    EXPECT_EQ(Column(lost, "status"), "36");
    EXPECT_EQ(Column(lost, "statusmsg"),
              "C\xf3"
              "digo QR n\xe3o foi gerado.");
    EXPECT_FALSE(fs::exists(CardPath(31)));
    EXPECT_NE(logged.str().find("error invitation 31: the access credential of visitor 31 "), std::string::npos)
        << logged.str();
    // The stored original stays as it was, not overwritten by its degraded copy.
    EXPECT_EQ(Visitor(31, "qrcode = " + testsupport::Utf8Text("QR\xe2\x82\xac-31")), "t");

    // Only visitor 32's invitation reached the endpoint.
    ASSERT_EQ(endpoint->RequestCount(), 1u);
    EXPECT_EQ(Column(whole, "status"), "46");
    EXPECT_EQ(ScannedCredential(), "QR-inteiro-32");
}

}  // namespace
