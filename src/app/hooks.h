// The setup, window-event and run-event hooks, and start-up.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace orvel {

class App;

// Whether this start is a launch at login: some argument is exactly "--at-login".
bool at_login(const std::vector<std::string>& args);
// A launch at login, or one that asks for an action: the dashboard stays hidden.
bool starts_quietly(const std::vector<std::string>& args);
// Accessory for a quiet launch, else Regular.
shell::ActivationPolicy launch_policy(const std::vector<std::string>& args);

shell::Status setup(App& app);
// Started at login: shows the dashboard if the desktop turns out to show no tray icon.
void show_main_without_tray(App& app);
void on_window_event(App& app, const std::string& label, shell::WindowEvent& event);
void on_run_event(App& app, shell::RunEventKind kind);

// The hooks object a shell runs with.
class Hooks : public shell::AppHooks {
 public:
  explicit Hooks(App& app) : app_(app) {}
  shell::Status setup() override;
  void window_event(const std::string& label, shell::WindowEvent& event) override;
  void run_event(shell::RunEventKind kind) override;
  void command(const shell::CommandCall& call, shell::Reply reply) override;
  void launch_action(const std::string& name) override;

 private:
  App& app_;
};

}  // namespace orvel
