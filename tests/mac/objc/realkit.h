// The test side of the Objective-C AppKit stand-in (appkit.m), callable from C++.
#pragma once

#include <stddef.h>

#ifdef __OBJC__
#include <objc/objc.h>
#else
#include "mac/objc_runtime.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Clears the message log and the switches below.
void realkit_reset(void);
size_t realkit_log_size(void);
const char* realkit_log_line(size_t index);  // "Class selector args"

id realkit_make_window(const char* class_name);  // +new: an NSWindow or NSPanel (refs 1)
id realkit_content_view(id window);
id realkit_make_view(const char* class_name, id parent);
long realkit_retain_count(id object);
size_t realkit_stray_autoreleases(void);

void realkit_reject_style_masks(const char* reason);  // -setStyleMask: @throws with it; NULL: not
void realkit_post(const char* name);                  // on the workspace's notification centre
void realkit_fire_global_event(int type);             // an NSEventType in another application

// The type encoding the compiler recorded for a method of the stand-in.
const char* realkit_method_types(const char* class_name, const char* selector);

#ifdef __cplusplus
}
#endif
