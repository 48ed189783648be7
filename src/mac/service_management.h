// The login item's state as the system keeps it: ServiceManagement's SMAppService (macOS 13),
// loaded at run time. Nothing links against the framework, and a system without the class
// answers nothing.
#pragma once

#include <filesystem>
#include <optional>

#include "mac/launch_agent.h"

namespace orvel::mac {

// The path ServiceManagement is loaded from.
inline constexpr const char* kServiceManagementPath =
    "/System/Library/Frameworks/ServiceManagement.framework/ServiceManagement";

// +[SMAppService statusForLegacyURL:] for the agent at `plist`; nullopt where the class or the
// message is missing, or the answer is none of the four statuses.
std::optional<AgentStatus> legacy_agent_status(const std::filesystem::path& plist);

}  // namespace orvel::mac
