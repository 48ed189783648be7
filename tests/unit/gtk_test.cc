// The GTK backend without a display: the launcher desktops and portals find the program by, the
// XDG autostart entry behind "launch at login", the Latin-1 text X11 hands out, and the socket
// through which a later launch reaches the program.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtk/autostart.h"
#include "gtk/instance.h"
#include "gtk/latin1.h"
#include "gtk/launcher.h"
#include "gtk/portal_shortcuts.h"

namespace {

namespace fs = std::filesystem;
using orvel::gtk::XdgAutostart;

// Gives each test a folder of its own under /tmp, so that entries, icons and markers written by
// one test are not seen by the next. The launcher tests and the refusal test build on it as well.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/orvel-autostart.XXXXXX";
    // The path copies the name, since tmpl is gone once SetUp returns.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as "", the same as an empty one; where the difference
  // matters the tests ask fs::exists as well.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

// Walks one entry through its life: off, on, written again, removed, removed once more. Each step
// relies on the state the one before it left.
TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesIt) {
  XdgAutostart agent(dir_ / "config", "/opt/orvel/bin/orvel",
                     "/opt/orvel/share/icons/hicolor/256x256/apps/orvel.png", "io.orvel.mac");
  // The config folder does not exist yet. That has to come back as a plain false: an error in the
  // result would make value() throw.
  EXPECT_EQ(agent.is_enabled().value(), false);
  ASSERT_TRUE(agent.enable());
  EXPECT_EQ(agent.is_enabled().value(), true);
  // The launcher's file name and icon: one application to the desktop, however started.
  EXPECT_EQ(agent.entry_path(), dir_ / "config" / "autostart" / "io.orvel.mac.desktop");
  // The text is compared whole, so a key added, dropped or moved in the entry shows up here.
  EXPECT_EQ(read(agent.entry_path()),
            "[Desktop Entry]\nType=Application\nName=Orvel\n"
            "Exec=/opt/orvel/bin/orvel --at-login\n"
            "Icon=/opt/orvel/share/icons/hicolor/256x256/apps/orvel.png\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Rewriting is fine and leaves no temporary file behind.
  ASSERT_TRUE(agent.enable());
  // Counts what the folder holds. The entry alone gives 1; a temporary file left beside it would
  // give 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config" / "autostart"),
                          fs::directory_iterator()),
            1);
  ASSERT_TRUE(agent.disable());
  EXPECT_FALSE(fs::exists(agent.entry_path()));
  EXPECT_EQ(agent.is_enabled().value(), false);
  EXPECT_TRUE(agent.disable());  // nothing to remove is not an error
}

// Two layers of escaping meet in an Exec line. Quoting puts a backslash before $, ` , " and \, and
// the escaping of string values then doubles each of those backslashes. So $ comes out with two
// backslashes before it, and one backslash in the path becomes four.
TEST_F(AutostartTest, ExecArgumentsAreQuotedAndEscaped) {
  using orvel::gtk::exec_argument;
  EXPECT_EQ(exec_argument("/usr/bin/orvel"), "/usr/bin/orvel");
  // A space is enough to need the quotes; the plain path above goes out bare.
  EXPECT_EQ(exec_argument("/home/a b/Orvel"), "\"/home/a b/Orvel\"");
  EXPECT_EQ(exec_argument("/x/$HOME/`a`\"q\""), "\"/x/\\\\$HOME/\\\\`a\\\\`\\\\\"q\\\\\"\"");
  EXPECT_EQ(exec_argument("/x\\y"), "\"/x\\\\\\\\y\"");
  // A percent sign starts a field code in Exec, so a literal one is doubled. It calls for no
  // quotes by itself.
  EXPECT_EQ(exec_argument("/100%/o"), "/100%%/o");
  XdgAutostart agent(dir_, "/opt/My Apps/orvel", "", "io.orvel.mac");
  ASSERT_TRUE(agent.enable());
  // The quotes close before --at-login, which keeps the flag an argument of its own and not part
  // of the program's path.
  EXPECT_NE(read(agent.entry_path()).find("Exec=\"/opt/My Apps/orvel\" --at-login\n"),
            std::string::npos);
}

// The variable belongs to the whole process, so the last step unsets it and later tests do not
// inherit it. The checks are EXPECT and not ASSERT, which lets the test run on to that step even
// when one fails.
TEST_F(AutostartTest, ConfigFolderHonoursAbsoluteXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(XdgAutostart::config_dir_for("/home/u"), fs::path("/elsewhere/config"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  // A relative value is passed over as if the variable were unset, and the folder falls back to
  // .config in the home.
  EXPECT_EQ(XdgAutostart::config_dir_for("/home/u"), fs::path("/home/u/.config"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(XdgAutostart::config_dir_for("/home/u"), fs::path("/home/u/.config"));
}

TEST_F(AutostartTest, FailuresAreReportedNotThrown) {
  // A file where the config folder should be: nothing can be created below it, even by root.
  std::ofstream(dir_ / "config") << "not a folder";
  XdgAutostart agent(dir_ / "config", "/usr/bin/orvel", "", "io.orvel.mac");
  auto r = agent.enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot create"), std::string::npos) << r.error();
  // value_or(true) turns an error into the wrong answer, so this passes only when the question is
  // really answered with false.
  EXPECT_EQ(agent.is_enabled().value_or(true), false);
}

// Runs adopt_old_entry over pairs of files, one under the old name and one under the new, and
// checks the files left behind as well as the result. The old entry starts a program in another
// folder than the one running now, so it cannot be recognised by its full path.
TEST_F(AutostartTest, AnOldEntryOfOursMovesToTheNewName) {
  const fs::path autostart = dir_ / "autostart";
  const fs::path old = autostart / "Orvel.desktop", now = autostart / "io.orvel.mac.desktop";
  const std::string written_before =
      "[Desktop Entry]\nType=Application\nName=Orvel\n"
      "Exec=\"/home/u/old place/bin/orvel\" --at-login\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  const std::string expected =
      "[Desktop Entry]\nType=Application\nName=Orvel\n"
      "Exec=/opt/orvel/bin/orvel --at-login\nIcon=/i/orvel.png\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // One starting state of the two files and what must be left of them.
  struct Case {
    const char* what;
    std::string old_text;  // "" for none
    std::string new_text;  // "" for none
    // What adopt_old_entry answers. It is true also when the new entry was there already and the
    // old one was merely removed.
    bool moved;
    bool old_left;
    std::string new_after;  // "" for none
    bool on_after = false;
  };
  // Replaces the first occurrence only. The text must contain `from`: otherwise find gives npos
  // and replace throws std::out_of_range.
  const auto with = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // An old entry is taken over when it starts orvel with --at-login; one of the two is not enough.
  // A switch-off survives the move, in the same key that expressed it, while Hidden=false is
  // dropped. "enabled = false" with spaces is understood too, and comes out as "enabled=false".
  const Case cases[] = {
      {"login was on: on under the new name", written_before, "", true, false, expected, true},
      {"both there: the new one is kept", written_before, "Name=Orvel\nmine\n", true, false,
       "Name=Orvel\nmine\n", true},
      {"login was off", "", "", false, false, ""},
      {"another program's entry stays",
       "[Desktop Entry]\nName=Orvel\nExec=/usr/bin/other --at-login\n", "", false, true, ""},
      {"an entry not starting at login stays", "[Desktop Entry]\nName=Orvel\nExec=/opt/x/orvel\n",
       "", false, true, ""},
      // Switched off in the desktop's settings: it moves, and stays off.
      {"switched off by Hidden: off under the new name", written_before + "Hidden=true\n", "", true,
       false, expected + "Hidden=true\n", false},
      {"switched off in GNOME: off under the new name",
       with(written_before, "enabled=true", "enabled = false"), "", true, false,
       with(expected, "enabled=true", "enabled=false"), false},
      {"Hidden=false is no switch-off",
       with(written_before, "Name=Orvel\n", "Hidden=false\nName=Orvel\n"), "", true, false,
       expected, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears both names, so that no file of the previous case takes part in this one.
    fs::remove_all(autostart);
    fs::create_directories(autostart);
    if (!c.old_text.empty()) std::ofstream(old) << c.old_text;
    if (!c.new_text.empty()) std::ofstream(now) << c.new_text;
    XdgAutostart agent(dir_, "/opt/orvel/bin/orvel", "/i/orvel.png", "io.orvel.mac");
    auto moved = agent.adopt_old_entry();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, c.moved);
    EXPECT_EQ(fs::exists(old), c.old_left);
    // A missing new entry counts as "", which is how the table writes "none".
    EXPECT_EQ(fs::exists(now) ? read(now) : "", c.new_after);
    // An error is turned into the opposite of the expected answer, so it fails the check whether
    // the case expects on or off.
    EXPECT_EQ(agent.is_enabled().value_or(!c.on_after), c.on_after);
  }
}

class LauncherTest : public AutostartTest {};

// Installs twice into the same data folder under the same id: first from a prefix that carries an
// icon, then from one that does not. The second call has to replace the entry of the first.
TEST_F(LauncherTest, TheLauncherNamesTheRunningProgramAndAnIconThatExists) {
  const fs::path prefix = dir_ / "Orvel 2";  // an unpacked tarball, with a space in its name
  fs::create_directories(prefix / "bin");
  // The icon is looked for relative to the program: from bin/orvel up to the prefix, then down
  // share/icons.
  fs::create_directories(prefix / "share/icons/hicolor/256x256/apps");
  std::ofstream(prefix / "bin/orvel") << "program";
  std::ofstream(prefix / "share/icons/hicolor/256x256/apps/orvel.png") << "installed icon";
  // These bytes differ from the text "installed icon", so the content of an icon tells which of
  // the two sources it came from.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  auto launcher =
      orvel::gtk::install_launcher(dir_ / "data", "io.orvel.mac", prefix / "bin/orvel", png);
  ASSERT_TRUE(launcher) << launcher.error();
  EXPECT_EQ(launcher->entry, dir_ / "data/applications/io.orvel.mac.desktop");
  EXPECT_EQ(launcher->icon, prefix / "share/icons/hicolor/256x256/apps/orvel.png");
  // The prefix has a space, hence the quotes. The main entry and the four actions must all start
  // the program with this same text.
  const std::string exec = "Exec=\"" + (prefix / "bin/orvel").string() + "\"";
  EXPECT_EQ(
      read(launcher->entry),
      "[Desktop Entry]\nType=Application\nName=Orvel\nComment=Deep-work focus timer\n" + exec +
          "\nIcon=" + launcher->icon.string() +
          "\nTerminal=false\nCategories=Utility;\nStartupWMClass=Orvel\n"
          "StartupNotify=false\nActions=park;card;pill;timer;\n"
          "\n[Desktop Action park]\nName=Park a thought\n" +
          exec + " --action park\n" + "\n[Desktop Action card]\nName=Show or hide the card\n" +
          exec + " --action card\n" + "\n[Desktop Action pill]\nName=Show or hide the pill\n" +
          exec + " --action pill\n" + "\n[Desktop Action timer]\nName=Start or pause deep work\n" +
          exec + " --action timer\n");
  // With an icon found in the prefix, no copy is made, and so no folder for one either.
  EXPECT_FALSE(fs::exists(dir_ / "data/io.orvel.mac"));

  // A prefix with no icon installed in it: the icon is written into the data folder.
  fs::create_directories(dir_ / "bare/bin");
  std::ofstream(dir_ / "bare/bin/orvel") << "program";
  launcher =
      orvel::gtk::install_launcher(dir_ / "data", "io.orvel.mac", dir_ / "bare/bin/orvel", png);
  ASSERT_TRUE(launcher) << launcher.error();
  EXPECT_EQ(launcher->icon, dir_ / "data/io.orvel.mac/orvel.png");
  // The hex escape ends at P, which is no hex digit, so this is the four bytes of png.
  EXPECT_EQ(read(launcher->icon), "\x89PNG");
  const std::string text = read(launcher->entry);
  // The leading newline ties the match to the start of a line, and this path needs no quotes
  // because it has no special characters. Exec and Icon have to stand on neighbouring lines.
  EXPECT_NE(text.find("\nExec=" + (dir_ / "bare/bin/orvel").string() +
                      "\nIcon=" + (dir_ / "data/io.orvel.mac/orvel.png").string() + "\n"),
            std::string::npos)
      << text;
}

// The boolean inside the result says whether the file was written; failure is the result's error.
// The first call also has to create the folders a and b.
TEST_F(LauncherTest, WrittenOnlyWhenItsContentDiffers) {
  const fs::path path = dir_ / "a/b/io.orvel.mac.desktop";
  auto wrote = orvel::gtk::write_if_changed(path, "one\n");
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_TRUE(*wrote);
  // The same content again: the file is not touched (a portal watching the folder hears nothing).
  const auto inode = [&] {
    // Zeroed first, so a stat that fails gives inode 0 instead of a leftover value.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  };
  const auto first = inode();
  wrote = orvel::gtk::write_if_changed(path, "one\n");
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  // Equal content could also come from rewriting the file, so the inode is compared: it stays the
  // same only if the file was not replaced.
  EXPECT_EQ(inode(), first);
  wrote = orvel::gtk::write_if_changed(path, "two\n");
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read(path), "two\n");
  // The old file still exists while the new one is being written, so the two cannot share an inode
  // number.
  EXPECT_NE(inode(), first);  // replaced whole, through a new file
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(Launcher, DataHomeHonoursAbsoluteXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/elsewhere/data", 1);
  EXPECT_EQ(orvel::gtk::data_home_for("/home/u"), fs::path("/elsewhere/data"));
  ::setenv("XDG_DATA_HOME", "rel", 1);
  EXPECT_EQ(orvel::gtk::data_home_for("/home/u"), fs::path("/home/u/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(orvel::gtk::data_home_for("/home/u"), fs::path("/home/u/.local/share"));
  // A leading space is written as \s, as it would otherwise be lost when the entry is read;
  // backslash and newline are escaped so the value stays on one line.
  EXPECT_EQ(orvel::gtk::entry_string(" a\\b\nc"), "\\sa\\\\b\\nc");
}

namespace portal = orvel::gtk::portal;
using orvel::shell::kAlt;
using orvel::shell::kControl;
using orvel::shell::kShift;
using orvel::shell::kSuper;
using orvel::shell::Shortcut;

// The order matters: the list built from these is compared as text, in this same order.
std::vector<portal::Named> four_shortcuts() {
  return {{{kControl | kAlt, 'D'}, "timer", "Start or pause deep work"},
          {{kControl | kAlt, 'E'}, "card", "Show or hide the card"},
          {{kControl | kAlt, 'P'}, "park", "Park a thought"},
          {{kControl | kAlt, 'H'}, "pill", "Show or hide the pill"}};
}

TEST(PortalShortcuts, TheListOffersEachNameWithItsDescriptionAndPreferredTrigger) {
  // Sinking turns a floating reference into one the test owns, which the unref at the end gives
  // back.
  GVariant* list = g_variant_ref_sink(portal::shortcut_list(four_shortcuts()));
  // FALSE leaves out type annotations; with them the text below would not match.
  gchar* text = g_variant_print(list, FALSE);
  EXPECT_STREQ(text,
               "[('timer', {'description': <'Start or pause deep work'>, 'preferred_trigger': "
               "<'CTRL+ALT+d'>}), ('card', {'description': <'Show or hide the card'>, "
               "'preferred_trigger': <'CTRL+ALT+e'>}), ('park', {'description': <'Park a "
               "thought'>, 'preferred_trigger': <'CTRL+ALT+p'>}), ('pill', {'description': "
               "<'Show or hide the pill'>, 'preferred_trigger': <'CTRL+ALT+h'>})]");
  g_free(text);
  g_variant_unref(list);
  // The modifiers come out in a fixed order, whatever order they are combined in. Letters are
  // lowered, as 'D' to "d" above, and a digit stays as it is.
  EXPECT_EQ(portal::preferred_trigger({kControl | kAlt | kShift | kSuper, '7'}),
            "CTRL+ALT+SHIFT+LOGO+7");
}

// What counts is a trigger_description that is not empty. The plain description merely names the
// action and says nothing about keys.
TEST(PortalShortcuts, OnlyAShortcutWithATriggerCountsAsBound) {
  struct Case {
    const char* answer;  // GVariant text of the answer's "shortcuts"
    std::map<std::string, std::string> bound;
  };
  const Case cases[] = {
      // GNOME 48: every one bound, the trigger in words.
      {"[('timer', {'description': <'x'>, 'trigger_description': <'Press <Control><Alt>d'>}),"
       " ('park', {'trigger_description': <'Press <Control><Alt>p'>})]",
       {{"timer", "Press <Control><Alt>d"}, {"park", "Press <Control><Alt>p"}}},
      // Listed but given no keys (KDE with a key taken, or the user cleared it): not bound.
      {"[('timer', {'description': <'x'>}), ('card', {'trigger_description': <''>}),"
       " ('pill', {'trigger_description': <'Ctrl+Alt+H'>})]",
       {{"pill", "Ctrl+Alt+H"}}},
      {"@a(sa{sv}) []", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    GVariant* answer =
        g_variant_parse(G_VARIANT_TYPE("a(sa{sv})"), c.answer, nullptr, nullptr, nullptr);
    // Checked first because bound_triggers takes null and gives an empty map: a case whose text
    // did not parse could otherwise pass when nothing is expected.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(portal::bound_triggers(answer), c.bound);
    g_variant_unref(answer);
  }
  EXPECT_EQ(portal::bound_triggers(nullptr), (std::map<std::string, std::string>{}));
}

TEST(PortalShortcuts, TheTriggerDescriptionGivesTheKeysTheTrayShows) {
  struct Case {
    const char* description;
    std::optional<Shortcut> keys;
  };
  // The words around the keys are skipped in whatever language they are, Primary reads as Control
  // and Meta as Super. Of several combinations the first one counts, so "<Super>1 or
  // <Control><Alt>h" gives Super and 1.
  const Case cases[] = {
      {"Press <Control><Alt>d", Shortcut{kControl | kAlt, 'D'}},
      {"Drücken Sie <Primary><Shift>k", Shortcut{kControl | kShift, 'K'}},
      {"Press <Super>1 or <Control><Alt>h", Shortcut{kSuper, '1'}},
      {"Ctrl+Alt+D", Shortcut{kControl | kAlt, 'D'}},
      {"Meta+E, Ctrl+Alt+E", Shortcut{kSuper, 'E'}},
      {"Press <Control>F5", std::nullopt},  // not a letter or digit: no label
      {"Press d", std::nullopt},            // a bare key is no combination
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(portal::trigger_keys(c.description), c.keys);
  }
}

TEST(PortalShortcuts, TheHintNamesTheProgramByItsPathAsAShellTakesIt) {
  EXPECT_EQ(portal::action_command("/opt/orvel/bin/orvel", "park"),
            "/opt/orvel/bin/orvel --action park");
  EXPECT_EQ(portal::action_command("/home/a/My Apps/bin/orvel", "timer|card"),
            "'/home/a/My Apps/bin/orvel' --action timer|card");
  // Inside single quotes a shell has no escape, so an apostrophe closes the quotes, stands escaped
  // by itself and opens them again.
  EXPECT_EQ(portal::action_command("/x/it's/orvel", "pill"), "'/x/it'\\''s/orvel' --action pill");
}

TEST_F(AutostartTest, ARefusalIsRememberedUntilForgotten) {
  // Neither of the folders above this file exists yet, so remembering has to create them.
  const fs::path file = dir_ / "data/io.orvel.mac/shortcuts-refused";
  EXPECT_FALSE(portal::refusal_remembered(file));
  portal::remember_refusal(file);
  EXPECT_TRUE(portal::refusal_remembered(file));
  portal::forget_refusal(file);
  EXPECT_FALSE(portal::refusal_remembered(file));
  EXPECT_FALSE(portal::refusal_remembered(""));
}

// Bytes below 0x80 stay as they are and the others become two. For 0xE9 the top two bits give 0xC0
// + 3 = 0xC3 and the low six give 0x80 + 0x29 = 0xA9.
TEST(Latin1, WindowClassesBecomeUtf8) {
  EXPECT_EQ(orvel::gtk::latin1_to_utf8("Firefox"), "Firefox");
  EXPECT_EQ(orvel::gtk::latin1_to_utf8("Caf\xe9"), "Caf\xc3\xa9");        // é
  EXPECT_EQ(orvel::gtk::latin1_to_utf8("\xff\x80"), "\xc3\xbf\xc2\x80");  // ÿ, U+0080
  EXPECT_EQ(orvel::gtk::latin1_to_utf8(""), "");
}

}  // namespace

namespace {

using orvel::gtk::Handover;
using orvel::gtk::LaunchRequest;

// Runs `ask` on another thread while this one serves the listener's main loop.
template <class F>
auto served(F ask) {
  // launch::async forces a real thread. A deferred call would never report ready, and the loop
  // below would not end.
  auto answer = std::async(std::launch::async, ask);
  // The request is answered from this loop, so asking on the same thread would wait for itself.
  // FALSE keeps an iteration from blocking when nothing is pending; the 1 ms wait paces the loop.
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    g_main_context_iteration(nullptr, FALSE);
  return answer.get();
}

// Sends `line` as a launch would and returns what comes back.
std::string raw_ask(const fs::path& path, const std::string& line) {
  // Bypasses hand_over, so the tests can send lines that it would not.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its final zero must fit in sun_path, 108 bytes on Linux; the one used here takes
  // about 50.
  std::strcpy(address.sun_path, path.c_str());
  std::string answer;
  // A connection or send that fails leaves the answer empty, which looks the same as a refusal.
  // MSG_NOSIGNAL turns a peer that has closed into an error instead of a SIGPIPE that ends the
  // test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buffer[16] = {};
    // Waits for bytes or for the other end to close; a close gives 0 and keeps the answer empty.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
    if (got > 0) answer.assign(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

TEST(Instance, ALaterLaunchAsksToReopenOrForAnAction) {
  char tmpl[] = "/tmp/orvel-instance.XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path path = dir / "io.orvel.test.instance";
  // An empty optional stands for a plain reopen, a string for the action asked for.
  std::vector<LaunchRequest> heard;
  auto listener = orvel::gtk::InstanceListener::start(
      path, [&](LaunchRequest request) { heard.push_back(std::move(request)); });
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(served([&] { return orvel::gtk::hand_over(path); }), Handover::Reopened);
  EXPECT_EQ(served([&] { return orvel::gtk::hand_over(path, "park"); }), Handover::Reopened);
  EXPECT_EQ(served([&] { return orvel::gtk::hand_over(path, "dashboard"); }), Handover::Reopened);
  // What is no request gets no answer, and is not acted on.
  for (const char* line :
       {"action \n", "action park", "action pa rk\n", "action ../x\n", "reopen now\n", "REOPEN\n"})
    EXPECT_EQ(served([&] { return raw_ask(path, line); }), "") << line;
  // The name is made of plain letters, so its length of 60 is all there is to refuse.
  EXPECT_EQ(
      served([&] { return raw_ask(path, std::string("action ") + std::string(60, 'a') + "\n"); }),
      "");
  // Exactly the three hand-overs, in order; the seven refused lines have left no trace.
  EXPECT_EQ(heard, (std::vector<LaunchRequest>{std::nullopt, "park", "dashboard"}));
  listener.reset();
  EXPECT_FALSE(fs::exists(path));
  // Called directly and not through served(), as no listener is left whose loop would need to run.
  EXPECT_EQ(orvel::gtk::hand_over(path, "park"), Handover::NoneRunning);
  fs::remove_all(dir);
}

}  // namespace
