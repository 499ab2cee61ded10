#include "queue/row_claims.h"

#include <spdlog/spdlog.h>

#include "platform/strutil.h"
#include "utils/DataReader.h"
#include "utils/cBD.h"
#include "utils/conninfo.h"
#include "utils/session.h"

namespace VORN {

namespace {

// Class ids of our advisory locks (two-key form), so that other programs'
// advisory locks on the same database never collide with ours: one for the
// rows' claims (second key: the row id), one for the start-up probe (second
// key: the probing backend's pid).
constexpr long kRowClass = 1953655926;  // "trlv"
constexpr long kProbeClass = 1953655927;

// The server notices a vanished daemon's host within about 30 s (idle 10 s,
// then 4 probes 5 s apart, or 30 s of unacknowledged data) and frees its
// claims; the claim check itself may take at most 10 s on the server.
const char kSessionSettings[] =
    "SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 5; SET tcp_keepalives_count = 4; "
    "SET tcp_user_timeout = 30000; SET statement_timeout = 10000";

// What the server says identifies the database a connection reaches:
// database name and oid, the server's port and start time, and, when the
// role may read it, the cluster's system identifier. Empty with the reason
// in *error when it cannot be read; *reached tells whether a connection
// was made at all.
std::string DatabaseIdentity(const std::string& conninfo, std::string* error, bool* reached) {
    DataReader reader("DatabaseIdentity");
    reader.Connect(u_string(conninfo));
    reader.exec(
        u_string("SELECT current_database(), d.oid, pg_postmaster_start_time(), current_setting('port') "
                 "FROM pg_database d WHERE d.datname = current_database()"));
    *reached = reader.Database() != nullptr && reader.Database()->IsConnected();
    if (reader.HasError() || !reader.Read()) {
        *error = DescribeConnection(conninfo) + ": " + OneLine(reader.GetError().str());
        return std::string();
    }
    std::string identity = "database " + reader.GetString(0).str() + " (oid " + reader.GetString(1).str() +
                           ") of the server on port " + reader.GetString(3).str() + " started " +
                           reader.GetString(2).str();
    // Needs pg_monitor or more; without it the rest must do.
    reader.exec(u_string("SELECT system_identifier FROM pg_control_system()"));
    if (!reader.HasError() && reader.Read()) identity += ", system " + reader.GetString(0).str();
    return identity;
}

}  // namespace

struct sRowClaims::Impl {
    std::string pollConninfo;
    std::string senderConninfo;
    DataReader session{"RowClaims"};
    long sessionPid = 0;  // backend of the session the settings were made on
    bool settingsWarned = false;
    bool failing = false;  // the last claim failed (logged once per change)

    // One log record when claiming starts failing and one when it works
    // again, not one per row.
    void Record(bool ok, int id, const std::string& error) {
        if (ok == !failing) return;
        failing = !ok;
        if (ok) {
            spdlog::info("claims work again");
        } else {
            spdlog::error("row {}: cannot be claimed ({}): {}", id, DescribeConnection(pollConninfo), error);
        }
    }

    // Runs statement on the claim session; false (error set) on failure.
    bool Run(const std::string& statement, std::string* error) {
        session.exec(u_string(statement));
        if (!session.HasError()) return true;
        *error = OneLine(session.GetError().str());
        return false;
    }

    // After a statement that returned pg_backend_pid() in column 0: a new
    // session (first or reopened) gets the claim session's settings.
    void AdoptSession() {
        long pid = session.GetInt(0);
        if (pid == sessionPid) return;
        sessionPid = pid;
        // Replaces the caller's result, which it has read by now.
        session.exec(u_string(kSessionSettings));
        if (session.HasError() && !settingsWarned) {
            settingsWarned = true;
            spdlog::warn(
                "claim session: keepalive settings refused ({}): a vanished host's claims may be "
                "held until the operating system drops its connection",
                OneLine(session.GetError().str()));
        }
    }

    std::string HeldQuery(long classId, long key) const {
        return "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = " +
               std::to_string(classId) + " AND objid = " + std::to_string(key) +
               " AND objsubid = 2 AND granted AND pid = pg_backend_pid() AND database = "
               "(SELECT oid FROM pg_database WHERE datname = current_database())";
    }

    void Unlock(long classId, long key) {
        // Only when held: unlocking a lock not held makes the server warn.
        std::string error;
        Run("SELECT pg_advisory_unlock(" + std::to_string(classId) + ", " + std::to_string(key) + ") WHERE (" +
                HeldQuery(classId, key) + ") > 0",
            &error);
    }
};

sRowClaims::sRowClaims(std::string pollConninfo, std::string senderConninfo) : impl_(std::make_unique<Impl>()) {
    impl_->pollConninfo = std::move(pollConninfo);
    impl_->senderConninfo = std::move(senderConninfo);
    impl_->session.Connect(u_string(impl_->pollConninfo));
    impl_->session.Database()->SetRole(kClaimRole);
}

sRowClaims::~sRowClaims() = default;

sRowClaims::Verdict sRowClaims::Verify(std::string* error) {
    std::string pollError, senderError;
    bool pollReached = false, senderReached = false;
    const std::string poll = DatabaseIdentity(impl_->pollConninfo, &pollError, &pollReached);
    const std::string sender = DatabaseIdentity(impl_->senderConninfo, &senderError, &senderReached);
    if (poll.empty() || sender.empty()) {
        *error = poll.empty() ? pollError : senderError;
        return (poll.empty() ? pollReached : senderReached) ? Verdict::Refused : Verdict::Unreachable;
    }
    if (poll != sender) {
        *error =
            "TRELVANO_SHARED_QUEUE=1 needs TRELVANO_DB_POLL and TRELVANO_DB_SENDER to reach the same "
            "database: the queue is in " +
            poll + ", the senders write to " + sender;
        return Verdict::Refused;
    }

    // A lock taken by one statement must still be held, by the same
    // backend, at the next: a transaction-pooling pooler may hand the next
    // statement to another backend, and claims would then mean nothing.
    std::string reason;
    if (!impl_->Run(
            "SELECT pg_backend_pid(), pg_try_advisory_lock(" + std::to_string(kProbeClass) + ", pg_backend_pid())",
            &reason) ||
        !impl_->session.Read()) {
        *error = "claim session (" + DescribeConnection(impl_->pollConninfo) + "): " + reason;
        return impl_->session.Database()->IsConnected() ? Verdict::Refused : Verdict::Unreachable;
    }
    const long pid = impl_->session.GetInt(0);
    const bool locked = (impl_->session.GetString(1).str() == "t");
    if (!impl_->Run("SELECT pg_backend_pid(), (" + impl_->HeldQuery(kProbeClass, pid) + ")", &reason) ||
        !impl_->session.Read()) {
        *error = "claim session (" + DescribeConnection(impl_->pollConninfo) + "): " + reason;
        return Verdict::Unreachable;
    }
    const bool kept = locked && impl_->session.GetInt(0) == pid && impl_->session.GetInt(1) == 1;
    impl_->AdoptSession();
    impl_->Unlock(kProbeClass, pid);
    if (!kept) {
        *error = "TRELVANO_SHARED_QUEUE=1 needs a connection that keeps its session (" +
                 DescribeConnection(impl_->pollConninfo) +
                 " lost an advisory lock between two statements: a transaction-pooling connection pooler?)";
        return Verdict::Refused;
    }
    return Verdict::Ok;
}

sRowClaims::Outcome sRowClaims::Claim(const QueueRowSeen& row, const RetryRest& rest, std::string* error) {
    const std::string id = std::to_string(row.id);
    const std::string lock =
        "SELECT pg_backend_pid(), pg_try_advisory_lock(" + std::to_string(kRowClass) + ", " + id + ")";
    // A session dropped while idle (server restart, idle time-out) shows
    // only at its next statement; no claim was held on it, so one more try
    // on a new session is safe.
    if (!impl_->Run(lock, error)) impl_->Run(lock, error);
    if (impl_->session.HasError() || !impl_->session.Read()) {
        impl_->Record(false, row.id, *error);
        return Outcome::Failed;
    }
    impl_->Record(true, row.id, "");
    const bool locked = (impl_->session.GetString(1).str() == "t");
    impl_->AdoptSession();
    if (!locked) return Outcome::Busy;

    // Read after the lock, in a statement of its own: a snapshot taken
    // before the lock could miss the write-back of the claim's last holder.
    if (!impl_->Run(
            "SELECT status, dtstatus, statusmsg, " + RestingCondition(rest) + " FROM tblmessages WHERE id = " + id,
            error)) {
        impl_->Record(false, row.id, *error);
        Release(row.id);
        return Outcome::Failed;
    }
    Outcome outcome = Outcome::Claimed;
    if (!impl_->session.Read() || impl_->session.GetString(0).str() != row.status ||
        impl_->session.GetString(1).str() != row.dtstatus || impl_->session.GetString(2).str() != row.statusmsg) {
        outcome = Outcome::Changed;
    } else if (impl_->session.GetString(3).str() == "t") {
        outcome = Outcome::Resting;
    }
    if (outcome != Outcome::Claimed) Release(row.id);
    return outcome;
}

sRowClaims::Outcome sRowClaims::Keep(int id, std::string* error) {
    // Advisory locks count: taken twice, one unlock would not free the row.
    // So the lock is taken only when this session does not hold it yet.
    const std::string lock = "SELECT pg_backend_pid(), CASE WHEN (" + impl_->HeldQuery(kRowClass, id) +
                             ") > 0 THEN true ELSE pg_try_advisory_lock(" + std::to_string(kRowClass) + ", " +
                             std::to_string(id) + ") END";
    if (!impl_->Run(lock, error)) impl_->Run(lock, error);
    if (impl_->session.HasError() || !impl_->session.Read()) {
        impl_->Record(false, id, *error);
        return Outcome::Failed;
    }
    impl_->Record(true, id, "");
    const bool locked = (impl_->session.GetString(1).str() == "t");
    impl_->AdoptSession();
    return locked ? Outcome::Claimed : Outcome::Busy;
}

bool sRowClaims::StillHeld(int id, std::string* error) {
    if (!impl_->Run(impl_->HeldQuery(kRowClass, id), error)) return false;
    if (impl_->session.Read() && impl_->session.GetInt(0) == 1) return true;
    *error = "the claim session was lost";
    return false;
}

void sRowClaims::Release(int id) {
    impl_->Unlock(kRowClass, id);
}

}  // namespace VORN
