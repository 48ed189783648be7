// URL parser tests: the WPT conformance data read in place, robustness against hostile input,
// the small API surface WPT does not reach, and the orvel-url tool (also against Node's URL).
#include "url/url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "json_surrogates.h"

namespace {

using nlohmann::json;
using orvel::url::EncodeSet;
using orvel::url::parse;
using orvel::url::Url;

const std::string kWptDir = ORVEL_WPT_URL_DIR;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads a WPT data file, or returns null when it is missing.
json load_wpt(const std::string& name) {
  std::ifstream probe(kWptDir + "/" + name);
  if (!probe) return nullptr;
  return json::parse(orvel::url::replace_lone_surrogate_escapes(read_file(kWptDir + "/" + name)));
}

#define LOAD_WPT(var, name)        \
  const json var = load_wpt(name); \
  ASSERT_FALSE(var.is_null()) << "WPT URL data not found: " << kWptDir << "/" name

std::expected<Url, std::string> parse_with_base(const std::string& input, const json& base) {
  if (base.is_null()) return parse(input);
  const auto b = parse(base.get<std::string>());
  if (!b) return b;
  return parse(input, &*b);
}

// The WPT field names, and how to read each from a parsed URL.
const std::vector<std::pair<const char*, std::function<std::string(const Url&)>>> kFields = {
    {"href", &Url::href},         {"origin", [](const Url& u) { return u.origin().serialize(); }},
    {"protocol", &Url::protocol}, {"username", &Url::username},
    {"password", &Url::password}, {"host", &Url::host},
    {"hostname", &Url::hostname}, {"port", &Url::port},
    {"pathname", &Url::pathname}, {"search", &Url::search},
    {"hash", &Url::hash},
};

TEST(UrlWpt, UrlTestData) {
  LOAD_WPT(cases, "urltestdata.json");
  int total = 0, passed = 0;
  for (const auto& c : cases) {
    if (c.is_string()) continue;  // a comment
    ++total;
    const std::string input = c["input"];
    const auto url = parse_with_base(input, c.value("base", json()));
    SCOPED_TRACE("input " + json(input).dump() + " base " + c.value("base", json()).dump());
    bool ok;
    if (c.value("failure", false)) {
      ok = !url.has_value();
      EXPECT_FALSE(url.has_value()) << "parsed to " << url->href();
    } else {
      ok = url.has_value();
      EXPECT_TRUE(ok) << url.error();
      for (const auto& [name, get] : kFields) {
        if (!ok || !c.contains(name)) continue;
        const std::string got = get(*url);
        EXPECT_EQ(got, c[name].get<std::string>()) << name;
        ok = got == c[name].get<std::string>();
      }
    }
    passed += ok;
  }
  std::printf("urltestdata.json: %d of %d cases passed\n", passed, total);
  EXPECT_EQ(total, 601);
}

TEST(UrlWpt, ToAscii) {
  LOAD_WPT(cases, "toascii.json");
  int total = 0, passed = 0;
  for (const auto& c : cases) {
    if (c.is_string()) continue;
    ++total;
    const std::string input = c["input"];
    SCOPED_TRACE("host " + json(input).dump());
    const auto url = parse("https://" + input + "/x");
    bool ok;
    if (c["output"].is_null()) {
      ok = !url.has_value();
      EXPECT_TRUE(ok) << "parsed to " << url->href();
    } else {
      const std::string want = c["output"];
      ok = url && url->host() == want && url->hostname() == want && url->pathname() == "/x";
      EXPECT_TRUE(ok) << (url ? url->href() : url.error());
    }
    passed += ok;
  }
  std::printf("toascii.json: %d of %d cases passed\n", passed, total);
  EXPECT_EQ(total, 43);
}

// Hostile and huge inputs: each must finish quickly with a result or a failure, and any
// result must read back to itself.
TEST(UrlRobustness, HostileInputs) {
  const std::string mb(1 << 20, 'a');
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    while (n--) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string input;
    const char* base;
    std::function<void(const std::expected<Url, std::string>&)> check;
  };
  auto href_is = [](std::string want) {
    return [want](const std::expected<Url, std::string>& u) {
      ASSERT_TRUE(u) << u.error();
      EXPECT_EQ(u->href(), want);
    };
  };
  auto fails = [](const std::expected<Url, std::string>& u) { EXPECT_FALSE(u) << u->href(); };
  auto path_size_is = [](std::size_t n) {
    return [n](const std::expected<Url, std::string>& u) {
      ASSERT_TRUE(u) << u.error();
      EXPECT_EQ(u->pathname().size(), n);
    };
  };
  std::vector<Case> cases = {
      {"ill-formed UTF-8 in path, query, fragment", "https://h/\xff\xc3?\xe0\x80#\xed\xa0\x80",
       nullptr,
       href_is("https://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD")},
      {"ill-formed UTF-8 in a domain", "https://\xff.com/", nullptr, fails},
      {"ill-formed UTF-8 in an opaque host", "sc://a\xf4\x90/", nullptr,
       href_is("sc://a%EF%BF%BD%EF%BF%BD/")},
      {"percent-encoded ill-formed UTF-8 in a domain", "https://%ff.com/", nullptr, fails},
      {"1 MB path", "https://h/" + mb, nullptr, path_size_is(mb.size() + 1)},
      {"1 MB query of escapes", "https://h/?" + repeat("\xc3\xa9", 1 << 19), nullptr,
       [](const auto& u) {
         ASSERT_TRUE(u);
         EXPECT_EQ(u->search().size(), 1 + 6 * (std::size_t{1} << 19));
       }},
      {"deep dot segments", "https://h/" + repeat("../", 350000) + "x", nullptr,
       href_is("https://h/x")},
      {"deep %2e segments", "sc://h/" + repeat("a/%2e%2E/./%2E/", 70000) + "b", nullptr,
       href_is("sc://h/b")},
      {"dot segments past the root of a relative base", repeat("../", 300000), "file:///C:/a/b",
       href_is("file:///C:/")},
      {"1 MB domain", "https://" + mb + ".com/", nullptr, path_size_is(1)},
      {"1 MB international domain", "https://" + repeat("\xc3\xa9", 1 << 19) + "/", nullptr, fails},
      {"1 MB of at-signs", "https://" + repeat("@", 1 << 20) + "h/", nullptr,
       [](const auto& u) {
         ASSERT_TRUE(u);
         EXPECT_EQ(u->username().size(), 3 * ((std::size_t{1} << 20) - 1));
       }},
      {"IPv4 with a million parts", "http://" + repeat("1.", 500000), nullptr, fails},
      {"IPv4 part of a million digits", "http://0x" + repeat("f", 1 << 20), nullptr, fails},
      {"IPv6 with a million pieces", "http://[" + repeat("1:", 500000) + "]", nullptr, fails},
      {"port of a million leading zeros", "http://h:" + repeat("0", 1 << 20) + "80/", nullptr,
       href_is("http://h/")},
      {"tabs and newlines everywhere",
       repeat("\t\n", 1000) + "ht\ttp://h\n/p\r?q" + repeat("\r", 1000), nullptr,
       href_is("http://h/p?q")},
      {"only controls and spaces", repeat(" \x01\x1f", 1000), "https://h/a?b#c",
       href_is("https://h/a?b")},
  };
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    cases.push_back({"byte " + std::to_string(b), byte, nullptr, nullptr});
    cases.push_back(
        {"byte " + std::to_string(b) + " with a base", byte, "https://h/a/b?q", nullptr});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    std::expected<Url, std::string> url = std::unexpected(std::string("no base"));
    if (c.base) {
      const auto base = parse(c.base);
      ASSERT_TRUE(base);
      url = parse(c.input, &*base);
    } else {
      url = parse(c.input);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (c.check) c.check(url);
    if (url) {
      const std::string href = url->href();
      const auto again = parse(href);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->href(), href);
    }
  }
}

TEST(UrlApi, Origins) {
  const auto a = parse("https://example.com:8443/x");
  const auto b = parse("HTTPS://EXAMPLE.com:8443/y?z");
  const auto c = parse("https://example.com/");
  const auto d = parse("data:text/plain,x");
  const auto e = parse("data:text/plain,x");
  const auto blob = parse("blob:https://example.com:8443/uuid");
  ASSERT_TRUE(a && b && c && d && e && blob);
  EXPECT_EQ(a->origin().serialize(), "https://example.com:8443");
  EXPECT_TRUE(a->origin() == b->origin());
  EXPECT_FALSE(a->origin() == c->origin());
  EXPECT_TRUE(blob->origin() == a->origin());
  EXPECT_EQ(c->origin().port, std::nullopt);  // the default port is not kept
  // Opaque: stable for one parsed URL, fresh for every parse, never equal to a tuple.
  EXPECT_TRUE(d->origin().opaque);
  EXPECT_TRUE(d->origin() == d->origin());
  EXPECT_FALSE(d->origin() == e->origin());
  EXPECT_FALSE(d->origin() == a->origin());
  EXPECT_EQ(d->origin().serialize(), "null");
}

TEST(UrlApi, HelpersAndJoin) {
  const std::string all = "\x01 \"#'<>?`{}/:;=@[\\]^|$%&+,~\xc3\xa9";
  const std::vector<std::pair<EncodeSet, std::string>> encodings = {
      {EncodeSet::C0Control, "%01 \"#'<>?`{}/:;=@[\\]^|$%&+,~%C3%A9"},
      {EncodeSet::Fragment, "%01%20%22#'%3C%3E?%60{}/:;=@[\\]^|$%&+,~%C3%A9"},
      {EncodeSet::Query, "%01%20%22%23'%3C%3E?`{}/:;=@[\\]^|$%&+,~%C3%A9"},
      {EncodeSet::SpecialQuery, "%01%20%22%23%27%3C%3E?`{}/:;=@[\\]^|$%&+,~%C3%A9"},
      {EncodeSet::Path, "%01%20%22%23'%3C%3E%3F%60%7B%7D/:;=@[\\]^|$%&+,~%C3%A9"},
      {EncodeSet::Userinfo,
       "%01%20%22%23'%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,~%C3%A9"},
      {EncodeSet::Component,
       "%01%20%22%23'%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C~%C3%A9"},
  };
  for (const auto& [set, want] : encodings) {
    EXPECT_EQ(orvel::url::percent_encode(all, set), want) << static_cast<int>(set);
  }
  EXPECT_EQ(orvel::url::percent_decode("%41%zz%4%e2%82%AC%"), "A%zz%4\xe2\x82\xac%");

  EXPECT_EQ(orvel::url::default_port("wss"), 443);
  EXPECT_EQ(orvel::url::default_port("ftp"), 21);
  EXPECT_EQ(orvel::url::default_port("file"), std::nullopt);
  EXPECT_EQ(orvel::url::default_port("HTTP"), std::nullopt);  // schemes arrive lower-cased

  const auto base = parse("https://u:p@h:8/a/b?q#f");
  ASSERT_TRUE(base);
  const auto joined = orvel::url::join(*base, "../c?r");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->href(), "https://u:p@h:8/c?r");
  EXPECT_EQ(orvel::url::join(*base, "")->href(), "https://u:p@h:8/a/b?q");
  EXPECT_EQ(parse("x").error(), "relative URL without a base");
  EXPECT_EQ(parse("http://h:99999/").error(), "invalid port");
}

// Runs orvel-url with `input` on stdin and returns its stdout.
std::string run_tool(const std::string& command, const std::string& input) {
  const std::string dir = testing::TempDir();
  const std::string in = dir + "/orvel_url_in.jsonl", out = dir + "/orvel_url_out.jsonl";
  std::ofstream(in, std::ios::binary) << input;
  const int rc = std::system((command + " < '" + in + "' > '" + out + "'").c_str());
  EXPECT_EQ(rc, 0) << command;
  return read_file(out);
}

TEST(UrlTool, AnswersEachLine) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"input":"HTTPS://u@a.b:8080/p?q#f"})",
       R"({"href":"https://u@a.b:8080/p?q#f","origin":"https://a.b:8080","protocol":"https:",)"
       R"("username":"u","password":"","host":"a.b:8080","hostname":"a.b","port":"8080",)"
       R"("pathname":"/p","search":"?q","hash":"#f"})"},
      {"", R"({"error":"empty line"})"},
      {"not json", R"({"error":"not valid JSON"})"},
      {"[1]", R"({"error":"not a JSON object"})"},
      {R"({"input":5})", R"({"error":"\"input\" must be a string"})"},
      {R"({"input":"x","base":7})", R"({"error":"\"base\" must be a string or null"})"},
      {R"({"input":"x","base":null})", R"({"failure":true})"},
      {R"({"input":"x","base":"no base"})", R"({"failure":true})"},
      {R"({"input":"b?\ud800","base":"sc://h/a/"})",
       R"({"href":"sc://h/a/b?%EF%BF%BD","origin":"null","protocol":"sc:","username":"",)"
       R"("password":"","host":"h","hostname":"h","port":"","pathname":"/a/b",)"
       R"("search":"?%EF%BF%BD","hash":""})"},
  };
  std::string input, want;
  for (const auto& [request, answer] : lines) {
    input += request + "\n";
    want += answer + "\n";
  }
  EXPECT_EQ(run_tool(ORVEL_URL_TOOL, input), want);
}

// Node's URL must agree with orvel-url on every WPT input (WPT's expectations are Node's).
TEST(UrlTool, AgreesWithNodeOnWpt) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  LOAD_WPT(cases, "urltestdata.json");
  std::string requests;
  int total = 0;
  for (const auto& c : cases) {
    if (c.is_string()) continue;
    ++total;
    requests += json{{"input", c["input"]}, {"base", c.value("base", json())}}.dump() + "\n";
  }
  std::istringstream ours(run_tool(ORVEL_URL_TOOL, requests));
  std::istringstream node(run_tool("node '" ORVEL_URL_NODE_JS "'", requests));
  std::istringstream req(requests);
  std::string a, b, r;
  int same = 0, lines = 0;
  while (std::getline(req, r)) {
    std::getline(ours, a);
    std::getline(node, b);
    ++lines;
    const bool equal = json::parse(a, nullptr, false) == json::parse(b, nullptr, false);
    EXPECT_TRUE(equal) << r << "\n  ours: " << a << "\n  node: " << b;
    same += equal;
  }
  std::printf("orvel-url agrees with node on %d of %d WPT inputs\n", same, total);
  EXPECT_EQ(lines, total);
}

}  // namespace
