// The GTK backend without a display: the XDG autostart entry behind "launch at login", the
// Latin-1 text X11 hands out, and the socket through which a later launch reaches the program.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtk/autostart.h"
#include "gtk/instance.h"
#include "gtk/latin1.h"

namespace {

namespace fs = std::filesystem;
using orvel::gtk::XdgAutostart;

// Gives each test a fresh folder under /tmp and removes it with everything in it, so no test
// touches the real autostart folder.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-autostart.XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why the template is a local array and
    // not a string literal.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesIt) {
  // The config folder does not exist yet; enable() has to create it and the autostart folder
  // inside.
  XdgAutostart agent(dir_ / "config", "/opt/orvel/bin/orvel");
  EXPECT_EQ(agent.is_enabled().value(), false);
  ASSERT_TRUE(agent.enable());
  EXPECT_EQ(agent.is_enabled().value(), true);
  EXPECT_EQ(agent.entry_path(), dir_ / "config" / "autostart" / "Orvel.desktop");
  EXPECT_EQ(read(agent.entry_path()),
            "[Desktop Entry]\nType=Application\nName=Orvel\n"
            "Exec=/opt/orvel/bin/orvel --at-login\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Rewriting is fine and leaves no temporary file behind.
  ASSERT_TRUE(agent.enable());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "config" / "autostart"),
                          fs::directory_iterator()),
            1);
  ASSERT_TRUE(agent.disable());
  EXPECT_FALSE(fs::exists(agent.entry_path()));
  EXPECT_EQ(agent.is_enabled().value(), false);
  EXPECT_TRUE(agent.disable());  // nothing to remove is not an error
}

TEST_F(AutostartTest, ExecArgumentsAreQuotedAndEscaped) {
  // Two layers of escaping add up. Quoting puts a backslash before $, a backtick, a double quote
  // or a backslash, and the desktop file's string rules then double each backslash, so one
  // backslash ends up as four. A percent sign is doubled because Exec uses it for field codes, and
  // that alone needs no quotes.
  EXPECT_EQ(XdgAutostart::exec_argument("/usr/bin/orvel"), "/usr/bin/orvel");
  EXPECT_EQ(XdgAutostart::exec_argument("/home/a b/Orvel"), "\"/home/a b/Orvel\"");
  EXPECT_EQ(XdgAutostart::exec_argument("/x/$HOME/`a`\"q\""),
            "\"/x/\\\\$HOME/\\\\`a\\\\`\\\\\"q\\\\\"\"");
  EXPECT_EQ(XdgAutostart::exec_argument("/x\\y"), "\"/x\\\\\\\\y\"");
  EXPECT_EQ(XdgAutostart::exec_argument("/100%/o"), "/100%%/o");
  XdgAutostart agent(dir_, "/opt/My Apps/orvel");
  ASSERT_TRUE(agent.enable());
  // The flag stays outside the quotes, so it arrives as an argument of its own.
  EXPECT_NE(read(agent.entry_path()).find("Exec=\"/opt/My Apps/orvel\" --at-login\n"),
            std::string::npos);
}

TEST_F(AutostartTest, ConfigFolderHonoursAbsoluteXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  // Only an absolute value is taken; a relative one is ignored in favour of .config below the home
  // folder, as when the variable is unset.
  EXPECT_EQ(XdgAutostart::config_dir_for("/home/u"), fs::path("/elsewhere/config"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(XdgAutostart::config_dir_for("/home/u"), fs::path("/home/u/.config"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(XdgAutostart::config_dir_for("/home/u"), fs::path("/home/u/.config"));
}

TEST_F(AutostartTest, FailuresAreReportedNotThrown) {
  // A file where the config folder should be: nothing can be created below it, even by root.
  std::ofstream(dir_ / "config") << "not a folder";
  XdgAutostart agent(dir_ / "config", "/usr/bin/orvel");
  auto r = agent.enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot create"), std::string::npos) << r.error();
  // value_or(true) makes an error fail here too: a broken config folder has to read as "not
  // enabled".
  EXPECT_EQ(agent.is_enabled().value_or(true), false);
}

TEST(Latin1, WindowClassesBecomeUtf8) {
  EXPECT_EQ(orvel::gtk::latin1_to_utf8("Firefox"), "Firefox");
  // Bytes from 0x80 up become two: 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) =
  // 0xA9.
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
  // The asking side blocks until it is answered, and the answer comes from this thread's main
  // loop, so asking on the same thread would hang. FALSE keeps each iteration from blocking, so
  // the loop notices when the answer is ready.
  auto answer = std::async(std::launch::async, ask);
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    g_main_context_iteration(nullptr, FALSE);
  return answer.get();
}

// Sends `line` as a launch would and returns what comes back.
std::string raw_ask(const fs::path& path, const std::string& line) {
  // Returns an empty string when the connection fails, the send falls short or the peer closes
  // without a word.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit sun_path, terminator included; the short names under /tmp do.
  std::strcpy(address.sun_path, path.c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buffer[16] = {};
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
  // Letters alone are not enough: a name of 60 is refused for its length.
  EXPECT_EQ(
      served([&] { return raw_ask(path, std::string("action ") + std::string(60, 'a') + "\n"); }),
      "");
  // A launch without an action is heard as nullopt, and none of the refused lines left a trace.
  EXPECT_EQ(heard, (std::vector<LaunchRequest>{std::nullopt, "park", "dashboard"}));
  listener.reset();
  EXPECT_FALSE(fs::exists(path));
  // With the listener gone there is nobody to wait for, so this call needs no main loop beside it.
  EXPECT_EQ(orvel::gtk::hand_over(path, "park"), Handover::NoneRunning);
  fs::remove_all(dir);
}

}  // namespace
