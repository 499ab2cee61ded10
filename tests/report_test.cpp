// Report notices (tipo 103) against the real database and the local HTTPS
// endpoint: the exact bytes posted and the queue row afterwards.

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <string>

#include "messages/senders.h"
#include "support/notice_checks.h"
#include "support/sender_fixture.h"

namespace {

using testsupport::SenderFixture;

// JSON text as it appears inside another JSON string (no control
// characters expected).
std::string Quoted(const std::string& text) {
    // Each quote or backslash gets one backslash in front of it, so `a"b\c` becomes `a\"b\\c`.
    // Every other byte, including Latin-1 letters, passes through unchanged, and that is why the
    // expected notice below can keep its raw accented bytes.
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The fixture adds one helper. Each test queues a row, calls Send, and then inspects the
// endpoint's requests and the row's columns.
class ReportTest : public SenderFixture {
protected:
    // Send loads the queue row by id and passes it, with the fixture's context, to
    // SendMessageReport. The tipo argument may differ from the type the row was queued with.
    void Send(int tipo, int queueId) {
        auto row = QueueRow(queueId);
        SendMessageReport(*context, tipo, *row);
    }
};

TEST_F(ReportTest, MissingTaskIsRecordedAndNothingIsPosted) {
    // No reporttask row has id 424242, so the report is missing and nothing may be posted. The
    // extra column value is an SQL literal, which is why it carries quotes.
    int id = Queue(103, 424242, 0, "dest@example.test", "toname", "'Fulano'");
    Send(103, id);

    EXPECT_EQ(endpoint->RequestCount(), 0u);
    // A missing report records status 1, its own Latin-1 message and a fresh dtstatus. The
    // recipient columns keep their queued values. The sender columns stay NULL, which Column
    // renders as "<NULL>".
    EXPECT_EQ(Column(id, "status"), "1");
    EXPECT_EQ(Column(id, "statusmsg"), "O Relat\xf3rio informado n\xe3o existe");
    EXPECT_EQ(Column(id, "dtstatus > now() - interval '1 minute'"), "t");
    EXPECT_EQ(Column(id, "toemail"), "dest@example.test");
    EXPECT_EQ(Column(id, "toname"), "Fulano");
    EXPECT_EQ(Column(id, "fromemail"), "<NULL>");
    EXPECT_EQ(Column(id, "fromname"), "<NULL>");
}

TEST_F(ReportTest, UnreachableDatabaseLeavesTheRowPending) {
    // The task exists here, so only the broken connection can stop the sender from reading it.
    db->Exec("INSERT INTO reporttask (id,vid) VALUES (900,31)");
    int id = Queue(103, 900, 0, "dest@example.test");
    testsupport::TempDir nowhere;
    // Swapping the context's sender connection string makes the database unreachable. The row must
    // then stay pending with status 3 and no dtstatus, and no request may be posted.
    context->strConnSender = testsupport::UnreachableConnectionString(nowhere.Path());
    Send(103, id);
    EXPECT_EQ(endpoint->RequestCount(), 0u);
    EXPECT_EQ(Column(id, "status"), "3");
    EXPECT_EQ(Column(id, "dtstatus"), "<NULL>");
}

// The whole request, byte for byte: key order at both levels, the report
// data object's sixteen keys and where each comes from, NULL dates and
// texts, and the Latin-1 bytes passed through.
TEST_F(ReportTest, RequestBytesCarryTheReportDataObject) {
    // Each case drives one full round trip. It inserts a reporttask row from vid and task, queues
    // a row with the extra columns, sends it, and compares the whole body against a text assembled
    // from the recipient parts and msg.
    struct Case {
        const char* what;
        int tipo;
        int taskId;
        const char* vid;  // SQL value of reporttask.vid
        // An SQL NULL vid goes out as 0, as in the second case.
        int vidSent;
        const char* task;  // reporttask values (uid,mpid,mveicid,status,dti,dtf,dti_task,dtf_task)
        // The queued deliverytype and the one sent differ. In the first case 1 goes out as 4; in
        // the second, 2 goes out as 2.
        int deliverytype;
        const char* queueColumns;  // extra queue row columns and values
        const char* queueValues;
        const char* recipientKeys;  // request members between dtcriacao and msghtml
        int sentType;
        const char* recipientTail;  // request members between msgtype and subject
        // In the first case, dtf '23:59:59.5' goes out as '23:59:59' and the date-only dtf_task
        // gains ' 00:00:00'. In the second case, NULL dates become '0000-00-00 00:00:00', NULL
        // numbers 0 and NULL texts empty strings.
        const char* msg;
    } cases[] = {
        {"every value set; request details differ from the recipient", 103, 900, "31", 31,
         "7,8,9,2,'2024-01-01 00:00:00','2024-01-31 23:59:59.5','2024-02-01 06:00:00','2024-02-01'", 1,
         "solicitante,email,phone,formato,criado_por,criado_em,fname",
         "'Jo\xe3o \"Portaria\"','joao@example.test','+551100','pdf','s\xedndico','2024-02-01 "
         "05:59','/etc/passwd'",
         "\"email\":\"+5511988887777\",", 4, "\"phone\":\"+5511988887777\",",
         "{\"criado_em\":\"2024-02-01 05:59\",\"criado_por\":\"s\xed"
         "ndico\",\"dtf\":\"2024-01-31 23:59:59\","
         "\"dtf_task\":\"2024-02-01 00:00:00\",\"dti\":\"2024-01-01 00:00:00\",\"dti_task\":\"2024-02-01 "
         "06:00:00\","
         "\"email\":\"joao@example.test\",\"fname\":\"/etc/passwd\",\"formato\":\"pdf\",\"mpid\":8,\"mveicid\":9,"
         "\"phone\":\"+551100\",\"rptid\":900,\"solicitante\":\"Jo\xe3o "
         "\\\"Portaria\\\"\",\"status\":2,\"uid\":7}"},
        {"NULL dates, numbers and request details; other delivery type; tipo passed through", 100, 901, "NULL", 0,
         "NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL", 2, "", "", "", 2, "",
         "{\"criado_em\":\"\",\"criado_por\":\"\",\"dtf\":\"0000-00-00 00:00:00\","
         "\"dtf_task\":\"0000-00-00 00:00:00\",\"dti\":\"0000-00-00 00:00:00\","
         "\"dti_task\":\"0000-00-00 00:00:00\",\"email\":\"\",\"fname\":\"\",\"formato\":\"\",\"mpid\":0,"
         "\"mveicid\":0,\"phone\":\"\",\"rptid\":901,\"solicitante\":\"\",\"status\":0,\"uid\":0}"},
    };
    // Both cases share one database and one endpoint. The task ids therefore differ, and the
    // request count is checked against the count before each send.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->Exec(std::string("INSERT INTO reporttask (id,vid,uid,mpid,mveicid,status,dti,dtf,dti_task,dtf_task) "
                             "VALUES (") +
                 std::to_string(c.taskId) + "," + c.vid + "," + c.task + ")");
        // A fixed dtcriacao makes that member predictable. The extra columns get a leading comma
        // only when present, since the second case has none.
        std::string columns = std::string("dtcriacao") + (*c.queueColumns ? "," : "") + c.queueColumns;
        std::string values = std::string("'2024-03-01 07:08:09'") + (*c.queueValues ? "," : "") + c.queueValues;
        int id = Queue(103, c.taskId, c.deliverytype, "+5511988887777", columns, values);
        std::size_t before = endpoint->RequestCount();
        Send(c.tipo, id);
        auto requests = endpoint->Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, "/cmsg/Message.VORN?clienteid=4321");

        // The notice is an inner JSON document with its keys in sorted order. It travels as the
        // string value of msgtext, so its quotes arrive escaped through Quoted.
        const std::string notice =
            "{\"cliente_nome\":\"Condom\xed"
            "nio Jardim\",\"cliente_nome_curto\":\"Jardim\","
            "\"clienteid\":4321,\"msg\":" +
            std::string(c.msg) + ",\"tipo\":" + std::to_string(c.tipo) + "}";
        // When recipientKeys is set, the destination goes in "email", "phone" and "toemail". When
        // it is empty, none of the three appear, and toname, msghtml and subject are always empty.
        const std::string expected =
            "{\"anexos\":[],\"appname\":\"trelvano\",\"build\":2104161432,\"clienteid\":4321,\"cmsgid\":" +
            std::to_string(id) + ",\"deliverytype\":" + std::to_string(c.sentType) +
            ",\"dtcriacao\":\"2024-03-01 07:08:09\"," + c.recipientKeys + "\"msghtml\":\"\",\"msgtext\":\"" +
            Quoted(notice) + "\",\"msgtype\":103," + c.recipientTail + "\"subject\":\"\"," +
            (*c.recipientKeys ? "\"toemail\":\"+5511988887777\"," : "") +
            "\"toname\":\"\",\"vid\":" + std::to_string(c.vidSent) + "}";
        EXPECT_EQ(requests.back().body, expected);
        // Status 46 marks the row as accepted by the endpoint, as the request tests also expect.
        EXPECT_EQ(Column(id, "status"), "46");
    }
}

TEST_F(ReportTest, RecipientKeysFollowTheDeliveryType) {
    db->Exec("INSERT INTO reporttask (id,vid) VALUES (900,31)");
    const std::string to = "dest@example.test";
    // For each delivery type in the shared table, the recipient members are checked by
    // ExpectNoticeRecipient and the row by ExpectAcceptedNoticeRow. The table is shared with the
    // other notice tests.
    for (const testsupport::DeliveryCase& c : testsupport::NoticeDeliveryCases()) {
        SCOPED_TRACE(c.queued);
        // The row's own email and phone columns are report details only.
        int id = Queue(103, 900, c.queued, to, "toname,email,phone", "'Fulano','outro@example.test','+5500'");
        std::size_t before = endpoint->RequestCount();
        Send(103, id);
        ASSERT_EQ(endpoint->RequestCount(), before + 1);
        Json::Value request = LastRequest();
        EXPECT_EQ(request["msgtype"], 103);
        EXPECT_EQ(request["anexos"], Json::Value(Json::arrayValue));
        testsupport::ExpectNoticeRecipient(request, c, to);
        testsupport::ExpectAcceptedNoticeRow(*this, id, to);
    }
}

TEST_F(ReportTest, RefusedNoticeBlanksTheRecipientNameAndStaysPending) {
    db->Exec("INSERT INTO reporttask (id,vid) VALUES (900,31)");
    // A refusing reply still counts as one request. The row returns to status 3 with "Erro: " and
    // the reply's error text, keeps its toemail, and has its toname blanked to an empty string
    // rather than NULL.
    endpoint->SetReply(R"({"mode":"refuse","error":"limite excedido"})");
    int id = Queue(103, 900, 0, "dest@example.test", "toname", "'Fulano'");
    Send(103, id);
    ASSERT_EQ(endpoint->RequestCount(), 1u);
    EXPECT_EQ(Column(id, "status"), "3");
    EXPECT_EQ(Column(id, "statusmsg"), "Erro: limite excedido");
    EXPECT_EQ(Column(id, "toemail"), "dest@example.test");
    EXPECT_EQ(Column(id, "toname"), "");
}

}  // namespace
