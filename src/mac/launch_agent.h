// Launch at login on macOS: a per-user launchd agent in ~/Library/LaunchAgents.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace orvel::mac {

// What the system says of a login item's agent (SMAppServiceStatus, macOS 13 and later).
enum class AgentStatus { NotRegistered = 0, Enabled = 1, RequiresApproval = 2, NotFound = 3 };
// Asks the system about the agent at `plist`; nullopt where it cannot say.
using AgentStatusQuery = std::function<std::optional<AgentStatus>(const std::filesystem::path&)>;

class LaunchAgent : public shell::LoginAgent {
 public:
  // `executable` is resolved (symbolic links followed) when the agent is written. `system`, when
  // given, says whether the system will start the agent (the user may have turned it off).
  LaunchAgent(std::filesystem::path home, std::string name, std::filesystem::path executable,
              std::vector<std::string> extra_args = {"--at-login"}, AgentStatusQuery system = {});

  shell::Status enable() override;
  shell::Status disable() override;
  shell::Result<bool> is_enabled() override;

  std::filesystem::path plist_path() const;
  // The property list the agent is written with.
  std::string plist() const;

 private:
  std::filesystem::path home_;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> extra_args_;
  AgentStatusQuery system_;
};

// Whether a login item is on, from whether its agent's file is there and what the system says of
// it: "requires approval" (switched off in Login Items, Allow in the Background) is off; a system
// that does not know the file yet, or cannot say, leaves the file's answer.
bool login_item_on(bool file_exists, std::optional<AgentStatus> system);

// Why `executable` would not be there at the next login (a translocated copy, a disk image), or
// nothing when its place lasts.
std::optional<std::string> temporary_location(const std::filesystem::path& executable);

}  // namespace orvel::mac
