// Report notice (tipo 103): announces a requested report task; the task's
// data travels as a JSON document in msgtext.

#include <json/value.h>

#include "messages/notice.h"
#include "messages/request_body.h"
#include "messages/submit.h"
#include "messages/senders.h"
#include "context/vivovi.h"
#include "queue/message_status.h"
#include "queue/write_back.h"
#include "utils/DataReader.h"

// Builds and posts a report notice for the queue row, whose objid names the reporttask row looked
// up on the sender connection. A failed query is recorded as a lookup failure and leaves the row
// pending. When no task row matches, the SourceMissing status is written with its text. Otherwise
// the document collects the task's ids, its status and four date-times as strings, plus seven
// request columns read from the queue row. NoticeRequest wraps it with 103 and the task's vid,
// anexos is set to an empty array, and the same reader submits it to the row's toemail with an
// empty name.
void SendMessageReport(VORN::vorn_vivovi& context, int tipo, VORN::DataReader& queueRow) {
    VORN::DataReader reader("SendMessageReport");
    int taskId = queueRow.GetInt("objid");
    VORN::DbText recipient = queueRow.GetText("toemail");

    reader.Connect(context.strConnSender);
    reader.execFmt("SELECT * FROM reporttask WHERE id=%d", taskId);
    if (reader.HasError()) {
        RecordLookupFailure(reader, queueRow);  // retried on the next pass
        return;
    }

    if (!reader.Read()) {
        RecordSourceFailure(reader, queueRow, static_cast<int>(MessageStatus::SourceMissing),
                            "O Relat\xf3rio informado n\xe3o existe");
        return;
    }

    Json::Value report(Json::objectValue);
    report["rptid"] = taskId;
    for (const char* column : {"uid", "mpid", "mveicid", "status"}) report[column] = reader.GetInt(column);
    for (const char* column : {"dti", "dtf", "dti_task", "dtf_task"}) {
        report[column] = reader.GetDateTime(column).GetDateTimeString().str();
    }
    // The request details are the queue row's, not the task's.
    for (const char* column : {"solicitante", "email", "phone", "formato", "criado_por", "criado_em", "fname"}) {
        report[column] = queueRow.GetString(column).str();
    }

    RequestMap request = NoticeRequest(context, queueRow, tipo, 103, reader.GetInt("vid"), report);
    request["anexos"] = Json::Value(Json::arrayValue);

    SubmitMessage(context, reader, queueRow, request, context.msgRwHost, recipient, "");
}
