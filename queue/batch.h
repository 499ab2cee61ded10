#pragma once
// The batch: the pending rows of tblmessages one pass of the poll takes,
// oldest first.

#include <string>

namespace VORN {
class DataReader;
}

// Pending rows one pass takes, oldest first.
constexpr int kBatchRows = 50;

// How long a row refused by the endpoint rests before a daemon sharing the
// queue posts it again: one full pass of a single daemon (a batch of rows,
// each followed by its pause, and the pause between passes), so that
// refusals are posted no more often than with one daemon.
long RefusalRestMs(long pauseMs);

// The batch statement selecting columns (an SQL select list) of the rows
// the next pass takes: pending, oldest first, at most kBatchRows.
std::string BatchStatement(const char* columns);

// Runs the batch statement for every column on reader, which is left on its
// result. true on success; false when the statement failed (the reason is
// reader's error).
bool ReadBatch(VORN::DataReader& reader);
