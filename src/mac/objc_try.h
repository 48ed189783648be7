// C++ cannot catch an NSException, and one must not unwind through C++ frames. The few AppKit
// calls known to raise go through this shim instead: on macOS it is objc_try.mm, compiled as
// Objective-C++ with @try/@catch around the one send; the Linux test stand-in (tests/mac)
// defines it over its own raise flag, since no Objective-C compiler is available there.
#pragma once

#include "mac/objc_runtime.h"

extern "C" {
// Sends `selector` with one NSUInteger argument to `receiver`. YES when it returned; NO when it
// raised, with the exception object retained (+1) in *exception for the caller to release.
BOOL orvel_objc_try_send_ulong(id receiver, SEL selector, unsigned long value, id* exception);
// The same for a message with two object arguments (-setValue:forKey:, for one).
BOOL orvel_objc_try_send_objects(id receiver, SEL selector, id first, id second, id* exception);
}
