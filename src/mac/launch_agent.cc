#include "mac/launch_agent.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "shell/files.h"
#include "shell/xml.h"

namespace orvel::mac {

namespace fs = std::filesystem;

LaunchAgent::LaunchAgent(fs::path home, std::string name, fs::path executable,
                         std::vector<std::string> extra_args, AgentStatusQuery system)
    : home_(std::move(home)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      extra_args_(std::move(extra_args)),
      system_(std::move(system)) {}

bool login_item_on(bool file_exists, std::optional<AgentStatus> system) {
  // Without its file launchd has nothing to start, whatever the system still remembers.
  if (!file_exists) return false;
  if (!system) return true;
  switch (*system) {
    case AgentStatus::Enabled:
      return true;
    case AgentStatus::RequiresApproval:
      return false;
    case AgentStatus::NotRegistered:
    case AgentStatus::NotFound:
      // Not (yet) in the system's list of background items: launchd still loads the file.
      return true;
  }
  return true;
}

fs::path LaunchAgent::plist_path() const {
  return home_ / "Library" / "LaunchAgents" / (name_ + ".plist");
}

std::string LaunchAgent::plist() const {
  std::error_code ec;
  fs::path resolved = fs::canonical(executable_, ec);
  if (ec) resolved = fs::absolute(executable_, ec);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" +
      shell::xml_escape(name_) +
      "</string>\n"
      "  <key>AssociatedBundleIdentifiers</key>\n"
      "  <array/>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>" +
      shell::xml_escape(resolved.string()) + "</string>\n";
  for (const auto& arg : extra_args_)
    out += "    <string>" + shell::xml_escape(arg) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::optional<std::string> temporary_location(const fs::path& executable) {
  const std::string path = executable.string();
  // Gatekeeper runs a quarantined app that was not moved from where it was unpacked from a
  // randomised, read-only copy, gone once the app quits.
  if (path.find("/AppTranslocation/") != std::string::npos)
    return "it runs from a temporary copy macOS made (" + path +
           "): move it to the Applications folder, open it from there and try again";
  // A disk image is mounted read-only under /Volumes and is gone once ejected.
  struct statvfs volume {};
  if (path.starts_with("/Volumes/") && ::statvfs(path.c_str(), &volume) == 0 &&
      (volume.f_flag & ST_RDONLY))
    return "it runs from a disk image (" + path +
           "): copy it to the Applications folder, open it from there and try again";
  return std::nullopt;
}

shell::Status LaunchAgent::enable() {
  const fs::path path = plist_path();
  std::error_code ec;
  fs::path resolved = fs::canonical(executable_, ec);
  if (ec) resolved = fs::absolute(executable_, ec);
  if (auto reason = temporary_location(resolved))
    return shell::fail("Orvel cannot open at login: " + *reason);
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return shell::fail("could not create " + path.parent_path().string() + ": " + ec.message());
  const std::string agent = plist();
  // Already this app's agent: nothing to write (every start with login on asks for this).
  std::ifstream current(path, std::ios::binary);
  if (current && std::string(std::istreambuf_iterator<char>(current), {}) == agent)
    return shell::ok();
  // launchd never reads a half-written agent.
  return write_file_atomically(path, agent);
}

shell::Status LaunchAgent::disable() {
  std::error_code ec;
  fs::remove(plist_path(), ec);
  if (ec) return shell::fail("could not remove " + plist_path().string() + ": " + ec.message());
  return shell::ok();
}

shell::Result<bool> LaunchAgent::is_enabled() {
  std::error_code ec;
  const bool exists = fs::exists(plist_path(), ec);
  if (ec) return shell::fail("could not read " + plist_path().string() + ": " + ec.message());
  return login_item_on(exists, exists && system_ ? system_(plist_path()) : std::nullopt);
}

}  // namespace orvel::mac
