#include "app/config.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "config/embedded.h"

namespace orvel {
namespace {

std::expected<std::string, std::string> gunzip(std::string_view packed) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected("zlib init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::unexpected("the offline page is not valid gzip data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view text) {
  using nlohmann::json;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected("configuration is not a JSON object");
  try {
    Config c;
    c.product_name = doc.at("product_name").get<std::string>();
    c.version = doc.at("version").get<std::string>();
    c.identifier = doc.at("identifier").get<std::string>();
    const auto origin_text = doc.at("origin").get<std::string>();
    auto origin = url::parse(origin_text);
    if (!origin) return std::unexpected("the web-app origin " + origin_text + " is not a URL");
    c.origin = std::move(*origin);
    c.update_endpoints = doc.at("updater").at("endpoints").get<std::vector<std::string>>();
    c.update_pubkey = doc.at("updater").at("pubkey").get<std::string>();
    for (const auto& cap : doc.at("page_permissions")) {
      PagePermissions k;
      k.identifier = cap.at("identifier").get<std::string>();
      for (const auto& w : cap.at("windows")) k.windows.insert(w.get<std::string>());
      k.local = cap.value("local", false);
      for (const auto& r : cap.at("remote")) {
        auto parsed = url::parse(r.get<std::string>());
        if (!parsed) return std::unexpected("remote origin " + r.dump() + " is not a URL");
        k.remote.push_back(std::move(*parsed));
      }
      for (const auto& p : cap.at("permissions")) {
        const auto name = p.get<std::string>();
        bool found = false;
        for (const auto& command : known_commands()) {
          if (name == allow_permission(command)) {
            k.commands.insert(command);
            found = true;
          } else if (name == deny_permission(command)) {
            k.commands.erase(command);
            found = true;
          }
        }
        if (!found) return std::unexpected("unknown permission " + name);
      }
      c.permissions.push_back(std::move(k));
    }
    return c;
  } catch (const json::exception& e) {
    return std::unexpected(std::string("configuration: ") + e.what());
  }
}

std::expected<Config, std::string> materialise_config() {
  auto config = parse_config(embedded::config_json.view());
  if (!config) return config;
  auto page = gunzip(embedded::offline_index_gz.view());
  if (!page) return std::unexpected(page.error());
  config->offline_index = std::move(*page);
  return config;
}

}  // namespace orvel
