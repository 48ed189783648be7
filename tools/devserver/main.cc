// orvel-devserver: serves the local web app (webapp/) the development build points at, so the
// native windows and the end-to-end tests have real pages without the production deployment.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#ifndef ORVEL_WEBAPP_DIR
#define ORVEL_WEBAPP_DIR "webapp"
#endif

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path root = ORVEL_WEBAPP_DIR;
  std::string host = "127.0.0.1";
  int port = 5173;
  bool quiet = false;
  std::optional<fs::path> updates;  // a release folder: mac.json and the files it names
};

void usage(std::ostream& out) {
  out << "usage: orvel-devserver [--root DIR] [--host HOST] [--port PORT] [--updates DIR] "
         "[--quiet]\n"
         "  --root DIR     directory to serve (default: " ORVEL_WEBAPP_DIR
         ")\n"
         "  --updates DIR  serve DIR/mac.json as the update manifest and DIR's files under\n"
         "                 /updates/ (default: /updates/mac.json answers 204, no update)\n"
         "  --host HOST  address to listen on (default: 127.0.0.1)\n"
         "  --port PORT  port to listen on, 0 picks a free one (default: 5173)\n"
         "  --quiet      do not log requests to stderr\n"
         "Prints \"listening on http://HOST:PORT\" on stdout once connections are accepted.\n";
}

std::optional<int> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// Returns nullopt and prints the reason when the command line is unusable.
std::optional<Options> parse_args(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) {
        std::cerr << "orvel-devserver: " << arg << " needs a value\n";
        return std::nullopt;
      }
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      std::exit(0);
    } else if (arg == "--quiet") {
      opts.quiet = true;
    } else if (arg == "--root") {
      auto v = value();
      if (!v) return std::nullopt;
      opts.root = fs::path(*v);
    } else if (arg == "--updates") {
      auto v = value();
      if (!v) return std::nullopt;
      opts.updates = fs::path(*v);
    } else if (arg == "--host") {
      auto v = value();
      if (!v) return std::nullopt;
      opts.host = std::string(*v);
    } else if (arg == "--port") {
      auto v = value();
      if (!v) return std::nullopt;
      auto port = parse_port(*v);
      if (!port) {
        std::cerr << "orvel-devserver: bad port: " << *v << "\n";
        return std::nullopt;
      }
      opts.port = *port;
    } else {
      std::cerr << "orvel-devserver: unknown argument: " << arg << "\n";
      usage(std::cerr);
      return std::nullopt;
    }
  }
  return opts;
}

std::string_view content_type(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".webp") return "image/webp";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

// True when `inner` is `root` or lies below it; both must already be canonical.
bool is_within(const fs::path& root, const fs::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

// Maps a decoded request path onto a regular file under `root`, refusing anything that could
// climb out of it (".." segments, backslashes, NULs, symlinks that point elsewhere).
std::optional<fs::path> resolve(const fs::path& root, std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  if (request_path.find('\0') != std::string_view::npos) return std::nullopt;
  if (request_path.find('\\') != std::string_view::npos) return std::nullopt;

  fs::path relative;
  std::size_t pos = 1;
  while (pos <= request_path.size()) {
    std::size_t next = request_path.find('/', pos);
    if (next == std::string_view::npos) next = request_path.size();
    std::string_view segment = request_path.substr(pos, next - pos);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    pos = next + 1;
  }

  std::error_code ec;
  fs::path candidate = fs::weakly_canonical(root / relative, ec);
  if (ec || !is_within(root, candidate)) return std::nullopt;
  if (fs::is_directory(candidate, ec)) {
    candidate = fs::weakly_canonical(candidate / "index.html", ec);
    if (ec || !is_within(root, candidate)) return std::nullopt;
  }
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

void not_found(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 not found\n", "text/plain; charset=utf-8");
}

void serve_file(const fs::path& root, const std::string& request_path, httplib::Response& res) {
  auto file = resolve(root, request_path);
  if (!file) return not_found(res);
  auto body = read_file(*file);
  if (!body) return not_found(res);
  res.status = 200;
  res.set_content(std::move(*body), std::string(content_type(*file)).c_str());
}

bool safe_download_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// Shared between the signal-waiting main thread and the listening thread.
std::atomic<bool> g_listen_failed{false};

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (!parsed) return 2;
  Options opts = *parsed;

  std::error_code ec;
  fs::path root = fs::canonical(opts.root, ec);
  if (ec || !fs::is_directory(root)) {
    std::cerr << "orvel-devserver: root is not a directory: " << opts.root.string() << "\n";
    return 2;
  }
  std::optional<fs::path> updates;
  if (opts.updates) {
    updates = fs::canonical(*opts.updates, ec);
    if (ec || !fs::is_directory(*updates)) {
      std::cerr << "orvel-devserver: updates is not a directory: " << opts.updates->string()
                << "\n";
      return 2;
    }
  }

  // Signals are taken synchronously by the main thread: the server's worker threads inherit this
  // mask, so none of them is interrupted and stop() runs outside any signal handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-response must not kill the server.
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
  // server share the port silently instead of failing.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Pages change while developing; never let the web view keep a stale copy.
  server.set_default_headers({{"Cache-Control", "no-store"}});

  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    serve_file(root, "/index.html", res);
  });
  // The pill and the card are one page; the view comes from the query string.
  server.Get("/mac", [&](const httplib::Request&, httplib::Response& res) {
    serve_file(root, "/mac.html", res);
  });
  // A download target for link-handling tests: any plain file name answers as an attachment.
  server.Get(R"(/download/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (!safe_download_name(name)) return not_found(res);
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content("Orvel test download: " + name + "\n", "application/octet-stream");
  });
  // The development build's update endpoint: nothing newer, unless a release folder was given.
  server.Get(R"(/updates/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (updates) {
      std::string path = "/";
      path += req.matches[1].str();
      return serve_file(*updates, path, res);
    }
    if (req.path != "/updates/mac.json") return not_found(res);
    res.status = 204;
  });
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    serve_file(root, req.path, res);
  });

  if (!opts.quiet) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::string line = req.method + " " + req.target + " " + std::to_string(res.status) + "\n";
      std::fputs(line.c_str(), stderr);
    });
  }

  int port = opts.port;
  if (port == 0) {
    port = server.bind_to_any_port(opts.host);
    if (port < 0) port = -1;
  } else if (!server.bind_to_port(opts.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "orvel-devserver: cannot listen on " << opts.host << ":" << opts.port << "\n";
    return 1;
  }

  // The socket is already listening, so callers may connect as soon as they read this line.
  std::string host_text =
      opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
  std::cout << "listening on http://" << host_text << ":" << port << "\n" << std::flush;
  std::cerr << "orvel-devserver: serving " << root.string() << "\n";

  std::atomic<bool> listener_done{false};
  std::thread listener([&] {
    if (!server.listen_after_bind()) {
      g_listen_failed = true;
      // Wake the main thread, which is waiting for a signal.
      kill(getpid(), SIGTERM);
    }
    listener_done = true;
  });

  int received = 0;
  sigwait(&signals, &received);
  // stop() is a no-op until the accept loop runs, so a signal that arrives very early waits
  // for it rather than leaving the server running.
  while (!listener_done) {
    if (server.is_running()) {
      server.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  listener.join();
  if (g_listen_failed) {
    std::cerr << "orvel-devserver: the server stopped unexpectedly\n";
    return 1;
  }
  std::cerr << "orvel-devserver: stopped\n";
  return 0;
}
