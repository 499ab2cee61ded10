#pragma once
// Senders for the queued message types, and the one table of those types.
// Each sender reads the queue row from the poll's reader (positioned on it,
// never moved), composes and submits the message, records the outcome in
// the row and tells the outcome recorder (queue/outcome.h) what became of
// it.
//
// A new message type is one row of MessageTypes() (messages/senders.cpp)
// and its sender's file: the poll's dispatch, the shared queue's claims,
// the operator's --check and --queue all read the table.

#include <vector>

namespace VORN {
class DataReader;
class vorn_vivovi;
}  // namespace VORN

// tipo 0: visitor invitation with the QR-code image.
void SendMessageToVisitor(VORN::vorn_vivovi& context, VORN::DataReader& queueRow);

// tipo 100, 101, 102: parcel notice with its photos.
void SendMessageEncomenda(VORN::vorn_vivovi& context, int tipo, VORN::DataReader& queueRow);

// tipo 103: report notice.
void SendMessageReport(VORN::vorn_vivovi& context, int tipo, VORN::DataReader& queueRow);

// What a sender (with the context services it uses) reads and writes in one
// table of the sender connection, as its statements say.
struct TableNeed {
    const char* table;
    bool everyColumn;   // read with SELECT *: every column must be readable
    const char* read;   // columns named in statements (select lists, WHERE, joins)
    const char* write;  // columns an UPDATE sets
};

struct MessageType {
    int tipo;
    // Works one queue row of this tipo (see the senders above).
    void (*send)(VORN::vorn_vivovi& context, int tipo, VORN::DataReader& queueRow);
    const char* name;  // what the operator and the message viewer call it
    // The sender's tables, its source record's first.
    std::vector<TableNeed> needs;
};

// Every message type the daemon sends, in tipo order; rows of any other
// tipo stay pending for whoever knows them.
const std::vector<MessageType>& MessageTypes();

// The row of tipo in MessageTypes(); nullptr when no sender handles it.
const MessageType* FindMessageType(int tipo);
