// Launch at login on Linux desktops: an XDG autostart entry that starts the program with
// --at-login when the session begins.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace orvel::gtk {

class XdgAutostart final : public shell::LoginAgent {
 public:
  // `config_dir` is the user's XDG config folder; the entry lives in its autostart/ folder.
  XdgAutostart(std::filesystem::path config_dir, std::filesystem::path executable);

  shell::Status enable() override;
  shell::Status disable() override;
  shell::Result<bool> is_enabled() override;

  std::filesystem::path entry_path() const;
  std::string entry_text() const;

  // $XDG_CONFIG_HOME when it is an absolute path, else `home`/.config.
  static std::filesystem::path config_dir_for(const std::filesystem::path& home);
  // One Exec argument, quoted and escaped as a desktop entry's string value needs it.
  static std::string exec_argument(std::string_view arg);

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path executable_;
};

}  // namespace orvel::gtk
