#include "queue/row_probe.h"

#include "queue/message_status.h"
#include "utils/DataReader.h"

namespace {

// SQLSTATE lock_not_available: NOWAIT found the row held.
const char kLockNotAvailable[] = "55P03";

// NO KEY: the write-back never changes the key, and a probe must not be
// stopped by the key-share locks that the foreign-key checks of tables
// referencing the queue take. Autocommit: nothing is held after it.
std::string ProbeStatement(int id) {
    return "SELECT status, dtstatus, statusmsg, dtcriacao FROM tblmessages WHERE id=" + std::to_string(id) +
           " FOR NO KEY UPDATE NOWAIT";
}

// Runs the probe; Free when the row was read (reader on it), otherwise why
// not.
RowProbe ReadRow(VORN::DataReader& reader, int id, std::string* error) {
    if (reader.execUnechoed(u_string(ProbeStatement(id))) < 0) {
        if (reader.SqlState() == kLockNotAvailable) return RowProbe::Locked;
        *error = reader.GetError().str();
        while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
        return RowProbe::Failed;
    }
    if (!reader.Read()) return RowProbe::Gone;
    if (reader.GetInt("status") != static_cast<int>(MessageStatus::Pending)) return RowProbe::NotPending;
    return RowProbe::Free;
}

}  // namespace

const char* RowProbeText(RowProbe probe) {
    switch (probe) {
        case RowProbe::Free:
            return "free";
        case RowProbe::Locked:
            return "held by another transaction";
        case RowProbe::NotPending:
            return "no longer pending";
        case RowProbe::Changed:
            return "changed since this pass read it";
        case RowProbe::Gone:
            return "gone";
        case RowProbe::Failed:
            return "could not be checked";
    }
    return "?";
}

VORN::QueueRowSeen SeenOf(VORN::DataReader& queueRow) {
    VORN::QueueRowSeen seen;
    seen.id = queueRow.GetInt("id");
    seen.status = queueRow.GetString("status").str();
    seen.dtstatus = queueRow.GetString("dtstatus").str();
    seen.statusmsg = queueRow.GetString("statusmsg").str();
    return seen;
}

RowProbe ProbeRow(VORN::DataReader& reader, const VORN::QueueRowSeen& seen, std::string* error) {
    const RowProbe probe = ReadRow(reader, seen.id, error);
    if (probe != RowProbe::Free) return probe;
    if (reader.GetString("status").str() != seen.status || reader.GetString("dtstatus").str() != seen.dtstatus ||
        reader.GetString("statusmsg").str() != seen.statusmsg)
        return RowProbe::Changed;
    return RowProbe::Free;
}

RowProbe ProbeJournalRow(VORN::DataReader& reader, int id, const std::string& dtcriacao, std::string* error) {
    const RowProbe probe = ReadRow(reader, id, error);
    if (probe != RowProbe::Free) return probe;
    return reader.GetString("dtcriacao").str() == dtcriacao ? RowProbe::Free : RowProbe::Changed;
}
