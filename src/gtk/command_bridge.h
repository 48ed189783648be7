// The page ↔ native command bridge and the application's local pages, both served through
// custom URI schemes on the shared web context.
#pragma once

#include <webkit2/webkit2.h>

namespace orvel::gtk {

class GtkShell;

inline constexpr const char* kIpcScheme = "orvel-ipc";

// Defines window.orvelMacInvoke(command, args) in every frame, before the page's own scripts.
const char* bridge_script() noexcept;

// Registers both schemes on `context`; `shell` must outlive it.
void install_schemes(WebKitWebContext* context, GtkShell& shell);

}  // namespace orvel::gtk
