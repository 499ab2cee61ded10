/*
 * Polls a condition against a steady-clock deadline, sleeping everyMs between checks.
 */
#include "support/wait.h"

#include <chrono>
#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& condition, int timeoutMs, int everyMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    // A final check catches a condition met during the last sleep.
    return condition();
}

}  // namespace testsupport
