// What the application and its windows are on a Mac, as the tables of their native state give it:
// one copy of the expected values for the C++ stand-in, the Objective-C bed and the real AppKit.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orvel::mac::expected {

// The menu bar of a macOS application as Apple's guidelines for the menu bar list its standard
// menus and items: one item a line, "Title [ctrl+opt+shift+cmd+key] action", submenus indented.
inline constexpr const char* kStandardMenuBar =
    "Orvel [] -\n"
    "  About Orvel [] orderFrontStandardAboutPanel:\n"
    "  ---\n"
    "  Services [] -\n"
    "  ---\n"
    "  Hide Orvel [cmd+h] hide:\n"
    "  Hide Others [opt+cmd+h] hideOtherApplications:\n"
    "  Show All [] unhideAllApplications:\n"
    "  ---\n"
    "  Quit Orvel [cmd+q] terminate:\n"
    "File [] -\n"
    "  Close Window [cmd+w] performClose:\n"
    "Edit [] -\n"
    "  Undo [cmd+z] undo:\n"
    "  Redo [shift+cmd+z] redo:\n"
    "  ---\n"
    "  Cut [cmd+x] cut:\n"
    "  Copy [cmd+c] copy:\n"
    "  Paste [cmd+v] paste:\n"
    "  Paste and Match Style [opt+shift+cmd+v] pasteAsPlainText:\n"
    "  Delete [] delete:\n"
    "  Select All [cmd+a] selectAll:\n"
    "View [] -\n"
    "  Enter Full Screen [ctrl+cmd+f] toggleFullScreen:\n"
    "Window [] -\n"
    "  Minimize [cmd+m] performMiniaturize:\n"
    "  Zoom [] performZoom:\n"
    "  ---\n"
    "  Bring All to Front [] arrangeInFront:\n"
    "Help [] -\n";

// One item of a menu in the form above.
inline std::string menu_line(const std::string& title, unsigned long modifiers,
                             const std::string& key, const std::string& action) {
  return title + " [" + ((modifiers & (1ul << 18)) ? "ctrl+" : "") +
         ((modifiers & (1ul << 19)) ? "opt+" : "") + ((modifiers & (1ul << 17)) ? "shift+" : "") +
         ((modifiers & (1ul << 20)) ? "cmd+" : "") + key + "] " + (action.empty() ? "-" : action) +
         "\n";
}

// The probe's menus ([title, key, modifier mask, action, submenu?] or "---") in the form above.
inline std::string probe_menu_text(const nlohmann::json& items, int depth = 0) {
  std::string out;
  for (const auto& item : items) {
    out += std::string(depth * 2, ' ');
    if (item == "---") {
      out += "---\n";
      continue;
    }
    out += menu_line(item[0], item[2].get<unsigned long>(), item[1], item[3]);
    if (item.size() > 4) out += probe_menu_text(item[4], depth + 1);
  }
  return out;
}

// The menus of a menu bar in the form above: each top menu's title and its own items' lines.
inline std::vector<std::pair<std::string, std::vector<std::string>>> menus_of(
    const std::string& text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> menus;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(" "))
      menus.push_back({line.substr(0, line.find(" [")), {}});
    else if (!menus.empty() && line.starts_with("  ") && line[2] != ' ')
      menus.back().second.push_back(line.substr(2));
  }
  return menus;
}

// The timer panels as they are made: label, content size, visible when made.
struct PanelRow {
  const char* label;
  double width, height;
  bool visible;
};
inline constexpr PanelRow kPanels[] = {{"pill", 280, 44, true}, {"card", 392, 420, false}};

inline constexpr const char* kDark = "NSAppearanceNameDarkAqua";

// A timer panel's native state once it is made, from the probe.
inline void expect_panel(const nlohmann::json& panel, const PanelRow& row) {
  SCOPED_TRACE(row.label);
  EXPECT_EQ(panel["class"], "TimerPanel");
  EXPECT_EQ(panel["title"], "Orvel timer");
  EXPECT_EQ(panel["contentSize"], nlohmann::json({row.width, row.height}));
  EXPECT_EQ(panel["styleMask"], 132);  // borderless, miniaturizable, non-activating
  EXPECT_EQ(panel["floatingPanel"], true);
  EXPECT_EQ(panel["hidesOnDeactivate"], false);
  EXPECT_EQ(panel["level"], 1000);
  EXPECT_EQ(panel["collectionBehavior"], 262481);
  EXPECT_EQ(panel["canBecomeKey"], true);
  EXPECT_EQ(panel["canBecomeMain"], false);
  EXPECT_EQ(panel["becomesKeyOnlyIfNeeded"], false);
  EXPECT_EQ(panel["worksWhenModal"], false);
  EXPECT_EQ(panel["opaque"], false);
  EXPECT_EQ(panel["hasShadow"], false);
  EXPECT_EQ(panel["appearance"], kDark);
  EXPECT_EQ(panel["visible"], row.visible);
  EXPECT_EQ(panel["key"], false);  // not focused when made
  ASSERT_FALSE(panel["subviewsAutoresizing"].empty());
  for (const auto& mask : panel["subviewsAutoresizing"]) EXPECT_EQ(mask, 18);
}

// The dashboard's native state once it is made, from the probe.
inline void expect_dashboard(const nlohmann::json& main, bool visible) {
  SCOPED_TRACE("main");
  EXPECT_EQ(main["title"], "Orvel");
  EXPECT_EQ(main["styleMask"], 15);  // titled, closable, miniaturizable, resizable
  EXPECT_EQ(main["contentSize"], nlohmann::json({1280, 860}));
  EXPECT_EQ(main["contentMinSize"], nlohmann::json({900, 600}));
  EXPECT_EQ(main["visible"], visible);
  EXPECT_EQ(main["appearance"], kDark);  // the pill's theme is the application's
}

}  // namespace orvel::mac::expected
