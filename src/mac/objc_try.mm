// Objective-C++, built for macOS only (see objc_try.h). Nothing here is C++ code that could
// throw: the send and the @catch sit in the same frame, so an NSException never crosses C++.
#include "mac/objc_try.h"

extern "C" id objc_retain(id object);

extern "C" BOOL orvel_objc_try_send_ulong(id receiver, SEL selector, unsigned long value,
                                          id* exception) {
  @try {
    reinterpret_cast<void (*)(id, SEL, unsigned long)> (&objc_msgSend)(receiver, selector, value);
    return 1;
  } @catch (id thrown) {
    // The unwinder drops its hold on the exception when the @catch ends; keep one for the caller.
    if (exception) *exception = objc_retain(thrown);
    return 0;
  }
}

extern "C" BOOL orvel_objc_try_send_objects(id receiver, SEL selector, id first, id second,
                                            id* exception) {
  @try {
    reinterpret_cast<void (*)(id, SEL, id, id)> (&objc_msgSend)(receiver, selector, first, second);
    return 1;
  } @catch (id thrown) {
    if (exception) *exception = objc_retain(thrown);
    return 0;
  }
}
