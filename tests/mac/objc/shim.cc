// What GCC's Objective-C runtime leaves out of the interface the backend is written against:
// objc_msgSend (the trampoline, over objc_msg_lookup), objc_retain, and object_getClass, which
// GCC's runtime has only as an inline function in its header.
#include <cstdio>
#include <cstdlib>

#include "mac/objc.h"

extern "C" Class object_getClass(id object) {
  // The first word of every object, class objects included, is its class.
  return object ? *reinterpret_cast<Class*>(object) : nullptr;
}

extern "C" id objc_retain(id object) {
  return orvel::mac::msg_send<id>(object, orvel::mac::sel("retain"));
}

// A message nobody answers is a stand-in that lacks a method the backend now sends: say which
// and stop, as AppKit's "unrecognized selector" would.
namespace {
[[noreturn]] void unrecognized(id self) {
  (void)self;
  std::abort();
}
IMP forward(id self, SEL selector) {
  std::fprintf(stderr, "unrecognized selector -%s sent to %s\n", sel_getName(selector),
               class_getName(object_getClass(self)));
  return reinterpret_cast<IMP>(&unrecognized);
}
}  // namespace
extern "C" IMP (*__objc_msg_forward2)(id, SEL);
[[maybe_unused]] static const bool kForwardInstalled = (__objc_msg_forward2 = &forward, true);

// The runtime keeps what it allocates for classes, selectors and method lists for the life of
// the process, and so do the backend's immortal blocks (each test's shell makes its own);
// anything else still allocated at exit is a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libobjc.so\nleak:orvel::mac::immortal_block\nleak:orvel::mac::immortal_filter_"
         "block\n";
}
