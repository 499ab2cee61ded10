#include "context/connection_monitor.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "platform/notify.h"
#include "platform/system.h"
#include "utils/conninfo.h"
#include "utils/DataReader.h"

namespace VORN {

namespace {
// How often the destructor pets the watchdog while the watcher finishes.
constexpr int kJoinSliceMs = 200;
}  // namespace

aconnectionshttp::aconnectionshttp(std::string connectionString, int recheckSeconds)
    : conninfo_(std::move(connectionString)), recheckSeconds_(recheckSeconds > 0 ? recheckSeconds : 5) {}

aconnectionshttp::~aconnectionshttp() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // The probe in hand gives up within a poll slice once the loop is no
    // longer running; meanwhile the service manager must not take the wait
    // for a stuck daemon.
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (watching_) {
            Notify::Watchdog();
            watched_.wait_for(lock, std::chrono::milliseconds(kJoinSliceMs));
        }
    }
    if (watcher_.joinable()) watcher_.join();
}

bool aconnectionshttp::Probe(std::string* error) const {
    // Takes and hands back kept connections like any reader, from this
    // thread too: the pool is thread-safe, and a kept connection is checked
    // before use, so a dead server still fails the probe.
    DataReader reader("ConnectionMonitor");
    reader.Connect(u_string(conninfo_));
    reader.exec(u_string("SELECT 1"));
    if (reader.HasError()) {
        *error = reader.GetError().str();
        while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
        return false;
    }
    return true;
}

void aconnectionshttp::Record(bool up, const std::string& error) {
    State now = up ? State::Up : State::Down;
    State before = state_.exchange(now);
    if (before == now) return;
    // Loss and recovery at the same level: a log filtered at error must not
    // end on "unreachable" once the database is back.
    if (up) {
        if (before == State::Down) {
            spdlog::error("queue database reachable again ({})", DescribeConnection(conninfo_));
        }
    } else {
        spdlog::error("queue database unreachable ({}): {}", DescribeConnection(conninfo_), error);
    }
}

void aconnectionshttp::ForceRetest() {
    ++retests_;
    std::string error;
    bool up = Probe(&error);
    // A probe cut short by a stop or a recycle says nothing about the database.
    if (!System.Running()) return;
    Record(up, error);
    if (up) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (watching_ || stopping_) return;
    if (watcher_.joinable()) watcher_.join();  // a finished earlier watcher
    watching_ = true;
    watcher_ = std::thread(&aconnectionshttp::Watch, this);
}

void aconnectionshttp::Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        cv_.wait_for(lock, std::chrono::seconds(recheckSeconds_), [this] { return stopping_; });
        if (stopping_) break;
        lock.unlock();
        std::string error;
        bool up = Probe(&error);
        if (!System.Running()) {
            lock.lock();
            break;
        }
        Record(up, error);
        lock.lock();
        if (up) break;
    }
    watching_ = false;
    watched_.notify_all();
}

}  // namespace VORN
