// One updater step per run, for bench/updater_vs_tools.sh to time against the matching tool.
// The network steps live in updater_bench_http, so that these runs load only what they use,
// as the tools they are compared with do.
//   updater_bench verify FILE SIG PUB     check FILE against a .minisig and a public key file;
//                                         prints the time spent in the check itself
//   updater_bench unpack TGZ DEST         unpack a bundle tarball into the existing DEST
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "updater/internal.h"

namespace d = orvel::updater::detail;

namespace {

// One read into a buffer of the file's size, as a tool reading its input would.
std::string slurp(const char* path) {
  std::string data;
  int fd = ::open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  ::close(fd);
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string base64(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += k[(n >> s) & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest) {
    unsigned n = (unsigned char)in[i] << 16 | (rest == 2 ? (unsigned char)in[i + 1] << 8 : 0);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += rest == 2 ? k[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Streams the package through the updater's verifier in blocks, as minisign reads its input and
// as the download feeds the verifier; only a legacy signature needs the bytes kept. Prints the
// time spent in the check itself.
int verify(const char* file, const char* sig_file, const char* pub_file) {
  auto key = d::parse_public_key(base64(slurp(pub_file)));
  auto sig = d::parse_signature(base64(slurp(sig_file)));
  if (!key || !sig) return std::fprintf(stderr, "bad key or signature\n"), 1;
  int fd = ::open(file, O_RDONLY);
  if (fd < 0) return std::perror(file), 1;
  std::string kept;
  d::Verifier verifier(*key, *sig);
  double in_check = 0;
  std::vector<char> block(256 * 1024);
  for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) {
    std::string_view piece(block.data(), static_cast<std::size_t>(n));
    if (!sig->prehashed) kept.append(piece);
    auto t = std::chrono::steady_clock::now();
    verifier.update(piece);
    in_check += seconds_since(t);
  }
  auto t = std::chrono::steady_clock::now();
  auto ok = verifier.finish(kept);
  in_check += seconds_since(t);
  if (!ok) return std::fprintf(stderr, "%s\n", ok.error().c_str()), 1;
  std::printf("verify_check_s=%.4f\n", in_check);
  return 0;
}

int unpack(const char* tgz, const char* dest) {
  // Mapped in one go: in the updater the package is already in memory when it is unpacked.
  int fd = ::open(tgz, O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::perror(tgz), 1;
  auto size = static_cast<std::size_t>(st.st_size);
#if defined(MAP_POPULATE)
  constexpr int kPrefault = MAP_POPULATE;  // Linux: read in at once, as a buffer would be
#else
  constexpr int kPrefault = 0;
#endif
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | kPrefault, fd, 0);
  if (map == MAP_FAILED) return std::perror("mmap"), 1;
  auto ok = d::unpack(std::string_view(static_cast<const char*>(map), size), dest);
  if (!ok) return std::fprintf(stderr, "%s\n", ok.error().c_str()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "verify" && argc == 5) return verify(argv[2], argv[3], argv[4]);
  if (cmd == "unpack" && argc == 4) return unpack(argv[2], argv[3]);
  std::fprintf(stderr, "usage: updater_bench verify|unpack ...\n");
  return 2;
}
