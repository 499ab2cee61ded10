#include "queue/pass_rows.h"

#include <spdlog/spdlog.h>

#include "platform/strutil.h"
#include "platform/system.h"
#include "queue/batch.h"
#include "queue/message_status.h"
#include "queue/outcome.h"
#include "utils/DataReader.h"
#include "utils/cBD.h"

PassRows::PassRows(VORN::DataReader& batch, std::string conninfo, std::vector<int> handledTipos, RetryRest rest,
                   bool passOverResting)
    : batch_(batch),
      conninfo_(std::move(conninfo)),
      handledTipos_(std::move(handledTipos)),
      rest_(rest),
      passOverResting_(passOverResting && rest.Any()) {}

PassRows::~PassRows() = default;

bool PassRows::Next() {
    if (phase_ == Phase::Batch) {
        while (batch_.Read()) {
            const int id = batch_.GetInt("id");
            worked_.push_back(id);
            seen_.insert(id);
            lastCreated_ = batch_.GetString("dtcriacao").str();
            ++batchRows_;
            // Rows passed over take no pause: the pause paces the work done.
            if (passOverResting_ && Resting()) continue;
            return true;
        }
        phase_ = Phase::Done;
        if (!ReadBeyond()) return false;
        phase_ = Phase::Beyond;
    }
    if (phase_ == Phase::Beyond) {
        while (batch_.Read()) {
            const int id = batch_.GetInt("id");
            if (!seen_.insert(id).second) continue;
            ++beyondRows_;
            return true;
        }
        phase_ = Phase::Done;
    }
    return false;
}

// A batch with room left held every pending row there was: the rows it
// left pending hold nothing back. An empty dtcriacao last means that only
// rows without one lie beyond, which no keyset reaches.
bool PassRows::ReadBeyond() {
    if (batchRows_ < kBatchRows || lastCreated_.empty() || !VORN::System.Running()) return false;
    // The batch's result is read out; the reader is free for the pass's own
    // reads, which the echo does not show.
    if (batch_.Database() != nullptr) batch_.Database()->SetEcho(false);
    if (batch_.exec(u_string(StillPendingStatement(worked_))) < 0 || !batch_.Read()) {
        spdlog::debug("pass: the batch's rows left pending cannot be counted: {}",
                      OneLine(batch_.GetError().str()));
        return false;
    }
    stale_ = batch_.GetInt(0);
    if (stale_ <= 0) return false;
    if (batch_.exec(u_string(BeyondBatchStatement(lastCreated_, worked_, handledTipos_, stale_))) < 0) {
        spdlog::debug("pass: rows beyond the batch cannot be read: {}", OneLine(batch_.GetError().str()));
        return false;
    }
    spdlog::debug("pass: {} of the batch's {} rows stay pending; goes on with up to as many rows beyond it",
                  stale_, batchRows_);
    return true;
}

// Asked of the server, which wrote dtstatus, by its own clock. A check
// that fails leaves the row to be worked: the rest spares the endpoint, it
// must not hold a message back.
bool PassRows::Resting() {
    const std::string statusmsg = batch_.GetString("statusmsg").str();
    if (batch_.GetString("dtstatus").empty() || !IsRefusalText(statusmsg)) return false;
    const int id = batch_.GetInt("id");
    if (!restCheck_) {
        restCheck_ = std::make_unique<VORN::DataReader>("RestCheck");
        restCheck_->Connect(u_string(conninfo_));
        restCheck_->Database()->SetEcho(false);
    }
    if (restCheck_->exec(
            u_string("SELECT " + RestingCondition(rest_) + ", to_char(" + RestEndExpression(rest_) +
                     ", 'YYYY-MM-DD HH24:MI:SS') FROM tblmessages WHERE id = " + std::to_string(id))) < 0 ||
        !restCheck_->Read()) {
        spdlog::debug("row {}: its rest cannot be read, worked as due: {}", id,
                      OneLine(restCheck_->GetError().str()));
        return false;
    }
    if (restCheck_->GetString(0).str() != "t") return false;
    spdlog::debug("row {}: refused, rests until {}", id, restCheck_->GetString(1).str());
    VORN::Outcomes().RecordResting(id, batch_.GetInt("tipo"), statusmsg);
    return true;
}
