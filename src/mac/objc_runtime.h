// The Objective-C runtime's C interface, declared by hand from its documentation: only what this
// backend calls. Plain C, so that Objective-C translation units can include it too.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
#ifdef __OBJC__
// Objective-C translation units (objc_try.mm) have the runtime's own id, SEL, Class and
// Protocol (an Objective-C class there); the rest is declared the same way below.
@class Protocol;
#else
typedef struct objc_object* id;
typedef struct objc_selector* SEL;
typedef struct objc_class* Class;
// A protocol is itself an object of the runtime; only its address matters here.
typedef struct objc_object Protocol;
#endif
typedef void (*IMP)(void);
#if (defined(__aarch64__) || defined(__arm64__)) && defined(__cplusplus)
typedef bool BOOL;
#elif defined(__aarch64__) || defined(__arm64__)
typedef _Bool BOOL;
#else
typedef signed char BOOL;
#endif

// Called through a cast to the exact function type of each message (see msg_send).
void objc_msgSend(void);
// x86-64 only: messages whose result the ABI returns through memory go through this entry.
void objc_msgSend_stret(void);

SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);
Class objc_getClass(const char* name);
Class objc_lookUpClass(const char* name);
Class objc_allocateClassPair(Class superclass, const char* name, size_t extra_bytes);
void objc_registerClassPair(Class cls);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
size_t class_getInstanceSize(Class cls);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
BOOL class_respondsToSelector(Class cls, SEL sel);
IMP class_getMethodImplementation(Class cls, SEL name);
IMP class_replaceMethod(Class cls, SEL name, IMP imp, const char* types);
BOOL class_addProtocol(Class cls, Protocol* protocol);
BOOL class_conformsToProtocol(Class cls, Protocol* protocol);
Protocol* objc_getProtocol(const char* name);
Class object_getClass(id object);
Class object_setClass(id object, Class cls);
#ifdef __cplusplus
}
#endif
