// orvel-url: parses URLs given as JSON lines on stdin and answers one JSON line each.
//
//   {"input":"...","base":"..."}  ->  {"href":...,"origin":...,...}  or  {"failure":true}
//   anything else                  ->  {"error":"..."}
//
// With --bench SECONDS it instead reads the same lines once, then parses them over and over
// for about that long and prints the mean time per URL (base parse included, as a browser's
// `new URL(input, base)` does).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json_surrogates.h"
#include "url/url.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Request {
  std::string input;
  std::optional<std::string> base;
};

// Reads one request line; on failure says why in `error`.
std::optional<Request> read_request(const std::string& line, std::string& error) {
  if (line.empty()) {
    error = "empty line";
    return std::nullopt;
  }
  json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    j = json::parse(orvel::url::replace_lone_surrogate_escapes(line), nullptr, false);
  }
  if (j.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  const auto input = j.find("input");
  if (input == j.end() || !input->is_string()) {
    error = "\"input\" must be a string";
    return std::nullopt;
  }
  Request r{input->get<std::string>(), std::nullopt};
  if (const auto base = j.find("base"); base != j.end() && !base->is_null()) {
    if (!base->is_string()) {
      error = "\"base\" must be a string or null";
      return std::nullopt;
    }
    r.base = base->get<std::string>();
  }
  return r;
}

ordered_json answer(const Request& r) {
  std::optional<orvel::url::Url> base;
  if (r.base) {
    auto parsed = orvel::url::parse(*r.base);
    if (!parsed) return {{"failure", true}};
    base = std::move(*parsed);
  }
  const auto url = orvel::url::parse(r.input, base ? &*base : nullptr);
  if (!url) return {{"failure", true}};
  return {
      {"href", url->href()},         {"origin", url->origin().serialize()},
      {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"host", url->host()},
      {"hostname", url->hostname()}, {"port", url->port()},
      {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},
  };
}

int serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string error;
    const auto request = read_request(line, error);
    const ordered_json out = request ? answer(*request) : ordered_json{{"error", error}};
    // Parsed URLs are valid UTF-8, but stay safe should that ever not hold.
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}

int bench(double seconds) {
  std::vector<Request> requests;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string error;
    if (auto r = read_request(line, error)) requests.push_back(std::move(*r));
  }
  if (requests.empty()) {
    std::cerr << "orvel-url: no requests on stdin\n";
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto budget = std::chrono::duration<double>(seconds);
  std::size_t urls = 0;
  std::size_t parsed = 0;  // observed, so the work cannot be optimised away
  do {
    for (const auto& r : requests) {
      if (r.base) {
        const auto base = orvel::url::parse(*r.base);
        if (base) parsed += orvel::url::parse(r.input, &*base).has_value();
      } else {
        parsed += orvel::url::parse(r.input).has_value();
      }
    }
    urls += requests.size();
  } while (Clock::now() - start < budget);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  std::printf("{\"ns_per_url\":%.1f,\"urls\":%zu,\"parsed\":%zu}\n", ns / urls, urls, parsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 3 && std::string(argv[1]) == "--bench") {
    char* end = nullptr;
    const double seconds = std::strtod(argv[2], &end);
    if (end == argv[2] || *end || !(seconds > 0)) {
      std::cerr << "orvel-url: --bench needs a positive number of seconds\n";
      return 2;
    }
    return bench(seconds);
  }
  if (argc != 1) {
    std::cerr << "usage: orvel-url [--bench SECONDS] < requests.jsonl\n";
    return 2;
  }
  return serve();
}
