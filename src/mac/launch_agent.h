// Launch at login on macOS: a per-user launchd agent in ~/Library/LaunchAgents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace orvel::mac {

class LaunchAgent : public shell::LoginAgent {
 public:
  // `executable` is resolved (symbolic links followed) when the agent is written.
  LaunchAgent(std::filesystem::path home, std::string name, std::filesystem::path executable,
              std::vector<std::string> extra_args = {"--at-login"});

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
};

// Why `executable` would not be there at the next login (a translocated copy, a disk image), or
// nothing when its place lasts.
std::optional<std::string> temporary_location(const std::filesystem::path& executable);

// "&", "<" and ">" as entity references.
std::string xml_escape(std::string_view text);

}  // namespace orvel::mac
