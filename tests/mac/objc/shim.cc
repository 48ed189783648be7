// What GCC's Objective-C runtime leaves out of the interface the backend is written against:
// objc_msgSend (the trampoline, over objc_msg_lookup), objc_retain, and object_getClass, which
// GCC's runtime has only as an inline function in its header.
#include "mac/objc.h"

extern "C" Class object_getClass(id object) {
  // The first word of every object, class objects included, is its class.
  return object ? *reinterpret_cast<Class*>(object) : nullptr;
}

extern "C" id objc_retain(id object) {
  return orvel::mac::msg_send<id>(object, orvel::mac::sel("retain"));
}

// The runtime keeps what it allocates for classes, selectors and method lists for the life of
// the process; anything else still allocated at exit is a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libobjc.so\n";
}
