// The network half of the updater benchmarks (see updater_bench.cc).
//   updater_bench_http serve FILE PORT_FILE   serve FILE at /pkg on 127.0.0.1 until killed
//   updater_bench_http download URL           fetch into memory; prints bytes and peak memory
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "updater/internal.h"

namespace d = orvel::updater::detail;

namespace {

// The peak resident size so far, in KiB (ru_maxrss is KiB on Linux and bytes on macOS).
long vm_hwm_kib() {
  struct rusage usage;
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
#if defined(__APPLE__)
  return static_cast<long>(usage.ru_maxrss / 1024);
#else
  return static_cast<long>(usage.ru_maxrss);
#endif
}

int serve(const char* file, const char* port_file) {
  int fd = ::open(file, O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::perror(file), 1;
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return std::perror("mmap"), 1;
  const char* data = static_cast<const char*>(map);
  httplib::Server server;
  server.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        size, "application/octet-stream",
        [data, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          sink.write(data + offset, std::min<std::size_t>(size - offset, 1 << 20));
          return true;
        });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(port_file) << port << "\n";
  server.listen_after_bind();
  return 0;
}

int download(const char* url) {
  auto r = d::http_get(url, {}, "application/octet-stream");
  if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  std::printf("bytes=%zu status=%ld vmhwm_kib=%ld\n", r->body.size(), r->status, vm_hwm_kib());
  return r->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (cmd == "download" && argc == 3) return download(argv[2]);
  std::fprintf(stderr, "usage: updater_bench_http serve|download ...\n");
  return 2;
}
