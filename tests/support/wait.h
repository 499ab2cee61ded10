#pragma once
// Bounded waiting for a condition in tests.

#include <functional>

namespace testsupport {

// Checks condition every 50 ms until it holds or timeoutMs have passed; the
// condition's last answer.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

}  // namespace testsupport
