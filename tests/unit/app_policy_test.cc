// The web-app origin, the navigation policies, the embedded configuration and text cutting.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/config.h"
#include "app/navigation.h"
#include "app/origin.h"
#include "app/start.h"
#include "app/text.h"
#include "app/windows.h"
#include "app_fixture.h"
#include "config/embedded.h"
#include "shell/offline.h"

namespace orvel {
namespace {

// Passed to config_with_origin so that the expected URLs do not depend on the origin in the
// embedded configuration. It carries no trailing slash, because the paths joined to it begin with
// one.
constexpr std::string_view kProd = "https://app.orvel.io";

url::Url U(std::string_view text) {
  auto parsed = url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

TEST(Origin, PageJoinsPathsOntoTheOrigin) {
  const Config prod = testing::config_with_origin(kProd);
  EXPECT_EQ(page(prod, "/"), "https://app.orvel.io/");
  EXPECT_EQ(page(prod, "/mac"), "https://app.orvel.io/mac");
  EXPECT_EQ(page(prod, "/mac?view=card"), "https://app.orvel.io/mac?view=card");
  const Config dev = testing::config_with_origin("http://localhost:5173");
  EXPECT_EQ(page(dev, "/mac?view=card"), "http://localhost:5173/mac?view=card");
}

TEST(Origin, ConfigurationRefusesAnOriginThatIsNoURL) {
  std::string text(embedded::config_json.view());
  // The quoted key, colon, space and opening quote take 11 characters, so at is the first
  // character of the value and the next quote ends it. The search relies on the document having
  // exactly one space after the colon.
  const auto at = text.find("\"origin\": \"") + 11;
  text.replace(at, text.find('"', at) - at, "not a url");
  auto broken = parse_config(text);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the web-app origin not a url is not a URL");
}

// An explicit 443 is the https default and still matches, the case of the host is ignored, and a
// blob URL is judged by the URL inside it. Path, query and fragment play no part.
TEST(Origin, OursComparesSchemeHostAndPort) {
  const struct {
    const char* url;
    bool ours;
  } cases[] = {
      {"https://app.orvel.io/", true},
      {"https://app.orvel.io:443/x?y#z", true},
      {"https://APP.Orvel.IO/mac", true},
      {"blob:https://app.orvel.io/4f1e", true},
      {"http://app.orvel.io/", false},
      {"https://app.orvel.io:8443/", false},
      {"https://eu.app.orvel.io/", false},
      {"https://orvel.io/", false},
      {"data:text/html,hi", false},
      {"about:blank", false},
      {"blob:http://app.orvel.io/4f1e", false},
  };
  const Config prod = testing::config_with_origin(kProd);
  for (const auto& c : cases) EXPECT_EQ(ours(prod, U(c.url)), c.ours) << c.url;
}

// One URL with the outcome expected from both policies. Loads is the policy's return value, and
// opens means the URL reached the shell's opened list. Both may be false for a window, which drops
// the URL, but no row has both true.
struct Decision {
  const char* url;
  bool dashboard_loads;
  bool dashboard_opens;
  bool panel_loads;
  bool panel_opens;
};

// Neighbouring rows mark the edges. A file under /download/ is handed out, while /download itself
// and /DOWNLOAD/x load, so the slash and the case both count. A payment host loads in the
// dashboard even over http on port 8080, whereas the app's own host over http is handed out.
TEST(Navigation, DecisionTables) {
  const Decision cases[] = {
      {"https://app.orvel.io/sessions", true, false, true, false},
      {"https://app.orvel.io/download/Orvel.dmg", false, true, false, true},
      {"https://app.orvel.io/download", true, false, true, false},
      {"https://app.orvel.io/DOWNLOAD/x", true, false, true, false},
      {"http://app.orvel.io/", false, true, false, true},
      {"https://checkout.stripe.com/pay/cs_1", true, false, false, true},
      {"http://checkout.stripe.com:8080/pay", true, false, false, true},
      {"https://appleid.apple.com/auth/authorize", true, false, false, true},
      {"https://orvel.supabase.co/auth/v1/callback", true, false, false, true},
      {"https://example.com/", false, true, false, true},
      {"mailto:hello@orvel.io", false, true, false, true},
      {"tel:+15555550100", false, false, false, false},
      {"file:///etc/passwd", false, false, false, false},
      {"orvel-custom://thing", false, false, false, false},
      {"data:text/html,hi", true, false, false, false},
      {"about:blank", true, false, false, false},
      {"blob:https://example.com/1", true, false, false, false},
      {"blob:https://app.orvel.io/1", true, false, true, false},
  };
  for (const auto& c : cases) {
    testing::Started s({}, true, testing::config_with_origin(kProd));
    const url::Url target = U(c.url);
    EXPECT_EQ(dashboard_policy(*s.app, target), c.dashboard_loads) << c.url;
    EXPECT_EQ(!s.shell->opened.empty(), c.dashboard_opens) << c.url;
    if (c.dashboard_opens) {
      EXPECT_EQ(s.shell->opened.back(), target.href());
    }
    // Cleared so that the panel check sees only what panel_policy opens, not the dashboard's
    // hand-off of the same URL.
    s.shell->opened.clear();
    EXPECT_EQ(panel_policy(*s.app, target), c.panel_loads) << c.url;
    EXPECT_EQ(!s.shell->opened.empty(), c.panel_opens) << c.url;
  }
}

TEST(Navigation, SevenDistinctHosts) {
  // The payment and sign-in hosts, written out: the dashboard loads each in place, and nothing
  // that merely resembles one.
  const char* const kept[] = {
      "checkout.stripe.com", "js.stripe.com",     "hooks.stripe.com",       "api.orvel.io",
      "appleid.apple.com",   "orvel.supabase.co", "orvel-auth.supabase.co",
  };
  // Comparing sets ignores order but fails on a missing host as well as an extra one, so a change
  // to kDashboardHosts has to be repeated in kept.
  EXPECT_EQ(std::set<std::string_view>(kDashboardHosts.begin(), kDashboardHosts.end()),
            std::set<std::string_view>(std::begin(kept), std::end(kept)));
  testing::Started s({}, true, testing::config_with_origin(kProd));
  for (const char* host : kept)
    EXPECT_TRUE(dashboard_policy(*s.app, U("https://" + std::string(host) + "/pay"))) << host;
  EXPECT_TRUE(s.shell->opened.empty());
  // Near misses: a parent domain, a sibling, a subdomain of a kept host, and a kept host continued
  // by another domain. Matching by prefix or suffix would let some of them load.
  const char* const handed_out[] = {
      "https://stripe.com/",
      "https://checkout.stripe.com.evil.io/",
      "https://evil.checkout.stripe.com/",
      "https://supabase.co/",
      "https://other.supabase.co/",
      "https://orvel.io/",
      "https://apple.com/",
      "https://api.orvel.io.example/",
  };
  for (const char* url : handed_out) {
    EXPECT_FALSE(dashboard_policy(*s.app, U(url))) << url;
    ASSERT_FALSE(s.shell->opened.empty()) << url;
    // Each literal ends in a slash and so already has the normalised form; without it the text
    // would differ from the parsed address.
    EXPECT_EQ(s.shell->opened.back(), url);
  }
}

// The version lands inside a single-quoted script string. The plus, quotes, backslash, slash and
// angle brackets in these cases are dropped, not escaped, so 1.2.0+build.5 becomes 1.2.0build.5.
TEST(VersionScript, FiltersTheVersion) {
  const struct {
    const char* version;
    const char* script;
  } cases[] = {
      {"0.1.7", "window.orvelMacVersion = '0.1.7';"},
      {"1.2.0-beta.1", "window.orvelMacVersion = '1.2.0-beta.1';"},
      {"1.2.0+build.5", "window.orvelMacVersion = '1.2.0build.5';"},
      {"1.0.0-x'+\\\"</script>", "window.orvelMacVersion = '1.0.0-xscript';"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_script(c.version), c.script);
}

TEST(Config, EmbedsIdentityUpdaterAndPermissions) {
  auto config = materialise_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Orvel");
  EXPECT_EQ(config->version, "0.1.7");
  const auto doc = nlohmann::json::parse(embedded::config_json.view());
  EXPECT_EQ(doc["package"]["name"], "orvel-mac");
  EXPECT_EQ(doc["package"]["description"], "Orvel for Mac: the dashboard and a deep work pill");
  EXPECT_EQ(doc["bundle"]["icons"].size(), 5u);
  EXPECT_NE(config->offline_index.find("<html"), std::string::npos);
  ASSERT_EQ(config->update_endpoints.size(), 1u);
  // Ties the endpoint to the configured origin: changing one in the document without the other
  // fails here.
  EXPECT_EQ(config->update_endpoints[0], page(*config, "/updates/mac.json"));
  EXPECT_EQ(config->update_pubkey.size(), 152u);
  // Fatal, because the next line binds a reference to element 0.
  ASSERT_EQ(config->permissions.size(), 1u);
  const auto& panels = config->permissions[0];
  EXPECT_EQ(panels.windows, (std::set<std::string>{"pill", "card"}));
  // The whole set is compared, so granting the panels one more command, or taking one away, fails
  // until this list is changed too.
  EXPECT_EQ(panels.commands,
            (std::set<std::string>{"card_show", "front_app", "login_item", "open_dashboard",
                                   "pill_hide", "pill_home", "pill_show", "pill_size",
                                   "shortcuts_on", "start_dragging", "sync_windows", "tray_state",
                                   "update_check", "update_install"}));
  EXPECT_TRUE(panels.local);
  ASSERT_EQ(panels.remote.size(), 3u);
  EXPECT_EQ(panels.remote[0].href(), config->origin.href());
  // The document names permissions with hyphens, as in allow-start-dragging, while the parsed set
  // above holds commands with underscores, as in start_dragging. The two helpers checked below
  // build the hyphenated form from a command.
  const auto& granted = doc["page_permissions"][0]["permissions"];
  EXPECT_NE(std::find(granted.begin(), granted.end(), "allow-start-dragging"), granted.end());
  EXPECT_EQ(panels.remote[2].href(), "http://localhost:5173/");
  EXPECT_EQ(allow_permission("card_show"), "allow-card-show");
  EXPECT_EQ(deny_permission("update_install"), "deny-update-install");
}

TEST(Config, RejectsUnknownPermissionsAndBrokenDocuments) {
  // The first text is valid JSON of the wrong shape, the second is not JSON at all; both must come
  // back as an error value, not as an exception.
  EXPECT_FALSE(parse_config("[]"));
  EXPECT_FALSE(parse_config("{"));
  auto config = materialise_config();
  ASSERT_TRUE(config);
  std::string text(embedded::config_json.view());
  // The quotes are part of the match, so one whole entry is swapped and the document stays valid
  // JSON with a single unknown name in it.
  const std::string from = "\"allow-front-app\"";
  text.replace(text.find(from), from.size(), "\"allow-everything\"");
  auto broken = parse_config(text);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "unknown permission allow-everything");
}

TEST(ConfigDeathTest, FailingInitialiserExitsWith101) {
  // The statement runs in a child process, so its exit does not end the test run. The text is
  // matched against the child's stderr.
  EXPECT_EXIT(configuration_on_big_stack([]() -> std::expected<Config, std::string> {
                return std::unexpected(std::string("boom"));
              }),
              ::testing::ExitedWithCode(101), "generated configuration failed during creation");
}

TEST(Config, InitialiserRunsOnAnEightMegabyteStack) {
  auto config = configuration_on_big_stack([]() -> std::expected<Config, std::string> {
    // Volatile writes at both ends keep the compiler from dropping the array. It takes 6 of the 8
    // MiB, leaving the rest for materialise_config.
    volatile char big[6 * 1024 * 1024];  // more than a default thread stack
    big[0] = 1;
    big[sizeof big - 1] = big[0];
    return materialise_config();
  });
  EXPECT_EQ(config.product_name, "Orvel");
}

TEST(Text, CutsAndTrimsByScalarValues) {
  EXPECT_EQ(first_chars("abcdefghijklm", 12), "abcdefghijkl");
  // Characters are counted, not bytes: twelve of these take 24 bytes in UTF-8 and still fit a
  // limit of 12.
  EXPECT_EQ(first_chars("éééééééééééé", 12), "éééééééééééé");
  EXPECT_EQ(first_chars("😀😀😀", 2), "😀😀");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // Each invalid byte counts as one character, so a limit of 2 keeps a and 0xff. The literal is
  // split because b is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(first_chars("a\xff\xfe"
                        "b",
                        2),
            "a\xff");
  EXPECT_EQ(trim_white_space("  \t Safari \n"), "Safari");
  EXPECT_EQ(trim_white_space("\u00a0\u3000Mail\u2003"), "Mail");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\u200bX"), "\u200bX");  // zero-width space is not White_Space
}

TEST(OfflinePage, StandsInOnlyForTheWebAppAndIsCompactInPanels) {
  shell::BackendConfig config;
  config.origin = "https://app.orvel.io";
  // Answers only for the root path, so getting a page for /mac?view=card proves that the failed
  // address's own path was not what was looked up.
  config.local_page = [](std::string_view path) -> std::optional<std::string> {
    if (path != "/") return std::nullopt;
    return "<!doctype html><html lang=\"en\"><body>Orvel is offline.</body></html>";
  };
  auto page = shell::offline_page(config, "https://APP.orvel.io/mac?view=card", true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->address, "https://app.orvel.io/mac?view=card");
  EXPECT_EQ(page->html,
            "<!doctype html><html class=\"compact\" lang=\"en\"><body>Orvel is offline.</body>"
            "</html>");
  EXPECT_EQ(shell::offline_page(config, "https://app.orvel.io/", false)->html.find("compact"),
            std::string::npos);
  for (const char* other : {"https://example.com/", "http://app.orvel.io/", "not a url", ""})
    EXPECT_FALSE(shell::offline_page(config, other, false)) << other;
  // With no origin configured, no address belongs to the web app, so the URL that got a page above
  // now gets none.
  config.origin.clear();
  EXPECT_FALSE(shell::offline_page(config, "https://app.orvel.io/", false));
}

TEST(OfflinePage, AskedForAgainAfterTwoSecondsDoublingToAMinute) {
  std::vector<long long> waits;
  std::chrono::milliseconds wait{0};
  // Each wait is fed back in, starting from zero, which yields 2000. Doubling 32000 would give
  // 64000, so the cap of 60000 applies and then holds.
  for (int i = 0; i < 8; ++i) waits.push_back((wait = shell::next_offline_retry(wait)).count());
  EXPECT_EQ(waits, (std::vector<long long>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

}  // namespace
}  // namespace orvel
