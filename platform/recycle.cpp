/*
 * Plans and performs the process's self-restart. run records the start time and arms the restart
 * deadline in System, and setTimeOutHours replaces the span and arms it again. Arm does nothing
 * before run, so a time-out set earlier takes effect only once run is called. Recycle logs why the
 * restart happens, closes the log, re-executes the image and, when that comes back, reopens the
 * log and records the error.
 */
#include "platform/recycle.h"

#include <spdlog/spdlog.h>

#include <ctime>
#include <string>

#include "platform/notify.h"
#include "platform/system.h"

namespace VORN {

// Zero or negative minutes give a time-out of 0; for example, 240 minutes is 14400 seconds.
sRecycle::sRecycle(int minutes) : timeoutSeconds_(minutes > 0 ? 60LL * minutes : 0) {}

namespace {
// "240 minutes", "720 hours": the unit the time-out was given in.
std::string Span(long long seconds) {
    // For example, 43200 seconds reads "12 hours" and 5400 seconds reads "90 minutes".
    if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " hours";
    return std::to_string(seconds / 60) + " minutes";
}
}  // namespace

void sRecycle::Arm() const {
    if (!running_) return;
    System.SetRestartDeadline(static_cast<std::time_t>(startedAt_ + timeoutSeconds_));
}

void sRecycle::run() {
    startedAt_ = static_cast<long long>(std::time(nullptr));
    running_ = true;
    Arm();
    spdlog::debug("recycler: restart planned in {} from now", Span(timeoutSeconds_));
}

void sRecycle::setTimeOutHours(int hours) {
    timeoutSeconds_ = hours > 0 ? 3600LL * hours : 0;
    Arm();
    spdlog::debug("recycler: time-out changed: restart planned {} after start", Span(timeoutSeconds_));
}

void sRecycle::Recycle(const std::function<void()>& closeLog, const std::function<void()>& reopenLog) const {
    // Warning: this is the stop record of a recycling image.
    if (System.RestartSignalled()) {
        spdlog::warn("recycler: restart requested (SIGUSR2), restarting the process (recycling)");
    } else {
        spdlog::warn("recycler: {} have passed since start, restarting the process (recycling)",
                     Span(timeoutSeconds_));
    }
    Notify::Status("recycling: restarting the process");
    // Flushed and closed before the new image opens it again.
    if (closeLog) closeLog();
    std::string error;
    System.ReExecute(&error);
    // The log closed above is reopened first, so the error record has somewhere to go.
    if (reopenLog) reopenLog();
    spdlog::error("recycler: restart failed: {}", error);
}

}  // namespace VORN
