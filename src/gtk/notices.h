// What the user must know, as a desktop notification as well as the line on standard error:
// nobody reads standard error of a program started at login.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvel::gtk {

class Notices {
 public:
  Notices(std::string app_id, std::string app_name);
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  void set_icon(std::filesystem::path icon) { icon_ = std::move(icon); }
  // Shows a notification once for `cause` in this run; later ones of the same cause are dropped.
  void show(const std::string& cause, const std::string& summary, const std::string& body);
  // Through the portal's Notification interface (once the program has registered its id with
  // the portal, which must hear of it before any other call), or the notification daemon's.
  // Notes asked for before this wait.
  void route_decided(bool portal);
  // The causes shown so far, for the test seam.
  const std::set<std::string>& shown() const { return causes_; }

 private:
  struct Note {
    std::string cause, summary, body;
  };
  void send(const Note& note);
  void send_to_daemon(GDBusConnection* bus, const Note& note);

  std::string app_id_;
  std::string app_name_;
  std::filesystem::path icon_;
  std::optional<bool> portal_;
  std::set<std::string> causes_;
  std::vector<Note> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvel::gtk
