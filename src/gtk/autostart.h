// Launch at login on Linux desktops: an XDG autostart entry that starts the program with
// --at-login when the session begins. It has the launcher's file name and icon: the desktop knows
// a login start and a launcher start as one application.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace orvel::gtk {

class XdgAutostart final : public shell::LoginAgent {
 public:
  // `config_dir` is the user's XDG config folder; the entry lives in its autostart/ folder as
  // `app_id`.desktop.
  XdgAutostart(std::filesystem::path config_dir, std::filesystem::path executable,
               std::filesystem::path icon, std::string app_id);

  shell::Status enable() override;
  shell::Status disable() override;
  shell::Result<bool> is_enabled() override;

  std::filesystem::path entry_path() const;
  std::string entry_text() const;
  // Earlier releases named the entry Orvel.desktop: one of ours found there moves to the new
  // name, so a user who had login on keeps it, and one who switched it off in the desktop's
  // settings keeps that. True when it moved one.
  shell::Result<bool> adopt_old_entry();
  // Whether `text` is an autostart entry this program wrote.
  static bool is_ours(std::string_view text);
  // Whether the autostart entry `text` is switched off, as a desktop's own settings do it: Hidden
  // set, or GNOME's X-GNOME-Autostart-enabled unset. Such an entry starts nothing at login.
  static bool switched_off(std::string_view text);

  // $XDG_CONFIG_HOME when it is an absolute path, else `home`/.config.
  static std::filesystem::path config_dir_for(const std::filesystem::path& home);

 private:
  shell::Status write_entry(std::string_view text);

  std::filesystem::path config_dir_;
  std::filesystem::path executable_;
  std::filesystem::path icon_;
  std::string app_id_;
};

}  // namespace orvel::gtk
