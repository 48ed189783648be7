// Real peers for the updater tests: a loopback HTTP server, the minisign and tar tools, and
// scratch folders.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvel::updater::testing {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, as no stream error is checked. The prompt
// test relies on this while it polls for a marker that does not exist yet.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view data) {
  // Parents are made first, so a test can name a path deep inside a tree that is not there yet.
  fs::create_directories(p.parent_path());
  // An existing file is truncated in place, so its mode and its hard links stay as they were.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Encodes whole groups of three bytes first, then pads the one or two bytes left over. A single
// "x" (0x78) gives the six-bit values 30 and 0, so the result is "eA==".
inline std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended, which would spoil the upper bits of
    // the group.
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Runs a program (no shell) and returns its exit status; stdout goes to `out` when given.
inline int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    // The pointers reach into the caller's strings, which stay alive until execvp replaces the
    // process.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and buffered output that the child copied from the parent. 127
    // is what a shell reports for a command it cannot find.
    _exit(127);
  }
  // While the parent still holds a write end, the read loop below would never see the end of the
  // output.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // The pipe is drained before waiting, because a child that fills it blocks and would not exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  // Death by a signal becomes a non-zero number as in a shell: SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Throws, so that a tool failing during setup ends the test there and not in a puzzling mismatch
// later on.
inline void must_run(const std::vector<std::string>& argv) {
  if (run(argv) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("command failed: " + line);
  }
}

// A scratch folder under /tmp, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    std::string t = "/tmp/orvel-upd-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable string. The folder is
    // open to its owner alone, which the administrator test has to loosen.
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    root_ = t;
  }
  ~Scratch() {
    // Errors go into a code that is dropped, since a destructor must not throw.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& p) const { return root_ / p; }

 private:
  fs::path root_;
};

// A minisign key pair made by the real tool.
struct KeyPair {
  fs::path pub, sec;
  std::string pub_b64;  // the updater's Config::pubkey form
  static KeyPair make(const fs::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    // -W makes a key without a password, so nothing prompts, and -f overwrites files already
    // there.
    must_run({ORVEL_TEST_MINISIGN, "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
    // The encoded form covers the whole key file, its comment line included.
    k.pub_b64 = base64(read_file(k.pub));
    return k;
  }
  // Signs `file` and returns the base64 of the .minisig file.
  std::string sign(const fs::path& file, const std::string& trusted_comment = {},
                   bool legacy = false) const {
    // Signing the same file again replaces this signature file. The download test reads it back to
    // edit its text.
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {ORVEL_TEST_MINISIGN, "-S", "-s",        sec.string(), "-m",
                                     file.string(),       "-x", sig.string()};
    // Without a comment of ours, minisign writes its own default one.
    if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
    if (legacy) argv.push_back("-l");
    must_run(argv);
    return base64(read_file(sig));
  }
};

// Packs `dir`'s child `top` with the real tar, the way a release is made.
inline std::string tar_gz(const fs::path& dir, const std::string& top, const fs::path& out) {
  // -C keeps the scratch path out of the entry names, which therefore begin with `top`.
  must_run({ORVEL_TEST_TAR, "-C", dir.string(), "-czf", out.string(), top});
  return read_file(out);
}

// An HTTP server on 127.0.0.1 with an ephemeral port, running on its own thread.
class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Seen {
    // The target as it was sent, with its percent escapes, whereas routes are looked up by the
    // decoded path.
    std::string target;
    httplib::Headers headers;
  };

  Server() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        // The lock covers recording and lookup. The handler is copied out and runs unlocked, so
        // one that stalls does not block route() or seen().
        std::lock_guard lock(mu_);
        seen_.push_back({req.target, req.headers});
        auto it = routes_.find(req.path);
        if (it != routes_.end()) h = it->second;
      }
      if (h)
        h(req, res);
      else
        res.status = 404;
    });
    // Binding happens before the thread starts, so url() knows the port as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 500 times 2 ms, about a second, for the server to listen.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void route(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    // A path already routed gets the new handler, which lets a test reuse one path for many rows.
    routes_[path] = std::move(h);
  }
  void serve(const std::string& path, int status, std::string body,
             std::string type = "application/json") {
    route(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, type);
    });
  }
  std::vector<Seen> seen() const {
    // The caller gets a copy, so the server thread can go on appending meanwhile.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

// Answers every connection with fixed bytes, for responses no well-behaved server library sends.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    // Port 0 was bound, so the kernel chose one and it has to be read back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        std::string req;
        char buf[1024];
        // The request header is read to its blank line first: closing a socket with unread input
        // can reset the connection and lose the reply.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        (void)!write(c, reply_.data(), reply_.size());
        close(c);
      }
    });
  }
  ~RawServer() {
    // Set before the connection below, so that the thread woken by it sees the flag and returns.
    stop_ = true;
    // Wake the accept() with one last connection.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(c);
    // The descriptor is closed after the join, so the thread cannot call accept() on a number that
    // was freed.
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Everything in a tree, as one comparable text: paths, kinds, modes, contents, link targets.
inline std::string tree_digest(const fs::path& root) {
  // A sorted map makes the text independent of the order in which the folder is read.
  std::map<std::string, std::string> items;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    std::string rel = fs::relative(p, root).string();
    // The status of the entry itself, so a link is recorded by its target text and not followed.
    // Folder modes are left out, and file modes come out in decimal: 0644 reads 420.
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st))
      items[rel] = "link:" + fs::read_symlink(p).string();
    else if (fs::is_directory(st))
      items[rel] = "dir";
    else
      items[rel] = "file:" + std::to_string(int(st.permissions()) & 0777) + ":" + read_file(p);
  }
  std::string out;
  for (const auto& [k, v] : items) out += k + "=" + v + "\n";
  return out;
}

}  // namespace orvel::updater::testing
