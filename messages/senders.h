#pragma once
// Senders for the queued message types. Each reads the queue row from the
// poll's reader (positioned on it, never moved), composes and submits the
// message, records the outcome in the row and tells the outcome recorder
// (platform/outcome.h) what became of it.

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

// The tipo values the senders above handle, as the poll dispatches them;
// rows of any other tipo stay pending for whoever knows them.
constexpr int kHandledTypes[] = {0, 100, 101, 102, 103};
