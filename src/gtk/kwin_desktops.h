// The floating panels on every virtual desktop under KWin's Wayland session, which offers X11
// clients one desktop and ignores their requests for all of them.
#pragma once

#include <filesystem>

namespace orvel::gtk {

// True where XDG_CURRENT_DESKTOP names KDE.
bool kde_desktop();

// True for a KDE Wayland session, where only a KWin script puts an X11 window on every desktop.
bool kwin_wayland_session();

// Once per run, in a KDE Wayland session only: asks KWin (its /Scripting interface) to keep this
// process's panels (the windows the pager skips) on every desktop, those mapped later too.
// Asynchronous; silent where KWin offers no scripting. `folder` holds the script file.
void keep_panels_on_every_kwin_desktop(const std::filesystem::path& folder);

}  // namespace orvel::gtk
