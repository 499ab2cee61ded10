#include "utils/conn_pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "utils/session.h"

namespace VORN {

namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
    IdleConnection connection;
    Clock::time_point since;
};

// The connections of one key, oldest first: the last one handed back is
// taken first, so that the others age out when fewer are needed.
using IdleList = std::vector<Idle>;

// Connections are shared only between readers that would have opened the
// same one: the same string under the same session settings.
std::string KeyOf(const std::string& conninfo) {
    return std::to_string(ServerStatementLimitMs(Config.dbTimeoutSeconds)) + '\n' + conninfo;
}

bool Expired(const Idle& idle, Clock::time_point now) {
    return now - idle.since >= std::chrono::seconds(kIdleSeconds);
}

// True when the socket has something to say: end of stream, an error, or a
// message nobody asked for (a terminated backend's FATAL, a server shutting
// down). An idle connection has nothing to read.
bool SocketSpeaks(pg_conn* conn) {
    const int fd = PQsocket(conn);
    if (fd < 0) return true;
    struct pollfd p = {fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

bool Healthy(pg_conn* conn) {
    return conn != nullptr && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE &&
           !PQisBusy(conn);
}

class Pool {
public:
    bool Take(const std::string& key, IdleConnection* out) {
        std::vector<Idle> finished;  // finished outside the lock
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            Sweep(Clock::now(), &finished);
            auto it = idle_.find(key);
            while (it != idle_.end() && !it->second.empty() && !found) {
                Idle candidate = std::move(it->second.back());
                it->second.pop_back();
                if (Healthy(candidate.connection.conn.get()) && !SocketSpeaks(candidate.connection.conn.get())) {
                    *out = std::move(candidate.connection);
                    found = true;
                } else {
                    finished.push_back(std::move(candidate));
                }
            }
            if (it != idle_.end() && it->second.empty()) idle_.erase(it);
        }
        return found;
    }

    void Give(const std::string& key, IdleConnection connection, bool reusable) {
        std::vector<Idle> finished;
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mu_);
            Sweep(now, &finished);
            if (!reusable || !Healthy(connection.conn.get())) {
                finished.push_back(Idle{std::move(connection), now});
            } else {
                IdleList& list = idle_[key];
                list.push_back(Idle{std::move(connection), now});
                if (list.size() > kMaxIdleConnections) {
                    finished.push_back(std::move(list.front()));
                    list.erase(list.begin());
                }
            }
        }
    }

    void CloseAll() {
        std::map<std::string, IdleList> finished;
        std::lock_guard<std::mutex> lock(mu_);
        finished.swap(idle_);
    }

    std::size_t Count(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = idle_.find(key);
        return it == idle_.end() ? 0 : it->second.size();
    }

private:
    // Moves every connection idle for too long into *finished.
    void Sweep(Clock::time_point now, std::vector<Idle>* finished) {
        for (auto it = idle_.begin(); it != idle_.end();) {
            IdleList& list = it->second;
            for (auto c = list.begin(); c != list.end();) {
                if (Expired(*c, now)) {
                    finished->push_back(std::move(*c));
                    c = list.erase(c);
                } else {
                    ++c;
                }
            }
            it = list.empty() ? idle_.erase(it) : std::next(it);
        }
    }

    std::mutex mu_;
    std::map<std::string, IdleList> idle_;
};

// Never destroyed: a thread still finishing a probe at exit must not meet a
// pool that is gone. CloseIdleConnections ends the sessions at a stop.
Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

}  // namespace

bool TakeIdleConnection(const std::string& conninfo, IdleConnection* out) {
    *out = IdleConnection();
    return ThePool().Take(KeyOf(conninfo), out);
}

void GiveBackConnection(const std::string& conninfo, IdleConnection connection, bool reusable) {
    ThePool().Give(KeyOf(conninfo), std::move(connection), reusable);
}

void CloseIdleConnections() {
    ThePool().CloseAll();
}

std::size_t IdleConnectionCount(const std::string& conninfo) {
    return ThePool().Count(KeyOf(conninfo));
}

}  // namespace VORN
