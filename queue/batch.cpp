/*
 * Builds the SQL texts the poll runs against tblmessages: the batch select, the count of worked
 * rows still pending, and the keyset read of rows beyond the batch. It also derives how long a
 * refused row rests. Every statement filters pending rows by the enum's numeric status value.
 */
#include "queue/batch.h"

#include "platform/u_string.h"
#include "queue/message_status.h"
#include "utils/DataReader.h"

namespace {

// Compares status with the enum's number, giving for example "status=3".
std::string Pending() {
    return "status=" + std::to_string(static_cast<int>(MessageStatus::Pending));
}

// "'{1,2,3}'::int[]"
std::string IdArray(const std::vector<int>& ids) {
    std::string list;
    // A comma goes only between ids: {4,7} gives "'{4,7}'::int[]", and no ids give "'{}'::int[]".
    for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return "'{" + list + "}'::int[]";
}

// A text as an SQL literal.
std::string Literal(const std::string& text) {
    std::string quoted = "'";
    // Each single quote is doubled so the text cannot close the literal: O'Neil becomes 'O''Neil'.
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

long RefusalRestMs(long pauseMs) {
    // For example, a 200 ms pause gives (50 + 1) * 200 = 10200 ms: fifty rows, each followed by
    // its pause, plus the pause between passes.
    return (kBatchRows + 1) * pauseMs;
}

std::string BatchStatement(const char* columns) {
    return std::string("SELECT ") + columns + " FROM tblmessages WHERE " + Pending() +
           " ORDER BY dtcriacao ASC LIMIT " + std::to_string(kBatchRows);
}

bool ReadBatch(VORN::DataReader& reader) {
    reader.exec(u_string(BatchStatement("*")));
    return !reader.HasError();
}

std::string StillPendingStatement(const std::vector<int>& ids) {
    return "SELECT count(*) FROM tblmessages WHERE " + Pending() + " AND id = ANY(" + IdArray(ids) + ")";
}

std::string BeyondBatchStatement(const std::string& lastCreated, const std::vector<int>& ids,
                                 const std::vector<int>& tipos, int limit) {
    const std::string last = Literal(lastCreated) + "::timestamp";
    // With an empty ids array, id <> ALL is true for every row, so each row of the same dtcriacao
    // counts as beyond.
    return "SELECT * FROM tblmessages WHERE " + Pending() + " AND dtstatus IS NULL AND tipo = ANY(" +
           IdArray(tipos) + ") AND (dtcriacao > " + last + " OR (dtcriacao = " + last + " AND id <> ALL(" +
           IdArray(ids) + "))) ORDER BY dtcriacao, id LIMIT " + std::to_string(limit);
}
