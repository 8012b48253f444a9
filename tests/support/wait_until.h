#pragma once
// Bounded waiting for tests: spins the event loop until a condition holds.

#include <functional>

namespace spotwarden::testing {

/// True as soon as `done()` holds; false after `timeout_ms` without it. The
/// event loop runs in between, so queued signals are delivered.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 3000);

} // namespace spotwarden::testing
