#pragma once
// Bounded waiting for a condition in tests.

#include <functional>

namespace testsupport {

// Checks condition every everyMs until it holds or timeoutMs have passed;
// the condition's last answer. The one bounded wait of the tests: a loop
// that sleeps until something happens is this call.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs, int everyMs = 50);

}  // namespace testsupport
