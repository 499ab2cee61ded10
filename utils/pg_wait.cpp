#include "utils/pg_wait.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/notify.h"
#include "platform/system.h"
#include "utils/conninfo.h"
#include "utils/db_texts.h"
#include "utils/pg_notices.h"
#include "utils/session.h"

namespace VORN {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDefaultConnectSeconds = 10;
// libpq reads connect_timeout values below 2 s as 2 s.
constexpr long kMinConnectSeconds = 2;
// A vanished peer is noticed after about idle + interval * count seconds,
// or when sent data stays unacknowledged for tcp_user_timeout.
const char* const kKeepalives[][2] = {
    {"keepalives", "1"},       {"keepalives_idle", "10"},     {"keepalives_interval", "5"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
};
// The stop flag is also read between polls, as a second guard: another
// thread's pause may drain the self-pipe before this wait sees it.
constexpr int kPollSliceMs = 250;

// Waits until fd is ready for events, the deadline passes or, unless the
// thread's waits are stop-proof, a stop or a recycle is requested (a
// recycle is taken up at a pause, so only other threads, the connection
// monitor's, still wait then: the re-execution must not wait for them).
// Ready readiness includes error and hang-up: libpq finds out what they mean.
PgWaitEnd WaitSocket(int fd, short events, Clock::time_point deadline, std::string* error) {
    if (fd < 0) {
        *error = "invalid socket";
        return PgWaitEnd::Failed;
    }
    const bool stopProof = sSystem::WaitsMustFinish();
    int wakeFd = stopProof ? -1 : System.StopWakeFd();
    for (;;) {
        if (!stopProof && !System.Running()) return PgWaitEnd::Stopped;
        // A long wait must not look like a stuck loop to the service manager.
        Notify::Watchdog();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return PgWaitEnd::TimedOut;
        struct pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            *error = std::string("poll: ") + std::strerror(errno);
            return PgWaitEnd::Failed;
        }
        if (ready > 0 && fds[0].revents != 0) return PgWaitEnd::Answered;
        // The pipe woke us for something other than a stop (SIGHUP): it stays
        // readable until the loop's pause drains it, so watching it further
        // would spin; the flag check each slice still catches a stop.
        if (ready > 0 && wakeFd >= 0 && fds[1].revents != 0 && System.Running()) wakeFd = -1;
    }
}

// The error text of a wait that ended without an answer.
void DescribeEnd(PgWaitEnd end, const char* timedOut, std::string* error) {
    if (end == PgWaitEnd::TimedOut) *error = timedOut;
    if (end == PgWaitEnd::Stopped) *error = dbtext::kStopRequested;
}

long ConnectSeconds(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != "connect_timeout") continue;
        char* end = nullptr;
        long seconds = std::strtol(values[i].c_str(), &end, 10);
        // libpq reads 0 as "wait for ever"; the daemon never does.
        if (end == values[i].c_str() || seconds <= 0) return kDefaultConnectSeconds;
        return std::max(seconds, kMinConnectSeconds);
    }
    return kDefaultConnectSeconds;
}

}  // namespace

PgWaitEnd PgConnectBounded(const std::string& conninfo, const PgStartup& startup, PgConnHandle* conn,
                           std::string* error) {
    conn->reset();
    error->clear();
    char* message = nullptr;
    PgConninfoHandle options(PQconninfoParse(conninfo.c_str(), &message));
    if (!options) {
        *error = DescribeUnreadable(conninfo, message != nullptr ? message : "out of memory");
        if (message != nullptr) PQfreemem(message);
        return PgWaitEnd::Failed;
    }
    // Keyword arrays, so the caller's string is never edited as text.
    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
        if (o->val == nullptr || o->val[0] == '\0' || std::strcmp(o->keyword, "client_encoding") == 0) continue;
        keys.emplace_back(o->keyword);
        values.emplace_back(o->val);
    }
    for (const auto& keepalive : kKeepalives) {
        if (std::find(keys.begin(), keys.end(), keepalive[0]) != keys.end()) continue;
        keys.emplace_back(keepalive[0]);
        values.emplace_back(keepalive[1]);
    }
    for (const auto& k : SessionKeywords(startup.role)) {
        if (std::find(keys.begin(), keys.end(), k.keyword) != keys.end()) continue;
        keys.emplace_back(k.keyword);
        values.emplace_back(k.value);
    }
    // The layer's texts are Latin-1, whatever the string asks for.
    keys.emplace_back("client_encoding");
    values.emplace_back(startup.clientEncoding);

    std::vector<const char*> keyPtrs;
    std::vector<const char*> valuePtrs;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keyPtrs.push_back(keys[i].c_str());
        valuePtrs.push_back(values[i].c_str());
    }
    keyPtrs.push_back(nullptr);
    valuePtrs.push_back(nullptr);

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ConnectSeconds(keys, values));
    PgConnHandle fresh(PQconnectStartParams(keyPtrs.data(), valuePtrs.data(), 0));
    if (!fresh) return PgWaitEnd::Failed;
    RouteServerNotices(fresh.get());
    if (PQstatus(fresh.get()) == CONNECTION_BAD) {
        *error = PQerrorMessage(fresh.get());
        return PgWaitEnd::Failed;
    }
    // As libpq's documentation says: start as if the last poll asked to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED) {
            *error = PQerrorMessage(fresh.get());
            return PgWaitEnd::Failed;
        }
        short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        PgWaitEnd end = WaitSocket(PQsocket(fresh.get()), events, deadline, error);
        if (end != PgWaitEnd::Answered) {
            DescribeEnd(end, dbtext::kConnectTimedOut, error);
            return end;
        }
        state = PQconnectPoll(fresh.get());
    }
    // Non-blocking: sending can then never wait outside the bounded loop, and
    // finishing a connection to a stopped server cannot block either.
    if (PQsetnonblocking(fresh.get(), 1) != 0) {
        *error = PQerrorMessage(fresh.get());
        return PgWaitEnd::Failed;
    }
    *conn = std::move(fresh);
    return PgWaitEnd::Answered;
}

PgWaitEnd PgExecBounded(pg_conn* conn, const char* text, long timeoutSeconds, PgResultHandle* result,
                        std::string* error) {
    result->reset();
    error->clear();
    if (!PQsendQuery(conn, text)) {
        // As PQexec: no result, libpq's message.
        *error = PQerrorMessage(conn);
        return PgWaitEnd::Answered;
    }
    return PgFinishBounded(conn, timeoutSeconds, result, error);
}

PgWaitEnd PgFinishBounded(pg_conn* conn, long timeoutSeconds, PgResultHandle* result, std::string* error) {
    result->reset();
    error->clear();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        int flushed = PQflush(conn);
        if (flushed == 0) break;
        if (flushed < 0) {
            *error = PQerrorMessage(conn);
            return PgWaitEnd::Failed;
        }
        // The server may answer while the text is still going out; reading
        // it keeps both sides from waiting on each other.
        PgWaitEnd end = WaitSocket(PQsocket(conn), POLLIN | POLLOUT, deadline, error);
        if (end != PgWaitEnd::Answered) {
            DescribeEnd(end, dbtext::kStatementTimedOut, error);
            return end;
        }
        if (!PQconsumeInput(conn)) {
            *error = PQerrorMessage(conn);
            return PgWaitEnd::Failed;
        }
    }
    // PQexec's rule: the last result counts; a copy state or a lost
    // connection ends the collection.
    PgResultHandle last;
    for (;;) {
        while (PQisBusy(conn)) {
            PgWaitEnd end = WaitSocket(PQsocket(conn), POLLIN, deadline, error);
            if (end != PgWaitEnd::Answered) {
                DescribeEnd(end, dbtext::kStatementTimedOut, error);
                return end;
            }
            // On failure the connection turns bad, PQisBusy false, and
            // PQgetResult gives the error result without waiting.
            PQconsumeInput(conn);
        }
        PgResultHandle next(PQgetResult(conn));
        if (!next) break;
        last = std::move(next);
        ExecStatusType status = PQresultStatus(last.get());
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH ||
            PQstatus(conn) == CONNECTION_BAD) {
            break;
        }
    }
    *result = std::move(last);
    return PgWaitEnd::Answered;
}

}  // namespace VORN
