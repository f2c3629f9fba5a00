// Reading what the test session's stand-ins (tray watcher, notification server) have logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvelo::testing {

// The complete JSON lines of the log named by an environment variable of the session
// (TARVELO_TEST_WATCHER_LOG, TARVELO_TEST_NOTIFY_LOG); empty when the variable or the file is missing.
std::vector<nlohmann::json> session_log(const char* variable);

// Waits until that log holds at least `count` lines or `limit` passes, and returns what it holds then.
// `idle` runs between looks, for a test that must serve D-Bus calls while it waits.
std::vector<nlohmann::json> wait_for_session_log(const char* variable, std::size_t count,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5),
                                                 void (*idle)() = nullptr);

}  // namespace tarvelo::testing
