// A small AppKit stand-in in real Objective-C, for GCC's runtime (libobjc4): the classes and
// methods the macOS backend sends to, written from Apple's documentation of what each does. Every
// method a test cares about logs "Class selector args" so that message sequences can be compared
// with the C++ stand-in's. Compiled by clang with -fobjc-runtime=gcc -fblocks -fobjc-exceptions.

#include <Block.h>
#include <objc/runtime.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "realkit.h"

// AppKit's BOOL: signed char on x86-64, bool on arm64 (GCC's own BOOL is unsigned char).
#if defined(__aarch64__)
typedef _Bool ABOOL;
#else
typedef signed char ABOOL;
#endif
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef struct {
  double x, y;
} CGPoint;
typedef struct {
  double width, height;
} CGSize;
typedef struct {
  CGPoint origin;
  CGSize size;
} CGRect;

// ---- the log ----------------------------------------------------------------------------------

static char** log_lines;
static size_t log_count, log_capacity;

static void log_line(id self, SEL cmd, const char* format, ...) {
  char args[512] = "";
  if (format) {
    va_list list;
    va_start(list, format);
    vsnprintf(args, sizeof args, format, list);
    va_end(list);
  }
  const char* receiver = class_getName(object_getClass(self));
  if (class_isMetaClass(object_getClass(self))) receiver = class_getName((Class)self);
  char line[768];
  snprintf(line, sizeof line, "%s %s%s%s", receiver, sel_getName(cmd), args[0] ? " " : "", args);
  if (log_count == log_capacity) {
    log_capacity = log_capacity ? log_capacity * 2 : 64;
    log_lines = realloc(log_lines, log_capacity * sizeof *log_lines);
  }
  log_lines[log_count++] = strdup(line);
}
#define LOG(...) log_line(self, _cmd, __VA_ARGS__)

// ---- Foundation ---------------------------------------------------------------------------------

@protocol NSObject
- (id)retain;
- (void)release;
@end
@protocol NSTextInputClient
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject> {
 @public
  Class isa;
  long refs;
}
+ (id)alloc;
+ (id)new;
- (id)init;
- (id)autorelease;
- (void)dealloc;
- (ABOOL)respondsToSelector:(SEL)selector;
- (ABOOL)conformsToProtocol:(Protocol*)protocol;
- (id)description;
@end

@interface NSString : NSObject {
 @public
  char* text;
}
+ (id)stringWithUTF8String:(const char*)text;
- (const char*)UTF8String;
- (ABOOL)isEqualToString:(NSString*)other;
@end

@interface NSArray : NSObject {
 @public
  id* items;
  NSUInteger count;
}
- (NSUInteger)count;
- (id)objectAtIndex:(NSUInteger)index;
@end

@interface NSAutoreleasePool : NSObject {
 @public
  NSAutoreleasePool* outer;
  id* objects;
  size_t count, capacity;
}
- (void)drain;
@end

@interface NSException : NSObject {
 @public
  NSString* reason;
}
@end

static NSAutoreleasePool* current_pool;
static size_t stray_autoreleases;

@implementation NSObject
+ (void)initialize {
}
+ (id)alloc {
  NSObject* object = class_createInstance(self, 0);
  object->refs = 1;
  return object;
}
+ (id)new {
  return [[self alloc] init];
}
+ (id)retain {
  return self;
}
+ (void)release {
}
+ (ABOOL)respondsToSelector:(SEL)selector {
  return class_respondsToSelector(object_getClass((id)self), selector);
}
- (id)init {
  return self;
}
- (id)retain {
  ++refs;
  return self;
}
- (void)release {
  if (--refs == 0) [self dealloc];
}
- (id)autorelease {
  NSAutoreleasePool* pool = current_pool;
  if (!pool) {
    ++stray_autoreleases;
    return self;
  }
  if (pool->count == pool->capacity) {
    pool->capacity = pool->capacity ? pool->capacity * 2 : 16;
    pool->objects = realloc(pool->objects, pool->capacity * sizeof(id));
  }
  pool->objects[pool->count++] = self;
  return self;
}
- (void)dealloc {
  object_dispose(self);
}
- (ABOOL)respondsToSelector:(SEL)selector {
  return class_respondsToSelector(object_getClass(self), selector);
}
- (ABOOL)conformsToProtocol:(Protocol*)protocol {
  for (Class c = object_getClass(self); c; c = class_getSuperclass(c))
    if (class_conformsToProtocol(c, protocol)) return 1;
  return 0;
}
- (id)description {
  return [NSString stringWithUTF8String:class_getName(object_getClass(self))];
}
@end

@implementation NSString
+ (id)stringWithUTF8String:(const char*)text {
  NSString* string = [self new];
  string->text = strdup(text ? text : "");
  return [string autorelease];
}
- (const char*)UTF8String {
  return text;
}
- (ABOOL)isEqualToString:(NSString*)other {
  return other && strcmp(text, other->text) == 0;
}
- (id)description {
  return self;
}
- (void)dealloc {
  free(text);
  [super dealloc];
}
@end

@implementation NSArray
- (NSUInteger)count {
  return count;
}
- (id)objectAtIndex:(NSUInteger)index {
  if (index >= count) abort();
  return items[index];
}
- (void)dealloc {
  for (NSUInteger i = 0; i < count; ++i) [items[i] release];
  free(items);
  [super dealloc];
}
@end

// An autoreleased array holding `n` of `objects`, each retained.
static NSArray* array_of(id* objects, NSUInteger n) {
  NSArray* array = [NSArray new];
  array->items = calloc(n ? n : 1, sizeof(id));
  for (NSUInteger i = 0; i < n; ++i) array->items[i] = [objects[i] retain];
  array->count = n;
  return [array autorelease];
}

@implementation NSAutoreleasePool
+ (id)new {
  NSAutoreleasePool* pool = [super new];
  pool->outer = current_pool;
  current_pool = pool;
  return pool;
}
- (void)drain {
  current_pool = outer;
  for (size_t i = 0; i < count; ++i) [objects[i] release];
  free(objects);
  object_dispose(self);
}
@end

@implementation NSException
- (id)description {
  return reason;
}
- (void)dealloc {
  [reason release];
  [super dealloc];
}
@end

// ---- AppKit ------------------------------------------------------------------------------------

@class NSWindow;

@interface NSView : NSObject {
 @public
  NSView* superview;
  NSWindow* window;  // not retained
  id* subviews;
  NSUInteger subview_count;
  NSUInteger autoresizing;
  CGRect frame;
  NSString* identifier;
}
@end

@interface NSWindow : NSObject {
 @public
  NSView* content;
  NSUInteger style_mask;
  NSInteger level;
  NSUInteger behavior;
  ABOOL visible;
  ABOOL on_active_space;
  ABOOL hides_on_deactivate;
  ABOOL prevents_activation;
}
@end

// A panel adds state of its own, as AppKit's does: a window object is too small to be one.
@interface NSPanel : NSWindow {
 @public
  id panel_delegate;
  ABOOL floating;
  ABOOL becomes_key_only_if_needed;
}
@end

static const char* rejected_style_masks;

@implementation NSView
- (id)initWithFrame:(CGRect)rect {
  frame = rect;
  LOG("%g %g %g %g", rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  return self;
}
- (NSArray*)subviews {
  return array_of(subviews, subview_count);
}
- (NSWindow*)window {
  for (NSView* v = self; v; v = v->superview)
    if (v->window) return v->window;
  return nil;
}
- (void)addSubview:(NSView*)view {
  [view retain];
  [view removeFromSuperview];
  subviews = realloc(subviews, (subview_count + 1) * sizeof(id));
  subviews[subview_count++] = view;
  view->superview = self;
}
- (void)removeFromSuperview {
  NSView* parent = superview;
  if (!parent) return;
  for (NSUInteger i = 0; i < parent->subview_count; ++i) {
    if (parent->subviews[i] != self) continue;
    memmove(parent->subviews + i, parent->subviews + i + 1,
            (parent->subview_count - i - 1) * sizeof(id));
    --parent->subview_count;
    superview = nil;
    [self release];
    return;
  }
}
- (NSUInteger)autoresizingMask {
  return autoresizing;
}
- (void)setAutoresizingMask:(NSUInteger)mask {
  LOG("%lu", mask);
  autoresizing = mask;
}
- (CGRect)bounds {
  CGRect b = {{0, 0}, frame.size};
  return b;
}
- (void)dealloc {
  while (subview_count) [(NSView*)subviews[subview_count - 1] removeFromSuperview];
  free(subviews);
  [identifier release];
  [super dealloc];
}
@end

@interface StandInTextView : NSView <NSTextInputClient>
@end
@implementation StandInTextView
@end

@implementation NSWindow
- (id)init {
  on_active_space = 1;
  hides_on_deactivate = 0;
  CGRect rect = {{0, 0}, {300, 80}};
  content = [[NSView alloc] initWithFrame:rect];
  content->window = self;
  return self;
}
- (NSView*)contentView {
  LOG(NULL);
  return content;
}
- (NSUInteger)styleMask {
  LOG(NULL);
  return style_mask;
}
- (void)setStyleMask:(NSUInteger)mask {
  LOG("%lu", mask);
  if (rejected_style_masks) {
    NSException* exception = [NSException new];
    exception->reason = [[NSString stringWithUTF8String:rejected_style_masks] retain];
    @throw [exception autorelease];
  }
  style_mask = mask;
}
- (NSInteger)level {
  LOG(NULL);
  return level;
}
- (void)setLevel:(NSInteger)value {
  LOG("%ld", value);
  level = value;
}
- (void)setCollectionBehavior:(NSUInteger)value {
  LOG("%lu", value);
  behavior = value;
}
- (void)orderFrontRegardless {
  LOG(NULL);
  visible = 1;
}
- (void)orderOut:(id)sender {
  LOG(sender ? "<sender>" : "nil");
  visible = 0;
}
- (ABOOL)isOnActiveSpace {
  LOG(NULL);
  return on_active_space;
}
- (void)setHidesOnDeactivate:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  hides_on_deactivate = value;
}
- (void)_setPreventsActivation:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  prevents_activation = value;
}
- (void)dealloc {
  content->window = nil;
  [content release];
  [super dealloc];
}
@end

@implementation NSPanel
- (void)setFloatingPanel:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  floating = value;
}
- (ABOOL)isFloatingPanel {
  return floating;
}
- (id)delegate {
  return panel_delegate;
}
@end

// ---- workspace, notifications, events, the application ----------------------------------------

typedef void (^ObjectBlock)(id);

@interface NSNotificationCenter : NSObject {
 @public
  ObjectBlock* blocks;
  NSString** names;
  size_t count;
}
@end
@implementation NSNotificationCenter
- (id)addObserverForName:(NSString*)name
                  object:(id)object
                   queue:(id)queue
              usingBlock:(ObjectBlock)block {
  LOG("%s %s %s <block>", name ? name->text : "nil", object ? "<object>" : "nil",
      queue ? "<queue>" : "nil");
  blocks = realloc(blocks, (count + 1) * sizeof *blocks);
  names = realloc(names, (count + 1) * sizeof *names);
  blocks[count] = Block_copy(block);
  names[count] = [name retain];
  ++count;
  return [[NSObject new] autorelease];  // the observer token
}
@end

@interface NSWorkspace : NSObject {
 @public
  NSNotificationCenter* center;
}
@end
static NSWorkspace* shared_workspace;
@implementation NSWorkspace
+ (id)sharedWorkspace {
  if (!shared_workspace) {
    shared_workspace = [NSWorkspace new];
    shared_workspace->center = [NSNotificationCenter new];
  }
  return shared_workspace;
}
- (NSNotificationCenter*)notificationCenter {
  return center;
}
- (id)frontmostApplication {
  return nil;
}
@end

struct monitor {
  unsigned long long mask;
  ObjectBlock block;
};
static struct monitor* monitors;
static size_t monitor_count;

@interface NSEvent : NSObject
@end
@implementation NSEvent
+ (id)addGlobalMonitorForEventsMatchingMask:(unsigned long long)mask handler:(ObjectBlock)block {
  LOG("0x%llx <block>", mask);
  monitors = realloc(monitors, (monitor_count + 1) * sizeof *monitors);
  monitors[monitor_count].mask = mask;
  monitors[monitor_count].block = Block_copy(block);
  ++monitor_count;
  return [[NSObject new] autorelease];
}
@end

@interface NSApplication : NSObject {
 @public
  NSInteger policy;
}
@end
static NSApplication* shared_application;
@implementation NSApplication
+ (id)sharedApplication {
  if (!shared_application) shared_application = [NSApplication new];
  return shared_application;
}
- (ABOOL)setActivationPolicy:(NSInteger)value {
  LOG("%ld", value);
  if (value < 0 || value > 2) return 0;
  policy = value;
  return 1;
}
@end

// ---- the test side ------------------------------------------------------------------------------

void realkit_reset(void) {
  for (size_t i = 0; i < log_count; ++i) free(log_lines[i]);
  log_count = 0;
  rejected_style_masks = NULL;
}

size_t realkit_log_size(void) {
  return log_count;
}

const char* realkit_log_line(size_t index) {
  return index < log_count ? log_lines[index] : "";
}

id realkit_make_window(const char* class_name) {
  return [objc_lookUpClass(class_name) new];
}

id realkit_content_view(id window) {
  return ((NSWindow*)window)->content;
}

id realkit_make_view(const char* class_name, id parent) {
  CGRect rect = {{0, 0}, {10, 10}};
  NSView* view = [[objc_lookUpClass(class_name) alloc] initWithFrame:rect];
  if (parent) {
    [(NSView*)parent addSubview:view];
    [view release];
  }
  return view;
}

long realkit_retain_count(id object) {
  return ((NSObject*)object)->refs;
}

void realkit_reject_style_masks(const char* reason) {
  rejected_style_masks = reason;
}

size_t realkit_stray_autoreleases(void) {
  return stray_autoreleases;
}

void realkit_post(const char* name) {
  NSNotificationCenter* center = ((NSWorkspace*)[NSWorkspace sharedWorkspace])->center;
  for (size_t i = 0; i < center->count; ++i)
    if (!center->names[i] || strcmp(center->names[i]->text, name) == 0) center->blocks[i](nil);
}

void realkit_fire_global_event(int type) {
  for (size_t i = 0; i < monitor_count; ++i)
    if (monitors[i].mask & (1ull << type)) monitors[i].block(nil);
}

const char* realkit_method_types(const char* class_name, const char* selector) {
  Method method = class_getInstanceMethod(objc_lookUpClass(class_name), sel_registerName(selector));
  return method ? method_getTypeEncoding(method) : NULL;
}
