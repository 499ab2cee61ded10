#pragma once
// Process recycler: after a time-out the daemon replaces itself with a fresh
// copy of itself, so long-running installations start clean without a
// supervisor.

#include <functional>

namespace VORN {

class sRecycle {
public:
    // minutes: the time-out in minutes from run().
    explicit sRecycle(int minutes);

    // Starts the time-out and returns at once. Once it has passed, the next
    // pause of the poll loop turns System.Running() false; the entry routine
    // then calls Recycle().
    void run();

    // Replaces the time-out with h hours, counted from run().
    void setTimeOutHours(int hours);

    // Re-executes the process with the same arguments (logged at warning
    // level, and told to the service manager as the status); closeLog runs
    // right before, so the log file is flushed and closed for the new image.
    // Returns only when that fails: then reopenLog runs and the failure is
    // logged as an error.
    void Recycle(const std::function<void()>& closeLog, const std::function<void()>& reopenLog) const;

private:
    void Arm() const;
    long long timeoutSeconds_;
    long long startedAt_ = 0;
    bool running_ = false;
};

}  // namespace VORN
