// The updater against real peers: a loopback HTTP server, packages made by tar and signed by
// minisign, and real folders on disk.
#include "updater/updater.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "fixtures.h"
#include "updater/internal.h"
#include "url/url.h"

namespace {

using namespace orvel::updater;
using namespace orvel::updater::testing;
namespace d = orvel::updater::detail;
using nlohmann::json;

// One key pair per test process, made by the real minisign.
const Scratch& key_dir() {
  // Made on the first call and removed when the process ends normally. The key files must last
  // that long, because signing reads the secret key from disk each time.
  static Scratch s;
  return s;
}
const KeyPair& keys() {
  static KeyPair k = KeyPair::make(key_dir().root(), "release");
  return k;
}
const KeyPair& other_keys() {
  // A second pair with a key ID of its own, for a package that is properly signed but not by the
  // key the configuration names.
  static KeyPair k = KeyPair::make(key_dir().root(), "stranger");
  return k;
}

// ---- versions, dates, templates ---------------------------------------------------------------

TEST(UpdaterVersion, OrdersBySemverPrecedenceThenBuild) {
  // Up to "1.0.0" this follows semver's precedence. Semver ignores build metadata when ordering,
  // but here it breaks ties: no build comes first, then numbers by value (2 before 10), then
  // words.
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                                              "1.0.0+2",     "1.0.0+10",      "1.0.0+a",
                                              "1.0.1",       "1.1.0",         "2.0.0",
                                              "10.0.0"};
  // Compares all 256 ordered pairs, each version with itself included, so the ordering is checked
  // in both directions and for equality. The indexes supply the answer: "1.0.0-beta.11" at 5
  // against "1.0.0-beta.2" at 4 must give greater.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = d::parse_version(ascending[i]);
      auto b = d::parse_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(d::compare(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

// Any run of leading "v" letters in these rows is dropped, and the rest comes back unchanged.
// Build metadata may have leading zeros ("001"), which the next test shows are refused in the main
// numbers and in a numeric pre-release part.
TEST(UpdaterVersion, ParsesAndRendersWithoutLeadingV) {
  const std::pair<std::string, std::string> rows[] = {
      {"v1.2.3", "1.2.3"},        {"vvv1.2.3-rc.1+b.5", "1.2.3-rc.1+b.5"}, {"0.0.0", "0.0.0"},
      {"1.2.3+001", "1.2.3+001"}, {"1.2.3-x-y.0", "1.2.3-x-y.0"},
  };
  for (const auto& [in, out] : rows) {
    auto v = d::parse_version(in);
    ASSERT_TRUE(v) << in << ": " << v.error();
    EXPECT_EQ(v->str(), out);
  }
}

// The texts are compared exactly, so rewording a parser message means changing its row here. A
// lone "v" counts as empty because the prefix is removed first. 18446744073709551616 is 2 to the
// power 64, one more than an unsigned 64-bit number can hold.
TEST(UpdaterVersion, RefusesMalformedWithReason) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "empty string, expected a semver version"},
      {"v", "empty string, expected a semver version"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"18446744073709551616.0.0", "value out of range for major version number"},
  };
  for (const auto& [in, error] : rows) {
    auto v = d::parse_version(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error(), error) << in;
  }
}

// An empty second field marks a date that is accepted. Lower-case separators, a space in place of
// the "T" and a leap second of 60 pass. February 29 passes in 2024, a leap year, and fails in
// 2023; hour 24 is out of range.
TEST(UpdaterPubDate, ChecksRfc3339) {
  const std::pair<std::string, std::string> rows[] = {
      {"2024-02-29T12:00:00Z", ""},
      {"2023-06-01T08:30:00.123+02:00", ""},
      {"1985-04-12t23:20:50.52z", ""},
      {"1990-12-31T23:59:60Z", ""},
      {"2023-06-01 08:30:00-07:00", ""},
      {"2023-02-29T00:00:00Z", "the day is out of range"},
      {"2023-13-01T00:00:00Z", "the month is out of range"},
      {"2023-06-01T24:00:00Z", "the hour is out of range"},
      {"2023-06-01", "premature end of input, expected `T` between the date and the time"},
      {"2023-06-01T10:00:00",
       "premature end of input, expected a time zone (`Z` or an offset such as `+02:00`)"},
      {"2023-06-01T10:00:00+2:00", "unexpected character ':' in the offset hour"},
      {"2023-06-01T10:00:00Zjunk", "trailing input after the date-time"},
      {"2023-06-01T10:00:00.Z", "expected digits after the decimal point"},
      {"June 1st", "unexpected character 'J' in the year"},
  };
  for (const auto& [in, error] : rows) {
    auto r = d::check_rfc3339(in);
    if (error.empty())
      EXPECT_TRUE(r) << in << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("(accepted)") : r.error(), error) << in;
  }
}

// Placeholders are recognised both with plain braces and with braces written as %7B and %7D. The
// version is percent-encoded when it goes in, so "1.0.0+b.1" becomes "1.0.0%2Bb.1" and control
// bytes become escapes such as %01. A placeholder that is not known stays as it stands.
TEST(UpdaterEndpoint, FillsTemplatesLiteralAndAsTheUrlParserWritesThem) {
  struct Row {
    std::string endpoint, version, filled;
  };
  const Row rows[] = {
      {"https://h/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", "1.0.0+b.1",
       "https://h/darwin/x86_64/1.0.0%2Bb.1?b=app"},
      {"https://h/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D.json", "1.0.0",
       "https://h/darwin/1.0.0.json"},
      {"https://h/{{current_version}}", std::string("1.0\x01\x7f", 5), "https://h/1.0%01%7F"},
      {"https://h/{{unknown}}", "1.0.0", "https://h/{{unknown}}"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(d::fill_template(r.endpoint, r.version, "darwin", "x86_64", "app"), r.filled);
  // What the parser gives a path with braces is what gets filled in.
  auto parsed = orvel::url::parse("https://h/{{target}}/{{current_version}}");
  // The filled text is taken from href(), so this holds whichever way the parser writes the
  // braces.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(d::fill_template(parsed->href(), "2.0.0", "linux", "x86_64", "dir"),
            "https://h/linux/2.0.0");
}

// ---- check ------------------------------------------------------------------------------------

Config base_config() {
  // Endpoints and the public key are left for each test to add. With these values the platform
  // keys looked for are "darwin-x86_64-app" and then "darwin-x86_64".
  Config c;
  c.current_version = "1.0.0";
  c.target = "darwin";
  c.bundle_type = "app";
  return c;
}

// The message lists the keys in the order in which they are tried, the one with the bundle type
// first.
constexpr const char* kNoneFound =
    "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in "
    "the response `platforms` object";

// One manifest and what check() must make of it. With an empty error and an empty version, the
// check succeeds but offers nothing. The last two fields have defaults, so just the Linux rows
// need to spell them out.
struct ManifestCase {
  std::string name;
  std::string current;
  json manifest;
  std::string error;    // exact; empty when the check succeeds
  std::string version;  // empty: no update
  std::string url;
  std::string signature;
  std::string target = "darwin";
  std::string bundle_type = "app";
};

// Covers both manifest shapes: a dynamic one with the url and signature at the top level, and a
// static one with a `platforms` table. Where both are present the table wins. The version is
// compared before the package fields are required, so a manifest with nothing newer passes even
// without a url.
TEST(UpdaterCheck, ReadsManifests) {
  // The two entries differ in url and signature, so a row shows which of them was picked. The
  // signatures are just compared as text here and need not be real ones.
  const json entry_app = {{"url", "https://dl.example/app.tgz"}, {"signature", "c2lnLWFwcA=="}};
  const json entry_plain = {{"url", "https://dl.example/plain.tgz"}, {"signature", "c2lnLXBsYWlu"}};
  const json dynamic = {
      {"version", "1.2.0"}, {"url", "https://dl.example/dyn.tgz"}, {"signature", "c2lnLWR5bg=="}};
  // The manifest is taken by value, so each row alters a copy and `dynamic` stays the same for the
  // rows after it.
  auto with = [](json j, const std::string& k, json v) {
    j[k] = std::move(v);
    return j;
  };
  auto without = [](json j, const std::string& k) {
    j.erase(k);
    return j;
  };
  const std::string dyn_url = "https://dl.example/dyn.tgz", dyn_sig = "c2lnLWR5bg==";
  const std::vector<ManifestCase> rows = {
      {"dynamic newer", "1.0.0", dynamic, "", "1.2.0", dyn_url, dyn_sig},
      {"equal", "1.2.0", dynamic, "", "", "", ""},
      {"lower", "1.3.0", dynamic, "", "", "", ""},
      {"leading v", "1.0.0", with(dynamic, "version", "v1.2.0"), "", "1.2.0", dyn_url, dyn_sig},
      {"many leading v", "1.0.0", with(dynamic, "version", "vvv1.2.0"), "", "1.2.0", dyn_url,
       dyn_sig},
      {"running version with v", "v1.2.0", dynamic, "", "", "", ""},
      {"name alias", "1.0.0", with(without(dynamic, "version"), "name", "1.2.0"), "", "1.2.0",
       dyn_url, dyn_sig},
      {"version wins over name", "1.0.0", with(dynamic, "name", "Orvel"), "", "1.2.0", dyn_url,
       dyn_sig},
      {"pre-release above pre-release", "1.2.0-beta.2", with(dynamic, "version", "1.2.0-beta.11"),
       "", "1.2.0-beta.11", dyn_url, dyn_sig},
      {"pre-release below release", "1.2.0", with(dynamic, "version", "1.2.0-rc.1"), "", "", "",
       ""},
      {"build breaks the tie", "1.2.0+1", with(dynamic, "version", "1.2.0+2"), "", "1.2.0+2",
       dyn_url, dyn_sig},
      {"build equal", "1.2.0+2", with(dynamic, "version", "1.2.0+2"), "", "", "", ""},
      {"static, bundle key first",
       "1.0.0",
       {{"version", "1.2.0"},
        {"platforms", {{"darwin-x86_64", entry_plain}, {"darwin-x86_64-app", entry_app}}}},
       "",
       "1.2.0",
       "https://dl.example/app.tgz",
       "c2lnLWFwcA=="},
      {"static, plain key",
       "1.0.0",
       {{"version", "1.2.0"},
        {"platforms", {{"darwin-x86_64", entry_plain}, {"linux-x86_64", entry_app}}}},
       "",
       "1.2.0",
       "https://dl.example/plain.tgz",
       "c2lnLXBsYWlu"},
      {"static, no key",
       "1.0.0",
       {{"version", "1.2.0"}, {"platforms", {{"darwin-aarch64", entry_app}}}},
       kNoneFound,
       "",
       "",
       ""},
      {"static wins over top-level url", "1.0.0",
       with(dynamic, "platforms", json{{"darwin-x86_64-app", entry_app}}), "", "1.2.0",
       "https://dl.example/app.tgz", "c2lnLWFwcA=="},
      {"linux keys",
       "1.0.0",
       {{"version", "1.2.0"},
        {"platforms", {{"linux-x86_64-dir", entry_app}, {"darwin-x86_64-app", entry_plain}}}},
       "",
       "1.2.0",
       "https://dl.example/app.tgz",
       "c2lnLWFwcA==",
       "linux",
       "dir"},
      {"linux plain key",
       "1.0.0",
       {{"version", "1.2.0"}, {"platforms", {{"linux-x86_64", entry_plain}}}},
       "",
       "1.2.0",
       "https://dl.example/plain.tgz",
       "c2lnLXBsYWlu",
       "linux",
       "dir"},
      {"linux no key",
       "1.0.0",
       {{"version", "1.2.0"}, {"platforms", json::object()}},
       "None of the fallback platforms `[\"linux-x86_64-dir\", \"linux-x86_64\"]` were found in "
       "the "
       "response `platforms` object",
       "",
       "",
       "",
       "linux",
       "dir"},
      {"dynamic without url", "1.0.0", without(dynamic, "url"),
       "the `url` field was not set on the updater response", "", "", ""},
      {"dynamic without signature", "1.0.0", without(dynamic, "signature"),
       "the `signature` field was not set on the updater response", "", "", ""},
      {"nothing newer needs no url", "1.2.0", without(dynamic, "url"), "", "", "", ""},
      {"bad pub_date", "1.0.0", with(dynamic, "pub_date", "2024-13-01T00:00:00Z"),
       "invalid value for `pub_date`: the month is out of range", "", "", ""},
      {"missing version", "1.0.0", without(dynamic, "version"), "missing field `version`", "", "",
       ""},
      {"version not semver", "1.0.0", with(dynamic, "version", "1.2"),
       "invalid value for `version`: unexpected end of input while parsing patch version number",
       "", "", ""},
      {"version not a string", "1.0.0", with(dynamic, "version", 12),
       "invalid type for `version`: expected a string", "", "", ""},
      {"not an object", "1.0.0", json::array({1, 2}),
       "invalid type: expected the release JSON to be an object", "", "", ""},
      {"relative package url", "1.0.0", with(dynamic, "url", "pkg.tgz"),
       "invalid value for `url`: " + orvel::url::parse("pkg.tgz").error(), "", "", ""},
      {"platform entry without signature",
       "1.0.0",
       {{"version", "1.2.0"},
        {"platforms", {{"darwin-x86_64-app", {{"url", "https://dl.example/a"}}}}}},
       "missing field `signature` for platform `darwin-x86_64-app`",
       "",
       "",
       ""},
  };
  // One server does for the whole table: each row replaces the manifest behind the same path.
  Server server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.serve("/m.json", 200, row.manifest.dump());
    Config c = base_config();
    c.endpoints = {server.url("/m.json")};
    c.current_version = row.current;
    c.target = row.target;
    c.bundle_type = row.bundle_type;
    auto r = check(c);
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.error);
      // An error row has no release to look at, and reading the result further would be invalid.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Success without a value means that the manifest was understood but is not newer than the
    // running version.
    if (row.version.empty()) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    // The version is given back in its normal form: a manifest that says "vvv1.2.0" yields
    // "1.2.0".
    EXPECT_EQ((*r)->version, row.version);
    EXPECT_EQ((*r)->url, row.url);
    EXPECT_EQ((*r)->signature, row.signature);
  }
}

// Notes and date are handed on as the text the manifest holds, and the unknown field `extra` does
// not make the check fail.
TEST(UpdaterCheck, KeepsNotesAndPubDate) {
  Server server;
  server.serve("/m.json", 200,
               json{{"version", "2.0.0"},
                    {"notes", "Faster timers"},
                    {"pub_date", "2024-05-06T07:08:09Z"},
                    {"url", "https://dl.example/o.tgz"},
                    {"signature", "c2ln"},
                    {"extra", {1, 2}}}
                   .dump());
  Config c = base_config();
  c.endpoints = {server.url("/m.json")};
  auto r = check(c);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->notes, "Faster timers");
  EXPECT_EQ((*r)->pub_date, "2024-05-06T07:08:09Z");
}

// One endpoint in the walk and how it answers.
struct Hop {
  int status;  // 0: nothing listens there
  std::string body;
};

// A failed connection, an error status or a manifest lacking a required field moves the check on
// to the next endpoint. A 204, a usable manifest or a body that is not JSON ends it. When no
// endpoint helps, a manifest error seen earlier is reported in preference to the general text, as
// the row with the 404 shows.
TEST(UpdaterCheck, WalksEndpointsInOrder) {
  const std::string offer =
      json{{"version", "1.5.0"}, {"url", "https://dl.example/o.tgz"}, {"signature", "c2ln"}}.dump();
  const std::string broken = json{{"notes", "no version"}}.dump();
  struct Row {
    std::string name;
    std::vector<Hop> hops;
    std::string error;  // exact, or a prefix when it ends in "..."
    bool update;
    // A hop with status 0 goes to a closed port and is not counted, so a failed connection
    // followed by an offer gives 1.
    std::size_t asked;  // requests that reached the server
  };
  const std::vector<Row> rows = {
      {"204 stops before a later offer", {{204, ""}, {200, offer}}, "", false, 1},
      {"transport failure, then an offer", {{0, ""}, {200, offer}}, "", true, 1},
      {"transport failure, then 204", {{0, ""}, {204, ""}}, "", false, 1},
      {"transport failure only", {{0, ""}}, "Failed to connect to 127.0.0.1 port ...", false, 0},
      {"not JSON ends the check",
       {{200, "hello"}, {200, offer}},
       "parse error at line 1, column 1: syntax error while parsing value...",
       false,
       1},
      {"bad manifest, then an offer", {{200, broken}, {200, offer}}, "", true, 2},
      {"bad manifest, then 404",
       {{200, broken}, {404, "gone"}},
       "missing field `version`",
       false,
       2},
      {"error statuses only",
       {{404, ""}, {500, ""}},
       "Could not fetch a valid release JSON from the remote",
       false,
       2},
      {"500, then an offer", {{500, ""}, {200, offer}}, "", true, 2},
      {"no endpoints", {}, "Could not fetch a valid release JSON from the remote", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so that its list of requests starts empty and can be compared
    // with `asked`.
    Server server;
    Config c = base_config();
    for (std::size_t i = 0; i < row.hops.size(); ++i) {
      // Each hop gets its own path, /e0.json, /e1.json and so on, so the answers cannot be mixed
      // up.
      std::string path = "/e" + std::to_string(i) + ".json";
      if (row.hops[i].status == 0) {
        c.endpoints.push_back("http://127.0.0.1:" + std::to_string(closed_port()) + path);
      } else {
        server.serve(path, row.hops[i].status, row.hops[i].body);
        c.endpoints.push_back(server.url(path));
      }
    }
    auto r = check(c);
    EXPECT_EQ(server.seen().size(), row.asked);
    if (!row.error.empty()) {
      // In the comparison below, three trailing dots are cut off and the rest is taken as a
      // prefix, because a message may go on with a port number that differs from run to run.
      ASSERT_FALSE(r);
      if (row.error.ends_with("..."))
        EXPECT_TRUE(r.error().starts_with(row.error.substr(0, row.error.size() - 3))) << r.error();
      else
        EXPECT_EQ(r.error(), row.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), row.update);
  }
}

// Both spellings of the placeholders must lead to the same request, and headers from the
// configuration must be sent along with the updater's own.
TEST(UpdaterCheck, SendsTemplatedUrlAndHeaders) {
  Server server;
  struct Row {
    std::string endpoint_path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string accept;
  };
  const Row rows[] = {
      {"/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}.json", {}, "application/json"},
      {"/%7B%7Btarget%7D%7D/{{arch}}/{{bundle_type}}/%7B%7Bcurrent_version%7D%7D.json",
       {{"X-Channel", "beta"}, {"accept", "text/plain"}},
       "text/plain"},
  };
  for (const auto& row : rows) {
    // The route is written with a plain "+" because the server matches decoded paths. The request
    // is still expected to carry "%2B", which is checked on the raw target further down.
    server.serve("/darwin/x86_64/app/1.0.0+b.json", 204, "");
    Config c = base_config();
    c.current_version = "1.0.0+b";
    c.endpoints = {server.url(row.endpoint_path)};
    c.headers = row.headers;
    auto r = check(c);
    ASSERT_TRUE(r) << r.error();
    auto seen = server.seen().back();
    EXPECT_EQ(seen.target, "/darwin/x86_64/app/1.0.0%2Bb.json");
    EXPECT_EQ(seen.headers.find("User-Agent")->second,
              std::string("orvel-updater/") + ORVEL_TEST_VERSION);
    // The second row configures "accept" in lower case. Header names are compared without regard
    // to case, so a count of 1 proves that it replaced the default and was not added beside it.
    EXPECT_EQ(seen.headers.count("Accept"), 1u);
    EXPECT_EQ(seen.headers.find("Accept")->second, row.accept);
    for (const auto& [k, v] : row.headers) {
      // The configured accept header was compared through row.accept already, which leaves the
      // custom one.
      if (k == "X-Channel") {
        EXPECT_EQ(seen.headers.find(k)->second, v);
      }
    }
  }
}

// The limit is 1048576 bytes. /big.json is a single byte longer. /fits.json is 1048376 spaces and
// 19 characters of JSON, 1048395 in all, and parses because JSON allows leading white space.
TEST(UpdaterCheck, RefusesAManifestOverOneMebibyte) {
  Server server;
  server.serve("/big.json", 200, std::string((1u << 20) + 1, ' '));
  server.serve("/fits.json", 200, std::string((1u << 20) - 200, ' ') + R"({"version":"0.0.1"})");
  server.route("/endless.json", [](const httplib::Request&, httplib::Response& res) {
    // No length announced: the body is cut off once it passes the limit.
    res.set_chunked_content_provider("application/json",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       // Past 8 MiB the server gives up by itself, so the test
                                       // still ends if the client does not cut the body off.
                                       if (offset > (8u << 20)) return false;
                                       const std::string piece(64 * 1024, ' ');
                                       sink.write(piece.data(), piece.size());
                                       return true;
                                     });
  });
  Config config;
  config.current_version = "1.0.0";
  for (const char* path : {"/big.json", "/endless.json"}) {
    config.endpoints = {server.url(path)};
    auto found = check(config);
    ASSERT_FALSE(found) << path;
    EXPECT_EQ(found.error(), "the update manifest is larger than 1 MiB") << path;
  }
  config.endpoints = {server.url("/fits.json")};
  auto fits = check(config);
  ASSERT_TRUE(fits) << fits.error();
  // Version 0.0.1 is below the running 1.0.0, so success with no offer shows that the body was
  // read to its end and parsed.
  EXPECT_FALSE(*fits);  // older than what runs
}

// A server that accepts and then never answers: the transfer ends when the stop is asked for,
// not when the server gives up.
TEST(UpdaterCheck, StalledTransferEndsAtOnceWhenStopped) {
  Server server;
  std::promise<void> release;
  // The handler is stored in a std::function and must be copyable. A shared future can be copied,
  // a plain one cannot.
  auto released = release.get_future().share();
  server.route("/stall.json", [released](const httplib::Request&, httplib::Response& res) {
    // The 20 seconds are an upper bound; normally the test releases the handler long before.
    released.wait_for(std::chrono::seconds(20));
    res.status = 204;
  });
  Config config;
  config.endpoints = {server.url("/stall.json")};
  config.current_version = "1.0.0";
  orvel::StopSource quitting;
  config.stop = quitting.get_token();
  std::thread stopper([&] {
    // The delay gives the request time to reach the server, so the stop arrives in the middle of a
    // transfer and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    quitting.request_stop();
  });
  const auto begun = std::chrono::steady_clock::now();
  auto found = check(config);
  const auto took = std::chrono::steady_clock::now() - begun;
  // Joined before the first ASSERT: that macro returns from the test on failure, and destroying a
  // thread that is not joined ends the process.
  stopper.join();
  // Lets the waiting handler return, so the server can shut down without sitting out its 20
  // seconds.
  release.set_value();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), detail::kCancelledText);
  // The stop comes after 0.2 seconds and the handler would answer after 20, so a limit of 5 tells
  // the two endings apart even on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Already stopped: nothing is sent at all.
  const auto sent = server.seen().size();
  EXPECT_FALSE(check(config));
  EXPECT_EQ(server.seen().size(), sent);
}

// An endpoint that is not a URL ends the check, unlike one that merely fails to answer. The valid
// second endpoint must therefore see no request. The expected text is taken from the URL parser
// itself, so the two cannot drift apart.
TEST(UpdaterCheck, EndpointThatDoesNotParseEndsTheCheck) {
  Server server;
  server.serve("/m.json", 200, json{{"version", "9.0.0"}}.dump());
  Config c = base_config();
  c.endpoints = {"http://[::1", server.url("/m.json")};
  auto r = check(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), orvel::url::parse("http://[::1").error());
  EXPECT_TRUE(server.seen().empty());
}

// Only http and https are fetched: a redirect to any other scheme is refused before a
// connection is made (each target below is a loopback port with something or nothing on it, so
// a followed redirect would end in a different error or an answer), as is a first request.
TEST(UpdaterCheck, RefusesSchemesOtherThanHttp) {
  Server server;
  const std::string port = std::to_string(closed_port());
  struct Row {
    std::string scheme;
    std::string target;
  };
  const Row rows[] = {
      {"dict", "dict://127.0.0.1:" + port + "/d:orvel"},
      {"ftp", "ftp://127.0.0.1:" + port + "/m.json"},
      {"gopher", "gopher://127.0.0.1:" + port + "/1"},
      {"file", "file:///etc/hosts"},
      {"telnet", "telnet://127.0.0.1:" + port},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scheme);
    // The row is captured by reference. That holds because the route is replaced at the start of
    // the next round, and once more after the loop.
    server.route("/hop.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", row.target);
    });
    auto r = d::http_get(server.url("/hop.json"), {}, "application/json");
    ASSERT_FALSE(r) << "followed to " << row.target << ", status " << r->status;
    // The error must name the refused scheme in quotes. It must also not speak of connecting,
    // since that would mean that the redirect had been followed to the closed port.
    EXPECT_NE(r.error().find("\"" + row.scheme + "\""), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("connect"), std::string::npos) << r.error();

    // The same address as a first request, without a redirect, must be refused for the same
    // reason.
    auto first = d::http_get(row.target, {}, "application/json");
    ASSERT_FALSE(first) << row.target;
    EXPECT_NE(first.error().find("\"" + row.scheme + "\""), std::string::npos) << first.error();
  }
  // The same server answers a redirect to http as usual.
  server.serve("/m.json", 204, "");
  server.route("/hop.json", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server.url("/m.json"));
  });
  // The counterpart to the refusals: a redirect to http is followed, and the status that comes
  // back is that of the second answer, 204 and not 302.
  auto r = d::http_get(server.url("/hop.json"), {}, "application/json");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 204);
}

// ---- download and verify ----------------------------------------------------------------------

enum class Tamper { None, Bytes, Comment, OtherKey, NotBase64, NotMinisig };
// How the package is delivered. CutShort announces the full length but sends less, CutShortChunked
// stops before the closing chunk, and NoReason answers 404 with no text after the number.
enum class Serve { Whole, Chunked, NotFound, NoReason, CutShort, CutShortChunked };

struct DownloadCase {
  std::string name;
  std::string comment;  // trusted comment; empty: minisign's own
  // Signs with minisign's older format, which covers the file's own bytes and not a hash of them.
  bool legacy = false;
  Tamper tamper = Tamper::None;
  Serve serve = Serve::Whole;
  std::string error = {};  // exact, or a prefix when it ends in "..."
};

// 200000 bytes that are the same in each run and include values above 127. The largest product,
// 199999 * 7919 = 1583792081, still fits in an int. The size makes the chunked server below send
// the body in 13 pieces.
const std::string kPackage = [] {
  std::string s;
  for (int i = 0; i < 200000; ++i) s += char((i * 7919) % 251);
  return s;
}();

TEST(UpdaterDownload, VerifiesWithMinisignSignatures) {
  const std::string mismatch =
      "The update was signed for version 1.1.0 but the update endpoint announced version 1.2.0. "
      "The endpoint response may have been tampered with to force installing a different release.";
  const std::vector<DownloadCase> rows = {
      {"prehashed with version", "version:1.2.0"},
      {"legacy with version", "version:1.2.0", true},
      {"no version field", ""},
      {"version among other fields, with v", "timestamp:1700000000\tversion:v1.2.0\tfile:o.tgz"},
      {"chunked body", "version:1.2.0", false, Tamper::None, Serve::Chunked},
      {"version mismatch", "version:1.1.0", false, Tamper::None, Serve::Whole, mismatch},
      {"version differs by build", "version:1.2.0+7", false, Tamper::None, Serve::Whole,
       "The update was signed for version 1.2.0+7 but the update endpoint announced version 1.2.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"version that is no semver", "version:nightly", false, Tamper::None, Serve::Whole,
       "The update was signed for version nightly but the update endpoint announced version 1.2.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"tampered bytes", "version:1.2.0", false, Tamper::Bytes, Serve::Whole,
       "the signature does not match the downloaded update"},
      {"tampered bytes, legacy", "version:1.2.0", true, Tamper::Bytes, Serve::Whole,
       "the signature does not match the downloaded update"},
      {"tampered trusted comment", "version:1.1.0", false, Tamper::Comment, Serve::Whole,
       "the trusted comment of the update signature is not authentic"},
      {"another key", "version:1.2.0", false, Tamper::OtherKey, Serve::Whole,
       "the update was signed with another key (key ID ..."},
      {"signature not base64", "", false, Tamper::NotBase64, Serve::Whole,
       "the update signature is not valid base64; expected the contents of the package's .minisig "
       "signature file encoded as one base64 string"},
      {"signature not a minisig file", "", false, Tamper::NotMinisig, Serve::Whole,
       "the update signature is not a minisign signature: expected an untrusted comment, the "
       "signature, a trusted comment and the global signature, one per line"},
      {"404", "", false, Tamper::None, Serve::NotFound,
       "`Download request failed with status: 404 Not Found`"},
      {"status line without reason", "", false, Tamper::None, Serve::NoReason,
       "`Download request failed with status: 404 Not Found`"},
      {"connection closed early", "", false, Tamper::None, Serve::CutShort,
       "transfer closed with ..."},
      {"chunked body closed early", "", false, Tamper::None, Serve::CutShortChunked,
       "transfer closed with ..."},
  };
  Scratch scratch;
  const fs::path file = scratch / "orvel.tar.gz";
  write_file(file, kPackage);
  Server server;
  RawServer no_reason("HTTP/1.1 404\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const KeyPair& signer = row.tamper == Tamper::OtherKey ? other_keys() : keys();
    std::string sig = signer.sign(file, row.comment, row.legacy);
    if (row.tamper == Tamper::Comment) {
      std::string text = read_file(file.string() + ".minisig");
      auto at = text.find("\ntrusted comment: ") + 1;
      auto end = text.find('\n', at);
      text.replace(at, end - at, "trusted comment: version:1.2.0");
      sig = base64(text);
    }
    if (row.tamper == Tamper::NotBase64) sig = "%%% not base64 %%%";
    if (row.tamper == Tamper::NotMinisig) sig = base64("just some text\n");
    std::string body = kPackage;
    if (row.tamper == Tamper::Bytes) body[body.size() / 2] ^= 1;
    switch (row.serve) {
      case Serve::Whole:
        server.serve("/pkg", 200, body, "application/octet-stream");
        break;
      case Serve::NotFound:
        server.serve("/pkg", 404, "nope", "text/plain");
        break;
      case Serve::NoReason:
        break;
      case Serve::Chunked:
      case Serve::CutShortChunked:
        server.route("/pkg", [body, cut = row.serve == Serve::CutShortChunked](
                                 const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "application/octet-stream", [body, cut](size_t offset, httplib::DataSink& sink) {
                if (cut && offset > 0) return false;
                size_t n = std::min<size_t>(16384, body.size() - offset);
                sink.write(body.data() + offset, n);
                if (offset + n == body.size()) sink.done();
                return true;
              });
        });
        break;
      case Serve::CutShort:
        server.route("/pkg", [body](const httplib::Request&, httplib::Response& res) {
          res.set_content_provider(body.size(), "application/octet-stream",
                                   [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0)
                                       return false;  // claims the whole, sends a part
                                     sink.write(body.data(), body.size() / 3);
                                     return true;
                                   });
        });
        break;
    }
    Config c = base_config();
    c.pubkey = keys().pub_b64;
    Release release{
        "1.2.0",      std::nullopt,
        std::nullopt, row.serve == Serve::NoReason ? no_reason.url("/pkg") : server.url("/pkg"),
        sig,          std::nullopt};
    auto r = download_and_verify(c, release);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->bytes() == kPackage);
      continue;
    }
    ASSERT_FALSE(r);
    if (row.error.ends_with("..."))
      EXPECT_TRUE(r.error().starts_with(row.error.substr(0, row.error.size() - 3))) << r.error();
    else
      EXPECT_EQ(r.error(), row.error);
  }
}

TEST(UpdaterDownload, WarnsAboutPlainHttpAndSendsPackageHeaders) {
  Scratch scratch;
  write_file(scratch / "p.tgz", kPackage);
  Server server;
  server.serve("/pkg", 200, kPackage, "application/octet-stream");
  Config c = base_config();
  c.pubkey = keys().pub_b64;
  Release release{
      "1.2.0",     std::nullopt, std::nullopt, server.url("/pkg"), keys().sign(scratch / "p.tgz"),
      std::nullopt};
  ::testing::internal::CaptureStderr();
  auto r = download_and_verify(c, release);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(err.starts_with("[orvel] ")) << err;
  EXPECT_NE(err.find(server.url("/pkg")), std::string::npos);
  auto seen = server.seen().back();
  EXPECT_EQ(seen.headers.find("Accept")->second, "application/octet-stream");
  EXPECT_EQ(seen.headers.find("User-Agent")->second,
            std::string("orvel-updater/") + ORVEL_TEST_VERSION);
}

// ---- bounded transfers --------------------------------------------------------------------

// Limits small enough for a test: `ms` for the whole transfer, and no stall limit to speak of.
TransferLimits limits(std::uint64_t max_bytes, long ms) {
  return TransferLimits{max_bytes, std::chrono::milliseconds(ms), 1, 600};
}

// The product's own limits, as the user meets them.
TEST(UpdaterLimits, ProductLimits) {
  EXPECT_EQ(kDownloadLimits.max_bytes, 536870912u);
  EXPECT_EQ(kDownloadLimits.deadline, std::chrono::minutes(30));
  EXPECT_EQ(kCheckLimits.max_bytes, 1048576u);
  EXPECT_EQ(kCheckLimits.deadline, std::chrono::minutes(1));
  for (const auto& l : {kCheckLimits, kDownloadLimits}) {
    EXPECT_EQ(l.stall_bytes, 1024);
    EXPECT_EQ(l.stall_seconds, 30);
  }
}

// An endless body ends at the ceiling, and what arrived never sits in memory. The peak is read
// from /proc, so this runs on Linux.
#if defined(__linux__)
long status_kib(std::string_view field) {
  std::istringstream in(read_file("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

TEST(UpdaterDownload, EndlessBodyEndsAtTheCeilingWithoutBeingHeld) {
  std::atomic<bool> over{false};
  const std::string piece(1 << 16, 'x');
  // Declared after what its handlers use, so it stops serving before those go.
  Server server;
  server.route("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       return !over && sink.write(piece.data(), piece.size());
                                     });
  });
  Scratch scratch;
  write_file(scratch / "p", "p");
  Config c = base_config();
  c.pubkey = keys().pub_b64;
  const Release release{"1.2.0", {}, {}, server.url("/endless"), keys().sign(scratch / "p"), {}};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    write_file("/proc/self/clear_refs", "5");  // the peak starts from here
    const long start = status_kib("VmRSS:");
    auto r = download_and_verify(c, release, limits(128u << 20, 60000));
    const std::string report = std::to_string(status_kib("VmHWM:") - start) + "\n" +
                               (r ? std::string("(downloaded)") : r.error());
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  close(fds[0]);
  over = true;
  waitpid(pid, nullptr, 0);
  const auto nl = report.find('\n');
  ASSERT_NE(nl, std::string::npos) << report;
  EXPECT_EQ(report.substr(nl + 1), "the update package is larger than 128 MiB");
  const long grew_kib = std::stol(report.substr(0, nl));
  std::printf("peak memory above the start while 128 MiB arrived: %ld KiB\n", grew_kib);
  EXPECT_LT(grew_kib, 64 * 1024);
}
#endif

// The size the release names, and the headers of a failure, end a transfer before its body.
TEST(UpdaterDownload, RefusesBeforeTheBodyWhatTheHeadersGiveAway) {
  std::atomic<std::size_t> served{0};
  const std::string piece(1 << 16, 'x');
  auto big = [&](int status) {
    return [&, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(512u << 20, "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 served = offset;
                                 return sink.write(piece.data(), piece.size());
                               });
    };
  };
  // Declared after what its handlers use, so it stops serving before those go.
  Server server;
  server.route("/big", big(200));
  server.route("/missing", big(404));
  std::size_t sunk = 0;
  const d::Sink sink = [&](std::string_view p) {
    sunk += p.size();
    return true;
  };
  d::HttpLimits small;
  small.max_body = 1000;
  auto r = d::http_get(server.url("/big"), {}, "application/octet-stream", sink, {}, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the response is larger than 1000 bytes");
  EXPECT_EQ(sunk, 0u);
  auto missing = d::http_get(server.url("/missing"), {}, "application/octet-stream", sink);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(sunk, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(served.load(), std::size_t{16} << 20) << "the 404's body was read on";

  Scratch scratch;
  write_file(scratch / "p", "p");
  Config c = base_config();
  c.pubkey = keys().pub_b64;
  const std::string sig = keys().sign(scratch / "p");
  auto named = download_and_verify(c, Release{"1.2.0", {}, {}, server.url("/big"), sig, 1000});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "the update package is larger than the 1000 bytes its release names");
  auto failed = download_and_verify(c, Release{"1.2.0", {}, {}, server.url("/missing"), sig, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "`Download request failed with status: 404 Not Found`");
}

// A server that trickles is ended by the deadline, and one that stalls by the stall limit.
TEST(UpdaterDownload, SlowServersAreEndedByTheDeadlineAndTheStallLimit) {
  std::atomic<bool> over{false};
  auto trickle = [&](int bytes, int every_ms) {
    return [&, bytes, every_ms](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [&, bytes, every_ms](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
            const std::string some(size_t(bytes), '{');
            return !over && sink.write(some.data(), some.size());
          });
    };
  };
  // Declared after what its handlers use, so it stops serving before those go.
  Server server;
  server.route("/2bps", trickle(1, 500));
  server.route("/m.json", trickle(1, 500));
  server.route("/200bps", trickle(100, 500));
  Scratch scratch;
  write_file(scratch / "p", "p");
  Config c = base_config();
  c.pubkey = keys().pub_b64;
  const std::string sig = keys().sign(scratch / "p");
  struct Row {
    const char* name;
    std::function<std::string()> attempt;
    std::string error;
  };
  const Row rows[] = {
      {"a package at 2 B/s",
       [&] {
         auto r = download_and_verify(c, Release{"1.2.0", {}, {}, server.url("/2bps"), sig, {}},
                                      limits(1 << 20, 1500));
         return r ? std::string("(downloaded)") : r.error();
       },
       "the transfer took longer than 1500 ms and was stopped"},
      {"a manifest at 2 B/s",
       [&] {
         Config cc = c;
         cc.endpoints = {server.url("/m.json")};
         auto r = check(cc, limits(1 << 20, 1500));
         return r ? std::string("(checked)") : r.error();
       },
       "the transfer took longer than 1500 ms and was stopped"},
      {"a package at 200 B/s",
       [&] {
         auto r = download_and_verify(c, Release{"1.2.0", {}, {}, server.url("/200bps"), sig, {}},
                                      TransferLimits{1 << 20, std::chrono::minutes(1), 1024, 1});
         return r ? std::string("(downloaded)") : r.error();
       },
       "the transfer stalled: less than 1 KiB a second for 1 s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(row.attempt(), row.error);
    const auto took = std::chrono::steady_clock::now() - began;
    std::printf("%s ended after %lld ms\n", row.name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(4));
  }
  over = true;
}

// A manifest may name the package's size; that is the limit its download is held to.
TEST(UpdaterCheck, ReadsThePackageSize) {
  Server server;
  Config c = base_config();
  c.endpoints = {server.url("/m.json")};
  const json entry = {{"url", "https://dl.example/app.tgz"}, {"signature", "c2ln"}};
  auto with = [](json j, const json& more) {
    j.update(more);
    return j;
  };
  const struct {
    const char* name;
    json manifest;
    std::optional<std::uint64_t> size;
    std::string error;
  } rows[] = {
      {"static, named",
       {{"version", "1.2.0"}, {"platforms", {{"darwin-x86_64", with(entry, {{"size", 1234}})}}}},
       1234,
       ""},
      {"static, not named",
       {{"version", "1.2.0"}, {"platforms", {{"darwin-x86_64", entry}}}},
       std::nullopt,
       ""},
      {"dynamic, named", with(entry, {{"version", "1.2.0"}, {"size", 99}}), 99, ""},
      {"not a number", with(entry, {{"version", "1.2.0"}, {"size", "99"}}), std::nullopt,
       "invalid type for `size`: expected the package's size in bytes"},
      {"negative",
       {{"version", "1.2.0"}, {"platforms", {{"darwin-x86_64", with(entry, {{"size", -5}})}}}},
       std::nullopt,
       "invalid type for `size`: expected the package's size in bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.serve("/m.json", 200, row.manifest.dump());
    auto r = check(c);
    if (!row.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->size, row.size);
  }
}

TEST(UpdaterDownload, RefusesBadPublicKeysBeforeDownloading) {
  Server server;
  const std::pair<std::string, std::string> rows[] = {
      {"not base64!",
       "the updater public key is not valid base64; expected the contents of the "
       "minisign public key file encoded as one base64 string"},
      {base64("untrusted comment: x\nnot-a-key\n"),
       "the updater public key is not a minisign public key: the key line is not a base64 minisign "
       "key"},
  };
  for (const auto& [pubkey, error] : rows) {
    Config c = base_config();
    c.pubkey = pubkey;
    auto r = download_and_verify(c, Release{"1.2.0", {}, {}, server.url("/pkg"), base64("x"), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(server.seen().empty());
}

// ---- install ----------------------------------------------------------------------------------

// Program headers as a linker writes them, for the app checks: a 64-bit Mach-O executable for
// one processor, a universal file with several, an ELF executable for one machine.
constexpr std::uint32_t kCpuX86_64 = 0x01000007, kCpuArm64 = 0x0100000c;
#if defined(__aarch64__) || defined(__arm64__)
constexpr std::uint32_t kHostCpu = kCpuArm64, kOtherCpu = kCpuX86_64;
constexpr std::uint16_t kHostElf = 183, kOtherElf = 62;
#else
constexpr std::uint32_t kHostCpu = kCpuX86_64, kOtherCpu = kCpuArm64;
constexpr std::uint16_t kHostElf = 62, kOtherElf = 183;
#endif

std::string le(std::uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string be(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// mach_header_64: magic, cputype, cpusubtype, filetype MH_EXECUTE, then zeros.
std::string thin_macho(std::uint32_t cpu, std::uint32_t filetype = 2) {
  return le(0xfeedfacf) + le(cpu) + le(3) + le(filetype) + std::string(16, '\0');
}
// fat_header and fat_arch entries, big-endian, each slice at its own 4 KiB.
std::string fat_macho(const std::vector<std::uint32_t>& cpus) {
  std::string out = be(0xcafebabe) + be(static_cast<std::uint32_t>(cpus.size()));
  for (std::size_t i = 0; i < cpus.size(); ++i)
    out += be(cpus[i]) + be(3) + be(static_cast<std::uint32_t>(4096 * (i + 1))) + be(32) + be(12);
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    out.resize(4096 * (i + 1), '\0');
    out += thin_macho(cpus[i]);
  }
  return out;
}
// Elf64_Ehdr's first 20 bytes: ident (64-bit, little-endian), e_type ET_DYN, e_machine.
std::string elf_header(std::uint16_t machine) {
  std::string h =
      "\x7f"
      "ELF";
  h += {'\x02', '\x01', '\x01'};
  h.resize(16, '\0');
  h += {'\x03', '\0', char(machine), char(machine >> 8)};
  return h + std::string(44, '\0');
}

const std::string kInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleExecutable</key>\n  <string>Orvel</string>\n"
    "  <key>CFBundleIdentifier</key>\n  <string>app.orvel.mac</string>\n"
    "  <!-- a comment -->\n  <key>LSUIElement</key>\n  <true/>\n"
    "  <key>CFBundleIconFile</key>\n  <string>icon.icns</string>\n"
    "</dict>\n</plist>\n";

void write_mac_app(const fs::path& app, const std::string& plist, const std::string& program,
                   const std::string& exe = "Orvel") {
  if (!plist.empty()) write_file(app / "Contents" / "Info.plist", plist);
  if (!program.empty()) {
    write_file(app / "Contents" / "MacOS" / exe, program);
    fs::permissions(app / "Contents" / "MacOS" / exe, fs::perms(0755));
  }
}

// An install folder whose program is an ELF one for this machine: on Linux a real one that
// starts, on macOS (where this layout is only a test's) its header.
void make_tree(const fs::path& root, const std::string& tag, int extra_files = 0) {
#if defined(__linux__)
  write_file(root / "bin" / "orvel", read_file(ORVEL_TEST_APP));
#else
  write_file(root / "bin" / "orvel", elf_header(kHostElf));
#endif
  fs::permissions(root / "bin" / "orvel", fs::perms(0755));
  write_file(root / "share" / "data.txt", tag + " data\n");
  write_file(root / "lib" / "libtimer.so.1", tag + " library\n");
  fs::create_symlink("libtimer.so.1", root / "lib" / "libtimer.so");
  for (int i = 0; i < extra_files; ++i)
    write_file(root / "res" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)),
               std::string(2000 + i, char('a' + i % 26)) + tag);
}

// An installed app under <scratch>/apps, and an update for it.
class InstallTest : public ::testing::Test {
 protected:
  // Runs before each test. It builds an old and a new tree, packs both, notes their digests and
  // then unpacks the old one as the installed app.
  void SetUp() override {
    fs::create_directories(scratch_ / "apps");
    fs::create_directories(tmp());
    fs::create_directories(outside());
    // Stands in for a user's file next to the app. Its content and mode are fixed so that the
    // archive test can compare the folder with a literal text.
    write_file(outside() / "victim", "precious\n");
    fs::permissions(outside() / "victim", fs::perms(0644));
    make_tree(scratch_ / "old" / "orvel", "old", extra_);
    // The package's top folder is named differently from the installed one, so an install has to
    // keep the installed name and not take over the package's.
    make_tree(scratch_ / "new" / "orvel-1.2.0", "new", extra_);
    // Added before packing, so the archive holds a real hard link. The digest sees just two equal
    // files, so the link itself is checked through its count.
    fs::create_hard_link(scratch_ / "new" / "orvel-1.2.0" / "share" / "data.txt",
                         scratch_ / "new" / "orvel-1.2.0" / "share" / "same.txt");
    old_pkg_ = tar_gz(scratch_ / "old", "orvel", scratch_ / "old.tgz");
    package_ = tar_gz(scratch_ / "new", "orvel-1.2.0", scratch_ / "new.tgz");
    old_digest_ = tree_digest(scratch_ / "old" / "orvel");
    new_digest_ = tree_digest(scratch_ / "new" / "orvel-1.2.0");
    reset();
  }

  // Puts the old app back in place and empties the working folder.
  void reset() {
    fs::remove_all(installed());
    for (const auto& e : fs::directory_iterator(tmp())) fs::remove_all(e.path());
    // The old app comes from its package each time, so whatever an earlier round did to the
    // installed files is gone.
    must_run({ORVEL_TEST_TAR, "-C", (scratch_ / "apps").string(), "-xzf",
              (scratch_ / "old.tgz").string()});
  }

  fs::path installed() const { return scratch_ / "apps" / "orvel"; }
  fs::path tmp() const { return scratch_ / "tmp"; }
  fs::path outside() const { return scratch_ / "outside"; }
  // An install target with no stop token, step hook or privileged runner set; tests add what they
  // need. The bundle to replace follows from the executable's path.
  InstallTarget target() const {
    InstallTarget t;
    t.executable = installed() / "bin" / "orvel";
    t.layout = Layout::LinuxDir;
    t.temp_dir = tmp();
    return t;
  }
  bool tmp_empty() const { return fs::is_empty(tmp()); }

  Scratch scratch_;
  // Read by SetUp, so a derived fixture has to set it in its constructor.
  int extra_ = 0;
  std::string package_, old_pkg_, old_digest_, new_digest_;
};

TEST_F(InstallTest, ReplacesTheBundleUnderItsInstalledName) {
  // Dated a day back, so the comparison of folder times below does not hang on a difference of
  // milliseconds.
  fs::last_write_time(installed(), fs::file_time_type::clock::now() - std::chrono::hours(24));
  auto before = fs::last_write_time(installed());
  auto r = install(target(), package_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree_digest(installed()), new_digest_);
  // Checked apart from the digest, which leaves out the top folder itself and the modes of
  // folders.
  EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, fs::perms(0755));
  // Compared as counts: printing a file time goes through floating-point formatting, which
  // macOS 13 before 13.4 lacks.
  EXPECT_GT(fs::last_write_time(installed()).time_since_epoch().count(),
            before.time_since_epoch().count());
  // A count of 2 shows that the pair was installed as one file with two names, not as two copies.
  EXPECT_EQ(fs::hard_link_count(installed() / "share" / "same.txt"), 2u);
  EXPECT_TRUE(tmp_empty());
  EXPECT_FALSE(fs::exists(scratch_ / "apps" / "orvel-1.2.0"));
}

TEST_F(InstallTest, QuitAskedForLeavesTheBundleAlone) {
  // Asked before the install, or while it unpacks: either way the old bundle stays in place.
  for (const char* when : {"before", "unpack"}) {
    reset();
    orvel::StopSource quitting;
    InstallTarget t = target();
    t.stop = quitting.get_token();
    if (std::string_view(when) == "before") quitting.request_stop();
    // The hook gets the name of the step about to run. Returning 0 lets it go ahead, and an errno
    // value makes it fail with that error, which the tests of failed moves use.
    t.before_step = [&](std::string_view step) {
      if (step == "unpack") quitting.request_stop();
      return 0;
    };
    auto r = install(t, package_);
    ASSERT_FALSE(r) << when;
    EXPECT_EQ(r.error(), detail::kCancelledText) << when;
    EXPECT_EQ(tree_digest(installed()), old_digest_) << when;
    EXPECT_TRUE(tmp_empty()) << when;
  }
}

// Whatever modes the package asks for, nothing installed is set-id or writable by others.
TEST_F(InstallTest, DropsSetIdBitsAndWriteForOthers) {
  const fs::path top = scratch_ / "new" / "orvel-1.2.0";
  const std::pair<const char*, unsigned> asked[] = {
      {"bin/helper", 06755}, {"bin/open", 0777}, {"share/shared.txt", 0666}, {"share/w", 0777}};
  for (const auto& [path, mode] : asked) {
    if (std::string_view(path) == "share/w")
      fs::create_directories(top / path);
    else
      write_file(top / path, "x");
    ::chmod((top / path).c_str(), mode);
  }
  ::umask(0);  // the package's modes, not this process's mask, must decide
  package_ = tar_gz(scratch_ / "new", "orvel-1.2.0", scratch_ / "new.tgz");
  auto r = install(target(), package_);
  ::umask(022);
  ASSERT_TRUE(r) << r.error();
  const std::pair<const char*, unsigned> got[] = {
      {"bin/helper", 0755}, {"bin/open", 0755}, {"share/shared.txt", 0644}, {"share/w", 0755}};
  for (const auto& [path, mode] : got) {
    struct stat st;
    ASSERT_EQ(::stat((installed() / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

TEST_F(InstallTest, MacBundleLayout) {
  fs::path app = scratch_ / "apps" / "Orvel.app";
  write_mac_app(app, kInfoPlist, thin_macho(kHostCpu) + "old");
  fs::path src = scratch_ / "macnew" / "Orvel 1.2.0.app";
  write_mac_app(src, kInfoPlist, thin_macho(kHostCpu) + "new");
  std::string pkg = tar_gz(scratch_ / "macnew", "Orvel 1.2.0.app", scratch_ / "mac.tgz");
  InstallTarget t = target();
  t.layout = Layout::MacApp;
  t.executable = app / "Contents" / "MacOS" / "Orvel";
  auto r = install(t, pkg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree_digest(app), tree_digest(src));
  EXPECT_TRUE(tmp_empty());
}

TEST_F(InstallTest, RefusesHostileArchivesAndWritesNothingOutside) {
  const std::pair<std::string, std::string> rows[] = {
      {"absolute", "refusing the archive entry `" + outside().string() +
                       "/marker`: absolute paths are not allowed"},
      {"dotdot", "paths with `..` are not allowed"},
      {"symlink-relative", "points outside the bundle"},
      {"symlink-absolute", "points outside the bundle"},
      {"symlink-chain",
       "refusing the archive entry `orvel/u`: its link target leads outside the bundle"},
      {"through-inner-link",
       "refusing the archive entry `orvel/inner/marker`: it would be written through the symbolic "
       "link `inner`"},
      {"hardlink-absolute", "is not inside the bundle"},
      {"hardlink-dotdot", "is not inside the bundle"},
      {"hardlink-to-symlink",
       "refusing the archive entry `orvel/l2`: hard links to symbolic links are not allowed"},
      {"char-device",
       "refusing the archive entry `orvel/null`: devices, FIFOs and sockets are not allowed"},
      {"block-device", "devices, FIFOs and sockets are not allowed"},
      {"fifo",
       "refusing the archive entry `orvel/pipe`: devices, FIFOs and sockets are not allowed"},
      {"top-level-file",
       "refusing the archive entry `README`: it is not inside the archive's top folder"},
      {"garbage", "the update package is not valid gzip data: "},
      {"only-top-folder", "the update package holds no files"},
      {"deep-link", "its link target could not be followed: File name too long"},
  };
  for (const auto& [kind, error] : rows) {
    SCOPED_TRACE(kind);
    fs::path out = scratch_ / (kind + ".tgz");
    must_run({ORVEL_TEST_PYTHON3, ORVEL_TEST_HOSTILE_TAR, out.string(), kind, outside().string()});
    auto r = install(target(), read_file(out));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
    EXPECT_EQ(tree_digest(installed()), old_digest_);
    EXPECT_EQ(tree_digest(outside()), "victim=file:420:precious\n\n");
    EXPECT_EQ(fs::hard_link_count(outside() / "victim"), 1u);
    EXPECT_TRUE(tmp_empty());
    for (const auto& e : fs::recursive_directory_iterator(scratch_.root()))
      EXPECT_NE(e.path().filename(), "marker") << e.path();
  }
}

TEST_F(InstallTest, RefusesDamagedPackages) {
  std::string flipped = package_;
  flipped[flipped.size() / 2] ^= 0x55;
  const std::pair<std::string, std::string> rows[] = {
      {package_.substr(0, package_.size() / 2), "the update package is not valid gzip data: "},
      {package_.substr(0, package_.size() - 4), "the update package is not valid gzip data: "},
      {flipped, "the update package is not valid gzip data: "},
      {"", "the update package could not be read: "},
  };
  for (const auto& [bytes, error] : rows) {
    SCOPED_TRACE(bytes.size());
    auto r = install(target(), bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    EXPECT_EQ(tree_digest(installed()), old_digest_);
    EXPECT_TRUE(tmp_empty());
  }
}

#if defined(__aarch64__) || defined(__arm64__)
constexpr const char* kHostElfName = "aarch64";
constexpr const char* kOtherElfName = "x86_64";
constexpr const char* kHostMacName = "arm64";
constexpr const char* kOtherMacName = "x86_64";
#else
constexpr const char* kHostElfName = "x86_64";
constexpr const char* kOtherElfName = "aarch64";
constexpr const char* kHostMacName = "x86_64";
constexpr const char* kOtherMacName = "arm64";
#endif
constexpr std::string_view kNotAnApp =
    "the update is not a working app for this computer, so the installed one stays: ";

// A signed package that is no app for this machine, served over loopback and verified, is
// refused before it replaces anything, and the old app still starts.
TEST_F(InstallTest, RefusesSignedPackagesThatAreNoAppForThisMachine) {
  const fs::path top = scratch_ / "bad" / "orvel-1.2.0";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } rows[] = {
      {"the Mac app",
       [&] { write_mac_app(scratch_ / "bad" / "orvel-1.2.0", kInfoPlist, thin_macho(kHostCpu)); },
       "its program bin/orvel is missing"},
      {"without its program",
       [&] {
         make_tree(top, "new");
         fs::remove(top / "bin" / "orvel");
       },
       "its program bin/orvel is missing"},
      {"only a README", [&] { write_file(top / "README", "read me\n"); },
       "its program bin/orvel is missing"},
      {"a script for a program",
       [&] {
         make_tree(top, "new");
         write_file(top / "bin" / "orvel", "#!/bin/sh\necho new\n");
       },
       "its program bin/orvel is not an ELF program"},
      {"for another processor",
       [&] {
         make_tree(top, "new");
         write_file(top / "bin" / "orvel", elf_header(kOtherElf));
       },
       std::string("its program bin/orvel is built for ") + kOtherElfName + ", not " +
           kHostElfName},
      {"not executable",
       [&] {
         make_tree(top, "new");
         fs::permissions(top / "bin" / "orvel", fs::perms(0644));
       },
       "its program bin/orvel is not executable"},
      {"a link for its program",
       [&] {
         make_tree(top, "new");
         fs::rename(top / "bin" / "orvel", top / "bin" / "real");
         fs::create_symlink("real", top / "bin" / "orvel");
       },
       "its program bin/orvel is not a file"},
  };
  Server server;
  Config c = base_config();
  c.pubkey = keys().pub_b64;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    fs::remove_all(scratch_ / "bad");
    fs::create_directories(top);
    row.make();
    const fs::path file = scratch_ / "bad.tgz";
    const std::string bytes = tar_gz(scratch_ / "bad", "orvel-1.2.0", file);
    server.serve("/bad.tgz", 200, bytes, "application/octet-stream");
    auto package = download_and_verify(
        c,
        Release{"1.2.0", {}, {}, server.url("/bad.tgz"), keys().sign(file, "version:1.2.0"), {}});
    ASSERT_TRUE(package) << package.error();
    auto r = install(target(), *package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(kNotAnApp) + row.error);
    EXPECT_EQ(tree_digest(installed()), old_digest_);
    EXPECT_TRUE(tmp_empty());
#if defined(__linux__)
    std::string said;
    EXPECT_EQ(run({(installed() / "bin" / "orvel").string()}, &said), 0);
    EXPECT_EQ(said, "started\n");
#endif
  }
}

// On the Mac: the same app (its Info.plist's program and identifier), with a program this Mac's
// processor runs.
TEST_F(InstallTest, MacPackagesMustBeThisAppForThisMac) {
  const fs::path app = scratch_ / "apps" / "Orvel.app";
  write_mac_app(app, kInfoPlist, thin_macho(kHostCpu) + "old");
  const std::string before = tree_digest(app);
  const fs::path top = scratch_ / "macnew" / "Orvel.app";
  std::string other_id = kInfoPlist, other_exe = kInfoPlist;
  other_id.replace(other_id.find("app.orvel.mac"), 13, "com.example.x");
  other_exe.replace(other_exe.find("<string>Orvel</string>"), 22, "<string>Other</string>");
  const struct {
    const char* name;
    std::string plist, program;
    std::string error;  // empty: installs; "...": the start of the error
    std::string exe = "Orvel";
    unsigned mode = 0755;
  } rows[] = {
      {"thin, for this Mac", kInfoPlist, thin_macho(kHostCpu), ""},
      {"universal, with this Mac's part", kInfoPlist, fat_macho({kOtherCpu, kHostCpu}), ""},
      {"only for the other processor", kInfoPlist, thin_macho(kOtherCpu),
       std::string("its program Contents/MacOS/Orvel is built for ") + kOtherMacName + ", not " +
           kHostMacName},
      {"universal, without this Mac's part", kInfoPlist, fat_macho({kOtherCpu}),
       std::string("its program Contents/MacOS/Orvel has no part for ") + kHostMacName},
      {"a library, not a program", kInfoPlist, thin_macho(kHostCpu, 6),
       "its program Contents/MacOS/Orvel is not a Mach-O executable"},
      {"a Linux program", kInfoPlist, elf_header(kHostElf),
       "its program Contents/MacOS/Orvel is not a Mach-O program"},
      {"no Info.plist", "", thin_macho(kHostCpu), "its Contents/Info.plist is missing"},
      {"a binary Info.plist", "bplist00\x01\x02", thin_macho(kHostCpu),
       "its Contents/Info.plist is not readable: it is a binary property list, not the XML form"},
      {"an Info.plist cut short", kInfoPlist.substr(0, 250), thin_macho(kHostCpu),
       "its Contents/Info.plist is not readable: ..."},
      {"another program's name", other_exe, thin_macho(kHostCpu),
       "its Info.plist names the program `Other`, this app's is `Orvel`", "Other"},
      {"another app", other_id, thin_macho(kHostCpu),
       "it is the app `com.example.x`, not `app.orvel.mac`"},
      {"its program missing", kInfoPlist, "", "its program Contents/MacOS/Orvel is missing"},
      {"its program not executable", kInfoPlist, thin_macho(kHostCpu),
       "its program Contents/MacOS/Orvel is not executable", "Orvel", 0644},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(app);
    write_mac_app(app, kInfoPlist, thin_macho(kHostCpu) + "old");
    fs::remove_all(scratch_ / "macnew");
    fs::create_directories(top / "Contents" / "Resources");
    write_mac_app(top, row.plist, row.program, row.exe);
    if (!row.program.empty())
      fs::permissions(top / "Contents" / "MacOS" / row.exe, fs::perms(row.mode));
    InstallTarget t = target();
    t.layout = Layout::MacApp;
    t.executable = app / "Contents" / "MacOS" / "Orvel";
    auto r = install(t, tar_gz(scratch_ / "macnew", "Orvel.app", scratch_ / "mac.tgz"));
    EXPECT_TRUE(tmp_empty());
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(tree_digest(app), tree_digest(top));
      continue;
    }
    ASSERT_FALSE(r);
    const std::string want = std::string(kNotAnApp) + row.error;
    if (want.ends_with("..."))
      EXPECT_TRUE(r.error().starts_with(want.substr(0, want.size() - 3))) << r.error();
    else
      EXPECT_EQ(r.error(), want);
    EXPECT_EQ(tree_digest(app), before);
  }
}

TEST(UpdaterBundle, ReadsInfoPlists) {
  auto ok = d::read_info_plist(kInfoPlist);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (d::PlistStrings{{"CFBundleExecutable", "Orvel"},
                                  {"CFBundleIdentifier", "app.orvel.mac"},
                                  {"CFBundleIconFile", "icon.icns"}}));
  // Entities, and strings inside nested values, which are not the top dict's.
  auto nested = d::read_info_plist(
      "<plist><dict><key>A</key><string>x &amp; &#x41;&#66;</string>"
      "<key>L</key><array><string>no</string><dict><key>B</key><string>no</string></dict></array>"
      "<key>E</key><string/><key>N</key><integer>3</integer></dict></plist>");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(*nested, (d::PlistStrings{{"A", "x & AB"}, {"E", ""}}));
  const std::pair<std::string, std::string> bad[] = {
      {"", "no <plist> element (at byte 0)"},
      {"<plist><array></array></plist>", "its top element is not a <dict> (at byte 7)"},
      {"<plist><dict><key>A</key></dict></plist>",
       "an element that is not a property-list value (at byte 25)"},
      {"<plist><dict><string>x</string></dict></plist>",
       "a <dict> entry without its <key> (at byte 13)"},
      {"<plist><dict><key>A</key><string>x</dict></plist>",
       "a <string> that does not end (at byte 34)"},
      {"<plist><dict></dict></plist><x/>", "text after </plist> (at byte 28)"},
      {"<plist><dict><key>A</key><string>&bogus;</string></dict></plist>",
       "an unknown entity &bogus; (at byte 33)"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto r = d::read_info_plist(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
}

// One chain of failures during the swap, and where both bundles must be afterwards.
struct FaultCase {
  std::string name;
  // Maps the name of a step to the errno it fails with. Steps not listed run normally.
  std::map<std::string, int> faults;
  std::string error;  // exact; "{apps}", "{home}", "{tmp}" and "{installed}" are filled in
  std::string state;  // what the installed path holds: "old", "new" or "none"
  std::string left;   // where the old app should be found, with the same placeholders
  Layout layout = Layout::LinuxDir;
  std::vector<std::string> occupied = {};  // places taken before the install
};

TEST_F(InstallTest, RecoversFromFailedMoves) {
  const std::vector<std::string> kAllTaken = {
      "{apps}/orvel (previous version)",   "{apps}/orvel (previous version 2)",
      "{apps}/orvel (previous version 3)", "{apps}/orvel (previous version 4)",
      "{apps}/orvel (previous version 5)", "{apps}/orvel (previous version 6)",
      "{apps}/orvel (previous version 7)", "{apps}/orvel (previous version 8)",
      "{apps}/orvel (previous version 9)"};
  const std::string lost =
      "failed to install the update and to restore the previous app, which was left at ";
  const std::vector<FaultCase> rows = {
      {"exchange unsupported, move works", {{"exchange", EINVAL}}, "", "new", ""},
      {"moving aside fails",
       {{"exchange", EINVAL}, {"move-aside", EIO}},
       "could not move `{installed}` to `{apps}/orvel (previous version)`: Input/output error",
       "old",
       ""},
      {"moving in fails, old one restored",
       {{"exchange", EINVAL}, {"move-in", EIO}},
       "could not move `{tmp}/...` to `{installed}`: Input/output error",
       "old",
       ""},
      {"nothing restored: next to the app",
       {{"exchange", EINVAL}, {"move-in", EIO}, {"restore", EIO}},
       lost + "{apps}/orvel (previous version)",
       "none",
       "{apps}/orvel (previous version)"},
      {"nothing restored: that name taken, the next one",
       {{"exchange", EINVAL}, {"move-in", EIO}, {"restore", EIO}},
       lost + "{apps}/orvel (previous version 2)",
       "none",
       "{apps}/orvel (previous version 2)",
       Layout::LinuxDir,
       {"{apps}/orvel (previous version)"}},
      {"nothing restored: every name beside it taken, home",
       {{"exchange", EINVAL}, {"move-in", EIO}, {"restore", EIO}},
       lost + "{home}/orvel (previous version)",
       "none",
       "{home}/orvel (previous version)",
       Layout::LinuxDir,
       kAllTaken},
      {"nothing restored: left in the working folder",
       {{"exchange", EINVAL}, {"move-in", EIO}, {"restore", EIO}},
       lost + "{tmp}/...",
       "none",
       "",
       Layout::LinuxDir,
       [&] {
         auto all = kAllTaken;
         all.push_back("{home}/orvel (previous version)");
         return all;
       }()},
      {"nothing restored: app bundle name",
       {{"exchange", EINVAL}, {"move-in", EIO}, {"restore", EIO}},
       lost + "{apps}/Orvel (previous version).app",
       "none",
       "{apps}/Orvel (previous version).app",
       Layout::MacApp},
  };
  const fs::path home = scratch_ / "home";
  fs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  auto fill = [&](std::string s, const fs::path& inst) {
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{apps}", (scratch_ / "apps").string()},
          {"{home}", home.string()},
          {"{tmp}", fs::canonical(tmp()).string()},
          {"{installed}", inst.string()}})
      for (auto at = s.find(key); at != std::string::npos; at = s.find(key))
        s.replace(at, key.size(), value);
    return s;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    fs::remove_all(home);
    fs::create_directories(home);
    for (const auto& e : fs::directory_iterator(scratch_ / "apps"))
      if (e.path() != installed()) fs::remove_all(e.path());
    InstallTarget t = target();
    t.layout = row.layout;
    fs::path inst = installed();
    std::string pkg = package_;
    if (row.layout == Layout::MacApp) {
      inst = scratch_ / "apps" / "Orvel.app";
      fs::rename(installed(), inst);
      t.executable = inst / "Contents" / "MacOS" / "Orvel";
      write_mac_app(inst, kInfoPlist, thin_macho(kHostCpu) + "old mac");
      write_mac_app(scratch_ / "macnew" / "Orvel.app", kInfoPlist, thin_macho(kHostCpu) + "new");
      pkg = tar_gz(scratch_ / "macnew", "Orvel.app", scratch_ / "mac.tgz");
    }
    const std::string before = tree_digest(inst);
    for (const auto& place : row.occupied) write_file(fill(place, inst), "taken");
    t.before_step = [&row](std::string_view step) {
      auto it = row.faults.find(std::string(step));
      return it == row.faults.end() ? 0 : it->second;
    };
    auto r = install(t, pkg);
    const std::string want = fill(row.error, inst);
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else if (want.find("...") != std::string::npos) {
      ASSERT_FALSE(r);
      auto cut = want.find("...");
      EXPECT_TRUE(r.error().starts_with(want.substr(0, cut))) << r.error();
      EXPECT_TRUE(r.error().ends_with(want.substr(cut + 3))) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), want);
    }
    if (row.state != "none") {
      EXPECT_EQ(tree_digest(inst), row.state == "new" ? new_digest_ : before);
    }
    if (row.state == "none") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(inst)));
      fs::path left = row.left.empty() ? fs::path(r.error().substr(lost.size()))
                                       : fs::path(fill(row.left, inst));
      EXPECT_EQ(tree_digest(left), before) << left;
    } else {
      EXPECT_TRUE(tmp_empty());
    }
  }
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

// EACCES and EPERM from a move lead to the privileged runner, whereas the I/O errors of the test
// before lead to the fallbacks. The errors are made up by the hook, so the script itself can
// succeed without any extra rights.
TEST_F(InstallTest, PermissionFailuresGoThroughThePrivilegedRunner) {
  struct Row {
    std::string name;
    std::map<std::string, int> faults;
    std::string
        runner;  // "sh": runs the script for real; "decline"; "idle": claims success; "none"
    std::string error;
    std::string state;
  };
  const Row rows[] = {
      {"exchange refused, script moves it", {{"exchange", EACCES}}, "sh", "", "new"},
      {"moving aside refused, script moves it",
       {{"exchange", EINVAL}, {"move-aside", EPERM}},
       "sh",
       "",
       "new"},
      {"user declines",
       {{"exchange", EACCES}},
       "decline",
       "Failed to move the new app into place",
       "old"},
      {"runner claims success but did nothing",
       {{"exchange", EPERM}},
       "idle",
       "Failed to move the new app into place",
       "old"},
      {"no runner", {{"exchange", EACCES}}, "none", "Failed to move the new app into place", "old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    InstallTarget t = target();
    t.before_step = [&row](std::string_view step) {
      auto it = row.faults.find(std::string(step));
      return it == row.faults.end() ? 0 : it->second;
    };
    int calls = 0;
    if (row.runner != "none")
      t.privileged = [&](const std::string& script) -> std::expected<void, std::string> {
        ++calls;
        if (row.runner == "decline") return std::unexpected(std::string("User canceled."));
        // Reports success without running anything. The install must look at the installed path
        // itself and not rely on the runner's word.
        if (row.runner == "idle") return {};
        if (run({"/bin/sh", "-c", script}) != 0)
          return std::unexpected(std::string("script failed"));
        return {};
      };
    ::testing::internal::CaptureStderr();
    auto r = install(t, package_);
    (void)::testing::internal::GetCapturedStderr();
    if (row.error.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string("(installed)") : r.error(), row.error);
    // One call at most: a user who declines is not asked a second time.
    EXPECT_EQ(calls, row.runner == "none" ? 0 : 1);
    EXPECT_EQ(tree_digest(installed()), row.state == "new" ? new_digest_ : old_digest_);
    EXPECT_TRUE(tmp_empty());
  }
}

// Frames on a socket between the unprivileged child and the root parent.
void send_frame(int fd, char kind, const std::string& text) {
  // A frame is one byte for the kind, four bytes for the length and then the text. Both ends are
  // on the same machine, so the length needs no fixed byte order.
  uint32_t n = static_cast<uint32_t>(text.size());
  (void)!write(fd, &kind, 1);
  (void)!write(fd, &n, sizeof n);
  (void)!write(fd, text.data(), n);
}
// Returns false when the other end closes or a header is incomplete, which also ends the parent's
// loop if the child dies.
bool recv_frame(int fd, char& kind, std::string& text) {
  uint32_t n = 0;
  if (read(fd, &kind, 1) != 1 || read(fd, &n, sizeof n) != sizeof n) return false;
  text.resize(n);
  // A stream socket may deliver the text in pieces, so reading goes on until n bytes are there.
  // For an empty text, as in the result of a successful install, the loop does not run at all.
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, text.data() + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// How root runs a placement script here: with the system's mv, or (on Linux) with an mv that
// swaps in one step as coreutils 9.5 and later do, each call noted in <stub_dir>/log.
std::vector<std::string> root_shell(const std::string& script, bool exchange,
                                    const fs::path& stub_dir = {}) {
  if (!exchange) return {"/bin/sh", "-c", script};
#if defined(ORVEL_TEST_MV_EXCHANGE)
  fs::create_directories(stub_dir);
  const std::string log = (stub_dir / "log").string();
  write_file(stub_dir / "mv",
             "#!/bin/sh\nfor a; do [ \"$a\" = --exchange ] && { echo exchange >> " + log +
                 "; exec " ORVEL_TEST_MV_EXCHANGE " \"$@\"; }; done\n" + "echo move >> " + log +
                 "\nexec /bin/mv \"$@\"\n");
  fs::permissions(stub_dir / "mv", fs::perms(0755));
  return {"/usr/bin/env", "PATH=" + stub_dir.string() + ":/usr/bin:/bin", "/bin/sh", "-c", script};
#else
  (void)stub_dir;
  return {"/bin/sh", "-c", script};
#endif
}

TEST_F(InstallTest, UnwritableFolderAsksForAdministratorRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the install as another user";
  // The install runs as "nobody" in a folder owned by root, so the exchange really fails with
  // EACCES; the runner hands the script to this (root) process, which runs it with sh.
  // The installed app belongs to someone else than the user who updates it; the new one must
  // too, and a file the user changes after the signature was checked must not get in.
  struct Row {
    std::string name;
    bool grant;
    bool tamper;
    std::string error;
  };
  const Row rows[] = {
      {"granted", true, false, ""},
      {"declined", false, false, "Failed to move the new app into place"},
      {"a file changed after the check", true, true, "Failed to move the new app into place"}};
  ::chmod(scratch_.root().c_str(), 0755);
  ::chmod(tmp().c_str(), 01777);
  // Modes that would open the installed app to everyone, had the package its way.
  write_file(scratch_ / "new" / "orvel-1.2.0" / "share" / "open.txt", "open\n");
  ::chmod((scratch_ / "new" / "orvel-1.2.0" / "share" / "open.txt").c_str(), 0666);
  ::chmod((scratch_ / "new" / "orvel-1.2.0" / "lib").c_str(), 0777);
  package_ = tar_gz(scratch_ / "new", "orvel-1.2.0", scratch_ / "new.tgz");
  ::chmod((scratch_ / "new" / "orvel-1.2.0" / "share" / "open.txt").c_str(), 0644);
  new_digest_ = tree_digest(scratch_ / "new" / "orvel-1.2.0");  // as it must be installed
  constexpr uid_t kOwner = 1234;
  constexpr gid_t kGroup = 2345;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    must_run({"chown", "-R", "1234:2345", installed().string()});
    ::chmod(installed().c_str(), 0750);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      InstallTarget t = target();
      if (row.tamper)
        t.before_step = [this](std::string_view step) {
          if (step == "privileged")
            for (const auto& e : fs::directory_iterator(tmp()))
              if (fs::exists(e.path() / "share" / "data.txt"))
                write_file(e.path() / "share" / "data.txt", "changed by the user\n");
          return 0;
        };
      t.privileged = [fd = sv[1]](const std::string& script) -> std::expected<void, std::string> {
        send_frame(fd, 'S', script);
        char ok = 0;
        if (read(fd, &ok, 1) != 1 || !ok) return std::unexpected(std::string("User canceled."));
        return {};
      };
      auto r = install(t, package_);
      send_frame(sv[1], 'R', r ? "" : r.error());
      _exit(0);
    }
    close(sv[1]);
    int scripts = 0;
    std::string result = "(no result)";
    char kind;
    std::string text;
    while (recv_frame(sv[0], kind, text)) {
      if (kind == 'S') {
        ++scripts;
        char ok = row.grant && run({"/bin/sh", "-c", text}) == 0;
        (void)!write(sv[0], &ok, 1);
      } else {
        result = text;
        break;
      }
    }
    close(sv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(result, row.error);
    const bool placed = row.grant && !row.tamper;
    EXPECT_EQ(tree_digest(installed()), placed ? new_digest_ : old_digest_);
    EXPECT_TRUE(tmp_empty());
    for (const auto& e : fs::directory_iterator(scratch_ / "apps"))
      EXPECT_EQ(e.path(), installed()) << "left behind";
    if (!placed) continue;
    // The old bundle's owner, group and mode; inside, the package's modes, writable by the owner.
    struct stat st;
    ASSERT_EQ(::stat(installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    for (const auto& e : fs::recursive_directory_iterator(installed())) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (S_ISLNK(st.st_mode)) continue;
      EXPECT_EQ(st.st_uid, kOwner) << e.path();
      EXPECT_EQ(st.st_gid, kGroup) << e.path();
      EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
    }
    ASSERT_EQ(::stat((installed() / "bin" / "orvel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((installed() / "share" / "data.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// Another account that can write the install folder races root's work while the update goes in:
// it swaps root's working folder for one of its own holding a program of its choice, and the
// installed path for a link to a folder of root's once the new bundle is in. Root must never run
// its program, and no file outside the new bundle may change owner or mode.
TEST_F(InstallTest, AnotherAccountRacingTheAdministratorStepGainsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the install and the attacker as others";
  constexpr uid_t kUser = 1234, kAttacker = 65534;
  ::chmod(scratch_.root().c_str(), 0755);
  ::chmod(tmp().c_str(), 01777);
  const fs::path apps = scratch_ / "apps", marker = scratch_ / "ran-as-root";
  // A folder of root's the attacker wants to own or open up.
  const fs::path victim = scratch_ / "victim";
  fs::create_directories(victim);
  write_file(victim / "secret", "root's\n");
  ::chmod(victim.c_str(), 0700);
  ::chmod((victim / "secret").c_str(), 0600);
  const std::string payload = "#!/bin/sh\nid -u > " + marker.string() + "\n";
  // The prompt: a pkexec that hands "/bin/sh -c SCRIPT" to this root process, which runs it as
  // polkit would once the user agreed.
  const fs::path prompt = scratch_ / "prompt";
  fs::create_directories(prompt);
  ::chmod(prompt.c_str(), 0777);
  const std::string at = prompt.string();
  write_file(prompt / "pkexec",
             "#!/bin/sh\n[ $# = 3 ] && [ \"$1\" = /bin/sh ] && [ \"$2\" = -c ] || exit 127\n"
             "printf '%s' \"$3\" > " +
                 at + "/request.tmp && mv " + at + "/request.tmp " + at +
                 "/request\nwhile [ ! -e " + at + "/answer ]; do sleep 0.01; done\nrc=$(cat " + at +
                 "/answer); rm -f " + at + "/answer; exit \"$rc\"\n");
  ::chmod((prompt / "pkexec").c_str(), 0755);
  struct Row {
    const char* attack;
    int delay_ms;
    bool exchange;  // root's mv swaps in one step
  };
  const Row rows[] = {{"stage", 0, false},     {"stage", 5, false},     {"stage", 15, false},
                      {"stage", 40, false},    {"stage", 80, false},    {"installed", 0, false},
                      {"installed", 0, false}, {"installed", 0, false}, {"stage", 5, true},
                      {"stage", 15, true},     {"installed", 0, true},  {"installed", 0, true}};
  int placed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.attack) + " after " + std::to_string(row.delay_ms) + " ms" +
                 (row.exchange ? ", swapped in one step" : ""));
    reset();
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path() != installed()) fs::remove_all(e.path());
    must_run({"chown", "-R", "1234:2345", installed().string()});
    ::chown(apps.c_str(), kAttacker, kAttacker);
    ::chmod(apps.c_str(), 0755);
    struct stat before_install;
    ASSERT_EQ(::lstat(installed().c_str(), &before_install), 0);

    int stop_pipe[2];
    ASSERT_EQ(pipe(stop_pipe), 0);
    pid_t attacker = fork();
    if (attacker == 0) {
      close(stop_pipe[1]);
      if (setgroups(0, nullptr) != 0 || setgid(kAttacker) != 0 || setuid(kAttacker) != 0) _exit(3);
      ::fcntl(stop_pipe[0], F_SETFL, O_NONBLOCK);
      std::set<std::string> taken;
      bool grabbed = false;
      for (;;) {
        char c;
        if (read(stop_pipe[0], &c, 1) == 0) _exit(0);
        if (std::string_view(row.attack) == "installed") {
          struct stat st;
          if (!grabbed && ::lstat(installed().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
              st.st_ino != before_install.st_ino &&
              ::rename(installed().c_str(), (apps / "grabbed").c_str()) == 0) {
            grabbed = ::symlink(victim.c_str(), installed().c_str()) == 0;
          }
          continue;
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(apps, ec)) {
          const std::string name = e.path().filename().string();
          if (!name.starts_with(".orvel-update-") || name.ends_with(".x") || taken.count(name))
            continue;
          taken.insert(name);
          ::usleep(static_cast<useconds_t>(row.delay_ms * 1000));
          if (::rename(e.path().c_str(), (e.path().string() + ".x").c_str()) != 0) continue;
          // Everything a script working by path there might run or move.
          for (const char* sub : {"app", "app/bin", "app/Contents", "app/Contents/MacOS"})
            ::mkdir((e.path() / sub).c_str(), 0755);
          for (const char* prog : {"app/bin/orvel", "app/Contents/MacOS/orvel"}) {
            write_file(e.path() / prog, payload);
            ::chmod((e.path() / prog).c_str(), 0755);
          }
        }
      }
    }
    close(stop_pipe[0]);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t user = fork();
    if (user == 0) {
      close(sv[0]);
      if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(3);
      // The product's own runner, spawning "pkexec /bin/sh -c SCRIPT" from PATH.
      ::setenv("PATH", (prompt.string() + ":/usr/bin:/bin").c_str(), 1);
      InstallTarget t = target();
      t.privileged = linux_privileged_runner();
      auto r = install(t, package_);
      send_frame(sv[1], 'R', r ? "" : r.error());
      _exit(0);
    }
    close(sv[1]);
    std::string result = "(no result)";
    for (;;) {
      pollfd done{sv[0], POLLIN, 0};
      if (::poll(&done, 1, 5) > 0) {
        char kind;
        if (!recv_frame(sv[0], kind, result)) result = "(no result)";
        break;
      }
      if (!fs::exists(prompt / "request")) continue;
      const std::string script = read_file(prompt / "request");
      fs::remove(prompt / "request");
      const bool ok = run(root_shell(script, row.exchange, scratch_ / "stub")) == 0;
      write_file(prompt / "answer.tmp", ok ? "0" : "1");
      fs::rename(prompt / "answer.tmp", prompt / "answer");
    }
    close(sv[0]);
    int status = 0;
    waitpid(user, &status, 0);
    ::usleep(20000);
    close(stop_pipe[1]);
    waitpid(attacker, &status, 0);

    EXPECT_FALSE(fs::exists(marker)) << "the attacker's program ran as root";
    fs::remove(marker);
    struct stat st;
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((victim / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The unpacked bundle in the user's folder is only read.
    for (const auto& e : fs::recursive_directory_iterator(tmp())) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser) << e.path();
    }
    if (result.empty()) ++placed;
#if defined(ORVEL_TEST_MV_EXCHANGE)
    if (row.exchange && result.empty()) {
      EXPECT_EQ(read_file(scratch_ / "stub" / "log"), "exchange\n");
    }
#endif
    fs::remove(scratch_ / "stub" / "log");
  }
  ::chown((scratch_ / "apps").c_str(), 0, 0);
  // The stage swaps come too late to stop the install: it goes in anyway.
  EXPECT_GE(placed, 1);
}

// /dev/shm and tmpfs mounts are Linux's.
#if defined(__linux__)
TEST_F(InstallTest, WorkingFolderOnTheAppsDevice) {
  struct stat a, b;
  ASSERT_EQ(::stat("/dev/shm", &a), 0);
  ASSERT_EQ(::stat(tmp().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is not a separate file system here";
  // The temp dir is elsewhere: the app's parent folder serves instead.
  InstallTarget t = target();
  t.temp_dir = "/dev/shm";
  auto r = install(t, package_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree_digest(installed()), new_digest_);
  std::vector<fs::path> apps;
  for (const auto& e : fs::directory_iterator(scratch_ / "apps")) apps.push_back(e.path());
  EXPECT_EQ(apps, std::vector<fs::path>{installed()});

  // An app that is a mount point of its own shares a device with neither.
  fs::path mounted = scratch_ / "mnt" / "orvel";
  fs::create_directories(mounted);
  if (::mount("none", mounted.c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(mounted / "bin" / "orvel", "old");
  t.executable = mounted / "bin" / "orvel";
  t.temp_dir = tmp();
  r = install(t, package_);
  ::umount(mounted.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "temp directory is not on the same mount point as the app");
}
#endif

class CrashTest : public InstallTest {
 protected:
  // 400 extra files make unpacking slow enough for the timed kills to land in the middle of it.
  // The value is set here because SetUp reads it.
  CrashTest() { extra_ = 400; }
};

TEST_F(CrashTest, KilledAnywhereLeavesTheOldOrTheNewBundle) {
  // Installs in a child process, kills it and returns the digest of what is at the installed path.
  // The kill comes either from the hook at a named step or, if delay_us is not negative, from the
  // parent after that many microseconds. SIGKILL cannot be caught, so no cleanup code runs.
  auto kill_during_install = [&](const std::string& at_step, int delay_us) {
    reset();
    pid_t pid = fork();
    if (pid == 0) {
      InstallTarget t = target();
      t.before_step = [&at_step](std::string_view step) {
        // The hook runs ahead of its step, so dying at "exchange" still leaves the old bundle,
        // while "touch" comes after the swap and leaves the new one.
        if (step == at_step) ::raise(SIGKILL);
        return 0;
      };
      _exit(install(t, package_) ? 0 : 1);
    }
    if (delay_us >= 0) {
      ::usleep(static_cast<useconds_t>(delay_us));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    // The digest is read once the child is gone, so nothing changes the tree while it is being
    // read.
    waitpid(pid, &status, 0);
    return tree_digest(installed());
  };
  const std::pair<std::string, std::string> steps[] = {
      {"unpack", "old"}, {"exchange", "old"}, {"touch", "new"}};
  for (const auto& [step, expected] : steps) {
    SCOPED_TRACE(step);
    EXPECT_EQ(kill_during_install(step, -1), expected == "old" ? old_digest_ : new_digest_);
  }
  // The empty step name matches no step here, so these rounds are killed by time alone, from at
  // once up to 0.3 seconds. A digest that is neither old nor new would mean a half-replaced
  // bundle.
  int old_seen = 0, new_seen = 0;
  for (int delay :
       {0, 200, 500, 1000, 2000, 4000, 7000, 10000, 15000, 20000, 30000, 50000, 100000, 300000}) {
    SCOPED_TRACE(delay);
    std::string digest = kill_during_install("", delay);
    bool is_old = digest == old_digest_, is_new = digest == new_digest_;
    EXPECT_TRUE(is_old || is_new);
    old_seen += is_old;
    new_seen += is_new;
  }
  // The spread of kill times must have caught both sides of the swap.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

// Without an atomic swap the bundles change places in two moves. A kill between them leaves
// the old app at its "previous version" name beside the installed path, never only in a
// working folder; at any other moment the installed path holds the old app or the new one.
TEST_F(CrashTest, KilledBetweenTheMovesLeavesThePreviousVersionBesideIt) {
  const fs::path previous = scratch_ / "apps" / "orvel (previous version)";
  auto kill_during_move = [&](const std::string& at_step, int delay_us) {
    reset();
    fs::remove_all(previous);
    pid_t pid = fork();
    if (pid == 0) {
      InstallTarget t = target();
      t.before_step = [&at_step](std::string_view step) {
        if (step == at_step) ::raise(SIGKILL);
        return step == "exchange" ? EINVAL : 0;
      };
      _exit(install(t, package_) ? 0 : 1);
    }
    if (delay_us >= 0) {
      ::usleep(static_cast<useconds_t>(delay_us));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string at = tree_digest(installed());
    if (at == old_digest_) return std::string("old");
    if (at == new_digest_) return std::string("new");
    if (!fs::exists(fs::symlink_status(installed())) && tree_digest(previous) == old_digest_)
      return std::string("old beside");
    return "unexpected: installed " + at + "; beside " + tree_digest(previous);
  };
  EXPECT_EQ(kill_during_move("move-in", -1), "old beside");
#if defined(__linux__)
  std::string said;
  EXPECT_EQ(run({(previous / "bin" / "orvel").string()}, &said), 0);
  EXPECT_EQ(said, "started\n");
#endif
  EXPECT_EQ(kill_during_move("touch", -1), "new");
  for (int delay : {0, 1000, 4000, 10000, 20000, 50000, 100000, 300000}) {
    SCOPED_TRACE(delay);
    const std::string state = kill_during_move("", delay);
    EXPECT_TRUE(state == "old" || state == "new" || state == "old beside") << state;
  }
}

// ---- privileged scripts, bundles, restarts ----------------------------------------------------

const std::vector<std::string> kNastyNames = {
    "plain",       "with space",        "it's",
    "say \"hi\"",  "$(touch pwned)",    "`touch pwned`",
    "back\\slash", "new\nline",         "semi;colon && touch pwned",
    "-dash",       "'; touch pwned; '", "tab\there"};

// printf %s gives its argument back without adding a line break, so the output must equal the name
// byte for byte. Any splitting or expansion by the shell would show.
TEST(UpdaterShell, QuotesEveryByteAsOneWord) {
  Scratch scratch;
  for (const auto& name : kNastyNames) {
    std::string out;
    ASSERT_EQ(
        run({"/bin/sh", "-c",
             "cd " + shell_quote(scratch.root().string()) + " && printf %s " + shell_quote(name)},
            &out),
        0);
    EXPECT_EQ(out, name);
  }
  // The command changed into the scratch folder first, so a `touch` that did run would have left
  // its file here.
  EXPECT_FALSE(fs::exists(scratch / "pwned"));
}

// The administrator prompt is a program of its own: the runner passes on what it says when it
// fails, and quitting ends it rather than waiting for the user.
TEST(UpdaterShell, ThePromptsProgramIsWaitedForAndEndedByAQuit) {
  Scratch scratch;
  const fs::path bin = scratch / "bin", marker = scratch / "marker";
  fs::create_directories(bin);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // Puts a script named osascript ahead of the real one in the search path, so the runner starts
  // it without any prompt appearing.
  auto fake = [&](const std::string& body) {
    write_file(bin / "osascript", "#!/bin/sh\n" + body);
    fs::permissions(bin / "osascript", fs::perms::owner_all);
  };

  fake("echo 'execution error: User canceled. (-128)' >&2\nexit 1\n");
  // The error is the program's stderr text without its final line break.
  EXPECT_EQ(macos_privileged_runner()("true"),
            std::unexpected(std::string("execution error: User canceled. (-128)")));

  // The trap is set before the marker is written, so a marker with "waiting" means that SIGTERM
  // will be handled. The sleeps are short because a shell runs a trap after its current command
  // has ended.
  fake("trap 'echo ended > " + marker.string() + "; exit 143' TERM\necho waiting > " +
       marker.string() + "\nwhile :; do sleep 0.05; done\n");
  // The application ignores SIGTERM itself (it hears it through its loop): the prompt must still
  // get it, which a shell that started with it ignored could not trap.
  for (const bool ignoring : {false, true}) {
    SCOPED_TRACE(ignoring ? "SIGTERM ignored here" : "SIGTERM as it comes");
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored in a program started by this process, and a shell cannot
    // trap it then. So the runner has to restore SIGTERM for the program it starts.
    if (ignoring) ::sigaction(SIGTERM, &ignore, &before);
    // Otherwise the marker from the round before would still be there for the program to be judged
    // by.
    fs::remove(marker);
    orvel::StopSource quit;
    // The runner blocks until its program ends, so it gets a thread of its own and this one is
    // free to ask for the stop.
    auto answer =
        std::async(std::launch::async,
                   [runner = macos_privileged_runner(quit.get_token())] { return runner("true"); });
    // The full line is compared, since the file may be missing or still empty when it is first
    // read.
    while (read_file(marker) != "waiting\n")
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    quit.request_stop();
    EXPECT_EQ(answer.get(), std::unexpected(std::string("Orvel is quitting")));
    // Read after get() has returned: the program had finished its trap by then, so the runner
    // waited for it and did not just send the signal.
    EXPECT_EQ(read_file(marker), "ended\n");
    if (ignoring) ::sigaction(SIGTERM, &before, nullptr);
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

// A bundle unpacked from a package of `tree` (made by tar) into `into`, with what the unpacking
// says it wrote.
TreeManifest unpacked(const fs::path& tree, const fs::path& into) {
  // The package is written next to the tree and not into it, so it does not become part of itself.
  const std::string package = tar_gz(tree.parent_path(), tree.filename().string(),
                                     tree.parent_path() / (tree.filename().string() + ".tgz"));
  fs::create_directories(into);
  TreeManifest manifest;
  auto done = d::unpack(package, into, &manifest);
  // EXPECT and not ASSERT, because the latter can be used only in functions that return void.
  EXPECT_TRUE(done) << done.error();
  return manifest;
}

Placement placement(const fs::path& fresh, const fs::path& installed, TreeManifest manifest) {
  Placement p;
  p.new_bundle = fresh;
  p.installed = installed;
  p.stage = installed.parent_path() / ".orvel-update-test";
  p.previous = installed.parent_path() / "previous";
  p.manifest = std::move(manifest);
  struct stat st {};
  ::stat(installed.c_str(), &st);
  p.uid = st.st_uid;
  p.gid = st.st_gid;
  p.mode = st.st_mode & 07777;
  return p;
}

// What unpacking wrote, entry by entry, from the archive's bytes.
TEST(UpdaterShell, UnpackingSaysWhatItWrote) {
  Scratch scratch;
  write_file(scratch / "pkg" / "top" / "bin" / "orvel", "program");
  fs::permissions(scratch / "pkg" / "top" / "bin" / "orvel", fs::perms(0755));
  write_file(scratch / "pkg" / "top" / "empty", "");
  fs::create_symlink("bin/orvel", scratch / "pkg" / "top" / "link");
  // A second name for the program. The manifest must list it as a file with its own checksum and
  // not as some kind of link.
  fs::create_hard_link(scratch / "pkg" / "top" / "bin" / "orvel",
                       scratch / "pkg" / "top" / "again");
  const TreeManifest got = unpacked(scratch / "pkg" / "top", scratch / "out");
  // SHA-256 of "program" and of nothing.
  std::string sum;
  // The expected checksum comes from a separate tool, so it does not depend on the updater's own
  // hashing. cut ends its output with a line break, which pop_back removes.
  ASSERT_EQ(run({"/bin/sh", "-c", "printf program | sha256sum | cut -c1-64"}, &sum), 0);
  sum.pop_back();
  // Paths are relative to the package's top folder, which has no entry itself. Folders carry no
  // checksum, and a link has mode 0 and its target text.
  const TreeManifest want = {
      {"again", {TreeEntry::File, 0755, sum, {}}},
      {"bin", {TreeEntry::Folder, 0755, {}, {}}},
      {"bin/orvel", {TreeEntry::File, 0755, sum, {}}},
      {"empty",
       {TreeEntry::File,
        0644,
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        {}}},
      {"link", {TreeEntry::Link, 0, {}, "bin/orvel"}},
  };
  EXPECT_EQ(got, want);
}

// Puts the awkward names into the installed path, the new bundle's path and the stage, and runs
// the script in a real shell. It starts in the scratch folder, so a name that got executed would
// leave its file where the test looks.
TEST(UpdaterShell, PlacementScriptMovesBundlesWithAnyName) {
  Scratch scratch;
  for (const auto& name : kNastyNames) {
    SCOPED_TRACE(name);
    fs::path apps = scratch / "apps", work = scratch / "work";
    write_file(apps / (name + ".app") / "v", "old");
    write_file(scratch / "pkg" / "top" / "v", "new");
    const fs::path fresh = work / (name + " new");
    auto p = placement(fresh, apps / (name + ".app"), unpacked(scratch / "pkg" / "top", fresh));
    p.stage = apps / (".stage " + name);
    EXPECT_EQ(run({"/bin/sh", "-c",
                   "cd " + shell_quote(scratch.root().string()) + " && " + placement_script(p)}),
              0);
    EXPECT_EQ(read_file(apps / (name + ".app") / "v"), "new");
    EXPECT_FALSE(fs::exists(p.stage));
    EXPECT_EQ(read_file(fresh / "v"), "new");  // the user's own folder is only read
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
    fs::remove_all(apps);
    fs::remove_all(work);
    fs::remove_all(scratch / "pkg");
  }
}

// Root runs nothing from either bundle: not the new one's program (checked or not), not the old
// one's. Both are programs here that would leave a mark.
TEST(UpdaterShell, PlacementScriptRunsNothingFromEitherBundle) {
  Scratch scratch;
  const std::string mark = "#!/bin/sh\necho ran >> " + (scratch / "ran").string() + "\n";
  for (const char* where : {"apps/Orvel.app", "pkg/new"}) {
    for (const char* prog : {"exchange", "bin/orvel", "Contents/MacOS/Orvel"}) {
      write_file(scratch / where / prog, mark);
      fs::permissions(scratch / where / prog, fs::perms(0755));
    }
  }
  write_file(scratch / "pkg" / "new" / "v", "new");
  auto p = placement(scratch / "work" / "new", scratch / "apps" / "Orvel.app",
                     unpacked(scratch / "pkg" / "new", scratch / "work" / "new"));
  EXPECT_EQ(run({"/bin/sh", "-c", placement_script(p)}), 0);
  EXPECT_EQ(read_file(scratch / "apps" / "Orvel.app" / "v"), "new");
  EXPECT_FALSE(fs::exists(scratch / "ran"));
  EXPECT_FALSE(fs::exists(p.stage));
  EXPECT_FALSE(fs::exists(p.previous));
#if defined(ORVEL_TEST_MV_EXCHANGE)
  // Where mv swaps in one step, that one step is all it takes.
  write_file(scratch / "apps" / "Orvel.app" / "v", "old");
  EXPECT_EQ(run(root_shell(placement_script(p), true, scratch / "stub")), 0);
  EXPECT_EQ(read_file(scratch / "apps" / "Orvel.app" / "v"), "new");
  EXPECT_EQ(read_file(scratch / "stub" / "log"), "exchange\n");
  EXPECT_FALSE(fs::exists(scratch / "ran"));
  EXPECT_FALSE(fs::exists(p.stage));
  EXPECT_FALSE(fs::exists(p.previous));
#endif
}

// GNU mv without --exchange (as before coreutils 9.5) stands for a system without an atomic swap;
// macOS swaps through perl, so this runs on Linux.
#if defined(__linux__)
// Without an atomic swap (mv without --exchange, as before coreutils 9.5), the old bundle waits
// beside the installed path under its "previous version" name: put back when the new one cannot
// follow, found there when root is killed between the two moves.
TEST(UpdaterShell, PlacementScriptMovesAsideUnderANameTheUserCanFind) {
  Scratch scratch;
  fs::create_directories(scratch / "stub");
  const struct {
    const char* name;
    const char* on_moving_the_copy;  // what mv does when asked to move root's checked copy
    const char* installed;           // what the installed path then holds
    const char* previous;            // and the place beside it
    bool ok;
  } rows[] = {
      {"the new one moves in", ":", "new", "", true},
      {"the new one cannot follow", "exit 1", "old", "", false},
      {"killed between the moves", "kill -KILL $PPID; exit 1", "", "old", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(scratch / "apps");
    fs::remove_all(scratch / "work");
    write_file(scratch / "stub" / "mv",
               "#!/bin/sh\nfor a; do [ \"$a\" = --exchange ] && exit 1; done\n"
               "for a; do [ \"$a\" = app ] && { " +
                   std::string(row.on_moving_the_copy) + "\n}; done\nexec /bin/mv \"$@\"\n");
    fs::permissions(scratch / "stub" / "mv", fs::perms::owner_all);
    write_file(scratch / "apps" / "Orvel.app" / "v", "old");
    write_file(scratch / "pkg" / "new" / "v", "new");
    auto p = placement(scratch / "work" / "new", scratch / "apps" / "Orvel.app",
                       unpacked(scratch / "pkg" / "new", scratch / "work" / "new"));
    p.previous = scratch / "apps" / "Orvel (previous version).app";
    EXPECT_EQ(run({"/usr/bin/env", "PATH=" + (scratch / "stub").string() + ":/usr/bin:/bin",
                   "/bin/sh", "-c", placement_script(p)}) == 0,
              row.ok);
    EXPECT_EQ(read_file(scratch / "apps" / "Orvel.app" / "v"), row.installed);
    EXPECT_EQ(read_file(p.previous / "v"), row.previous);
    if (row.ok || std::string_view(row.installed) == "old") {
      EXPECT_FALSE(fs::exists(p.stage));
    }
  }
}
#endif

// Root enters its stage once, by name, right after making it; whatever stands there by then
// must be the folder it made (its own, 0700, empty, in the install folder) or nothing happens.
// A stand-in mkdir puts something else in its place at that moment.
TEST(UpdaterShell, PlacementScriptRefusesAStageThatIsNotTheOneItMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the stand-in folder another owner";
  Scratch scratch;
  // A folder of root's elsewhere, empty and 0700, beside something of root's by the app's name.
  fs::create_directories(scratch / "elsewhere" / "empty");
  ::chmod((scratch / "elsewhere" / "empty").c_str(), 0700);
  write_file(scratch / "elsewhere" / "Orvel.app" / "v", "root's own");
  const struct {
    const char* name;
    const char* swap;  // run in the install folder with $1 the stage's name, after it is made
  } rows[] = {
      {"the folder it made", ":"},
      {"another account's folder",
       "mv -- \"$1\" \"$1.x\" && /bin/mkdir -m 700 -- \"$1\" && "
       "chown 65534:65534 -- \"$1\""},
      {"a link to an empty folder of root's elsewhere",
       "mv -- \"$1\" \"$1.x\" && ln -s -- \"$ELSEWHERE\" \"$1\""},
      {"root's folder, open to others", "chmod 755 -- \"$1\""},
      {"root's folder, not empty", "mkdir -- \"$1/app\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(scratch / "apps");
    fs::remove_all(scratch / "work");
    fs::remove_all(scratch / "stub");
    write_file(scratch / "apps" / "Orvel.app" / "v", "old");
    write_file(scratch / "pkg" / "new" / "v", "new");
    auto p = placement(scratch / "work" / "new", scratch / "apps" / "Orvel.app",
                       unpacked(scratch / "pkg" / "new", scratch / "work" / "new"));
    fs::create_directories(scratch / "stub");
    write_file(scratch / "stub" / "mkdir",
               "#!/bin/sh\n/bin/mkdir \"$@\" || exit 1\ncase \"$2\" in .orvel-update-*) set -- "
               "\"$2\"; " +
                   std::string(row.swap) + " ;; esac\n");
    fs::permissions(scratch / "stub" / "mkdir", fs::perms(0755));
    const bool clean = std::string_view(row.name) == "the folder it made";
    EXPECT_EQ(run({"/usr/bin/env", "PATH=" + (scratch / "stub").string() + ":/usr/bin:/bin",
                   "ELSEWHERE=" + (scratch / "elsewhere" / "empty").string(), "/bin/sh", "-c",
                   placement_script(p)}) == 0,
              clean);
    EXPECT_EQ(read_file(scratch / "apps" / "Orvel.app" / "v"), clean ? "new" : "old");
    EXPECT_TRUE(fs::is_empty(scratch / "elsewhere" / "empty"));
    EXPECT_EQ(tree_digest(scratch / "elsewhere"),
              "Orvel.app=dir\nOrvel.app/v=file:420:root's own\nempty=dir\n");
  }
}

// The script's own text: BSD chown and chmod take `--` only before all operands, and the macOS
// form reads as a shell script too.
TEST(UpdaterShell, PlacementScriptOptionsComeBeforeTheirOperands) {
  Placement p;
  p.new_bundle = "/tmp/w/new";
  p.installed = "/Applications/Orvel.app";
  p.stage = "/Applications/.orvel-update-1";
  p.previous = "/Applications/Orvel (previous version).app";
  p.manifest = {{"Contents", {TreeEntry::Folder, 0755, {}, {}}},
                {"Contents/MacOS/Orvel", {TreeEntry::File, 0755, "00", {}}}};
  p.uid = 501;
  p.gid = 80;
  for (auto tools : {Placement::Tools::Mac, Placement::Tools::Linux}) {
    p.tools = tools;
    const std::string script = placement_script(p);
    EXPECT_EQ(run({"/bin/sh", "-n", "-c", script}), 0);
    EXPECT_NE(script.find("chown -R -- 501:80 app || fail\n"), std::string::npos) << script;
    EXPECT_NE(script.find("chmod -- 755 app || fail\n"), std::string::npos) << script;
    EXPECT_NE(script.find("chmod -- \"$2\" \"$1\""), std::string::npos) << script;
    for (const char* tool : {"chown ", "chmod "}) {
      for (auto at = script.find(tool); at != std::string::npos; at = script.find(tool, at + 1)) {
        const std::string line = script.substr(at, script.find('\n', at) - at);
        EXPECT_TRUE(line.find(" -- ") != std::string::npos || line.starts_with("chmod -N ."))
            << line;
      }
    }
  }
}

// What root puts in place is what was unpacked from the signed package: a copy that differs in
// any entry (changed after the signature was checked) is refused and nothing moves.
TEST(UpdaterShell, PlacementScriptRefusesACopyThatIsNotWhatWasVerified) {
  Scratch scratch;
  write_file(scratch / "pkg" / "new" / "bin" / "orvel", "new program");
  fs::permissions(scratch / "pkg" / "new" / "bin" / "orvel", fs::perms(0755));
  write_file(scratch / "pkg" / "new" / "data", "data");
  fs::create_symlink("data", scratch / "pkg" / "new" / "link");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } rows[] = {
      {"nothing changed", [](const fs::path&) {}},
      {"a file's bytes", [](const fs::path& f) { write_file(f / "bin" / "orvel", "evil"); }},
      // To a file with the very bytes the digest wants: only the link check can tell.
      {"a file becomes a link",
       [&scratch](const fs::path& f) {
         write_file(scratch / "same bytes", "data");
         fs::remove(f / "data");
         fs::create_symlink(scratch / "same bytes", f / "data");
       }},
      {"a file more", [](const fs::path& f) { write_file(f / "bin" / "helper", "x"); }},
      {"a file with a line feed more",
       [](const fs::path& f) { write_file(f / "bin" / "a\nb", "x"); }},
      {"a file less", [](const fs::path& f) { fs::remove(f / "data"); }},
      {"a link elsewhere",
       [](const fs::path& f) {
         fs::remove(f / "link");
         fs::create_symlink("bin/orvel", f / "link");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(scratch / "apps");
    fs::remove_all(scratch / "work");
    write_file(scratch / "apps" / "Orvel.app" / "v", "old");
    const fs::path fresh = scratch / "work" / "new";
    auto p =
        placement(fresh, scratch / "apps" / "Orvel.app", unpacked(scratch / "pkg" / "new", fresh));
    row.change(fresh);
    const bool clean = std::string_view(row.name) == "nothing changed";
    EXPECT_EQ(run({"/bin/sh", "-c", placement_script(p)}) == 0, clean);
    EXPECT_EQ(fs::exists(scratch / "apps" / "Orvel.app" / "v"), !clean);
    EXPECT_EQ(fs::exists(scratch / "apps" / "Orvel.app" / "bin" / "orvel"), clean);
    EXPECT_FALSE(fs::exists(p.stage));
  }
}

// Reads an AppleScript string literal back, the way AppleScript does.
std::string applescript_literal(std::string_view text, std::size_t& end) {
  std::string out;
  // Starts at 1 because the text begins with the opening quote.
  std::size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    char c = text[++i];
    // An escaped n, r or t is a control character, and any other escaped character stands for
    // itself. The literal "a\\b" thus reads as a\b.
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  // One past the closing quote, so the caller can look at what follows the literal.
  end = i + 1;
  return out;
}

TEST(UpdaterShell, AppleScriptCommandCarriesTheScriptUnchanged) {
  EXPECT_EQ(applescript_admin_command("echo \"a\\b\"\n"),
            "do shell script \"echo \\\"a\\\\b\\\"\\n\" with prompt \"Orvel wants to install an "
            "update.\" with administrator privileges");
  for (const auto& name : kNastyNames) {
    Placement p;
    p.new_bundle = "/tmp/w/" + name;
    p.installed = "/Applications/" + name + ".app";
    p.stage = "/Applications/.orvel-update-" + name;
    p.manifest = {{name + "/" + name, {TreeEntry::File, 0755, "00", {}}},
                  {name, {TreeEntry::Link, 0, {}, name}}};
    std::string script = placement_script(p);
    std::vector<std::string> argv = macos_privileged_argv(script);
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "osascript");
    EXPECT_EQ(argv[1], "-e");
    const std::string prefix = "do shell script ";
    const std::string suffix =
        " with prompt \"Orvel wants to install an update.\" with administrator privileges";
    ASSERT_TRUE(argv[2].starts_with(prefix + "\""));
    std::size_t end = 0;
    std::string_view literal = std::string_view(argv[2]).substr(prefix.size());
    EXPECT_EQ(applescript_literal(literal, end), script);
    EXPECT_EQ(std::string(literal.substr(end)), suffix)
        << "the literal must end where the script does";
  }
  EXPECT_EQ(linux_privileged_argv("true"),
            (std::vector<std::string>{"pkexec", "/bin/sh", "-c", "true"}));
}

// The bundle is worked out from the program's path and the layout. A Mac program must be in
// <name>.app/Contents/MacOS. A Linux one must be in a `bin` folder, and the folder above it must
// have "orvel" in its name in either case of the letters. That last rule keeps a program in
// /usr/bin from having the whole of /usr replaced.
TEST(UpdaterBundle, FindsTheInstalledBundle) {
  struct Row {
    Layout layout;
    std::string exe, bundle, error;
  };
  const Row rows[] = {
      {Layout::MacApp, "/Applications/Orvel.app/Contents/MacOS/Orvel", "/Applications/Orvel.app",
       ""},
      {Layout::MacApp, "/Users/a/Apps/Orvel Beta.app/Contents/MacOS/Orvel",
       "/Users/a/Apps/Orvel Beta.app", ""},
      {Layout::MacApp, "/usr/local/bin/orvel", "",
       "the running app `/usr/local/bin/orvel` is not inside an app bundle "
       "(<name>.app/Contents/MacOS)"},
      {Layout::LinuxDir, "/opt/orvel/bin/orvel", "/opt/orvel", ""},
      {Layout::LinuxDir, "/home/a/.local/share/Orvel-app/bin/orvel",
       "/home/a/.local/share/Orvel-app", ""},
      {Layout::LinuxDir, "/usr/bin/orvel", "",
       "the install folder `/usr` is not one of the app's own (its name does not contain "
       "\"orvel\"), so an "
       "update cannot replace it"},
      {Layout::LinuxDir, "/opt/orvel/orvel", "",
       "the running app `/opt/orvel/orvel` is not inside an install folder (<folder>/bin/orvel)"},
  };
  for (const auto& row : rows) {
    auto b = find_bundle(row.exe, row.layout);
    if (row.error.empty())
      EXPECT_EQ(b ? b->string() : b.error(), row.bundle);
    else
      EXPECT_EQ(b ? b->string() : b.error(), row.error);
  }
}

TEST(UpdaterBundle, RestartCommandLines) {
  Scratch scratch;
  // The bundle's name comes before the executable's, so taking the first string in the file would
  // give the wrong answer. The value also holds an escaped "&", which has to be decoded.
  write_file(
      scratch / "Orvel.app" / "Contents" / "Info.plist",
      "<?xml version=\"1.0\"?>\n<plist><dict>\n  <key>CFBundleName</key><string>Orvel</string>\n"
      "  <key>CFBundleExecutable</key>\n  <string>Orvel &amp; Co</string>\n</dict></plist>\n");
  EXPECT_EQ(bundle_executable_name(scratch / "Orvel.app"), "Orvel & Co");
  // A bundle without a readable Info.plist gives no name and is not treated as an error.
  EXPECT_EQ(bundle_executable_name(scratch / "Missing.app"), std::nullopt);

  const std::vector<std::string> args = {"/Applications/Orvel.app/Contents/MacOS/Orvel", "--hidden",
                                         "a b"};
  using Commands = std::vector<std::vector<std::string>>;
  // Two commands for a Mac, `open` first and then the program itself. The program's name comes
  // from the new bundle's Info.plist, so an update may rename it. args[0], the running program, is
  // not passed on as an argument.
  EXPECT_EQ(
      restart_commands(Layout::MacApp, "/Applications/Orvel.app", args[0], args, "Orvel & Co"),
      (Commands{{"open", "-n", "-g", "/Applications/Orvel.app", "--args", "--hidden", "a b"},
                {"/Applications/Orvel.app/Contents/MacOS/Orvel & Co", "--hidden", "a b"}}));
  // Without a name from the bundle, the running program's own path is used. `--args` stays even
  // when nothing follows it.
  EXPECT_EQ(restart_commands(Layout::MacApp, "/Applications/Orvel.app", args[0], {args[0]}),
            (Commands{{"open", "-n", "-g", "/Applications/Orvel.app", "--args"},
                      {"/Applications/Orvel.app/Contents/MacOS/Orvel"}}));
  // On Linux there is a single command: the program's path with its old arguments.
  EXPECT_EQ(restart_commands(Layout::LinuxDir, "/opt/orvel", "/opt/orvel/bin/orvel",
                             {"/opt/orvel/bin/orvel", "--tray"}),
            (Commands{{"/opt/orvel/bin/orvel", "--tray"}}));
}

}  // namespace
