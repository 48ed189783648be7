// Owning handle for a GObject reference, so every early return drops what it took.
#pragma once

#include <glib-object.h>

#include <utility>

namespace orvel::gtk {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller already holds (a "transfer full" return).
  static GObjectPtr adopt(T* p) noexcept { return GObjectPtr(p); }
  // Adds a reference of its own (a "transfer none" return).
  static GObjectPtr retain(T* p) noexcept {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }

  GObjectPtr(const GObjectPtr& other) noexcept : p_(other.p_) {
    if (p_) g_object_ref(p_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() noexcept {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const noexcept { return p_; }
  T* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit GObjectPtr(T* p) noexcept : p_(p) {}
  T* p_ = nullptr;
};

// Frees a g_malloc'd value at scope exit.
template <class T>
struct GFreeDeleter {
  void operator()(T* p) const noexcept { g_free(p); }
};

// Owns a GError out-parameter.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (e_) g_error_free(e_);
  }
  GError** out() noexcept { return &e_; }
  explicit operator bool() const noexcept { return e_ != nullptr; }
  const char* message() const noexcept { return e_ ? e_->message : ""; }
  GError* get() const noexcept { return e_; }

 private:
  GError* e_ = nullptr;
};

}  // namespace orvel::gtk
