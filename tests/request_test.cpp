// The outbound request against the real database and the loopback HTTPS
// endpoint: how every kind of reply is judged and recorded in the queue row,
// and the exact bytes that go out.

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "messages/reply.h"
#include "messages/submit.h"
#include "platform/json_grammar.h"
#include "platform/json_text.h"
#include "support/sender_fixture.h"
#include "utils/DataReader.h"

namespace {

using testsupport::SenderFixture;

// Both values go to SubmitMessage as the recipient and must reach the row unchanged. The name
// holds raw Latin-1 bytes.
const char kToEmail[] = "destino@example.test";
const char kToName[] = "Jo\xe3o Concei\xe7\xe3o";

// Columns a pending row already holds from an earlier pass, so that any
// write, even of an equal-looking value, shows in the row text.
const char kEarlierColumns[] = "toname,fromemail,fromname,dtstatus,statusmsg,msgid";
// Every value here differs from what SubmitMessage writes, so each column it writes, even with a
// similar value, changes the row text.
const char kEarlierValues[] =
    "'antigo','old@example.test','Antigo','2001-02-03 04:05:06','Erro: antes','msg-antiga'";

class SubmitMessageTest : public SenderFixture {
protected:
    // Submits request for queue row id to host, as a sender would.
    void Submit(int id, const RequestMap& request, const std::string& host) {
        // A fresh DataReader is connected to the fixture's database for each submit. It is passed
        // with the loaded row, the host and the recipient constants, as a sender would pass them.
        VORN::DataReader sender("SubmitMessageTest");
        sender.Connect(u_string(db->ConnectionString()));
        auto row = QueueRow(id);
        SubmitMessage(*context, sender, *row, request, u_string(host), kToEmail, kToName);
    }

    // An address where nothing listens: an endpoint that was started and
    // stopped again.
    std::string DeadHost() {
        // The endpoint is destroyed when DeadHost returns, but its Host string survives.
        // Connecting to that host then fails, which gives the "connection refused" case.
        testsupport::TestEndpoint gone;
        return gone.Host();
    }
};

// Accepted expects status 46, "Enviado" and msgid. Refused expects status 3 and an "Erro: "
// statusmsg. NothingWritten expects the row to stay exactly as queued.
enum class Outcome { Accepted, Refused, NothingWritten };

TEST_F(SubmitMessageTest, JudgesEveryKindOfReply) {
    // Arrays nested inside the reply object, for the nesting limit.
    const auto nested = [](int arrays) {
        Json::Value plan(Json::objectValue);
        plan["mode"] = "body";
        plan["body"] =
            "{\"ret\":0,\"id\":\"fundo\",\"n\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
        return VORN::JsonText(plan);
    };
    const std::string atLimitPlan = nested(VORN::kJsonMaxDepth - 1);
    const std::string overLimitPlan = nested(VORN::kJsonMaxDepth);
    // The 100000 brackets are never closed. The sender must still judge this a refused reply.
    const std::string deepPlan = R"({"mode":"body","body":")" + std::string(100000, '[') + "\"}";
    struct Case {
        const char* what;
        const char* plan;  // reply plan of the endpoint; null: nobody listens
        Outcome outcome;
        // The text is compared with msgid when the case is accepted and with statusmsg when it is
        // refused. A refusal always gets the "Erro: " prefix, with nothing after it when the reply
        // has no usable error string.
        const char* text;  // accepted: msgid; refused: statusmsg
    } cases[] = {
        {"ret 0 with string id", R"({"mode":"ok","id":"abc-123"})", Outcome::Accepted, "abc-123"},
        {"ret 9 without id", R"({"mode":"body","body":"{\"ret\":9}"})", Outcome::Accepted, ""},
        {"ret 0 with numeric id", R"({"mode":"ok","id":12345})", Outcome::Accepted, ""},
        {"ret 0 with HTTP 500", R"({"mode":"ok","id":"s500","status":500})", Outcome::Accepted, "s500"},
        {"ret 2 with error", R"({"mode":"refuse","error":"caixa cheia"})", Outcome::Refused, "Erro: caixa cheia"},
        {"Latin-1 error text", R"({"mode":"refuse","ret":7,"error":"n\u00e3o h\u00e1 cr\u00e9dito"})",
         Outcome::Refused,
         "Erro: n\xe3o h\xe1 cr\xe9"
         "dito"},
        {"ret 2 without error", R"({"mode":"body","body":"{\"ret\":2}"})", Outcome::Refused, "Erro: "},
        {"error that is no string", R"({"mode":"body","body":"{\"ret\":2,\"error\":17}"})", Outcome::Refused,
         "Erro: "},
        // A ret that is not a number must never pass for an acceptance.
        {"ret a word", R"({"mode":"body","body":"{\"ret\":\"erro\",\"error\":\"quota\"}"})", Outcome::Refused,
         "Erro: quota"},
        {"ret the text 0", R"({"mode":"body","body":"{\"ret\":\"0\",\"id\":\"s0\"}"})", Outcome::Accepted, "s0"},
        {"ret the text 9", R"({"mode":"body","body":"{\"ret\":\"9\"}"})", Outcome::Accepted, ""},
        {"ret the text 2", R"({"mode":"body","body":"{\"ret\":\"2\",\"error\":\"e2\"}"})", Outcome::Refused,
         "Erro: e2"},
        // Out of the int range: cut to 32 bits these would read as 9 and 0.
        {"ret 2^32 + 9", R"({"mode":"body","body":"{\"ret\":4294967305,\"error\":\"big\"}"})", Outcome::Refused,
         "Erro: big"},
        {"ret -2^32", R"({"mode":"body","body":"{\"ret\":-4294967296,\"error\":\"neg\"}"})", Outcome::Refused,
         "Erro: neg"},
        {"ret the text 2^32 + 9", R"({"mode":"body","body":"{\"ret\":\"4294967305\",\"error\":\"s\"}"})",
         Outcome::Refused, "Erro: s"},
        {"ret 9.0", R"({"mode":"body","body":"{\"ret\":9.0,\"id\":\"r9\"}"})", Outcome::Accepted, "r9"},
        {"ret the empty text", R"({"mode":"body","body":"{\"ret\":\"\",\"error\":\"e\"}"})", Outcome::Refused,
         "Erro: e"},
        {"ret true", R"({"mode":"body","body":"{\"ret\":true,\"error\":\"t\"}"})", Outcome::Refused, "Erro: t"},
        {"ret false", R"({"mode":"body","body":"{\"ret\":false,\"error\":\"f\"}"})", Outcome::Refused, "Erro: f"},
        {"ret an object", R"({"mode":"body","body":"{\"ret\":{},\"error\":\"o\"}"})", Outcome::Refused, "Erro: o"},
        {"ret an array", R"({"mode":"body","body":"{\"ret\":[0],\"error\":\"a\"}"})", Outcome::Refused, "Erro: a"},
        {"ret null", R"({"mode":"body","body":"{\"ret\":null,\"error\":\"n\"}"})", Outcome::NothingWritten, ""},
        {"not JSON", R"({"mode":"garbage"})", Outcome::Refused, "Erro: "},
        {"JSON with trailing text", R"({"mode":"body","body":"{\"ret\":0} x"})", Outcome::Refused, "Erro: "},
        {"trailing comma", R"({"mode":"body","body":"{\"ret\":0,}"})", Outcome::Refused, "Erro: "},
        // A byte order mark is skipped only at the very start of the reply.
        {"byte order mark", R"({"mode":"body","body":"\u00ef\u00bb\u00bf{\"ret\":0,\"id\":\"bom\"}"})",
         Outcome::Accepted, "bom"},
        {"byte order mark alone", R"({"mode":"body","body":"\u00ef\u00bb\u00bf"})", Outcome::Refused, "Erro: "},
        {"two byte order marks", R"({"mode":"body","body":"\u00ef\u00bb\u00bf\u00ef\u00bb\u00bf{\"ret\":0}"})",
         Outcome::Refused, "Erro: "},
        {"byte order mark after a blank", R"({"mode":"body","body":" \u00ef\u00bb\u00bf{\"ret\":0}"})",
         Outcome::Refused, "Erro: "},
        {"byte order mark after the value", R"({"mode":"body","body":"{\"ret\":0}\u00ef\u00bb\u00bf"})",
         Outcome::Refused, "Erro: "},
        {"nesting too deep", deepPlan.c_str(), Outcome::Refused, "Erro: "},
        {"nesting one level over the limit", overLimitPlan.c_str(), Outcome::Refused, "Erro: "},
        {"nesting at the limit", atLimitPlan.c_str(), Outcome::Accepted, "fundo"},
        // Only text that follows the JSON grammar exactly is a reply.
        {"raw TAB in a string", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"a\tb\"}"})", Outcome::Refused,
         "Erro: "},
        {"raw LF in the error", R"({"mode":"body","body":"{\"ret\":2,\"error\":\"a\nb\"}"})", Outcome::Refused,
         "Erro: "},
        {"ret 00", R"({"mode":"body","body":"{\"ret\":00,\"id\":\"z\"}"})", Outcome::Refused, "Erro: "},
        {"ret -", R"({"mode":"body","body":"{\"ret\":-}"})", Outcome::Refused, "Erro: "},
        {"ret +0", R"({"mode":"body","body":"{\"ret\":+0}"})", Outcome::Refused, "Erro: "},
        {"ret 0.", R"({"mode":"body","body":"{\"ret\":0.}"})", Outcome::Refused, "Erro: "},
        {"ret 1.e5", R"({"mode":"body","body":"{\"ret\":1.e5}"})", Outcome::Refused, "Erro: "},
        {"block comment between members", R"({"mode":"body","body":"{\"ret\":0,/*c*/\"id\":\"cm\"}"})",
         Outcome::Refused, "Erro: "},
        {"block comment after a value", R"({"mode":"body","body":"{\"ret\":0/*c*/,\"id\":\"c2\"}"})",
         Outcome::Refused, "Erro: "},
        {"line comment", R"({"mode":"body","body":"{\"ret\":0,//c\n\"id\":\"lc\"}"})", Outcome::Refused, "Erro: "},
        {"unknown escape", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"a\\xb\"}"})", Outcome::Refused, "Erro: "},
        {"NUL after the value", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"nul\"}\u0000"})", Outcome::Refused,
         "Erro: "},
        {"whitespace around the value", R"({"mode":"body","body":" \r\n\t{\"ret\":0,\"id\":\"ws\"} \r\n\t"})",
         Outcome::Accepted, "ws"},
        {"ret 9E0", R"({"mode":"body","body":"{\"ret\":9E0,\"id\":\"e9\"}"})", Outcome::Accepted, "e9"},
        // Beyond the double's range, but JSON all the same (jsoncpp refused it).
        {"number beyond the double's range", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"big\",\"n\":1e400}"})",
         Outcome::Accepted, "big"},
        {"ret -0", R"({"mode":"body","body":"{\"ret\":-0,\"id\":\"m0\"}"})", Outcome::Accepted, "m0"},
        // A number with a fraction or an exponent counts when its digits
        // denote exactly 0 or 9; a double would round the others to them.
        {"ret 0.0", R"({"mode":"body","body":"{\"ret\":0.0,\"id\":\"f0\"}"})", Outcome::Accepted, "f0"},
        {"ret -0.0e-7", R"({"mode":"body","body":"{\"ret\":-0.0e-7,\"id\":\"f1\"}"})", Outcome::Accepted, "f1"},
        {"ret 9.00", R"({"mode":"body","body":"{\"ret\":9.00,\"id\":\"f2\"}"})", Outcome::Accepted, "f2"},
        {"ret 90e-1", R"({"mode":"body","body":"{\"ret\":90e-1,\"id\":\"f3\"}"})", Outcome::Accepted, "f3"},
        {"ret 0.009e+3", R"({"mode":"body","body":"{\"ret\":0.009e+3,\"id\":\"f4\"}"})", Outcome::Accepted, "f4"},
        {"ret 0e99999999999999999999",
         R"({"mode":"body","body":"{\"ret\":0e99999999999999999999,\"id\":\"f5\"}"})", Outcome::Accepted, "f5"},
        {"ret 0.5", R"({"mode":"body","body":"{\"ret\":0.5,\"error\":\"r1\"}"})", Outcome::Refused, "Erro: r1"},
        {"ret -0.7", R"({"mode":"body","body":"{\"ret\":-0.7,\"error\":\"r2\"}"})", Outcome::Refused, "Erro: r2"},
        {"ret 9.99", R"({"mode":"body","body":"{\"ret\":9.99,\"error\":\"r3\"}"})", Outcome::Refused, "Erro: r3"},
        {"ret 1e-400", R"({"mode":"body","body":"{\"ret\":1e-400,\"error\":\"r4\"}"})", Outcome::Refused,
         "Erro: r4"},
        {"ret 9.0000000000000001", R"({"mode":"body","body":"{\"ret\":9.0000000000000001,\"error\":\"r5\"}"})",
         Outcome::Refused, "Erro: r5"},
        {"ret 8.9999999999999999", R"({"mode":"body","body":"{\"ret\":8.9999999999999999,\"error\":\"r6\"}"})",
         Outcome::Refused, "Erro: r6"},
        {"ret -9", R"({"mode":"body","body":"{\"ret\":-9,\"error\":\"r7\"}"})", Outcome::Refused, "Erro: r7"},
        {"ret 9e1", R"({"mode":"body","body":"{\"ret\":9e1,\"error\":\"r8\"}"})", Outcome::Refused, "Erro: r8"},
        {"ret 0.9", R"({"mode":"body","body":"{\"ret\":0.9,\"error\":\"r9\"}"})", Outcome::Refused, "Erro: r9"},
        {"ret 9e-99999999999999999999",
         R"({"mode":"body","body":"{\"ret\":9e-99999999999999999999,\"error\":\"ra\"}"})", Outcome::Refused,
         "Erro: ra"},
        {"ret 99e-1", R"({"mode":"body","body":"{\"ret\":99e-1,\"error\":\"rb\"}"})", Outcome::Refused,
         "Erro: rb"},
        // A lone surrogate is a valid escape that names no character.
        {"lone surrogate escape", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"\\ud800\"}"})", Outcome::Accepted,
         "?"},
        {"surrogate pair escape", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"x\\ud83d\\ude00\"}"})",
         Outcome::Accepted, "x?"},
        {"escaped Latin-1 letter", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"\\u00e7a\"}"})",
         Outcome::Accepted,
         "\xe7"
         "a"},
        {"raw UTF-8 and DEL in a string", R"({"mode":"body","body":"{\"ret\":0,\"id\":\"\u00c3\u00a7\u007f\"}"})",
         Outcome::Accepted, "\xe7\x7f"},
        {"ret the text 00000000009", R"({"mode":"body","body":"{\"ret\":\"00000000009\",\"id\":\"z9\"}"})",
         Outcome::Accepted, "z9"},
        {"ret the text INT_MIN with leading zeros",
         R"({"mode":"body","body":"{\"ret\":\"-000000000000000000002147483648\",\"error\":\"min\"}"})",
         Outcome::Refused, "Erro: min"},
        {"ret the text of twenty nines",
         R"({"mode":"body","body":"{\"ret\":\"99999999999999999999\",\"error\":\"n\"}"})", Outcome::Refused,
         "Erro: n"},
        {"ret the text of zeros then 2^32 + 9",
         R"({"mode":"body","body":"{\"ret\":\"0000000004294967305\",\"error\":\"z\"}"})", Outcome::Refused,
         "Erro: z"},
        {"empty reply", R"({"mode":"body","body":""})", Outcome::NothingWritten, ""},
        {"no ret", R"({"mode":"body","body":"{\"id\":\"x\",\"error\":\"y\"}"})", Outcome::NothingWritten, ""},
        {"array", R"({"mode":"body","body":"[1]"})", Outcome::NothingWritten, ""},
        {"array of a reply", R"({"mode":"body","body":"[{\"ret\":0}]"})", Outcome::NothingWritten, ""},
        {"number", R"({"mode":"body","body":"5"})", Outcome::NothingWritten, ""},
        {"string", R"({"mode":"body","body":"\"x\""})", Outcome::NothingWritten, ""},
        {"null", R"({"mode":"body","body":"null"})", Outcome::NothingWritten, ""},
        {"connection dropped", R"({"mode":"close"})", Outcome::NothingWritten, ""},
        {"connection refused", nullptr, Outcome::NothingWritten, ""},
    };
    // The dead host is made once and reused for the single case with a null plan.
    const std::string dead = DeadHost();
    // The request content is irrelevant here; only the reply decides the outcome.
    const RequestMap request{{"cmsgid", 1}, {"msgtext", "x"}};
    // status is left out of refusedWrites. A refusal must therefore leave status as queued, and
    // the later check requires that value to be 3. A refusal also leaves msgid untouched, while an
    // acceptance writes both status and msgid.
    const std::vector<std::string> refusedWrites{"dtstatus", "statusmsg", "fromemail",
                                                 "fromname", "toemail",   "toname"};
    std::vector<std::string> acceptedWrites = refusedWrites;
    acceptedWrites.push_back("status");
    acceptedWrites.push_back("msgid");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh row that holds the earlier values.
        const int id = Queue(100, 1, 0, "old@example.test", kEarlierColumns, kEarlierValues);
        const std::vector<std::string> written = c.outcome == Outcome::Accepted  ? acceptedWrites
                                                 : c.outcome == Outcome::Refused ? refusedWrites
                                                                                 : std::vector<std::string>{};
        // RowExcept snapshots every column that the case is not expected to write. Comparing it
        // after the submit catches any stray write.
        const std::string untouched = RowExcept(id, written);
        // Taking the start time from the database clock keeps the dtstatus window on the same
        // clock as the value the sender writes.
        const std::string start = db->Scalar("SELECT localtimestamp::text");
        const std::size_t posted = endpoint->RequestCount();
        const bool listening = c.plan != nullptr;
        if (c.plan != nullptr) endpoint->SetReply(c.plan);

        Submit(id, request, listening ? endpoint->Host() : dead);

        // Exactly one request is counted when something listens. A refused connection posts
        // nothing.
        EXPECT_EQ(endpoint->RequestCount(), posted + (listening ? 1 : 0));
        EXPECT_EQ(RowExcept(id, written), untouched);
        // For NothingWritten the excluded list is empty, so the comparison above already covered
        // the whole row.
        if (c.outcome == Outcome::NothingWritten) continue;
        if (c.outcome == Outcome::Accepted) {
            EXPECT_EQ(Column(id, "status"), "46");
            EXPECT_EQ(Column(id, "statusmsg"), "Enviado");
            EXPECT_EQ(Column(id, "msgid"), c.text);
        } else {
            EXPECT_EQ(Column(id, "status"), "3");
            EXPECT_EQ(Column(id, "statusmsg"), c.text);
        }
        EXPECT_EQ(Column(id, "dtstatus >= '" + start + "' AND dtstatus <= localtimestamp"), "t");
        // Both outcomes replace the earlier sender columns with the fixed sender address and name,
        // and store the recipient constants as given.
        EXPECT_EQ(Column(id, "fromemail"), "noreply@example.test");
        EXPECT_EQ(Column(id, "fromname"), "Quenbra");
        EXPECT_EQ(Column(id, "toemail"), kToEmail);
        EXPECT_EQ(Column(id, "toname"), kToName);
    }
}

// The body must come out with its keys in sorted order at both levels, whatever the filling order.
// Latin-1 bytes are sent raw, with only the quotes and the newline escaped. The Content-Type
// header declares ISO-8859-1.
TEST_F(SubmitMessageTest, PostsSortedKeysAndLatin1BytesToTheClientPath) {
    Json::Value image(Json::objectValue);
    image["filename"] = "VORN_Convite.png";
    image["data"] = "iVBORw0KGgo=";
    image["cid"] = "img1.png";
    image["attachment"] = "inline";
    image["filetype"] = "image/png";
    image["fileextension"] = ".png";
    Json::Value anexos(Json::arrayValue);
    anexos.append(image);

    // Filled in reverse order: the body must not follow the order of filling.
    RequestMap request;
    request["vid"] = 11;
    request["toname"] = kToName;
    request["toemail"] = "jo\xe3o@example.test";
    request["subject"] = "Convite digital [000011]";
    request["phone"] = "+55 11 91234-5678";
    request["msgtype"] = 0;
    request["msgtext"] = "*Ol\xe1*\nlinha \"dois\"";
    request["msghtml"] = "<b>Voc\xea</b>";
    request["email"] = "jo\xe3o@example.test";
    request["dtcriacao"] = "2024-05-06 07:08:09";
    request["deliverytype"] = 1;
    request["cmsgid"] = 99;
    request["clienteid"] = kClientId;
    // BuildNumber() is the value the expected body carries as "build".
    request["build"] = BuildNumber();
    request["appname"] = "trelvano";
    request["anexos"] = anexos;

    // The endpoint's reply is not set here, and with that reply the row must end accepted with
    // status 46.
    const int id = Queue(0, 11, 1, "x@example.test");
    Submit(id, request, endpoint->Host());

    auto received = endpoint->Requests();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/cmsg/Message.VORN?clienteid=4321");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=ISO-8859-1");
    EXPECT_EQ(r.body,
              "{\"anexos\":[{\"attachment\":\"inline\",\"cid\":\"img1.png\",\"data\":\"iVBORw0KGgo=\","
              "\"fileextension\":\".png\",\"filename\":\"VORN_Convite.png\",\"filetype\":\"image/png\"}],"
              "\"appname\":\"trelvano\",\"build\":2104161432,\"clienteid\":4321,\"cmsgid\":99,"
              "\"deliverytype\":1,\"dtcriacao\":\"2024-05-06 07:08:09\",\"email\":\"jo\xe3o@example.test\","
              "\"msghtml\":\"<b>Voc\xea</b>\",\"msgtext\":\"*Ol\xe1*\\nlinha \\\"dois\\\"\",\"msgtype\":0,"
              "\"phone\":\"+55 11 91234-5678\",\"subject\":\"Convite digital [000011]\","
              "\"toemail\":\"jo\xe3o@example.test\",\"toname\":\"Jo\xe3o Concei\xe7\xe3o\",\"vid\":11}");
    EXPECT_EQ(Column(id, "status"), "46");
}

// Every malformed text, including a NUL inside the given length, yields the same error object:
// keys "desc" and "ret", with ret the int 1 and a non-empty desc. Only a null pointer yields a
// null value.
TEST(ParseReply, NullEmptyAndBrokenText) {
    EXPECT_TRUE(ParseReply(nullptr).isNull());
    const std::string texts[] = {"",
                                 "{",
                                 "{\"ret\":0,}",
                                 "[0,]",
                                 "<html>",
                                 "{\"ret\":0} {}",
                                 "// c\n{\"ret\":0}",
                                 "{'ret':0}",
                                 "{\"ret\":NaN}",
                                 "\xef\xbb\xbf",
                                 "\xef\xbb\xbf\xef\xbb\xbf{\"ret\":0}",
                                 " \xef\xbb\xbf{\"ret\":0}",
                                 "{\"ret\":0}\xef\xbb\xbf",
                                 std::string(100000, '['),
                                 "{\"ret\":0,\"id\":\"a\tb\"}",
                                 "{\"ret\":00}",
                                 "{\"ret\":-}",
                                 "{\"ret\":+0}",
                                 "{\"ret\":0.}",
                                 "{\"ret\":1.e5}",
                                 "{\"ret\":0,/*c*/\"id\":\"cm\"}",
                                 "{\"ret\":0,//c\n\"id\":\"lc\"}",
                                 std::string("{\"ret\":0}\0", 10),
                                 std::string("{\"ret\":0,\"id\":\"a\0b\"}", 19)};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        // The length form reads the whole buffer, so a NUL inside it breaks the reply. The
        // zero-terminated form used below stops at the first NUL.
        Json::Value v = ParseReply(text.data(), text.size());
        ASSERT_TRUE(v.isObject());
        EXPECT_EQ(v.getMemberNames(), (std::vector<std::string>{"desc", "ret"}));
        EXPECT_TRUE(v["ret"].isInt());
        EXPECT_EQ(v["ret"].asInt(), 1);
        ASSERT_TRUE(v["desc"].isString());
        EXPECT_FALSE(v["desc"].asString().empty());
    }
    // A byte order mark that opens the reply is not part of it.
    EXPECT_EQ(ParseReply("\xef\xbb\xbf{\"ret\":9}")["ret"].asInt(), 9);
    // The zero-terminated form reads up to the first NUL.
    EXPECT_EQ(ParseReply("{\"ret\":9}\0x")["ret"].asInt(), 9);
    // A lone Latin-1 byte in a string is kept as the same byte.
    Json::Value ok = ParseReply("{\"ret\":0,\"id\":\"a\xe7\"}");
    ASSERT_TRUE(ok.isObject());
    EXPECT_EQ(ok["id"].asString(), "a\xe7");
    // Valid JSON that is not an object comes back as parsed. Deciding that it is no reply is left
    // to the caller, which writes nothing for arrays, as the cases above expect.
    EXPECT_TRUE(ParseReply("[1]").isArray());
}

}  // namespace
