#include "app/poll.h"

#include "messages/message_status.h"
#include "messages/senders.h"
#include "platform/system.h"
#include "platform/vivovi.h"
#include "utils/DataReader.h"

void SendMessageCheck(VORN::vorn_vivovi& context) {
    VORN::DataReader reader("SendMessageCheck");
    reader.Connect(context.strConnPoll);
    reader.execFmt("SELECT * FROM tblmessages WHERE status=%d ORDER BY dtcriacao ASC LIMIT %d",
                   static_cast<int>(MessageStatus::Pending), kBatchRows);
    if (reader.HasError()) {
        context.connections->ForceRetest();
        return;
    }
    while (reader.Read()) {
        int tipo = reader.GetInt("tipo");
        switch (tipo) {
            case 0:
                SendMessageToVisitor(context, reader);
                break;
            case 100:
            case 101:
            case 102:
                SendMessageEncomenda(context, tipo, reader);
                break;
            case 103:
                SendMessageReport(context, 103, reader);
                break;
            default:
                // Unknown types stay pending for whoever knows them.
                break;
        }
        // The pause is the safe point: a stop or recycle request ends the
        // pass here, never between a post and its write-back.
        if (!VORN::Thread.SleepSeconds(5)) break;
    }
}
