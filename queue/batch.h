#pragma once
// The batch: the pending rows of tblmessages one pass of the poll takes,
// oldest first.

#include <string>
#include <vector>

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

// The statement counting the rows of ids still pending.
std::string StillPendingStatement(const std::vector<int>& ids);

// The statement reading, with every column, at most limit pending rows
// beyond those a pass has worked (ids; lastCreated the latest dtcriacao
// among them, as the server wrote it): never attempted (dtstatus empty), of
// one of the tipos given, oldest first. The batch orders by dtcriacao alone,
// so rows of the latest dtcriacao may lie on either side of it: they count
// as beyond unless their id was worked.
std::string BeyondBatchStatement(const std::string& lastCreated, const std::vector<int>& ids,
                                 const std::vector<int>& tipos, int limit);
