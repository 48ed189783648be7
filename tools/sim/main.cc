// orvel-sim: the whole application on the in-memory desktop, driven by one JSON event per line.
// Every event line gets exactly one JSON line back.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "app/commands.h"
#include "app/config.h"
#include "app/start.h"
#include "app/tray.h"
#include "memory/memory_shell.h"
#include "shell/diag.h"

using nlohmann::ordered_json;
using orvel::memory::MemoryShell;
using orvel::memory::MemoryWindow;
namespace shell = orvel::shell;

namespace {

// Turns each input line into one call on a single Sim, which keeps the shell, the application and
// the captured diagnostic lines for the whole run. Sim::handle picks the action by the event's
// only key and refuses everything but start until start has built the shell. Small helpers check
// the shape of the JSON and throw BadEvent, which main turns into an error answer before reading
// on. Most events act on the shell directly, invoke goes through the application's hooks, and
// state gathers what earlier events left behind into one object.
struct BadEvent {
  std::string text;
};

// Returns a reference into the given object, so the result is valid only as long as that object
// is. A key that is present but null counts as found; the type check is left to the get_ helpers
// wrapped around this.
const ordered_json& member(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw BadEvent{std::string("missing key \"") + key + "\""};
  return *it;
}

std::string get_string(const ordered_json& v, const char* what) {
  if (!v.is_string()) throw BadEvent{std::string(what) + " must be a string"};
  return v.get<std::string>();
}

double get_number(const ordered_json& v, const char* what) {
  if (!v.is_number()) throw BadEvent{std::string(what) + " must be a number"};
  return v.get<double>();
}

bool get_bool(const ordered_json& v, const char* what) {
  if (!v.is_boolean()) throw BadEvent{std::string(what) + " must be a boolean"};
  return v.get<bool>();
}

// An absent key gives an empty set, so tests name only what they need. An explicit null is not
// absent and is refused, and repeated strings collapse into one entry.
std::set<std::string> string_set(const ordered_json& object, const char* key) {
  std::set<std::string> out;
  auto it = object.find(key);
  if (it == object.end()) return out;
  if (!it->is_array()) throw BadEvent{std::string(key) + " must be an array of strings"};
  for (const auto& v : *it) out.insert(get_string(v, key));
  return out;
}

class Sim {
 public:
  Sim() {
    // The sink captures this, so it must be removed before Sim goes away. The mutex lets a line
    // arrive on another thread while state() copies the list.
    orvel::set_diag_sink([this](const std::string& line) {
      std::lock_guard lock(stderr_mutex_);
      stderr_.push_back(line);
    });
  }
  ~Sim() {
    // Torn down while the sink is still in place, so lines logged during teardown land in stderr_.
    // Left to the implicit member destruction, it would go only after stderr_ and its mutex, which
    // are declared later and so destroyed earlier.
    application_.reset();
    orvel::set_diag_sink(nullptr);
  }

  ordered_json handle(const ordered_json& event) {
    // With {"close":"main"} the kind is "close" and the body is "main". Two keys in one object are
    // refused because begin() would silently pick just one of them.
    if (!event.is_object() || event.size() != 1)
      throw BadEvent{"an event is an object with exactly one key"};
    const std::string kind = event.begin().key();
    const ordered_json& body = event.begin().value();
    if (kind == "start") return start(body);
    // Past this point shell_ can be dereferenced freely. An unknown kind sent before start gets
    // this error too, not the "unknown event" one.
    if (!shell_) throw BadEvent{"the application has not started"};
    if (kind == "invoke") return invoke(body);
    if (kind == "tray") {
      shell_->click_tray(get_string(body, "tray"));
      return ok();
    }
    if (kind == "shortcut") {
      if (!body.is_object()) throw BadEvent{"shortcut must be an object"};
      const std::string keys = get_string(member(body, "keys"), "keys");
      // Parsed only to reject malformed text; press() receives the original string.
      if (!shell::parse_shortcut(keys)) throw BadEvent{"keys must look like Ctrl+Alt+D"};
      const std::string state =
          body.contains("state") ? get_string(body["state"], "state") : "pressed";
      if (state != "pressed" && state != "released")
        throw BadEvent{"state must be \"pressed\" or \"released\""};
      shell_->press(
          keys, state == "pressed" ? shell::HotkeyState::Pressed : shell::HotkeyState::Released);
      return ok();
    }
    if (kind == "space_changed") {
      if (!body.is_object()) throw BadEvent{"space_changed must be an object"};
      // The flag is set before space_changed() runs, so whatever reacts to the change already sees
      // the new value. Without the key, the window keeps its earlier value.
      if (body.contains("main_on_active_space")) {
        const bool on = get_bool(body["main_on_active_space"], "main_on_active_space");
        if (MemoryWindow* main = shell_->memory_window("main")) main->on_active_space = on;
      }
      shell_->space_changed();
      return ok();
    }
    if (kind == "outside_click") {
      const std::string button = get_string(body, "outside_click");
      if (button != "left" && button != "right" && button != "other")
        throw BadEvent{"outside_click must be \"left\", \"right\" or \"other\""};
      using Button = MemoryShell::Button;
      shell_->outside_click(button == "left"    ? Button::Left
                            : button == "right" ? Button::Right
                                                : Button::Other);
      return ok();
    }
    if (kind == "drag") {
      if (!body.is_object()) throw BadEvent{"drag must be an object"};
      const std::string label = get_string(member(body, "window"), "window");
      if (!shell_->memory_window(label)) throw BadEvent{"no window " + label};
      shell_->user_moves(label,
                         {get_number(member(body, "x"), "x"), get_number(member(body, "y"), "y")});
      return ok();
    }
    if (kind == "close") {
      shell_->user_closes(get_string(body, "close"));
      return ok();
    }
    if (kind == "reopen") {
      shell_->run_event(shell::RunEventKind::Reopen);
      return ok();
    }
    if (kind == "front_app") {
      // Null means no application is in front, which differs from an empty name.
      if (body.is_null())
        shell_->frontmost.reset();
      else
        shell_->frontmost = get_string(body, "front_app");
      return ok();
    }
    if (kind == "minimize") {
      MemoryWindow* window = shell_->memory_window(get_string(body, "minimize"));
      if (!window) throw BadEvent{"no such window"};
      // Written straight to the window's field, unlike close and drag, which go through a shell
      // call.
      window->minimized = true;
      return ok();
    }
    if (kind == "advance_ms") {
      const double ms = get_number(body, "advance_ms");
      if (ms < 0) throw BadEvent{"advance_ms must not be negative"};
      // Fractions are cut off, so 16.9 advances the clock by 16 ms.
      shell_->advance(std::chrono::milliseconds(static_cast<long long>(ms)));
      return ok();
    }
    if (kind == "navigate") return navigate(body);
    if (kind == "state") return state();
    throw BadEvent{"unknown event \"" + kind + "\""};
  }

 private:
  static ordered_json ok() { return {{"ok", true}}; }

  ordered_json start(const ordered_json& body) {
    // One start per process. The test is on shell_, which is set only once the body has been
    // checked and the configuration made, so a start refused before that can be corrected and sent
    // again.
    if (shell_) throw BadEvent{"the application has started already"};
    if (!body.is_object()) throw BadEvent{"start must be an object"};
    MemoryShell::Options options;
    // The contains() checks matter: the body is const, and operator[] on a const JSON object
    // requires the key to exist.
    if (body.contains("args")) {
      if (!body["args"].is_array()) throw BadEvent{"args must be an array of strings"};
      std::vector<std::string> args;
      for (const auto& a : body["args"]) args.push_back(get_string(a, "args"));
      options.args.insert(options.args.end(), args.begin(), args.end());
    }
    // The args above were appended at the end, so the front entry is still the default one, which
    // has to exist. A bundle of "/b" makes it "/b/bin/orvel".
    if (body.contains("bundle"))
      options.args.front() = get_string(body["bundle"], "bundle") + "/bin/orvel";
    if (body.contains("home")) options.home = get_string(body["home"], "home");
    if (body.contains("monitors")) {
      if (!body["monitors"].is_array()) throw BadEvent{"monitors must be an array"};
      for (const auto& m : body["monitors"]) {
        if (!m.is_object()) throw BadEvent{"a monitor is an object"};
        shell::Monitor monitor;
        // Numbered from the monitors already in the list: with one there, the next is "Display 2".
        monitor.name = "Display " + std::to_string(options.monitors.size() + 1);
        // An absent coordinate counts as 0, while one that is present with another type is
        // refused.
        monitor.position = {static_cast<int>(get_number(m.value("x", ordered_json(0)), "x")),
                            static_cast<int>(get_number(m.value("y", ordered_json(0)), "y"))};
        const double w = get_number(member(m, "width"), "width");
        const double h = get_number(member(m, "height"), "height");
        const double scale = get_number(m.value("scale", ordered_json(1)), "scale");
        // Tested while the values are still doubles, since converting a negative double to
        // unsigned is undefined.
        if (w <= 0 || h <= 0 || scale <= 0)
          throw BadEvent{"a monitor needs a positive size and scale"};
        monitor.size = {static_cast<unsigned>(w), static_cast<unsigned>(h)};
        monitor.scale_factor = scale;
        options.monitors.push_back(monitor);
      }
    }
    options.hotkeys_refused = string_set(body, "hotkeys_refused");
    options.panel_fails = string_set(body, "panel_fails");
    options.style_mask_refused = string_set(body, "style_mask_refused");

    auto config = orvel::materialise_config();
    if (!config) throw BadEvent{"configuration: " + config.error()};
    if (body.contains("version")) config->version = get_string(body["version"], "version");
    if (body.contains("updater")) {
      const auto& u = body["updater"];
      if (!u.is_object()) throw BadEvent{"updater must be an object"};
      if (u.contains("endpoints")) {
        // Given endpoints replace the configured ones instead of adding to them, so an empty array
        // leaves none.
        config->update_endpoints.clear();
        for (const auto& e : u["endpoints"])
          config->update_endpoints.push_back(get_string(e, "endpoints"));
      }
      if (u.contains("pubkey")) config->update_pubkey = get_string(u["pubkey"], "pubkey");
    }

    application_.reset();  // the old application lets go of its shell first
    shell_ = std::make_unique<MemoryShell>(std::move(options));
    application_ = orvel::start(*shell_, std::move(*config));
    // Borrowed pointers into application_, valid only while it lives; invoke relies on both.
    app_ = &application_->app();
    hooks_ = &application_->hooks();
    auto started = shell_->start(*hooks_);
    // Posted work runs even when start failed, before the failure is reported. shell_ stays set in
    // that case, so later events are still accepted and a second start is not.
    shell_->run_posted();
    if (!started) return {{"error", "Failed to setup app: " + started.error()}};
    return ok();
  }

  ordered_json invoke(const ordered_json& body) {
    if (!body.is_object()) throw BadEvent{"invoke must be an object"};
    shell::CommandCall call;
    call.window = get_string(member(body, "window"), "window");
    call.command = get_string(member(body, "command"), "command");
    // An explicit url lets a test pose as a page at another address, and the window is then not
    // looked up here. Otherwise the window must exist to supply its current address.
    if (body.contains("url")) {
      call.frame_url = get_string(body["url"], "url");
    } else if (MemoryWindow* w = shell_->memory_window(call.window)) {
      call.frame_url = w->url();
    } else {
      throw BadEvent{"no window " + call.window + " to take the address from"};
    }
    call.args_json = body.contains("args") ? body["args"].dump() : "{}";

    struct Slot {
      std::mutex mutex;
      std::optional<std::expected<std::string, std::string>> answer;
    };
    // Shared with the callback because the answer may come after this method has returned; a slot
    // on the stack would be gone by then.
    auto slot = std::make_shared<Slot>();
    hooks_->command(call, [slot](std::expected<std::string, std::string> answer) {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(answer);
    });
    // The runtime is drained first, so anything its work posts to the shell is run by the next
    // call within this same event.
    app_->runtime().drain();
    shell_->run_posted();
    std::lock_guard lock(slot->mutex);
    // An answer that comes later still lands in the slot, but no event reads it.
    if (!slot->answer) return {{"pending", true}};
    if (!*slot->answer) return {{"error", slot->answer->error()}};
    // The answer is JSON text and is parsed so that it nests as a value instead of a quoted
    // string. Text that does not parse throws, and main reports it as an error.
    return {{"reply", ordered_json::parse(**slot->answer)}};
  }

  ordered_json navigate(const ordered_json& body) {
    if (!body.is_object()) throw BadEvent{"navigate must be an object"};
    const std::string label = get_string(member(body, "window"), "window");
    const std::string target = get_string(member(body, "url"), "url");
    MemoryWindow* window = shell_->memory_window(label);
    if (!window) throw BadEvent{"no window " + label};
    // The count taken before the click tells an address opened by this link from those opened
    // earlier; "opened" stays null when nothing was added.
    const std::size_t before = shell_->opened.size();
    const bool loads = window->follow_link(target);
    ordered_json out{{"loads", loads}, {"opened", nullptr}};
    if (shell_->opened.size() > before) out["opened"] = shell_->opened.back();
    return out;
  }

  ordered_json window_state(const std::string& label) {
    MemoryWindow* w = shell_->memory_window(label);
    // A missing window becomes JSON null, so state() always lists the same labels.
    if (!w) return nullptr;
    const double s = *w->scale_factor();
    ordered_json out;
    out["visible"] = w->visible;
    out["minimized"] = w->minimized;
    out["focused"] = shell_->focused_label == label;
    // Position and size are divided by the window's scale factor: a stored 300 at scale 2 is
    // reported as 150.
    out["x"] = w->px / s;
    out["y"] = w->py / s;
    out["width"] = w->pw / s;
    out["height"] = w->ph / s;
    out["url"] = w->url();
    out["radius"] = w->effects && w->effects->radius ? ordered_json(*w->effects->radius)
                                                     : ordered_json(nullptr);
    out["floated"] = w->floated;
    out["raised"] = w->raised;
    return out;
  }

  ordered_json state() {
    ordered_json out;
    out["policy"] = shell_->policy == shell::ActivationPolicy::Regular ? "regular" : "accessory";
    // Read through exchange like every other user of the flag, putting the value back.
    const bool away = orvel::AWAY_FOR_FULL_SCREEN.exchange(false);
    orvel::AWAY_FOR_FULL_SCREEN.exchange(away);
    out["away"] = away;
    ordered_json windows = ordered_json::object();
    for (const char* label : {"main", "pill", "card"}) windows[label] = window_state(label);
    out["windows"] = windows;

    ordered_json tray;
    auto* icon = shell_->tray_icon();
    tray["title"] = icon && icon->title ? ordered_json(*icon->title) : ordered_json(nullptr);
    // Items are matched by id, and a key is left out altogether when no item carries its id.
    for (const auto& item : shell_->tray_items()) {
      if (item->entry.id == "line") tray["line"] = item->entry.text;
      if (item->entry.id == "primary") tray["primary"] = item->entry.text;
      if (item->entry.id == "stop") tray["stop_enabled"] = item->entry.enabled;
    }
    out["tray"] = tray;
    out["shortcuts"] = shell_->registered_hotkeys();

    auto& agent = shell_->launch_agent();
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be checked counts as not
    // registered.
    const bool registered = std::filesystem::exists(agent.plist_path(), ec);
    ordered_json login;
    login["registered"] = registered;
    if (registered) {
      std::ifstream in(agent.plist_path());
      login["plist"] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      login["plist"] = nullptr;
    }
    auto data = shell_->app_data_dir(app_->config().identifier);
    login["marker"] = data && std::filesystem::exists(*data / "login-item-chosen", ec);
    out["login"] = login;
    out["opened"] = shell_->opened;

    ordered_json told = ordered_json::array();
    for (const auto& [label, word] : told_in_order())
      told.push_back({{"window", label}, {"word", word}});
    out["told"] = told;
    {
      std::lock_guard lock(stderr_mutex_);
      // Copied and not cleared, so each state answer repeats the lines captured since Sim was
      // built.
      out["stderr"] = stderr_;
    }
    out["exit"] = shell_->exit_code ? ordered_json(*shell_->exit_code) : ordered_json(nullptr);
    out["restart"] = shell_->restart_commands.has_value();
    return out;
  }

  // Words told to pages, in the order they were evaluated across windows.
  std::vector<std::pair<std::string, std::string>> told_in_order() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string prefix = "window.orvelMac && window.orvelMac('";
    for (const auto& [seq, label, script] : shell_->eval_log()) {
      (void)seq;
      // Other scripts are skipped. The prefix is 36 characters and the ending 2, so a 42-character
      // script holding 'hide' yields the 4 characters between the quotes.
      if (script.starts_with(prefix) && script.ends_with("')"))
        out.emplace_back(label, script.substr(prefix.size(), script.size() - prefix.size() - 2));
    }
    return out;
  }

  // Declared before application_, which was started with a reference to this shell, so the shell
  // is destroyed after it.
  std::unique_ptr<MemoryShell> shell_;
  std::unique_ptr<orvel::Application> application_;
  orvel::App* app_ = nullptr;
  orvel::Hooks* hooks_ = nullptr;
  std::mutex stderr_mutex_;
  std::vector<std::string> stderr_;
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  Sim sim;
  std::string line;
  while (std::getline(std::cin, line)) {
    ordered_json out;
    // With exceptions off, bad text gives a discarded value. An empty line does too, so it also
    // gets an answer.
    auto event = ordered_json::parse(line, nullptr, false);
    if (event.is_discarded()) {
      out = {{"error", "not a JSON line"}};
    } else {
      try {
        out = sim.handle(event);
      } catch (const BadEvent& bad) {
        out = {{"error", bad.text}};
      } catch (const nlohmann::json::exception& e) {
        out = {{"error", std::string("bad event: ") + e.what()}};
      }
    }
    // Invalid UTF-8 is replaced because dump() would otherwise throw, and this call sits outside
    // the try. Indent -1 keeps the answer on one line, and the flush lets a driver wait for it
    // before sending the next event.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
              << std::flush;
  }
  return 0;
}
