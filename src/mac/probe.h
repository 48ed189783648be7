// Test builds: what the application and its windows became in AppKit, as the numbers AppKit
// answers, for checks from outside the process (the macOS workflow) and from the test suites.
#pragma once

#ifdef ORVEL_TEST_SEAMS
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mac/objc.h"

namespace orvel::mac {

// {label: {...} for each window, "application": {...}}
nlohmann::json native_state(const std::vector<std::pair<std::string, id>>& windows);

}  // namespace orvel::mac
#endif
