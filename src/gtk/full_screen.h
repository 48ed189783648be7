// Keeps the floating panels above another application's full-screen window.
#pragma once

#include <functional>

namespace orvel::gtk {

// Window managers stack the active full-screen window above every "keep above" window (the EWMH
// layers) but keep a window's transients above it. The watch follows the active window and its
// state and names the host the panels should be transient for: the active window while it is
// full screen, none otherwise.
class FullScreenWatch {
 public:
  // `changed` runs on the main thread with the new host (0: none).
  explicit FullScreenWatch(std::function<void(unsigned long host)> changed);
  ~FullScreenWatch();
  FullScreenWatch(const FullScreenWatch&) = delete;
  FullScreenWatch& operator=(const FullScreenWatch&) = delete;

  unsigned long host() const { return host_; }
  // Reads the active window and its state again.
  void check();

 private:
  std::function<void(unsigned long)> changed_;
  unsigned long watched_ = 0;  // the window whose state changes we receive
  unsigned long host_ = 0;
};

}  // namespace orvel::gtk
