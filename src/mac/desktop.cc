#include "mac/desktop.h"

#include "mac/block.h"

namespace orvel::mac {

void MacDesktop::on_active_space_changed(std::function<void()> handler) {
  AutoreleasePool pool;
  id workspace = msg_send<id>(cls("NSWorkspace"), sel("sharedWorkspace"));
  // Workspace notifications are posted only on the workspace's own centre, never the default one.
  id center = msg_send<id>(workspace, sel("notificationCenter"));
  id block = immortal_block([handler = std::move(handler)](id) { handler(); });
  id token = msg_send<id>(center, sel("addObserverForName:object:queue:usingBlock:"),
                          ns_string(kActiveSpaceDidChange), kNil, kNil, block);
  if (Retained kept = Retained::retain(token)) observers_.push_back(std::move(kept));
}

void MacDesktop::on_displays_changed(std::function<void()> handler) {
  AutoreleasePool pool;
  // The application posts it on the default centre when a display is added, removed or
  // rearranged, or changes its resolution.
  id center = msg_send<id>(cls("NSNotificationCenter"), sel("defaultCenter"));
  id block = immortal_block([handler = std::move(handler)](id) { handler(); });
  id token = msg_send<id>(center, sel("addObserverForName:object:queue:usingBlock:"),
                          ns_string(kScreenParametersDidChange), kNil, kNil, block);
  if (Retained kept = Retained::retain(token)) observers_.push_back(std::move(kept));
}

void MacDesktop::on_global_mouse_down(shell::MouseButtons buttons, std::function<void()> handler) {
  AutoreleasePool pool;
  id block = immortal_block([handler = std::move(handler)](id) { handler(); });
  // The monitor stays for the life of the process, so its token is not kept.
  msg_send<id>(cls("NSEvent"), sel("addGlobalMonitorForEventsMatchingMask:handler:"),
               event_mask(buttons), block);
}

std::optional<std::string> MacDesktop::frontmost_app_name() {
  AutoreleasePool pool;
  id workspace = msg_send<id>(cls("NSWorkspace"), sel("sharedWorkspace"));
  id app = msg_send<id>(workspace, sel("frontmostApplication"));
  id name = msg_send<id>(app, sel("localizedName"));
  if (!name) return std::nullopt;
  return to_string(name);
}

shell::Status set_activation_policy(shell::ActivationPolicy policy) {
  const NSInteger value = policy == shell::ActivationPolicy::Regular ? 0 : 1;
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  if (!app) return shell::fail("no NSApplication");
  if (!msg_send<BOOL>(app, sel("setActivationPolicy:"), value))
    return shell::fail("AppKit refused activation policy " + std::to_string(value));
  return shell::ok();
}

}  // namespace orvel::mac
