// The embedded configuration, materialised once at start from what the build compiled in.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace orvel {

// A grant of native commands to pages: which windows, which page origins, which commands.
struct PagePermissions {
  std::string identifier;
  std::set<std::string> windows;
  bool local = false;              // the application's own local pages
  std::vector<url::Url> remote;    // scheme + host + port patterns, any path
  std::set<std::string> commands;  // resolved from the "allow-" permissions
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // bundle identifier
  std::string package_name;
  std::string package_description;
  url::Url origin;            // the web-app origin every page address is built on
  std::string offline_index;  // the local page, decompressed
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  std::vector<PagePermissions> permissions;
};

// Builds the configuration from a JSON document in the embedded format.
std::expected<Config, std::string> parse_config(std::string_view json);
// The configuration this build embeds.
std::expected<Config, std::string> materialise_config();

}  // namespace orvel
