#include "queue/batch.h"

#include "platform/u_string.h"
#include "queue/message_status.h"
#include "utils/DataReader.h"

long RefusalRestMs(long pauseMs) {
    return (kBatchRows + 1) * pauseMs;
}

std::string BatchStatement(const char* columns) {
    return std::string("SELECT ") + columns +
           " FROM tblmessages WHERE status=" + std::to_string(static_cast<int>(MessageStatus::Pending)) +
           " ORDER BY dtcriacao ASC LIMIT " + std::to_string(kBatchRows);
}

bool ReadBatch(VORN::DataReader& reader) {
    reader.exec(u_string(BatchStatement("*")));
    return !reader.HasError();
}
