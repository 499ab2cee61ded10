#pragma once
// Watches the reachability of the queue database and tells the operator when
// it is lost and when it is back: one log record per change, not one per
// pass.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace VORN {

class aconnectionshttp {
public:
    // connectionString: the database to probe; recheckSeconds: how often a
    // background thread probes again while the database is unreachable.
    explicit aconnectionshttp(std::string connectionString, int recheckSeconds = 5);
    // Stops and joins the background thread, feeding the watchdog meanwhile.
    ~aconnectionshttp();
    aconnectionshttp(const aconnectionshttp&) = delete;
    aconnectionshttp& operator=(const aconnectionshttp&) = delete;

    // Probes the database now. When it is unreachable, an error record is
    // logged (once, on the change) and a background thread keeps probing until
    // it answers again, which is logged at the same level. Once a stop or a
    // recycle is requested, probes end at once and record nothing.
    void ForceRetest();

    enum class State { Unknown, Up, Down };
    State GetState() const { return state_.load(); }
    // How often ForceRetest was called (for the operator's status and tests).
    long RetestCount() const { return retests_.load(); }

private:
    // true when "SELECT 1" ran; error text otherwise. Bounded like every
    // statement of the database layer, and given up when a stop is requested.
    bool Probe(std::string* error) const;
    void Record(bool up, const std::string& error);
    void Watch();

    std::string conninfo_;
    int recheckSeconds_;
    std::atomic<State> state_{State::Unknown};
    std::atomic<long> retests_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable watched_;  // the watcher has finished
    bool stopping_ = false;
    bool watching_ = false;
    std::thread watcher_;
};

}  // namespace VORN
