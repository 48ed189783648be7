#include "app/tell.h"

#include <string>

#include "app/app.h"

namespace orvel {

void tell(App& app, std::string_view label, std::string_view word) {
  shell::Shell& shell = app.shell();
  if (!shell.window(label)) return;
  std::string script = "window.orvelMac && window.orvelMac('";
  script += word;
  script += "')";
  if (shell.is_main_thread()) {
    if (shell::Window* window = shell.window(label)) (void)window->eval(script);
    return;
  }
  (void)shell.post([&shell, label = std::string(label), script = std::move(script)] {
    if (shell::Window* window = shell.window(label)) (void)window->eval(script);
  });
}

void sync_windows(App& app, const shell::Window& caller) {
  tell(app, caller.label() == "pill" ? "card" : "pill", "sync");
}

}  // namespace orvel
