#include "memory/memory_shell.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <utility>

namespace orvel::memory {

using shell::fail;
using shell::ok;

namespace {
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
}  // namespace

// ---- windows ----

MemoryWindow::MemoryWindow(MemoryShell& shell, shell::WindowOptions spec)
    : url_(spec.url), shell_(shell), options_(std::move(spec)) {}

shell::Status MemoryWindow::maybe_fail(const std::string& request) const {
  auto it = failures.find(request);
  if (it != failures.end()) return fail(it->second);
  return ok();
}

shell::Status MemoryWindow::show() {
  requests.push_back("show");
  if (auto f = maybe_fail("show"); !f) return f;
  visible = true;
  shell_.focused_label = label();
  return ok();
}

shell::Status MemoryWindow::hide() {
  requests.push_back("hide");
  if (auto f = maybe_fail("hide"); !f) return f;
  visible = false;
  if (shell_.focused_label == label()) shell_.focused_label.clear();
  return ok();
}

shell::Result<bool> MemoryWindow::is_visible() const {
  if (auto f = maybe_fail("is_visible"); !f) return fail(f.error());
  return visible;
}

shell::Status MemoryWindow::unminimize() {
  requests.push_back("unminimize");
  if (auto f = maybe_fail("unminimize"); !f) return f;
  minimized = false;
  return ok();
}

shell::Status MemoryWindow::set_focus() {
  requests.push_back("set_focus");
  if (auto f = maybe_fail("set_focus"); !f) return f;
  if (visible) shell_.focused_label = label();
  return ok();
}

shell::Status MemoryWindow::navigate(const std::string& target) {
  requests.push_back("navigate " + target);
  if (auto f = maybe_fail("navigate"); !f) return f;
  url_ = target;
  return ok();
}

shell::Status MemoryWindow::eval(const std::string& script) {
  if (auto f = maybe_fail("eval"); !f) return f;
  scripts.push_back(script);
  shell_.evals_.emplace_back(static_cast<int>(shell_.evals_.size()), label(), script);
  return ok();
}

shell::Result<double> MemoryWindow::scale_factor() const {
  if (auto f = maybe_fail("scale_factor"); !f) return fail(f.error());
  for (const auto& m : shell_.monitors()) {
    if (px >= m.position.x && px < m.position.x + double(m.size.width) && py >= m.position.y &&
        py < m.position.y + double(m.size.height))
      return m.scale_factor;
  }
  return shell_.monitors().empty() ? 1.0 : shell_.monitors().front().scale_factor;
}

shell::Result<shell::PhysicalPosition> MemoryWindow::outer_position() const {
  if (auto f = maybe_fail("outer_position"); !f) return fail(f.error());
  return shell::PhysicalPosition{static_cast<std::int32_t>(std::lround(px)),
                                 static_cast<std::int32_t>(std::lround(py))};
}

shell::Result<shell::PhysicalSize> MemoryWindow::outer_size() const {
  if (auto f = maybe_fail("outer_size"); !f) return fail(f.error());
  return shell::PhysicalSize{static_cast<std::uint32_t>(std::lround(pw)),
                             static_cast<std::uint32_t>(std::lround(ph))};
}

shell::Status MemoryWindow::set_position(shell::LogicalPosition p) {
  requests.push_back("set_position " + num(p.x) + " " + num(p.y));
  if (auto f = maybe_fail("set_position"); !f) return f;
  move_to(p);
  return ok();
}

void MemoryWindow::move_to(shell::LogicalPosition p) {
  // The display under the logical point decides the scale, as on a real desktop.
  double scale = shell_.monitors().empty() ? 1.0 : shell_.monitors().front().scale_factor;
  for (const auto& m : shell_.monitors()) {
    const double lx = m.position.x / m.scale_factor, ly = m.position.y / m.scale_factor;
    if (p.x >= lx && p.x < lx + m.size.width / m.scale_factor && p.y >= ly &&
        p.y < ly + m.size.height / m.scale_factor) {
      scale = m.scale_factor;
      break;
    }
  }
  const double old_scale = *scale_factor();
  px = std::round(p.x * scale);
  py = std::round(p.y * scale);
  if (scale != old_scale) {
    pw = pw / old_scale * scale;
    ph = ph / old_scale * scale;
  }
}

shell::Status MemoryWindow::set_size(shell::LogicalSize s) {
  requests.push_back("set_size " + num(s.width) + " " + num(s.height));
  if (auto f = maybe_fail("set_size"); !f) return f;
  const double scale = *scale_factor();
  pw = std::round(s.width * scale);
  ph = std::round(s.height * scale);
  return ok();
}

shell::Result<std::optional<shell::Monitor>> MemoryWindow::current_monitor() const {
  if (auto f = maybe_fail("current_monitor"); !f) return fail(f.error());
  const double cx = px + pw / 2, cy = py + ph / 2;
  for (const auto& m : shell_.monitors()) {
    if (cx >= m.position.x && cx < m.position.x + double(m.size.width) && cy >= m.position.y &&
        cy < m.position.y + double(m.size.height))
      return std::optional(m);
  }
  return std::optional<shell::Monitor>{};
}

shell::Status MemoryWindow::set_effects(const shell::Effects& e) {
  requests.push_back("set_effects " + (e.radius ? num(*e.radius) : std::string("none")));
  if (auto f = maybe_fail("set_effects"); !f) return f;
  effects = e;
  return ok();
}

shell::Status MemoryWindow::float_on_top() {
  if (!native_window) return fail("no native window");
  requests.push_back("float_on_top");
  ++floated;
  return ok();
}

shell::Status MemoryWindow::order_front_regardless() {
  if (!native_window) return fail("no native window");
  requests.push_back("order_front_regardless");
  ++raised;
  return ok();
}

shell::Result<bool> MemoryWindow::is_on_active_space() const {
  if (!native_window) return fail("no native window");
  return on_active_space;
}

shell::Status MemoryWindow::start_dragging() {
  if (auto f = maybe_fail("start_dragging"); !f) return f;
  ++drags;
  return ok();
}

bool MemoryWindow::follow_link(const std::string& target) {
  auto parsed = url::parse(target);
  if (!parsed) return false;
  const bool loads = !options_.on_navigation || options_.on_navigation(*parsed);
  if (loads) url_ = parsed->href();
  return loads;
}

// ---- panels, menu, tray ----

shell::Status MemoryPanel::add_style(shell::PanelStyle added) {
  if (refuse_style_mask_)
    return fail("AppKit rejected the panel style mask: NSInternalInconsistencyException");
  style.non_activating = style.non_activating || added.non_activating;
  style.no_keyboard = style.no_keyboard || added.no_keyboard;
  return ok();
}

shell::Status MemoryMenuItem::set_text(const std::string& text) {
  if (fail_with) return fail(*fail_with);
  entry.text = text;
  return ok();
}

shell::Status MemoryMenuItem::set_enabled(bool enabled) {
  if (fail_with) return fail(*fail_with);
  entry.enabled = enabled;
  return ok();
}

shell::Status MemoryTrayIcon::set_title(const std::optional<std::string>& t) {
  if (fail_with) return fail(*fail_with);
  title = t;
  return ok();
}

shell::Result<shell::Panel*> MemoryShell::Panels::to_panel(shell::Window& window) {
  const std::string& label = window.label();
  if (shell_.options_.panel_fails.contains(label))
    return fail("Failed to get NSWindow: the window has no native view");
  auto panel = std::make_unique<MemoryPanel>(shell_.options_.style_mask_refused.contains(label));
  auto* raw = panel.get();
  registry[label] = std::move(panel);
  return raw;
}

shell::Panel* MemoryShell::Panels::panel(std::string_view label) {
  auto it = registry.find(std::string(label));
  return it == registry.end() ? nullptr : it->second.get();
}

shell::Status MemoryShell::Opener::open(const std::string& url) {
  shell_.opened.push_back(url);
  return ok();
}

shell::Status MemoryShell::Keys::register_shortcut(const shell::Shortcut& shortcut) {
  if (shell_.options_.hotkeys_refused.contains(shortcut.text()))
    return fail("the system refused " + shortcut.text());
  for (const auto& s : registered)
    if (s == shortcut) return fail(shortcut.text() + " is already registered");
  registered.push_back(shortcut);
  return ok();
}

shell::Status MemoryShell::Keys::unregister_shortcut(const shell::Shortcut& shortcut) {
  for (auto it = registered.begin(); it != registered.end(); ++it) {
    if (*it == shortcut) {
      registered.erase(it);
      return ok();
    }
  }
  return fail(shortcut.text() + " is not registered");
}

shell::Result<std::vector<std::shared_ptr<shell::MenuItemHandle>>> MemoryShell::TrayService::build(
    const shell::TrayIconOptions& spec) {
  if (shell_.options_.tray_fails) return fail("the tray service is unavailable");
  if (built_icon) return fail("a tray icon with id " + spec.id + " exists already");
  std::vector<std::shared_ptr<shell::MenuItemHandle>> handles;
  items.clear();
  for (const auto& entry : spec.menu) {
    auto item = std::make_shared<MemoryMenuItem>(entry);
    items.push_back(item);
    if (!entry.separator) handles.push_back(item);
  }
  built_icon = std::make_unique<MemoryTrayIcon>();
  built_id = spec.id;
  on_menu = spec.on_menu;
  return handles;
}

shell::TrayIcon* MemoryShell::TrayService::icon(std::string_view id) {
  return built_icon && id == built_id ? built_icon.get() : nullptr;
}

// ---- the shell ----

MemoryShell::MemoryShell(Options options) : options_(std::move(options)) {
  if (options_.monitors.empty())
    options_.monitors.push_back({"Built-in", {0, 0}, {1440, 900}, 1.0});
  if (options_.args.empty()) options_.args.push_back("orvel");
  if (options_.home.empty()) {
    char tmpl[] = "/tmp/orvel-home-XXXXXX";
    if (const char* made = mkdtemp(tmpl)) {
      temp_home_ = made;
      options_.home = temp_home_;
    }
  }
  login_ = std::make_unique<mac::LaunchAgent>(options_.home, "Orvel", options_.args.front());
}

MemoryShell::~MemoryShell() {
  if (!temp_home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_home_, ec);
  }
}

shell::Window* MemoryShell::window(std::string_view label) {
  return memory_window(label);
}

MemoryWindow* MemoryShell::memory_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

shell::Result<shell::Window*> MemoryShell::create_window(const shell::WindowOptions& spec) {
  if (windows_.contains(spec.label))
    return fail("a window with label `" + spec.label + "` already exists");
  auto window = std::make_unique<MemoryWindow>(*this, spec);
  // Without a position the shell centres the window on the primary display.
  const shell::Monitor& m = options_.monitors.front();
  const double s = m.scale_factor;
  window->pw = std::round(spec.size.width * s);
  window->ph = std::round(spec.size.height * s);
  window->px = m.position.x + std::round((m.size.width - window->pw) / 2);
  window->py = m.position.y + std::round((m.size.height - window->ph) / 2);
  window->visible = spec.visible;
  if (spec.visible && spec.focused) focused_label = spec.label;
  auto* raw = window.get();
  windows_.emplace(spec.label, std::move(window));
  window_order.push_back(spec.label);
  return raw;
}

shell::Result<std::optional<shell::Monitor>> MemoryShell::primary_monitor() {
  if (options_.monitors.empty()) return std::optional<shell::Monitor>{};
  return std::optional(options_.monitors.front());
}

shell::Status MemoryShell::set_activation_policy(shell::ActivationPolicy p) {
  policy = p;
  policy_changes.push_back(p);
  return ok();
}

shell::Status MemoryShell::post(std::function<void()> task) {
  posted_.push_back(std::move(task));
  return ok();
}

bool MemoryShell::is_main_thread() const {
  return true;
}

void MemoryShell::exit(int code) {
  if (!exit_code) exit_code = code;
}

void MemoryShell::request_restart(std::vector<std::vector<std::string>> commands) {
  restart_commands = std::move(commands);
}

std::optional<std::filesystem::path> MemoryShell::app_data_dir(std::string_view bundle_id) const {
  if (options_.home.empty()) return std::nullopt;
  return options_.home / "Library" / "Application Support" / std::string(bundle_id);
}

int MemoryShell::run(shell::AppHooks& hooks) {
  if (auto started = start(hooks); !started) return 1;
  run_posted();
  return exit_code.value_or(0);
}

shell::Status MemoryShell::start(shell::AppHooks& hooks) {
  hooks_ = &hooks;
  auto done = hooks.setup();
  if (done) hooks.run_event(shell::RunEventKind::Ready);
  return done;
}

void MemoryShell::run_posted() {
  while (!posted_.empty()) {
    auto task = std::move(posted_.front());
    posted_.pop_front();
    task();
  }
}

shell::Status MemoryShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (!task) return fail("nothing to run");
  timers_.emplace(now_ + delay, std::move(task));
  return ok();
}

void MemoryShell::advance(std::chrono::milliseconds by) {
  const auto until = now_ + by;
  while (!timers_.empty() && timers_.begin()->first <= until) {
    auto node = timers_.extract(timers_.begin());
    now_ = node.key();
    node.mapped()();
    run_posted();
  }
  now_ = until;
  run_posted();
}

void MemoryShell::window_event(const std::string& label, shell::WindowEventKind kind) {
  shell::WindowEvent event{kind};
  if (hooks_) hooks_->window_event(label, event);
  if (kind == shell::WindowEventKind::CloseRequested && !event.prevent_default) {
    windows_.erase(label);
    if (focused_label == label) focused_label.clear();
  }
  run_posted();
}

void MemoryShell::run_event(shell::RunEventKind kind) {
  if (hooks_) hooks_->run_event(kind);
  run_posted();
}

void MemoryShell::press(const std::string& keys, shell::HotkeyState state) {
  auto shortcut = shell::parse_shortcut(keys);
  if (!shortcut || !hotkeys_.handler) return;
  for (const auto& s : hotkeys_.registered) {
    if (s == *shortcut) {
      hotkeys_.handler(s, state);
      break;
    }
  }
  run_posted();
}

bool MemoryShell::click_tray(const std::string& id) {
  for (const auto& item : tray_.items) {
    if (!item->entry.separator && item->entry.id == id) {
      if (!item->entry.enabled || !tray_.on_menu) return false;
      tray_.on_menu(id);
      run_posted();
      return true;
    }
  }
  return false;
}

void MemoryShell::space_changed() {
  for (auto& handler : desktop_.space_handlers) handler();
  run_posted();
}

void MemoryShell::displays_change(std::vector<shell::Monitor> monitors) {
  // A display that changes scale keeps its windows' sizes in points, as window systems do.
  std::vector<std::pair<MemoryWindow*, double>> before;
  for (auto& [label, window] : windows_) before.emplace_back(window.get(), *window->scale_factor());
  options_.monitors = std::move(monitors);
  for (auto [window, old_scale] : before) {
    const double scale = *window->scale_factor();
    window->pw = window->pw / old_scale * scale;
    window->ph = window->ph / old_scale * scale;
  }
  for (auto& handler : desktop_.display_handlers) handler();
  run_posted();
}

void MemoryShell::keyboard_elsewhere() {
  for (auto& handler : desktop_.keyboard_handlers) handler();
  run_posted();
}

void MemoryShell::no_tray_host(const std::string& why) {
  for (auto& handler : std::exchange(tray_.no_host_handlers, {})) handler(why);
  run_posted();
}

void MemoryShell::outside_click(Button button) {
  for (auto& [buttons, handler] : desktop_.mouse_handlers) {
    const bool wanted = button == Button::Left    ? buttons.left
                        : button == Button::Right ? buttons.right
                                                  : buttons.other;
    if (wanted) handler();
  }
  run_posted();
}

void MemoryShell::user_moves(const std::string& label, shell::LogicalPosition to) {
  MemoryWindow* window = memory_window(label);
  if (!window) return;
  // Dragged onto a display of another scale, the window keeps its size in points, as
  // set_position does.
  window->move_to(to);
  window_event(label, shell::WindowEventKind::Moved);
}

void MemoryShell::system_resizes(const std::string& label, shell::LogicalSize to) {
  MemoryWindow* window = memory_window(label);
  if (!window) return;
  window->pw = std::round(to.width * *window->scale_factor());
  window->ph = std::round(to.height * *window->scale_factor());
  window_event(label, shell::WindowEventKind::Resized);
}

void MemoryShell::user_closes(const std::string& label) {
  window_event(label, shell::WindowEventKind::CloseRequested);
}

std::vector<std::string> MemoryShell::registered_hotkeys() const {
  std::vector<std::string> out;
  for (const auto& s : hotkeys_.registered) out.push_back(s.text());
  return out;
}

MemoryTrayIcon* MemoryShell::tray_icon() const {
  return tray_.built_icon.get();
}

std::vector<std::shared_ptr<MemoryMenuItem>> MemoryShell::tray_items() const {
  return tray_.items;
}

std::map<std::string, std::unique_ptr<MemoryPanel>>& MemoryShell::panel_registry() {
  return panels_.registry;
}

}  // namespace orvel::memory
