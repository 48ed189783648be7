#include "mac/probe.h"

#ifdef ORVEL_TEST_SEAMS
namespace orvel::mac {

namespace {

std::string name_of(id appearance) {
  return appearance ? to_string(msg_send<id>(appearance, sel("name"))) : "";
}

bool answers(id object, const char* selector) {
  return msg_send<BOOL>(object, sel("respondsToSelector:"), sel(selector)) != kNo;
}

// Items as [title, key equivalent, modifier mask, action, submenu's items].
nlohmann::json menu_items(id menu) {
  nlohmann::json items = nlohmann::json::array();
  const NSInteger count = msg_send<NSInteger>(menu, sel("numberOfItems"));
  for (NSInteger i = 0; i < count; ++i) {
    id item = msg_send<id>(menu, sel("itemAtIndex:"), i);
    if (msg_send<BOOL>(item, sel("isSeparatorItem"))) {
      items.push_back("---");
      continue;
    }
    SEL action = msg_send<SEL>(item, sel("action"));
    nlohmann::json entry = {to_string(msg_send<id>(item, sel("title"))),
                            to_string(msg_send<id>(item, sel("keyEquivalent"))),
                            msg_send<NSUInteger>(item, sel("keyEquivalentModifierMask")),
                            action ? sel_getName(action) : ""};
    if (id sub = msg_send<id>(item, sel("submenu"))) entry.push_back(menu_items(sub));
    items.push_back(std::move(entry));
  }
  return items;
}

}  // namespace

nlohmann::json native_state(const std::vector<std::pair<std::string, id>>& windows) {
  AutoreleasePool pool;
  id app = msg_send<id>(cls("NSApplication"), sel("sharedApplication"));
  id main_menu = msg_send<id>(app, sel("mainMenu"));
  nlohmann::json state = {
      {"application",
       {{"activationPolicy", msg_send<NSInteger>(app, sel("activationPolicy"))},
        {"appearance", name_of(msg_send<id>(app, sel("appearance")))},
        {"menus", main_menu ? menu_items(main_menu) : nlohmann::json::array()}}}};
  for (const auto& [label, native] : windows) {
    id content = msg_send<id>(native, sel("contentView"));
    nlohmann::json masks = nlohmann::json::array();
    for (id view : array_items(msg_send<id>(content, sel("subviews"))))
      masks.push_back(msg_send<NSUInteger>(view, sel("autoresizingMask")));
    const CGRect frame = msg_send<CGRect>(content, sel("frame"));
    const CGSize min = msg_send<CGSize>(native, sel("contentMinSize"));
    nlohmann::json window = {
        // As the window answers -class: key-value observing hides the subclass it makes.
        {"class", class_getName(msg_send<Class>(native, sel("class")))},
        {"title", to_string(msg_send<id>(native, sel("title")))},
        {"styleMask", msg_send<NSUInteger>(native, sel("styleMask"))},
        {"level", msg_send<NSInteger>(native, sel("level"))},
        {"collectionBehavior", msg_send<NSUInteger>(native, sel("collectionBehavior"))},
        {"visible", msg_send<BOOL>(native, sel("isVisible")) != kNo},
        {"key", msg_send<BOOL>(native, sel("isKeyWindow")) != kNo},
        {"canBecomeKey", msg_send<BOOL>(native, sel("canBecomeKeyWindow")) != kNo},
        {"canBecomeMain", msg_send<BOOL>(native, sel("canBecomeMainWindow")) != kNo},
        {"hidesOnDeactivate", msg_send<BOOL>(native, sel("hidesOnDeactivate")) != kNo},
        {"opaque", msg_send<BOOL>(native, sel("isOpaque")) != kNo},
        {"hasShadow", msg_send<BOOL>(native, sel("hasShadow")) != kNo},
        {"appearance", name_of(msg_send<id>(native, sel("effectiveAppearance")))},
        {"contentSize", {frame.size.width, frame.size.height}},
        {"contentMinSize", {min.width, min.height}},
        {"subviewsAutoresizing", masks},
    };
    if (answers(native, "isFloatingPanel")) {
      window["floatingPanel"] = msg_send<BOOL>(native, sel("isFloatingPanel")) != kNo;
      window["becomesKeyOnlyIfNeeded"] =
          msg_send<BOOL>(native, sel("becomesKeyOnlyIfNeeded")) != kNo;
      window["worksWhenModal"] = msg_send<BOOL>(native, sel("worksWhenModal")) != kNo;
    }
    state[label] = std::move(window);
  }
  return state;
}

}  // namespace orvel::mac
#endif
