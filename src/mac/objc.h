// A small typed layer over the Objective-C runtime. The program links the system runtime on macOS;
// on Linux the tests link the C++ stand-in or GCC's runtime with a shim (tests/mac).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mac/abi.h"
#include "mac/objc_runtime.h"

namespace orvel::mac {

using NSInteger = long;
using NSUInteger = unsigned long;
using CGFloat = double;

inline constexpr BOOL kYes = 1;
inline constexpr BOOL kNo = 0;
inline constexpr id kNil = nullptr;

// Type encodings of the methods the backend adds (abi.h has them all).
inline constexpr const char* kBoolGetterTypes = ORVEL_BOOL_GETTER_TYPES;
inline constexpr const char* kIntegerGetterTypes = ORVEL_INTEGER_GETTER_TYPES;
inline constexpr const char* kObjectActionTypes = ORVEL_OBJECT_ACTION_TYPES;

struct CGPoint {
  CGFloat x = 0, y = 0;
};
struct CGSize {
  CGFloat width = 0, height = 0;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

// AppKit constants this backend sends.
inline constexpr NSUInteger kViewWidthSizable = 2;
inline constexpr NSUInteger kViewHeightSizable = 16;
inline constexpr NSUInteger kViewFillsSuperview = kViewWidthSizable | kViewHeightSizable;  // 18
inline constexpr NSInteger kWindowBelow = -1;

namespace detail {

// On x86-64 an aggregate larger than two eightbytes comes back through a hidden pointer, and the
// runtime wants such messages sent through objc_msgSend_stret. arm64 has one entry for all.
template <class R>
consteval bool returns_in_memory() {
#if defined(__x86_64__)
  if constexpr (std::is_class_v<R>) return sizeof(R) > 16;
#endif
  return false;
}
template <class R>
inline constexpr bool kReturnsInMemory = returns_in_memory<R>();

// An argument narrower than the method's parameter (int for NSInteger, float for CGFloat) would
// be misread by the method, so those literal types are refused at compile time. (A short is only
// ever passed on purpose, cast, where the parameter is one.)
template <class A>
inline constexpr bool kExactWidth =
    !std::is_same_v<A, int> && !std::is_same_v<A, unsigned> && !std::is_same_v<A, float>;

// The one cast: objc_msgSend viewed as the exact type of the method being called.
template <class R, class... A>
auto entry() -> R (*)(id, SEL, A...) {
  if constexpr (kReturnsInMemory<R>)
    return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend_stret);
  else
    return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend);
}

}  // namespace detail

template <class R = void, class... A>
R msg_send(id self, SEL selector, A... args) {
  static_assert((detail::kExactWidth<A> && ...), "pass NSInteger, NSUInteger, CGFloat or BOOL");
  static_assert(!std::is_same_v<R, long double>, "objc_msgSend_fpret is not wired");
  if constexpr (std::is_class_v<R>) {
    // The runtime leaves a struct result it returns through memory untouched for a nil receiver.
    if (!self) return R{};
  }
  return detail::entry<R, A...>()(self, selector, args...);
}

template <class R = void, class... A>
R msg_send(Class self, SEL selector, A... args) {
  return msg_send<R>(reinterpret_cast<id>(self), selector, args...);
}

// Registered selector for `name`, remembered after the first look-up.
SEL sel(std::string_view name);
// The class named `name`, or nullptr when the process has none.
Class cls(const char* name);
inline id as_id(Class c) {
  return reinterpret_cast<id>(c);
}
// A C function as the implementation of a method (its first two parameters id and SEL).
template <class F>
IMP imp(F* function) {
  return reinterpret_cast<IMP>(function);
}
std::string class_name(id object);

// An NSAutoreleasePool for the scope: objects autoreleased inside are released at its end.
class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  id pool_;
};

// One owned reference: released when the holder goes away.
class Retained {
 public:
  Retained() = default;
  // Takes over a reference the caller already owns (+1: alloc, new, copy, retain).
  static Retained adopt(id object) { return Retained(object); }
  // Adds a reference of its own; nullptr when `object` is nil or refuses the retain.
  static Retained retain(id object);
  ~Retained() { reset(); }
  Retained(const Retained& other);
  Retained& operator=(const Retained& other);
  Retained(Retained&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Retained& operator=(Retained&& other) noexcept;

  id get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset();

 private:
  explicit Retained(id object) : object_(object) {}
  id object_ = nullptr;
};

// An autoreleased NSString holding `text` (call inside a pool).
id ns_string(const std::string& text);
// The UTF-8 text of an NSString; empty for nil.
std::string to_string(id ns_string);
// [object description] as text; "nil" for nil.
std::string describe(id object);
// The elements of an NSArray, in order.
std::vector<id> array_items(id ns_array);

}  // namespace orvel::mac
