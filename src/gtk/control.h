// The end-to-end tests' window into a running program: a Unix socket, opened only when
// ORVEL_E2E_CONTROL names one, answering one JSON line per request line. Not configuration.
#pragma once

#include <gio/gio.h>

#include <string>

#include "gtk/gobject_ptr.h"

namespace orvel::gtk {

class GtkShell;

class ControlServer {
 public:
  ControlServer(GtkShell& shell, std::string path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  struct Connection;

 private:
  static gboolean incoming_cb(GSocketService*, GSocketConnection*, GObject*, gpointer) noexcept;

  GtkShell& shell_;
  std::string path_;
  GObjectPtr<GSocketService> service_;
  void* life_ = nullptr;  // shared with pending requests, owned by the service
};

}  // namespace orvel::gtk
