// An application started on the in-memory desktop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/start.h"
#include "memory/memory_shell.h"
#include "shell/diag.h"

namespace orvel::testing {

using memory::MemoryShell;
using memory::MemoryWindow;

// The configuration this build embeds, with another web-app origin where one is given.
inline Config config_with_origin(std::optional<std::string_view> origin = std::nullopt) {
  // Only the origin field is swapped, after the embedded document has been materialised, so
  // update_endpoints and the permission remotes keep the values they got from it. A given origin
  // must parse, because the result is dereferenced without a check.
  auto config = materialise_config();
  EXPECT_TRUE(config) << config.error();
  if (origin) config->origin = *url::parse(*origin);
  return std::move(*config);
}

// Owns the shell and the application running on it. The diagnostic sink captures this object, so
// it is set before start(), which lets startup lines land in diagnostics, and cleared in the
// destructor body before the members go.
struct Started {
  explicit Started(MemoryShell::Options options = {}, bool start_now = true,
                   Config config = config_with_origin()) {
    set_diag_sink([this](const std::string& line) { diagnostics.push_back(line); });
    shell = std::make_unique<MemoryShell>(std::move(options));
    application = start(*shell, std::move(config));
    app = &application->app();
    hooks = &application->hooks();
    // With start_now false the hooks exist but the shell has not been started with them, so a test
    // can arrange state first and start it itself.
    if (start_now) {
      auto started = shell->start(*hooks);
      EXPECT_TRUE(started) << started.error();
      shell->run_posted();
    }
  }
  ~Started() { set_diag_sink(nullptr); }

  MemoryWindow& w(const char* label) {
    MemoryWindow* window = shell->memory_window(label);
    EXPECT_NE(window, nullptr) << label;
    return *window;
  }
  // Logical frame of a window.
  shell::LogicalPosition pos(const char* label) {
    // Divides the physical position by the window's scale: px 200 at scale 2 gives a logical 100.
    auto& window = w(label);
    const double s = *window.scale_factor();
    return {window.px / s, window.py / s};
  }
  shell::LogicalSize size(const char* label) {
    auto& window = w(label);
    const double s = *window.scale_factor();
    return {window.pw / s, window.ph / s};
  }
  // Words told to pages, as "label:word".
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    // A matching script ends in a quote and a parenthesis, which the minus 2 below cuts off: for
    // label pill, a script ending in ('hide') becomes pill:hide. Other scripts in the log are
    // skipped.
    const std::string prefix = "window.orvelMac && window.orvelMac('";
    for (const auto& [seq, label, script] : shell->eval_log())
      if (script.starts_with(prefix))
        out.push_back(label + ":" +
                      script.substr(prefix.size(), script.size() - prefix.size() - 2));
    return out;
  }
  // Calls a command as the page of `window` at its current address.
  std::expected<std::string, std::string> call(const std::string& window,
                                               const std::string& command,
                                               const std::string& args = "{}",
                                               std::optional<std::string> frame = std::nullopt) {
    shell::CommandCall c{window, frame ? *frame : w(window.c_str()).url(), command, args};
    // Stays empty until the callback runs, which tells a missing reply from an error reply. The
    // mutex covers a callback that runs on another thread.
    std::optional<std::expected<std::string, std::string>> answer;
    std::mutex mutex;
    hooks->command(c, [&](std::expected<std::string, std::string> a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
    });
    // Background work is drained first and posted work run second, so a reply that the former
    // posts to the shell still arrives before answer is read.
    app->runtime().drain();
    shell->run_posted();
    std::lock_guard lock(mutex);
    if (!answer) return std::unexpected(std::string("<no reply>"));
    return *answer;
  }

  // The application is built on *shell, so shell is declared first and therefore destroyed last.
  // app and hooks are borrowed from application.
  std::unique_ptr<MemoryShell> shell;
  std::unique_ptr<Application> application;
  App* app = nullptr;
  Hooks* hooks = nullptr;
  std::vector<std::string> diagnostics;
};

}  // namespace orvel::testing
