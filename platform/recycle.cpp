#include "platform/recycle.h"

#include <spdlog/spdlog.h>

#include <ctime>
#include <string>

#include "platform/system.h"

namespace VORN {

sRecycle::sRecycle(int minutes) : timeoutSeconds_(minutes > 0 ? 60LL * minutes : 0) {}

void sRecycle::Arm() const {
    if (!running_) return;
    System.SetRestartDeadline(static_cast<std::time_t>(startedAt_ + timeoutSeconds_));
}

void sRecycle::run() {
    startedAt_ = static_cast<long long>(std::time(nullptr));
    running_ = true;
    Arm();
    spdlog::debug("recycler: restart planned in {} minutes", timeoutSeconds_ / 60);
}

void sRecycle::setTimeOutHours(int hours) {
    timeoutSeconds_ = hours > 0 ? 3600LL * hours : 0;
    Arm();
    spdlog::debug("recycler: restart planned in {} hours", hours);
}

bool sRecycle::Due() const {
    return running_ && static_cast<long long>(std::time(nullptr)) >= startedAt_ + timeoutSeconds_;
}

void sRecycle::Recycle() const {
    spdlog::info("recycler: {} minutes have passed, restarting the process", timeoutSeconds_ / 60);
    spdlog::shutdown();  // flush and close the log file before the new image opens it
    std::string error;
    System.ReExecute(&error);
    // Still here: the exec failed; log through a fresh default logger.
    spdlog::error("recycler: restart failed: {}", error);
}

}  // namespace VORN
