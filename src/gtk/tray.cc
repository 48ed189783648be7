/*
 * Turns a tray description into an AppIndicator icon with a GTK menu, and finds out whether the
 * desktop has anywhere to show one. GtkTray::build checks the description and makes an Icon, which
 * writes its PNG to the runtime directory, fills the menu and hands out shared handles to the
 * entries. A click or a call to activate ends in the same GTK "activate" signal, and from there in
 * the description's on_menu. Separately, when_no_host watches the session bus, and its handler
 * runs if no tray host turns up within a grace period. Widgets are the live state: text and
 * enabled are read back from them.
 */
#include "gtk/tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <utility>

#include "gtk/gobject_ptr.h"
#include "gtk/gtk_shell.h"
#include "gtk/internal.h"
#include "gtk/notices.h"
#include "gtk/xlib.h"

namespace orvel::gtk {

namespace {

using shell::fail;
using shell::ok;

// The key and modifiers of the menu's accelerator column. Cmd is the Super key here, as in
// global shortcuts.
void accelerator_key(const shell::Shortcut& shortcut, guint& key, GdkModifierType& mods) {
  // The keyval is the lower-case one, as GTK accelerators expect; Shift travels only in the mask.
  // Ctrl+Alt+D gives the keyval of "d" with GDK_CONTROL_MASK | GDK_MOD1_MASK, 4 | 8 = 12.
  key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(shortcut.key)));
  unsigned m = 0;
  if (shortcut.modifiers & shell::kShift) m |= GDK_SHIFT_MASK;
  if (shortcut.modifiers & shell::kControl) m |= GDK_CONTROL_MASK;
  if (shortcut.modifiers & shell::kAlt) m |= GDK_MOD1_MASK;
  if (shortcut.modifiers & shell::kSuper) m |= GDK_SUPER_MASK;
  mods = static_cast<GdkModifierType>(m);
}

// One menu entry that can be chosen. It holds its own reference to the widget, so a handle kept by
// the application after the icon is gone still points at a live object.
class Item final : public shell::MenuItemHandle {
 public:
  // A new widget has a floating reference; ref_sink makes it a real one, which adopt takes over.
  // The menu adds its own reference when the widget is appended later.
  Item(std::string id, GtkWidget* widget, std::optional<shell::Shortcut> accelerator)
      : id_(std::move(id)),
        widget_(GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(widget)))),
        accelerator_(accelerator),
        shown_(accelerator) {
    show(shown_);
  }

  const std::string& id() const override { return id_; }
  shell::Status set_text(const std::string& text) override {
    // GTK widgets may be touched only from the thread that runs the main loop, so a call from
    // elsewhere gets a failure and the label stays as it was.
    if (!on_main_thread()) return fail("menu items change on the main thread");
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.get()), text.c_str());
    return ok();
  }
  shell::Status set_enabled(bool enabled) override {
    if (!on_main_thread()) return fail("menu items change on the main thread");
    gtk_widget_set_sensitive(widget_.get(), enabled);
    return ok();
  }

  GtkWidget* widget() const { return widget_.get(); }
  std::string text() const {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget_.get()));
    return label ? label : "";
  }
  bool enabled() const { return gtk_widget_get_sensitive(widget_.get()); }
  // The keys the entry was made with, and those shown beside it now.
  const std::optional<shell::Shortcut>& accelerator() const { return accelerator_; }
  std::string shown() const { return shown_ ? shown_->text() : ""; }

  // Shown beside the text; the binding itself lives elsewhere (a global shortcut).
  void show(const std::optional<shell::Shortcut>& keys) {
    // Stored before the label is looked up, so shown() reports these keys even when the entry has
    // no label to draw them on.
    shown_ = keys;
    auto* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget_.get())));
    if (!label) return;
    // Without keys, key 0 and an empty mask go to the label, which clears the accelerator column.
    guint key = 0;
    GdkModifierType mods{};
    if (keys) accelerator_key(*keys, key, mods);
    gtk_accel_label_set_accel(label, key, mods);
  }

 private:
  std::string id_;
  GObjectPtr<GtkWidget> widget_;
  std::optional<shell::Shortcut> accelerator_;
  std::optional<shell::Shortcut> shown_;
};

}  // namespace

// The colour the desktop's panels draw their text in under its theme: a template image is drawn
// in it, as the macOS menu bar draws one in its own. Read before the program's own appearance is
// applied, which changes the application's theme but not the panel's.
GdkRGBA desktop_text_colour() {
  // GNOME Shell's top bar is dark under the light style too, whatever the GTK theme says.
  if (const char* desktops = g_getenv("XDG_CURRENT_DESKTOP")) {
    // The variable is a colon-separated list and whole names are compared, ignoring ASCII case:
    // "ubuntu:GNOME" splits into "ubuntu" and "GNOME" and gives white.
    gchar** names = g_strsplit(desktops, ":", -1);
    bool gnome = false;
    for (gchar** name = names; *name; ++name)
      gnome = gnome || g_ascii_strcasecmp(*name, "GNOME") == 0;
    g_strfreev(names);
    if (gnome) return GdkRGBA{1, 1, 1, 1};
  }
  // A style context needs a widget path to match the theme's rules. This one describes a lone
  // window, so the colour can be read without creating a widget.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  // Themes select by CSS node name, not by GType name; index -1 is the last element of the path,
  // the window just appended.
  gtk_widget_path_iter_set_object_name(path, -1, "window");
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_path(context, path);
  gtk_style_context_set_screen(context, gdk_screen_get_default());
  GdkRGBA colour{0, 0, 0, 1};
  // The theme's own name for its text colour; a theme without one gives its window's colour.
  if (!gtk_style_context_lookup_color(context, "theme_fg_color", &colour))
    gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &colour);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  return colour;
}

namespace {

// `png` with every pixel's colour replaced by `colour`, its shape (alpha) kept; the PNG as it
// was when it cannot be read.
std::vector<std::uint8_t> recoloured(const std::vector<std::uint8_t>& png, GdkRGBA colour) {
  // The loader decodes from memory. Its pixbuf belongs to it, so the loader is released only after
  // the copy made below is finished with.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* source = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // A failed write skips the close in the condition above, yet a loader has to be closed before
  // its last reference is dropped. Closing one that is already closed does no harm.
  if (!read) gdk_pixbuf_loader_close(loader, nullptr);
  std::vector<std::uint8_t> out = png;
  if (source) {
    // Makes a copy with four bytes per pixel whatever the source had, which the x * 4 below relies
    // on. FALSE means no colour is turned transparent.
    GdkPixbuf* image = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    // Rows may be padded, so a row starts at y * stride, not at y * width * 4.
    const int stride = gdk_pixbuf_get_rowstride(image);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    // Maps 0..1 to 0..255 with rounding, clamping what lies outside: 0.5 becomes 127.5 and then
    // 128, and 1.2 becomes 255.
    const auto channel = [](double v) {
      return static_cast<guchar>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        guchar* p = pixels + y * stride + x * 4;
        p[0] = channel(colour.red);
        p[1] = channel(colour.green);
        p[2] = channel(colour.blue);
        // The shape's alpha is scaled by the colour's own: 200 under a colour of alpha 0.5 becomes
        // 100, and an opaque colour leaves it alone.
        p[3] = static_cast<guchar>(std::lround(p[3] * std::clamp(colour.alpha, 0.0, 1.0)));
      }
    }
    // If encoding fails, the buffer stays null, which g_free accepts, and the result is still the
    // PNG that came in.
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr))
      out.assign(reinterpret_cast<std::uint8_t*>(buffer),
                 reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    g_object_unref(image);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

// One indicator with its menu and image file. The menu signals carry a raw pointer to it, so it
// must stay at one address while they are connected; GtkTray keeps it behind a unique_ptr.
class GtkTray::Icon final : public shell::TrayIcon {
 public:
  Icon(const shell::TrayIconOptions& spec, const std::filesystem::path& icon_dir,
       GdkRGBA text_colour)
      : id_(spec.id), tooltip_(spec.tooltip), on_menu_(spec.on_menu) {
    // The indicator looks an icon up by name in a directory. For id "main" the name is
    // "orvel-tray-main" and the file "orvel-tray-main.png"; the two must stay in step.
    std::string icon_name = "orvel-tray-" + spec.id;
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    icon_file_ = icon_dir / (icon_name + ".png");
    {
      // The block closes the stream, so the image is flushed to disk before the indicator is
      // pointed at it.
      const std::vector<std::uint8_t> png =
          spec.icon_as_template ? recoloured(spec.png, text_colour) : spec.png;
      std::ofstream out(icon_file_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()),
                static_cast<std::streamsize>(png.size()));
    }
    menu_ = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    indicator_ = GObjectPtr<AppIndicator>::adopt(
        app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str()));
    app_indicator_set_title(indicator_.get(), spec.tooltip.c_str());

    for (const shell::MenuEntry& entry : spec.menu) {
      // Separators get no Item, so they appear neither in the handles nor in the state: a menu of
      // A, separator, B yields two handles, A and B.
      if (entry.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      auto item = std::make_shared<Item>(entry.id, widget, entry.accelerator);
      // The widget owns this copy of the id and frees it with itself; activate_cb reads it to tell
      // which entry was chosen.
      g_object_set_data_full(G_OBJECT(widget), "orvel-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(activate_cb), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
      items_.push_back(std::move(item));
    }
    // GTK 3 widgets start hidden. The status turns active last, so the icon appears with its menu
    // already complete.
    gtk_widget_show_all(menu_.get());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  ~Icon() override {
    // Items can outlive the icon through shared handles, and their widgets with them.
    // Disconnecting keeps a later activation from calling into a destroyed Icon.
    for (auto& item : items_) g_signal_handlers_disconnect_by_data(item->widget(), this);
    // The icon is hidden first, then its file removed. The error_code overload reports a failed
    // removal without throwing, which matters in a destructor.
    if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    std::error_code ec;
    std::filesystem::remove(icon_file_, ec);
  }

  shell::Status set_title(const std::optional<std::string>& title) override {
    if (!on_main_thread()) return fail("the tray changes on the main thread");
    title_ = title;
    // The second string is the guide from which a panel can reserve width; passing the title
    // itself asks for just its own width. No title becomes an empty label.
    app_indicator_set_label(indicator_.get(), title ? title->c_str() : "",
                            title ? title->c_str() : "");
    return ok();
  }

  // Emits the signal a click would, so on_menu runs before this returns. Success means the entry
  // was activated, not that its action worked.
  shell::Status activate(std::string_view item_id) {
    for (auto& item : items_) {
      if (item->id() != item_id) continue;
      if (!item->enabled()) return fail("the item " + item->id() + " is disabled");
      gtk_menu_item_activate(GTK_MENU_ITEM(item->widget()));
      return ok();
    }
    return fail("no item " + std::string(item_id));
  }

  bool has(std::string_view item_id) const {
    for (auto& item : items_)
      if (item->id() == item_id) return true;
    return false;
  }

  IconState state() const {
    IconState out{id_, title_, tooltip_, {}, icon_file_.string()};
    for (auto& item : items_)
      out.items.push_back({item->id(), item->text(), item->enabled(), item->shown()});
    return out;
  }

  // Entries are matched by the keys they were made with, not those shown now, so repeated updates
  // keep finding them: one made with Ctrl+Alt+D and now showing Ctrl+Alt+E still answers to
  // Ctrl+Alt+D. An empty fired_by clears the column; an entry whose keys are not in the list stays
  // as it is.
  void show_keys(
      const std::vector<std::pair<shell::Shortcut, std::optional<shell::Shortcut>>>& keys) {
    for (auto& item : items_)
      for (const auto& [own, fired_by] : keys)
        if (item->accelerator() == own) item->show(fired_by);
  }

  std::vector<std::shared_ptr<shell::MenuItemHandle>> handles() const {
    return {items_.begin(), items_.end()};
  }

 private:
  // Called from GTK's C code, through which an exception must not unwind, hence noexcept and the
  // guarded call.
  static void activate_cb(GtkMenuItem* widget, gpointer self) noexcept {
    auto* icon = static_cast<Icon*>(self);
    // A disabled item cannot be chosen by a person; keep the same rule for every other path.
    if (!gtk_widget_get_sensitive(GTK_WIDGET(widget))) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "orvel-id"));
    if (!id || !icon->on_menu_) return;
    guarded("tray menu", [&] { icon->on_menu_(id); });
  }

  std::string id_;
  std::string tooltip_;
  std::function<void(const std::string&)> on_menu_;
  std::optional<std::string> title_;
  std::filesystem::path icon_file_;
  GObjectPtr<GtkWidget> menu_;
  GObjectPtr<AppIndicator> indicator_;
  std::vector<std::shared_ptr<Item>> items_;
};

GtkTray::GtkTray(GtkShell& shell) : shell_(shell) {}

// Both the bus watch and the timer hold a raw pointer to this object, so they have to go before it
// does. An id of 0 means there is none.
GtkTray::~GtkTray() {
  if (host_watch_) g_bus_unwatch_name(host_watch_);
  if (host_wait_) g_source_remove(host_wait_);
}

namespace {

// Where status-area icons are shown: a StatusNotifierItem host (Plasma, GNOME with its
// AppIndicator extension, most panels) watching items under this name, or, for the indicator
// library's fallback, an X11 system tray.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// A desktop starting up may take its watcher a moment after it starts us.
constexpr guint kHostGraceMs = 2000;

// A tray on X11 announces itself by owning the selection _NET_SYSTEM_TRAY_S followed by the screen
// number, _NET_SYSTEM_TRAY_S0 on screen 0. On a display that is not X11 the answer is false, and
// the check must come before the Xlib display is taken from it.
bool x11_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  return XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != x11::kNone;
}

}  // namespace

// Holds one handler at a time: while one is waiting, another is ignored, as is an empty one. The
// watch stays on after a host is found, so a host that leaves later starts the same wait.
void GtkTray::when_no_host(std::function<void(const std::string& why)> handler) {
  if (on_no_host_ || !handler) return;
  on_no_host_ = std::move(handler);
  // Asked in the background: the bus answers when it does, and the start does not wait for it.
  host_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) noexcept {
        guarded("tray host", [&] { static_cast<GtkTray*>(self)->host_seen(true); });
      },
      [](GDBusConnection* bus, const gchar*, gpointer self) noexcept {
        guarded("tray host", [&] {
          // GIO also calls this when it has no connection to the bus, with a null one. Noted
          // before host_seen so that decide_host can name the right cause.
          static_cast<GtkTray*>(self)->bus_missing_ = bus == nullptr;
          static_cast<GtkTray*>(self)->host_seen(false);
        });
      },
      this, nullptr);
}

// Starts or cancels the grace period. A watcher that appears after 500 ms removes the timer and
// nothing is decided; one that stays away for the full 2000 ms leads to decide_host.
void GtkTray::host_seen(bool present) {
  if (present) {
    if (host_wait_) g_source_remove(std::exchange(host_wait_, 0));
    return;
  }
  // A wait already running keeps its original deadline.
  if (host_wait_) return;
  host_wait_ = g_timeout_add(
      kHostGraceMs,
      [](gpointer self) noexcept {
        auto* tray = static_cast<GtkTray*>(self);
        // The source ends with this call, so its id is cleared first; a stale one would block the
        // next wait and be removed again by the destructor.
        tray->host_wait_ = 0;
        guarded("tray host", [&] { tray->decide_host(); });
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkTray::decide_host() {
  // With an X11 tray present, the handler and the watch are both kept, so the question can be
  // decided again if the watcher comes and goes.
  if (!on_no_host_ || x11_system_tray()) return;
  if (host_watch_) g_bus_unwatch_name(std::exchange(host_watch_, 0));
  shell_.notices().show("no-tray", "Orvel has no tray icon here",
                        "Nothing on this desktop shows tray icons (GNOME needs its AppIndicator "
                        "extension), so the dashboard is where Orvel's actions and Quit are.");
  // Taken out of the member before the call, so it runs once, and a handler that calls
  // when_no_host again can install a new one.
  auto handler = std::exchange(on_no_host_, nullptr);
  handler(bus_missing_ ? "no session bus, and no system tray on the X display"
                       : std::string("no ") + kWatcher +
                             " on the session bus, and no system tray on the X display");
}

shell::Result<std::vector<std::shared_ptr<shell::MenuItemHandle>>> GtkTray::build(
    const shell::TrayIconOptions& spec) {
  // All checks come before anything is created, so a refused description leaves no file or
  // indicator behind. The id names both the image file and the map entry.
  if (!on_main_thread()) return fail("the tray is built on the main thread");
  if (spec.id.empty()) return fail("a tray icon needs an id");
  if (spec.png.empty()) return fail("a tray icon needs an image");
  if (!gdk_display_get_default()) return fail("cannot open the display");
  // The runtime directory is per user; the bundle id, or "orvel" without one, keeps the images in
  // a folder of their own.
  std::filesystem::path dir =
      std::filesystem::path(g_get_user_runtime_dir()) /
      (shell_.config().bundle_id.empty() ? "orvel" : shell_.config().bundle_id);
  auto icon = std::make_unique<Icon>(spec, dir, shell_.desktop_text_colour());
  // Collected before the icon is moved into the map, which leaves the local pointer empty.
  auto handles = icon->handles();
  icons_[spec.id] = std::move(icon);
  return handles;
}

// The icon stays owned by the map; the pointer is good only while its entry holds that icon. An
// unknown id gives null.
shell::TrayIcon* GtkTray::icon(std::string_view id) {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second.get();
}

std::vector<GtkTray::IconState> GtkTray::state() const {
  std::vector<IconState> out;
  for (const auto& [id, icon] : icons_) out.push_back(icon->state());
  return out;
}

void GtkTray::show_keys(
    const std::vector<std::pair<shell::Shortcut, std::optional<shell::Shortcut>>>& keys) {
  for (const auto& [id, icon] : icons_) icon->show_keys(keys);
}

// Goes to the first icon that has the item, and its answer is final: a disabled item fails here
// even if another icon has an enabled one with the same id.
shell::Status GtkTray::activate(std::string_view item_id) {
  for (const auto& [id, icon] : icons_)
    if (icon->has(item_id)) return icon->activate(item_id);
  return fail("no tray item " + std::string(item_id));
}

}  // namespace orvel::gtk
