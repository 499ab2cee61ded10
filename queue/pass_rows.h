#pragma once
// The rows one pass of the poll works, in order: its batch (the oldest
// pending rows), then, when the batch was full and the pass left some of
// its rows pending, as many never-attempted rows beyond it. Rows that stay
// pending pass after pass (refused, failing, resting, of types no sender
// handles) keep their places among the oldest; without the rows beyond
// them, fifty of them would hold every newer message back for good.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "queue/retry_rest.h"

namespace VORN {
class DataReader;
}

class PassRows {
public:
    // batch: the poll's reader, standing before the first row of the batch
    // statement's result; the rows beyond the batch are read into it too,
    // so Row() is always this reader. conninfo: the queue's connection
    // string (the rest check's own connection). handledTipos: the types a
    // sender handles. passOverResting: Next passes over refused rows whose
    // rest is not over (a daemon working alone; a shared queue's claims
    // check the rest themselves). Runs nothing.
    PassRows(VORN::DataReader& batch, std::string conninfo, std::vector<int> handledTipos, RetryRest rest,
             bool passOverResting);
    ~PassRows();
    PassRows(const PassRows&) = delete;
    PassRows& operator=(const PassRows&) = delete;

    // Moves to the next row to work: true with Row() standing on it.
    // First the batch's rows, each once; a resting one (see above) is
    // passed over here and told to the outcome recorder. After the batch's
    // last row: when it held kBatchRows rows and n of them are still
    // pending, whatever the reason, reads up to n rows beyond the batch
    // (BeyondBatchStatement) and goes on with them, each once. Once only:
    // rows beyond the batch that stay pending are not replaced in the same
    // pass. These reads and the rest check are not echoed by -dbg-db.
    // false when no row is left, a stop or recycle was requested before the rows
    // beyond the batch were read, or a read failed (logged at debug; the
    // next pass reads afresh).
    bool Next();
    VORN::DataReader& Row() { return batch_; }

    // What the pass has seen so far: rows of the batch, of them still
    // pending after the batch (0 until it was counted), rows read beyond it.
    int BatchRows() const { return batchRows_; }
    int StalePending() const { return stale_; }
    int BeyondRows() const { return beyondRows_; }

private:
    bool Resting();
    bool ReadBeyond();

    VORN::DataReader& batch_;
    std::string conninfo_;
    std::vector<int> handledTipos_;
    RetryRest rest_;
    bool passOverResting_;
    std::unique_ptr<VORN::DataReader> restCheck_;  // opened for the first refused row
    enum class Phase { Batch, Beyond, Done } phase_ = Phase::Batch;
    std::vector<int> worked_;  // ids, in the order seen
    std::set<int> seen_;
    std::string lastCreated_;  // dtcriacao of the last row seen, as read
    int batchRows_ = 0;
    int stale_ = 0;
    int beyondRows_ = 0;
};
