#include "app/tray.h"

#include <zlib.h>

#include <cstring>

#include "app/app.h"
#include "app/card.h"
#include "app/pill.h"
#include "app/shortcuts.h"
#include "app/tell.h"
#include "app/text.h"
#include "app/windows.h"
#include "config/embedded.h"

namespace orvel {
namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

std::vector<shell::MenuEntry> tray_entries() {
  auto item = [](std::string id, std::string text, bool enabled,
                 std::optional<shell::Shortcut> accelerator) {
    return shell::MenuEntry{false, std::move(id), std::move(text), enabled, accelerator};
  };
  const shell::MenuEntry separator{true, "", "", true, std::nullopt};
  constexpr std::uint8_t kControlAlt = shell::kControl | shell::kAlt;
  return {
      item("line", "Orvel", false, std::nullopt),
      separator,
      item("primary", "Start deep work", true, shell::Shortcut{kControlAlt, 'D'}),
      item("stop", "Stop", false, std::nullopt),
      separator,
      item("park", "Park a thought", true, shell::Shortcut{kControlAlt, 'P'}),
      item("card", "Show the card", true, shell::Shortcut{kControlAlt, 'E'}),
      item("pill", "Show or hide the pill", true, shell::Shortcut{kControlAlt, 'H'}),
      item("home", "Move the pill to the top centre", true, std::nullopt),
      separator,
      item("dashboard", "Open the dashboard", true, std::nullopt),
      item("quit", "Quit Orvel", true, shell::Shortcut{shell::kSuper, 'Q'}),
  };
}

}  // namespace

shell::Result<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view png) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  if (png.size() < 8 || std::memcmp(p, kSignature, 8) != 0)
    return shell::fail("the tray icon is not a PNG image");
  std::size_t at = 8;
  std::uint32_t width = 0, height = 0;
  unsigned channels = 0;
  std::string idat;
  bool ended = false;
  while (!ended) {
    if (png.size() - at < 12) return shell::fail("the tray icon PNG is truncated");
    const std::uint32_t length = be32(p + at);
    if (length > png.size() - at - 12) return shell::fail("the tray icon PNG is truncated");
    const unsigned char* type = p + at + 4;
    const unsigned char* data = type + 4;
    if (crc32(crc32(0, nullptr, 0), type, length + 4) != be32(data + length))
      return shell::fail("the tray icon PNG has a bad chunk checksum");
    if (std::memcmp(type, "IHDR", 4) == 0 && length == 13) {
      width = be32(data);
      height = be32(data + 4);
      const unsigned depth = data[8], colour = data[9];
      channels = colour == 6 ? 4 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 0 ? 1 : 0;
      if (depth != 8 || channels == 0 || data[12] != 0)
        return shell::fail("the tray icon PNG has an unsupported pixel format");
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idat.append(reinterpret_cast<const char*>(data), length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      ended = true;
    }
    at += 12 + length;
  }
  if (width == 0 || height == 0) return shell::fail("the tray icon PNG has no image header");
  // Inflate the pixel data to be sure the image really decodes to its stated size.
  const std::size_t expected = std::size_t(height) * (1 + std::size_t(width) * channels);
  std::string pixels(expected + 1, '\0');
  uLongf produced = pixels.size();
  if (uncompress(reinterpret_cast<Bytef*>(pixels.data()), &produced,
                 reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      produced != expected)
    return shell::fail("the tray icon PNG image data does not decode");
  return std::pair{width, height};
}

shell::Status build_tray(App& app) {
  const auto png = embedded::tray_png.view();
  if (auto decoded = png_dimensions(png); !decoded) return shell::fail(decoded.error());

  shell::TrayIconOptions options;
  options.id = std::string(kTrayId);
  options.png.assign(png.begin(), png.end());
  options.icon_as_template = true;
  options.tooltip = "Orvel";
  options.menu = tray_entries();
  options.on_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
  auto items = app.shell().tray().build(options);
  if (!items) return shell::fail(items.error());

  TrayMenu menu;
  for (const auto& handle : *items) {
    if (handle->id() == "line") menu.line = handle;
    if (handle->id() == "primary") menu.primary = handle;
    if (handle->id() == "stop") menu.stop = handle;
  }
  if (!menu.line || !menu.primary || !menu.stop)
    return shell::fail("the tray menu lacks its line, primary or stop entry");
  app.tray_menu = std::move(menu);
  return shell::ok();
}

void on_tray_menu(App& app, std::string_view id) {
  if (id == "primary") {
    tell(app, "pill", "toggle");
  } else if (id == "stop") {
    tell(app, "pill", "stop");
  } else if (id == "park") {
    park(app);
  } else if (id == "card") {
    show_pill(app, true);
    toggle_card(app);
  } else if (id == "pill") {
    toggle_pill(app);
  } else if (id == "home") {
    show_pill(app, true);
    (void)home_pill(app);
  } else if (id == "dashboard") {
    show_main(app, std::nullopt);
  } else if (id == "quit") {
    app.shell().exit(0);
  }
}

shell::Status tray_state(App& app, std::string title, std::string line, std::string primary,
                         bool running) {
  if (shell::TrayIcon* icon = app.shell().tray().icon(kTrayId)) {
    std::string cut = first_chars(title, kTitleChars);
    auto set = icon->set_title(cut.empty() ? std::nullopt : std::optional(std::move(cut)));
    if (!set) return set;
  }
  if (!app.tray_menu) return shell::fail("the tray menu is not built");
  if (auto r = app.tray_menu->line->set_text(first_chars(line, kLineChars)); !r) return r;
  if (auto r = app.tray_menu->primary->set_text(first_chars(primary, kPrimaryChars)); !r) return r;
  return app.tray_menu->stop->set_enabled(running);
}

}  // namespace orvel
