// The objc_msgSend trampoline of the test beds on its own, for each processor it is written for
// (run natively on x86-64 and under qemu for arm64): every kind of argument and result the
// backend passes reaches the method and comes back intact, across a look-up that clobbers what
// the calling convention lets it.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "mac/objc.h"

using orvel::mac::CGFloat;
using orvel::mac::CGPoint;
using orvel::mac::CGRect;
using orvel::mac::msg_send;
using orvel::mac::NSInteger;

struct objc_selector {
  int which;
};
struct objc_object {
  long tag;
};

namespace {

// Larger than any register pair and no floating-point aggregate: returned through memory.
struct Five {
  long a, b, c, d, e;
};

long sum_longs(id self, SEL, long a, long b, long c, long d, long e, long f, long g, long h) {
  return self->tag + a + b * 2 + c * 3 + d * 4 + e * 5 + f * 6 + g * 7 + h * 8;
}
double mix(id, SEL, long a, double x, long b, double y, double z, CGFloat w) {
  return a * 1000 + x * 100 + b * 10 + y + z / 10 + w / 100;
}
CGRect rect(id, SEL, CGPoint origin, double w, double h) {
  return CGRect{origin, {w, h}};
}
Five five(id self, SEL, long base) {
  return {base, base + 1, base + 2, base + 3, self->tag};
}
double nine_doubles(id, SEL, double a, double b, double c, double d, double e, double f, double g,
                    double h, double i) {
  return a + b + c + d + e + f + g + h + i * 100;
}

// Clobbers every register the look-up may: the trampoline must have kept the arguments aside.
__attribute__((noinline)) void clobber() {
  volatile double sink[8];
  for (int i = 0; i < 8; ++i) sink[i] = std::sqrt(i + 0.5);
  (void)sink;
}

}  // namespace

extern "C" IMP orvel_standin_lookup(id, SEL selector) noexcept {
  clobber();
  switch (selector->which) {
    case 1:
      return reinterpret_cast<IMP>(&sum_longs);
    case 2:
      return reinterpret_cast<IMP>(&mix);
    case 3:
      return reinterpret_cast<IMP>(&rect);
    case 4:
      return reinterpret_cast<IMP>(&five);
    default:
      return reinterpret_cast<IMP>(&nine_doubles);
  }
}

int main() {
  int passed = 0, failed = 0;
  auto check = [&](const char* what, bool ok) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    (ok ? passed : failed)++;
  };
  objc_object self{7};
  objc_selector sums{1}, mixes{2}, rects{3}, fives{4}, nines{5};

  check("eight integers, two on the stack on x86-64",
        msg_send<long>(&self, &sums, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L) ==
            7 + 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64);
  check("integers and reals interleaved",
        std::fabs(msg_send<double>(&self, &mixes, 1L, 2.0, 3L, 4.0, 5.0, CGFloat{6}) - 1234.56) <
            1e-9);
  const CGRect r = msg_send<CGRect>(&self, &rects, CGPoint{1.5, 2.5}, 3.5, 4.5);
  check("a rectangle made from a point and two reals",
        r.origin.x == 1.5 && r.origin.y == 2.5 && r.size.width == 3.5 && r.size.height == 4.5);
  const Five f = msg_send<Five>(&self, &fives, 40L);
  check("a forty-byte result through memory",
        f.a == 40 && f.b == 41 && f.c == 42 && f.d == 43 && f.e == 7);
  check("nine reals, one past the registers",
        msg_send<double>(&self, &nines, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0) == 936);
  check("nil answers zero",
        msg_send<long>(static_cast<id>(nullptr), &sums, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L) == 0 &&
            msg_send<double>(static_cast<id>(nullptr), &nines, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0,
                             8.0, 9.0) == 0);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
