// The GTK backend without a display: the XDG autostart entry behind "launch at login", and the
// Latin-1 text X11 hands out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtk/autostart.h"
#include "gtk/latin1.h"

namespace {

namespace fs = std::filesystem;
using orvel::gtk::XdgAutostart;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-autostart.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesIt) {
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
  EXPECT_EQ(XdgAutostart::exec_argument("/usr/bin/orvel"), "/usr/bin/orvel");
  EXPECT_EQ(XdgAutostart::exec_argument("/home/a b/Orvel"), "\"/home/a b/Orvel\"");
  EXPECT_EQ(XdgAutostart::exec_argument("/x/$HOME/`a`\"q\""),
            "\"/x/\\\\$HOME/\\\\`a\\\\`\\\\\"q\\\\\"\"");
  EXPECT_EQ(XdgAutostart::exec_argument("/x\\y"), "\"/x\\\\\\\\y\"");
  EXPECT_EQ(XdgAutostart::exec_argument("/100%/o"), "/100%%/o");
  XdgAutostart agent(dir_, "/opt/My Apps/orvel");
  ASSERT_TRUE(agent.enable());
  EXPECT_NE(read(agent.entry_path()).find("Exec=\"/opt/My Apps/orvel\" --at-login\n"),
            std::string::npos);
}

TEST_F(AutostartTest, ConfigFolderHonoursAbsoluteXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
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
  EXPECT_EQ(agent.is_enabled().value_or(true), false);
}

TEST(Latin1, WindowClassesBecomeUtf8) {
  EXPECT_EQ(orvel::gtk::latin1_to_utf8("Firefox"), "Firefox");
  EXPECT_EQ(orvel::gtk::latin1_to_utf8("Caf\xe9"), "Caf\xc3\xa9");        // é
  EXPECT_EQ(orvel::gtk::latin1_to_utf8("\xff\x80"), "\xc3\xbf\xc2\x80");  // ÿ, U+0080
  EXPECT_EQ(orvel::gtk::latin1_to_utf8(""), "");
}

}  // namespace
