// A small AppKit stand-in in real Objective-C, for GCC's runtime (libobjc4): the classes and
// methods the macOS backend sends to, written from Apple's documentation of what each does. Every
// method a test cares about logs "Class selector args" so that message sequences can be compared
// with the C++ stand-in's. Compiled by clang with -fobjc-runtime=gcc -fblocks -fobjc-exceptions.

#include <Block.h>
#include <objc/runtime.h>
#include <pthread.h>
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
- (Class)class {
  return object_getClass(self);
}
- (ABOOL)isKindOfClass:(Class)other {
  for (Class c = object_getClass(self); c; c = class_getSuperclass(c))
    if (c == other) return 1;
  return 0;
}
@end

@implementation NSString
- (id)copy {
  return [self retain];
}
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
  id layer;
}
@end

@interface CALayer : NSObject
@end
@implementation CALayer
- (void)setCornerRadius:(double)radius {
  LOG("%g", radius);
}
- (void)setMasksToBounds:(ABOOL)value {
  LOG(value ? "YES" : "NO");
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
  ABOOL opaque;
  ABOOL shadow;
  ABOOL released_when_closed;
  ABOOL can_hide;
  ABOOL miniaturized;
  CGRect frame;  // AppKit's coordinates: bottom-left origin on the primary display
  id delegate;   // not retained, as AppKit's
  NSString* title;
  id appearance;
  id background;
  CGSize min_size;
}
- (void)setContentView:(NSView*)view;
@end

// A panel adds state of its own, as AppKit's does: a window object is too small to be one.
@interface NSPanel : NSWindow {
 @public
  id panel_delegate;
  ABOOL floating;
  ABOOL becomes_key_only_if_needed;
}
@end

// NSApp's effective appearance, and the system's (light) one, defined further down.
static id application_appearance(void);
static id system_appearance(void);

static const char* rejected_style_masks;
static const char* rejected_key;
static id key_window;
static int alert_sounds;

// What AppKit and WebKit send to their delegates, declared so that each is called with its types.
@protocol StandInDelegate
- (void)applicationWillFinishLaunching:(id)notification;
- (void)applicationDidFinishLaunching:(id)notification;
- (void)applicationWillTerminate:(id)notification;
- (ABOOL)applicationShouldHandleReopen:(id)app hasVisibleWindows:(ABOOL)visible;
- (NSUInteger)applicationShouldTerminate:(id)app;
- (void)windowDidMove:(id)notification;
- (ABOOL)windowShouldClose:(id)window;
- (void)webView:(id)view
    decidePolicyForNavigationAction:(id)action
                    decisionHandler:(void (^)(NSInteger))handler;
- (void)userContentController:(id)controller
      didReceiveScriptMessage:(id)message
                 replyHandler:(void (^)(id, id))handler;
- (void)webView:(id)view startURLSchemeTask:(id)task;
- (void)webView:(id)view didFailProvisionalNavigation:(id)navigation withError:(id)error;
- (void)webView:(id)view didFinishNavigation:(id)navigation;
- (void)orvelTrayItem:(id)item;
// WKUIDelegate.h, WKNavigationDelegate.h and WKDownloadDelegate.h.
- (void)webView:(id)view
    runJavaScriptAlertPanelWithMessage:(id)message
                      initiatedByFrame:(id)frame
                     completionHandler:(void (^)(void))handler;
- (void)webView:(id)view
    runJavaScriptConfirmPanelWithMessage:(id)message
                        initiatedByFrame:(id)frame
                       completionHandler:(void (^)(ABOOL))handler;
- (void)webView:(id)view
    runJavaScriptTextInputPanelWithPrompt:(id)prompt
                              defaultText:(id)text
                         initiatedByFrame:(id)frame
                        completionHandler:(void (^)(id))handler;
- (void)webView:(id)view
    runOpenPanelWithParameters:(id)parameters
              initiatedByFrame:(id)frame
             completionHandler:(void (^)(id))handler;
- (id)webView:(id)view
    createWebViewWithConfiguration:(id)configuration
               forNavigationAction:(id)action
                    windowFeatures:(id)features;
- (void)webView:(id)view
    decidePolicyForNavigationResponse:(id)response
                      decisionHandler:(void (^)(NSInteger))handler;
- (void)webView:(id)view navigationResponse:(id)response didBecomeDownload:(id)download;
- (void)download:(id)download
    decideDestinationUsingResponse:(id)response
                 suggestedFilename:(id)name
                 completionHandler:(void (^)(id))handler;
- (void)downloadDidFinish:(id)download;
@end

@protocol StandInMenuItem
- (SEL)action;
@end

// ---- screens ----

#define MAX_SCREENS 4
struct screen {
  CGRect frame;
  double scale;
  id object;
};
static struct screen screens[MAX_SCREENS] = {{{{0, 0}, {1440, 900}}, 1.0, nil}};
static size_t screen_count = 1;

static CGRect realkit_screen_frame(size_t index) {
  return screens[index].frame;
}
static double realkit_screen_scale(size_t index) {
  return screens[index].scale;
}
// The screen holding a point in AppKit's coordinates; the primary one when none does.
static size_t realkit_screen_at(double x, double y) {
  for (size_t i = 0; i < screen_count; ++i) {
    CGRect f = screens[i].frame;
    if (x >= f.origin.x && x < f.origin.x + f.size.width && y >= f.origin.y &&
        y < f.origin.y + f.size.height)
      return i;
  }
  return 0;
}
static id realkit_screen_object(size_t index);
// A new NSNotification (+1) whose object is `object`.
static id realkit_notification(id object);

// Key-value observing as Foundation does it: the observed object becomes an instance of a subclass
// made for its class, whose -class answers the class it had. WebKit observes the window a web view
// is put in.
static Class observed_class(id self, SEL _cmd) {
  (void)_cmd;
  return class_getSuperclass(object_getClass(self));
}
static void observe(id object) {
  Class original = object_getClass(object);
  if (strncmp(class_getName(original), "NSKVONotifying_", 15) == 0) return;
  char name[256];
  snprintf(name, sizeof name, "NSKVONotifying_%s", class_getName(original));
  Class observed = objc_lookUpClass(name);
  if (!observed) {
    observed = objc_allocateClassPair(original, name, 0);
    class_addMethod(observed, sel_registerName("class"), (IMP)observed_class, "#16@0:8");
    objc_registerClassPair(observed);
  }
  object_setClass(object, observed);
}
static int is_web_view(id view) {
  Class web_view = objc_getClass("WKWebView");
  for (Class c = object_getClass(view); c; c = class_getSuperclass(c))
    if (c == web_view) return 1;
  return 0;
}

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
  NSWindow* holder = [self window];
  if (holder && is_web_view(view)) observe(holder);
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
- (CGRect)frame {
  return frame;
}
- (CGRect)bounds {
  CGRect b = {{0, 0}, frame.size};
  return b;
}
- (id)identifier {
  return identifier;
}
- (void)setIdentifier:(NSString*)value {
  LOG("@\"%s\"", value->text);
  [value retain];
  [identifier release];
  identifier = value;
}
// Ordered NSWindowBelow (-1) with no relative view: behind every other subview.
- (void)addSubview:(NSView*)view positioned:(NSInteger)place relativeTo:(NSView*)other {
  LOG("<%s> %ld %s", class_getName(object_getClass(view)), place, other ? "<view>" : "nil");
  [self addSubview:view];
  if (place < 0 && !other && subview_count > 1) {
    memmove(subviews + 1, subviews, (subview_count - 1) * sizeof(id));
    subviews[0] = view;
  }
}
- (void)setWantsLayer:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  if (value && !layer) layer = [CALayer new];
}
- (id)layer {
  return layer;
}
- (void)dealloc {
  while (subview_count) [(NSView*)subviews[subview_count - 1] removeFromSuperview];
  free(subviews);
  [identifier release];
  [super dealloc];
}
@end

@interface NSVisualEffectView : NSView {
 @public
  id mask;
}
@end
@implementation NSVisualEffectView
- (void)setMaskImage:(id)image {
  LOG("<%s>", class_getName(object_getClass(image)));
  [image retain];
  [mask release];
  mask = image;
}
- (id)maskImage {
  return mask;
}
- (void)dealloc {
  [mask release];
  [super dealloc];
}
- (void)setMaterial:(NSInteger)value {
  LOG("%ld", value);
}
- (void)setBlendingMode:(NSInteger)value {
  LOG("%ld", value);
}
- (void)setState:(NSInteger)value {
  LOG("%ld", value);
}
@end

@interface StandInTextView : NSView <NSTextInputClient>
@end
@implementation StandInTextView
@end

// NSWindow.h: automatic window tabbing is on (YES) until the application turns it off.
static ABOOL automatic_tabbing = 1;

@implementation NSWindow
// NSWindow.h: the window validates its own menu items (NSMenuItemValidation). Zoom needs a
// resizable window here; everything else is on.
- (ABOOL)validateMenuItem:(id)item {
  SEL action = [(id<StandInMenuItem>)item action];
  if (action && strcmp(sel_getName(action), "performZoom:") == 0) return (style_mask & 8) != 0;
  return 1;
}
+ (void)setAllowsAutomaticWindowTabbing:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  automatic_tabbing = value;
}
+ (ABOOL)allowsAutomaticWindowTabbing {
  return automatic_tabbing;
}
- (void)setInitialFirstResponder:(id)view {
  LOG("<%s>", class_getName(object_getClass(view)));
}
- (id)init {
  on_active_space = 1;
  hides_on_deactivate = 0;
  can_hide = 1;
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
- (NSUInteger)collectionBehavior {
  return behavior;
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
- (ABOOL)hidesOnDeactivate {
  return hides_on_deactivate;
}
- (ABOOL)canHide {
  return can_hide;
}
- (void)setCanHide:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  can_hide = value;
}
- (void)_setPreventsActivation:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  prevents_activation = value;
}
- (id)initWithContentRect:(CGRect)rect
                styleMask:(NSUInteger)mask
                  backing:(NSUInteger)backing
                    defer:(ABOOL)defer {
  LOG("%g %g %g %g %lu %lu %s", rect.origin.x, rect.origin.y, rect.size.width, rect.size.height,
      mask, backing, defer ? "YES" : "NO");
  [self init];
  style_mask = mask;
  opaque = 1;
  shadow = 1;
  released_when_closed = 1;
  for (Class c = object_getClass(self); c; c = class_getSuperclass(c))
    if (c == objc_getClass("NSPanel")) released_when_closed = 0;
  frame = rect;
  return self;
}
- (void)setContentView:(NSView*)view {
  LOG("<%s>", class_getName(object_getClass(view)));
  [view retain];
  content->window = nil;
  [content release];
  content = view;
  content->window = self;
  content->frame.size = frame.size;
}
- (void)setReleasedWhenClosed:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  released_when_closed = value;
}
- (ABOOL)isReleasedWhenClosed {
  return released_when_closed;
}
- (void)setTitle:(NSString*)value {
  LOG("@\"%s\"", value->text);
  [value retain];
  [title release];
  title = value;
}
- (void)setContentMinSize:(CGSize)size {
  LOG("%g %g", size.width, size.height);
  min_size = size;
}
- (CGSize)contentMinSize {
  return min_size;
}
- (NSString*)title {
  return title ? title : [NSString stringWithUTF8String:""];
}
- (ABOOL)isKeyWindow {
  return key_window == self;
}
- (ABOOL)isOpaque {
  return opaque;
}
- (ABOOL)hasShadow {
  return shadow;
}
// AppKit's defaults: a window can become key when it has a title bar or a resize bar, and main
// when it also is not a panel; neither works while a modal session runs.
- (ABOOL)canBecomeKeyWindow {
  return (style_mask & ((1u << 0) | (1u << 3))) != 0;
}
- (ABOOL)canBecomeMainWindow {
  for (Class c = object_getClass(self); c; c = class_getSuperclass(c))
    if (c == objc_getClass("NSPanel")) return 0;
  return (style_mask & ((1u << 0) | (1u << 3))) != 0;
}
- (ABOOL)worksWhenModal {
  return 0;
}
- (void)setDelegate:(id)value {
  LOG(value ? "<%s>" : "nil", value ? class_getName(object_getClass(value)) : "");
  delegate = value;
}
- (id)delegate {
  return delegate;
}
- (void)setOpaque:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  opaque = value;
}
- (void)setBackgroundColor:(id)color {
  LOG("<%s>", [[color description] UTF8String]);
  background = color;
}
- (void)setHasShadow:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  shadow = value;
}
- (void)setAppearance:(id)value {
  LOG("<%s>", [[value description] UTF8String]);
  [value retain];
  [appearance release];
  appearance = value;
}
- (id)appearance {
  return appearance;
}
// Its own appearance, else the application's.
- (id)effectiveAppearance {
  return appearance ? appearance : application_appearance();
}
- (void)center {
  LOG(NULL);
  CGRect screen = realkit_screen_frame(0);
  frame.origin.x = screen.origin.x + (screen.size.width - frame.size.width) / 2;
  frame.origin.y = screen.origin.y + (screen.size.height - frame.size.height) / 2;
}
- (void)makeKeyAndOrderFront:(id)sender {
  LOG(sender ? "<sender>" : "nil");
  visible = 1;
  key_window = self;
}
- (void)makeKeyWindow {
  LOG(NULL);
  key_window = self;
}
- (ABOOL)isVisible {
  return visible;
}
- (void)deminiaturize:(id)sender {
  LOG(sender ? "<sender>" : "nil");
  miniaturized = 0;
}
- (double)backingScaleFactor {
  return realkit_screen_scale(realkit_screen_at(frame.origin.x, frame.origin.y));
}
- (CGRect)frame {
  return frame;
}
- (void)setFrameTopLeftPoint:(CGPoint)point {
  LOG("%g %g", point.x, point.y);
  frame.origin.x = point.x;
  frame.origin.y = point.y - frame.size.height;
  if (delegate && [delegate respondsToSelector:@selector(windowDidMove:)])
    [delegate windowDidMove:[realkit_notification(self) autorelease]];
}
- (void)setContentSize:(CGSize)size {
  LOG("%g %g", size.width, size.height);
  frame.size = size;
  if (content) content->frame.size = size;
}
- (id)screen {
  return realkit_screen_object(realkit_screen_at(frame.origin.x, frame.origin.y));
}
- (void)performWindowDragWithEvent:(id)event {
  LOG("<event>");
}
// A close the delegate allows orders the window out and, when it is released when closed (a
// window's default, not a panel's), lets AppKit's reference go.
// NSWindow.h: the delegate's NO leaves the window and plays the alert sound; YES closes it (a
// window not released when closed stays, hidden).
- (void)performClose:(id)sender {
  LOG(sender ? "<sender>" : "nil");
  if (delegate && ![delegate windowShouldClose:self]) {
    ++alert_sounds;
    return;
  }
  visible = 0;
  if (released_when_closed) [self autorelease];
}
- (void)dealloc {
  content->window = nil;
  [content release];
  [title release];
  [super dealloc];
}
@end

@implementation NSPanel
// AppKit's defaults for panels: hidden while the application is not active, kept when closed.
- (id)init {
  [super init];
  hides_on_deactivate = 1;
  return self;
}
- (void)setFloatingPanel:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  floating = value;
}
- (ABOOL)isFloatingPanel {
  return floating;
}
- (ABOOL)becomesKeyOnlyIfNeeded {
  return becomes_key_only_if_needed;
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
static NSNotificationCenter* default_center;
@implementation NSNotificationCenter
+ (id)defaultCenter {
  if (!default_center) default_center = [NSNotificationCenter new];
  return default_center;
}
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
- (ABOOL)openURL:(id)url {
  LOG("%s", [[url description] UTF8String]);
  return 1;
}
@end

struct monitor {
  unsigned long long mask;
  ObjectBlock block;
};
static struct monitor* monitors;
static size_t monitor_count;

typedef id (^FilterBlock)(id);
static FilterBlock local_monitor;
static NSUInteger pressed_buttons;

@interface NSEvent : NSObject {
 @public
  id window;
  NSUInteger type;
}
@end
@implementation NSEvent
+ (id)addLocalMonitorForEventsMatchingMask:(unsigned long long)mask handler:(FilterBlock)block {
  LOG("0x%llx <block>", mask);
  local_monitor = Block_copy(block);
  return [[NSObject new] autorelease];
}
+ (id)otherEventWithType:(NSUInteger)type
                location:(CGPoint)where
           modifierFlags:(NSUInteger)flags
               timestamp:(double)time
            windowNumber:(NSInteger)number
                 context:(id)context
                 subtype:(short)subtype
                   data1:(NSInteger)d1
                   data2:(NSInteger)d2 {
  (void)where, (void)flags, (void)time, (void)number, (void)context, (void)subtype, (void)d1,
      (void)d2;
  LOG("%lu", type);
  NSEvent* event = [NSEvent new];
  event->type = type;
  return [event autorelease];
}
+ (NSUInteger)pressedMouseButtons {
  return pressed_buttons;
}
- (id)window {
  return window;
}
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
  id delegate;
  id main_menu;
  id windows_menu;
  id services_menu;
  id help_menu;
  id appearance;  // nil: the system's, as AppKit starts
  ABOOL stop_asked;
  ABOOL stopped;
  ABOOL active;
  ABOOL finishing_launch;
  ABOOL menu_bar_dead;
  ABOOL terminate_later;
}
- (void)endProcess;
@end
static NSApplication* shared_application;
static int macos_major = 14;
int realkit_main_queue_run_one(void);  // the test bed's main queue (loop.cc)

@implementation NSApplication
+ (id)sharedApplication {
  if (!shared_application) shared_application = [NSApplication new];
  return shared_application;
}
// The application is an agent (LSUIElement): it starts with the accessory policy. Made regular
// while it finishes launching, it gets a Dock icon and a menu bar that does not respond: the known
// first-launch failure. Made regular before (applicationWillFinishLaunching:) or later, it works.
- (ABOOL)setActivationPolicy:(NSInteger)value {
  LOG("%ld", value);
  if (value < 0 || value > 2) return 0;
  if (finishing_launch && value == 0 && policy != 0) menu_bar_dead = 1;
  policy = value;
  return 1;
}
- (void)setDelegate:(id)value {
  LOG("<%s>", class_getName(object_getClass(value)));
  delegate = value;
}
- (void)setMainMenu:(id)menu {
  LOG("<menu>");
  [menu retain];
  [main_menu release];
  main_menu = menu;
}
- (void)setWindowsMenu:(id)menu {
  LOG("<menu>");
  windows_menu = menu;
}
- (void)setServicesMenu:(id)menu {
  LOG("<menu>");
  services_menu = menu;
}
- (void)setHelpMenu:(id)menu {
  LOG("<menu>");
  help_menu = menu;
}
- (id)mainMenu {
  return main_menu;
}
- (id)windowsMenu {
  return windows_menu;
}
- (id)servicesMenu {
  return services_menu;
}
- (id)helpMenu {
  return help_menu;
}
- (NSInteger)activationPolicy {
  return policy;
}
// NSAppearanceCustomization: strong, nil until set; windows without their own inherit it.
- (void)setAppearance:(id)value {
  LOG("<%s>", [[value description] UTF8String]);
  [value retain];
  [appearance release];
  appearance = value;
}
- (id)appearance {
  return appearance;
}
- (id)effectiveAppearance {
  return appearance ? appearance : system_appearance();
}
// As AppKit on the system the bed plays (realkit_set_macos): from macOS 14 on, -activate brings
// the application forward and -activateIgnoringOtherApps: does nothing.
- (ABOOL)respondsToSelector:(SEL)selector {
  if (sel_isEqual(selector, @selector(activate)) && macos_major < 14) return 0;
  return [super respondsToSelector:selector];
}
- (void)activate {
  LOG(NULL);
  if (macos_major < 14) abort();  // not there before macOS 14
  active = 1;
}
- (void)activateIgnoringOtherApps:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  if (macos_major < 14) active = 1;
}
// The loop: launch, then the main queue's work until -stop: has been followed by an event. A
// queue that runs dry ends it too, so that a test never hangs.
- (void)run {
  LOG(NULL);
  stop_asked = stopped = 0;
  policy = 1;
  menu_bar_dead = 0;
  if ([delegate respondsToSelector:@selector(applicationWillFinishLaunching:)])
    [delegate applicationWillFinishLaunching:nil];
  finishing_launch = 1;
  [delegate applicationDidFinishLaunching:nil];
  finishing_launch = 0;
  while (!stopped)
    if (!realkit_main_queue_run_one()) break;
}
- (void)stop:(id)sender {
  LOG(sender ? "<sender>" : "nil");
  stop_asked = 1;
}
- (void)postEvent:(id)event atStart:(ABOOL)front {
  LOG("<event> %s", front ? "YES" : "NO");
  if (stop_asked) stopped = 1;
}
// As AppKit documents it: the delegate's answer decides. NSTerminateCancel (0) cancels, and with
// it a logout or shutdown that asked; NSTerminateLater (2) waits for
// -replyToApplicationShouldTerminate:; NSTerminateNow (1) tells the delegate the application will
// terminate and ends the process with exit(0): -run never returns.
- (void)terminate:(id)sender {
  LOG(sender ? "<sender>" : "nil");
  const NSUInteger reply = [delegate respondsToSelector:@selector(applicationShouldTerminate:)]
                               ? [delegate applicationShouldTerminate:self]
                               : 1;
  if (reply == 2) terminate_later = 1;
  if (reply == 1) [self endProcess];
}
- (void)replyToApplicationShouldTerminate:(ABOOL)yes {
  LOG(yes ? "YES" : "NO");
  if (!terminate_later) abort();  // only after NSTerminateLater
  terminate_later = 0;
  if (yes) [self endProcess];
}
- (void)endProcess {
  if ([delegate respondsToSelector:@selector(applicationWillTerminate:)])
    [delegate applicationWillTerminate:nil];
  exit(0);
}
@end

@interface NSNotification : NSObject {
 @public
  id object;
}
@end
@implementation NSNotification
- (id)object {
  return object;
}
@end

static id realkit_notification(id object) {
  NSNotification* note = [NSNotification new];
  note->object = object;
  return note;
}

@interface NSScreen : NSObject {
 @public
  size_t index;
}
@end
@implementation NSScreen
+ (id)screens {
  id objects[MAX_SCREENS];
  for (size_t i = 0; i < screen_count; ++i) objects[i] = realkit_screen_object(i);
  return array_of(objects, screen_count);
}
- (CGRect)frame {
  return screens[index].frame;
}
- (double)backingScaleFactor {
  return screens[index].scale;
}
- (id)localizedName {
  char name[32];
  snprintf(name, sizeof name, "Display %zu", index + 1);
  return [NSString stringWithUTF8String:name];
}
@end

static id realkit_screen_object(size_t index) {
  if (!screens[index].object) {
    NSScreen* screen = [NSScreen new];
    screen->index = index;
    screens[index].object = screen;
  }
  return screens[index].object;
}

// ---- values ----

@interface NSURL : NSObject {
 @public
  NSString* text;
}
@end
@implementation NSURL
+ (id)URLWithString:(NSString*)string {
  if (!string || !strchr(string->text, ':')) return nil;
  NSURL* url = [NSURL new];
  url->text = [string retain];
  return [url autorelease];
}
+ (id)fileURLWithPath:(NSString*)path {
  char text[1024];
  snprintf(text, sizeof text, "file://%s", path->text);
  return [NSURL URLWithString:[NSString stringWithUTF8String:text]];
}
- (id)absoluteString {
  return text;
}
- (id)description {
  return text;
}
- (id)path {
  const char* start = strstr(text->text, "://");
  start = start ? strchr(start + 3, '/') : NULL;
  if (!start) return [NSString stringWithUTF8String:""];
  size_t n = strcspn(start, "?#");
  char* path = strndup(start, n);
  id out = [NSString stringWithUTF8String:path];
  free(path);
  return out;
}
- (void)dealloc {
  [text release];
  [super dealloc];
}
@end

@interface NSURLRequest : NSObject {
 @public
  NSURL* url;
}
@end
@implementation NSURLRequest
+ (id)requestWithURL:(NSURL*)value {
  NSURLRequest* request = [NSURLRequest new];
  request->url = [value retain];
  return [request autorelease];
}
- (id)URL {
  return url;
}
- (void)dealloc {
  [url release];
  [super dealloc];
}
@end

// Named stand-ins: each describes itself by its name (colors, appearances, fonts, images).
@interface StandInNamed : NSObject {
 @public
  char name[64];
  double size;
}
@end
@implementation StandInNamed
- (id)description {
  return [NSString stringWithUTF8String:name];
}
- (double)pointSize {
  return size;
}
@end
static id named(Class cls, const char* name, double size) {
  StandInNamed* object = [cls new];
  snprintf(object->name, sizeof object->name, "%s", name);
  object->size = size;
  return [object autorelease];
}

@interface NSColor : StandInNamed
@end
@implementation NSColor
+ (id)clearColor {
  return named(self, "clearColor", 0);
}
+ (id)blackColor {
  return named(self, "blackColor", 0);
}
- (void)set {
  LOG("%s", name);
}
@end

@interface NSBezierPath : NSObject
@end
@implementation NSBezierPath
+ (id)bezierPathWithRoundedRect:(CGRect)rect xRadius:(double)x yRadius:(double)y {
  LOG("{%g,%g,%g,%g} %g %g", rect.origin.x, rect.origin.y, rect.size.width, rect.size.height, x, y);
  return [[NSBezierPath new] autorelease];
}
- (void)fill {
  LOG(NULL);
}
@end
@interface NSAppearance : StandInNamed
@end
@implementation NSAppearance
+ (id)appearanceNamed:(NSString*)name {
  return named(self, name->text, 0);
}
- (id)name {
  return [NSString stringWithUTF8String:self->name];
}
@end
static id system_appearance(void) {
  return [NSAppearance appearanceNamed:[NSString stringWithUTF8String:"NSAppearanceNameAqua"]];
}
static id application_appearance(void) {
  return [[NSApplication sharedApplication] effectiveAppearance];
}
@interface NSFont : StandInNamed
@end
@implementation NSFont
+ (id)menuBarFontOfSize:(double)size {
  return named(self, "menuBar", size ? size : 13);
}
+ (id)monospacedDigitSystemFontOfSize:(double)size weight:(double)weight {
  (void)weight;
  return named(self, "monospacedDigits", size);
}
@end
@interface NSNumber : StandInNamed
@end
@implementation NSNumber
+ (id)numberWithBool:(ABOOL)value {
  return named(self, value ? "YES" : "NO", value);
}
@end

@interface NSData : NSObject {
 @public
  NSUInteger length;
}
@end
@implementation NSData
+ (id)dataWithBytes:(const void*)bytes length:(NSUInteger)n {
  (void)bytes;
  NSData* data = [NSData new];
  data->length = n;
  return [data autorelease];
}
@end

typedef struct {
  double top, left, bottom, right;
} NSEdgeInsets;

@interface NSImage : NSObject {
 @public
  CGSize size;
  ABOOL template_image;
  ABOOL (^drawing)(CGRect);
}
@end
@implementation NSImage
// NSImage.h (macOS 10.8): the handler draws the image when AppKit needs it, into a rect of the
// image's size.
+ (id)imageWithSize:(CGSize)value flipped:(ABOOL)flipped drawingHandler:(ABOOL (^)(CGRect))handler {
  LOG("%g %g %s", value.width, value.height, flipped ? "YES" : "NO");
  NSImage* image = [NSImage new];
  image->size = value;
  image->drawing = Block_copy(handler);
  return [image autorelease];
}
- (void)setCapInsets:(NSEdgeInsets)insets {
  LOG("%g %g %g %g", insets.top, insets.left, insets.bottom, insets.right);
}
- (void)setResizingMode:(NSInteger)mode {
  LOG("%ld", mode);
}
- (void)dealloc {
  if (drawing) Block_release(drawing);
  [super dealloc];
}
- (id)initWithData:(NSData*)data {
  LOG("<%lu bytes>", data ? data->length : 0ul);
  return data && data->length ? self : nil;
}
- (void)setSize:(CGSize)value {
  LOG("%g %g", value.width, value.height);
  size = value;
}
- (void)setTemplate:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  template_image = value;
}
- (id)description {
  return [NSString stringWithUTF8String:"NSImage"];
}
@end

// One key and its value: all a failed load's userInfo needs here.
@interface NSDictionary : NSObject {
 @public
  NSString* key;
  id value;
}
@end
@implementation NSDictionary
- (id)objectForKey:(NSString*)wanted {
  return key && [key isEqualToString:wanted] ? value : nil;
}
@end

@interface NSError : NSObject {
 @public
  NSString* domain;
  NSInteger code;
  NSDictionary* info;
}
@end
@implementation NSError
+ (id)errorWithDomain:(NSString*)domain code:(NSInteger)code userInfo:(id)info {
  NSError* error = [NSError new];
  error->domain = [domain retain];
  error->code = code;
  error->info = [info retain];
  return [error autorelease];
}
- (NSInteger)code {
  return code;
}
- (id)userInfo {
  return info;
}
- (id)description {
  char text[128];
  snprintf(text, sizeof text, "%s %ld", domain->text, code);
  return [NSString stringWithUTF8String:text];
}
@end

// ---- menus and the status bar ----

@interface NSMenuItem : NSObject {
 @public
  NSString* title;
  SEL action;
  NSString* key;
  NSUInteger modifiers;
  id submenu;
  id target;
  id represented;
  ABOOL enabled;
  ABOOL separator;
}
@end
@implementation NSMenuItem
+ (id)separatorItem {
  NSMenuItem* item = [NSMenuItem new];
  item->separator = 1;
  return [item autorelease];
}
- (id)initWithTitle:(NSString*)value action:(SEL)selector keyEquivalent:(NSString*)equivalent {
  title = [value retain];
  action = selector;
  key = [equivalent retain];
  enabled = 1;
  return self;
}
- (void)setKeyEquivalentModifierMask:(NSUInteger)mask {
  modifiers = mask;
}
- (NSUInteger)keyEquivalentModifierMask {
  return modifiers;
}
- (NSString*)title {
  return title;
}
- (NSString*)keyEquivalent {
  return key;
}
- (SEL)action {
  return action;
}
- (id)submenu {
  return submenu;
}
- (ABOOL)isSeparatorItem {
  return separator;
}
- (void)setSubmenu:(id)menu {
  submenu = [menu retain];
}
- (void)setTarget:(id)value {
  target = value;
}
- (void)setRepresentedObject:(id)value {
  represented = [value retain];
}
- (id)representedObject {
  return represented;
}
- (void)setEnabled:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  enabled = value;
}
- (void)setTitle:(NSString*)value {
  LOG("@\"%s\"", value->text);
  [value retain];
  [title release];
  title = value;
}
@end

@interface NSMenu : NSObject {
 @public
  NSString* title;
  id items[32];
  size_t count;
  ABOOL autoenables;
}
@end
@implementation NSMenu
- (id)initWithTitle:(NSString*)value {
  title = [value retain];
  autoenables = 1;
  return self;
}
- (void)setAutoenablesItems:(ABOOL)value {
  LOG(value ? "YES" : "NO");
  autoenables = value;
}
- (void)addItem:(id)item {
  if (count < 32) items[count++] = [item retain];
}
- (NSInteger)numberOfItems {
  return (NSInteger)count;
}
- (id)itemAtIndex:(NSInteger)index {
  return index >= 0 && (size_t)index < count ? items[index] : nil;
}
@end

@interface NSStatusBarButton : NSObject {
 @public
  id image;
  NSString* tooltip;
  NSString* title;
  id font;
}
@end
@implementation NSStatusBarButton
- (void)setImage:(id)value {
  LOG("<%s>", [[value description] UTF8String]);
  image = [value retain];
}
- (void)setToolTip:(NSString*)value {
  LOG("@\"%s\"", value->text);
  tooltip = [value retain];
}
- (void)setFont:(id)value {
  LOG("<%s %g>", [[value description] UTF8String], [value pointSize]);
  font = value;
}
- (void)setTitle:(NSString*)value {
  LOG("@\"%s\"", value->text);
  title = [value retain];
}
@end

@interface NSStatusItem : NSObject {
 @public
  NSStatusBarButton* button;
  NSMenu* menu;
}
@end
@implementation NSStatusItem
- (id)button {
  return button;
}
- (void)setMenu:(NSMenu*)value {
  LOG("<menu of %zu>", value->count);
  menu = [value retain];
}
@end

static NSStatusItem* status_item;
@interface NSStatusBar : NSObject
@end
@implementation NSStatusBar
+ (id)systemStatusBar {
  return self;
}
+ (id)statusItemWithLength:(double)length {
  LOG("%g", length);
  // The bar holds its items; the caller gets a reference it does not own.
  [status_item release];
  status_item = [NSStatusItem new];
  status_item->button = [NSStatusBarButton new];
  return status_item;
}
@end

// ---- WebKit ----

@interface WKProcessPool : NSObject
@end
@implementation WKProcessPool
@end

@interface WKContentWorld : NSObject
@end
static id page_world;
@implementation WKContentWorld
+ (id)pageWorld {
  if (!page_world) page_world = [WKContentWorld new];
  return page_world;
}
@end

@interface WKUserScript : NSObject {
 @public
  NSString* source;
  NSInteger time;
  ABOOL main_frame_only;
}
@end
@implementation WKUserScript
- (id)initWithSource:(NSString*)text injectionTime:(NSInteger)when forMainFrameOnly:(ABOOL)main {
  source = [text retain];
  time = when;
  main_frame_only = main;
  return self;
}
@end

@interface WKUserContentController : NSObject {
 @public
  id scripts[8];
  size_t script_count;
  id handler;
  id world;
  NSString* handler_name;
}
@end
@implementation WKUserContentController
- (void)addUserScript:(WKUserScript*)script {
  LOG("<%s %ld %s>",
      strncmp(script->source->text, "window.orvelMacVersion", 22) == 0 ? "version"
      : strstr(script->source->text, "orvelMacInvoke")                 ? "bridge"
                                                                       : "script",
      script->time, script->main_frame_only ? "main-frame" : "all-frames");
  if (script_count < 8) scripts[script_count++] = [script retain];
}
- (void)addScriptMessageHandlerWithReply:(id)value contentWorld:(id)w name:(NSString*)name {
  LOG("<%s> %s @\"%s\"", class_getName(object_getClass(value)), w == page_world ? "page" : "other",
      name->text);
  handler = value;
  world = w;
  handler_name = [name retain];
}
@end

@interface WKWebViewConfiguration : NSObject {
 @public
  WKUserContentController* controller;
  id pool;
  id scheme_handler;
  NSString* scheme;
}
@end
@implementation WKWebViewConfiguration
- (id)init {
  controller = [WKUserContentController new];
  return self;
}
- (void)setProcessPool:(id)value {
  pool = [value retain];
}
- (id)userContentController {
  return controller;
}
- (void)setURLSchemeHandler:(id)value forURLScheme:(NSString*)name {
  LOG("<%s> @\"%s\"", class_getName(object_getClass(value)), name->text);
  scheme_handler = value;
  scheme = [name retain];
}
- (void)dealloc {
  [controller release];
  [super dealloc];
}
@end

@interface WKWebView : NSView {
 @public
  WKWebViewConfiguration* configuration;
  id navigation_delegate;
  id ui_delegate;
  NSURL* url;
  ABOOL draws_background;
  id appearance;
  char last_script[1024];
}
@end
@implementation WKWebView
- (id)initWithFrame:(CGRect)rect configuration:(WKWebViewConfiguration*)config {
  [super initWithFrame:rect];
  configuration = [config retain];
  draws_background = 1;
  return self;
}
- (void)setNavigationDelegate:(id)value {
  LOG(value ? "<%s>" : "nil", value ? class_getName(object_getClass(value)) : "");
  navigation_delegate = value;
}
- (void)setUIDelegate:(id)value {
  LOG(value ? "<%s>" : "nil", value ? class_getName(object_getClass(value)) : "");
  ui_delegate = value;
}
- (void)loadRequest:(NSURLRequest*)request {
  LOG("%s", request->url->text->text);
  [request->url retain];
  [url release];
  url = request->url;
}
- (id)URL {
  return url;
}
- (void)loadSimulatedRequest:(NSURLRequest*)request responseHTMLString:(NSString*)html {
  LOG("%s %s", request->url->text->text,
      strstr(html->text, "<html class=\"compact\"") ? "<compact offline page>" : "<offline page>");
  [request->url retain];
  [url release];
  url = request->url;
}
- (void)evaluateJavaScript:(NSString*)script completionHandler:(id)handler {
  LOG("%s", script->text);
  (void)handler;
}
- (void)setValue:(id)value forKey:(NSString*)key {
  LOG("<%s> @\"%s\"", [[value description] UTF8String], key->text);
  if (rejected_key && strcmp(key->text, rejected_key) == 0) {
    // What key-value coding raises for a key the class does not have.
    NSException* exception = [NSException new];
    char reason[256];
    snprintf(reason, sizeof reason,
             "[<WKWebView> setValue:forUndefinedKey:]: this class is not key value "
             "coding-compliant for the key %s.",
             key->text);
    exception->reason = [[NSString stringWithUTF8String:reason] retain];
    @throw [exception autorelease];
  }
  if (strcmp(key->text, "drawsBackground") == 0) draws_background = [value pointSize] != 0;
}
- (void)setInspectable:(ABOOL)value {
  LOG(value ? "YES" : "NO");
}
- (void)setAppearance:(id)value {
  LOG("<%s>", [[value description] UTF8String]);
  appearance = value;
}
- (void)dealloc {
  [configuration release];
  [url release];
  [super dealloc];
}
@end

@interface WKSecurityOrigin : NSObject {
 @public
  NSString* scheme;
  NSString* host;
  NSInteger port;
}
@end
@implementation WKSecurityOrigin
- (id)protocol {
  return scheme;
}
- (id)host {
  return host;
}
- (NSInteger)port {
  return port;
}
@end

@interface WKFrameInfo : NSObject {
 @public
  ABOOL main;
  WKSecurityOrigin* origin;
}
@end
@implementation WKFrameInfo
- (ABOOL)isMainFrame {
  return main;
}
- (id)securityOrigin {
  return origin;
}
@end

@interface WKNavigationAction : NSObject {
 @public
  WKFrameInfo* target;
  NSURLRequest* request;
  ABOOL download;
}
@end
@implementation WKNavigationAction
- (id)targetFrame {
  return target;
}
// WKNavigationAction.h: YES for a link with the download attribute (macOS 11.3).
- (ABOOL)shouldPerformDownload {
  return download;
}
- (id)request {
  return request;
}
@end

@interface WKScriptMessage : NSObject {
 @public
  NSString* body;
  WKFrameInfo* frame;
  id view;
}
@end
@implementation WKScriptMessage
- (id)body {
  return body;
}
- (id)frameInfo {
  return frame;
}
- (id)webView {
  return view;
}
@end

@interface WKURLSchemeTask : NSObject {
 @public
  NSURLRequest* request;
  char outcome[256];
}
@end
@implementation WKURLSchemeTask
- (id)request {
  return request;
}
- (void)didReceiveResponse:(id)response {
  (void)response;
  strcat(outcome, "response ");
}
- (void)didReceiveData:(NSData*)data {
  char text[48];
  snprintf(text, sizeof text, "data %lu ", data->length);
  strcat(outcome, text);
}
- (void)didFinish {
  strcat(outcome, "finish");
}
- (void)didFailWithError:(id)error {
  strcat(outcome, "fail ");
  strcat(outcome, [[error description] UTF8String]);
}
@end

@interface NSURLResponse : NSObject
@end
@implementation NSURLResponse
- (id)initWithURL:(id)url
                 MIMEType:(NSString*)type
    expectedContentLength:(NSInteger)length
         textEncodingName:(NSString*)encoding {
  LOG("%s %ld %s", type->text, length, encoding->text);
  (void)url;
  return self;
}
@end

// ---- what WebKit leaves to its UI delegate: panels, new windows, downloads ----

// The answers the user gives: the button of the next modal session (NSModalResponse), the text
// typed into a prompt, the files chosen in an open panel.
static NSInteger next_modal_response = 1000;
static char typed_text[256];
static char chosen_paths[512];

@interface NSTextField : NSView {
 @public
  NSString* value;
}
@end
@implementation NSTextField
- (void)setStringValue:(NSString*)text {
  LOG("@\"%s\"", text->text);
  [text retain];
  [value release];
  value = text;
}
- (id)stringValue {
  return value ? value : [NSString stringWithUTF8String:""];
}
- (void)dealloc {
  [value release];
  [super dealloc];
}
@end

@interface NSAlert : NSObject {
 @public
  NSString* message;
  NSUInteger buttons;
  id accessory;
  NSWindow* window;
}
@end
@implementation NSAlert
- (void)setMessageText:(NSString*)text {
  LOG("@\"%s\"", text->text);
  [text retain];
  [message release];
  message = text;
}
- (id)addButtonWithTitle:(NSString*)title {
  LOG("@\"%s\"", title->text);
  ++buttons;
  return nil;
}
- (void)setAccessoryView:(id)view {
  LOG("<%s>", class_getName(object_getClass(view)));
  [view retain];
  [accessory release];
  accessory = view;
}
- (id)window {
  if (!window) window = [NSWindow new];
  return window;
}
// NSAlert.h: the first button answers NSAlertFirstButtonReturn (1000), the second 1001.
- (NSInteger)runModal {
  LOG("%lu buttons, app %s", buttons,
      ((NSApplication*)[NSApplication sharedApplication])->active ? "active" : "inactive");
  if (accessory && typed_text[0])
    [(NSTextField*)accessory setStringValue:[NSString stringWithUTF8String:typed_text]];
  return next_modal_response;
}
- (void)dealloc {
  [message release];
  [accessory release];
  [window release];
  [super dealloc];
}
@end

@interface NSOpenPanel : NSObject {
 @public
  ABOOL files, directories, multiple;
}
@end
@implementation NSOpenPanel
+ (id)openPanel {
  return [[NSOpenPanel new] autorelease];
}
- (void)setCanChooseFiles:(ABOOL)value {
  files = value;
}
- (void)setCanChooseDirectories:(ABOOL)value {
  directories = value;
}
- (void)setAllowsMultipleSelection:(ABOOL)value {
  multiple = value;
}
// NSSavePanel.h: NSModalResponseOK (1) when the user chose, NSModalResponseCancel (0) otherwise.
- (NSInteger)runModal {
  LOG("files %s, directories %s, multiple %s, app %s", files ? "YES" : "NO",
      directories ? "YES" : "NO", multiple ? "YES" : "NO",
      ((NSApplication*)[NSApplication sharedApplication])->active ? "active" : "inactive");
  return next_modal_response;
}
- (id)URLs {
  id urls[8];
  NSUInteger n = 0;
  char copy[512];
  snprintf(copy, sizeof copy, "%s", chosen_paths);
  for (char* path = strtok(copy, " "); path && n < 8; path = strtok(NULL, " "))
    urls[n++] = [NSURL fileURLWithPath:[NSString stringWithUTF8String:path]];
  return array_of(urls, n);
}
@end

@interface WKOpenPanelParameters : NSObject {
 @public
  ABOOL multiple, directories;
}
@end
@implementation WKOpenPanelParameters
- (ABOOL)allowsMultipleSelection {
  return multiple;
}
- (ABOOL)allowsDirectories {
  return directories;
}
@end

@interface WKWindowFeatures : NSObject
@end
@implementation WKWindowFeatures
@end

@interface NSHTTPURLResponse : NSURLResponse {
 @public
  NSString* disposition;
}
@end
@implementation NSHTTPURLResponse
- (id)valueForHTTPHeaderField:(NSString*)field {
  return strcasecmp(field->text, "Content-Disposition") == 0 ? disposition : nil;
}
- (void)dealloc {
  [disposition release];
  [super dealloc];
}
@end

@interface WKNavigationResponse : NSObject {
 @public
  ABOOL can_show;
  id response;
}
@end
@implementation WKNavigationResponse
- (ABOOL)canShowMIMEType {
  return can_show;
}
- (id)response {
  return response;
}
@end

@interface WKDownload : NSObject {
 @public
  id delegate;
  NSURLRequest* request;
}
@end
@implementation WKDownload
- (void)setDelegate:(id)value {
  delegate = value;
}
- (id)originalRequest {
  return request;
}
@end

// ---- ServiceManagement ----

// What the system says of a legacy agent (SMAppServiceStatus); enabled unless a test says.
static NSInteger legacy_status = 1;

@interface SMAppService : NSObject
@end
@implementation SMAppService
+ (NSInteger)statusForLegacyURL:(NSURL*)url {
  LOG("%s", url->text->text);
  return legacy_status;
}
@end

int realkit_draw_mask(id effect_view) {
  NSImage* image = ((NSVisualEffectView*)effect_view)->mask;
  if (!image || !image->drawing) return -1;
  CGRect rect = {{0, 0}, image->size};
  return image->drawing(rect);
}

void realkit_set_legacy_status(long status) {
  legacy_status = status;
}

// ---- the test side ------------------------------------------------------------------------------

void realkit_set_screens(size_t count, const double* frames, const double* scales) {
  for (size_t i = 0; i < count && i < MAX_SCREENS; ++i) {
    CGRect f = {{frames[4 * i], frames[4 * i + 1]}, {frames[4 * i + 2], frames[4 * i + 3]}};
    screens[i].frame = f;
    screens[i].scale = scales[i];
  }
  screen_count = count < MAX_SCREENS ? count : MAX_SCREENS;
}

id realkit_app_delegate(void) {
  return ((NSApplication*)[NSApplication sharedApplication])->delegate;
}

int realkit_menu_bar_works(void) {
  return !((NSApplication*)[NSApplication sharedApplication])->menu_bar_dead;
}

NSInteger realkit_activation_policy(void) {
  return ((NSApplication*)[NSApplication sharedApplication])->policy;
}

void realkit_terminate(void) {
  [(NSApplication*)[NSApplication sharedApplication] terminate:nil];
}

int realkit_reopen(void) {
  return [realkit_app_delegate() applicationShouldHandleReopen:[NSApplication sharedApplication]
                                             hasVisibleWindows:0];
}

void realkit_close(id window) {
  [(NSWindow*)window performClose:nil];
}

int realkit_alert_sounds(void) {
  return alert_sounds;
}

id realkit_key_window(void) {
  return key_window;
}

void realkit_mouse_down(id window, int held) {
  NSEvent* event = [NSEvent new];
  event->window = window;
  event->type = 1;
  pressed_buttons = held ? 1 : 0;
  if (local_monitor) local_monitor(event);
  [event release];
}

static WKFrameInfo* frame_info(int main, const char* scheme, const char* host, long port) {
  WKFrameInfo* info = [[WKFrameInfo new] autorelease];
  info->main = main;
  info->origin = [[WKSecurityOrigin new] autorelease];
  info->origin->scheme = [NSString stringWithUTF8String:scheme];
  info->origin->host = [NSString stringWithUTF8String:host];
  info->origin->port = port;
  return info;
}

int realkit_navigate(id web_view, const char* url, int target) {
  return realkit_navigate_download(web_view, url, target, 0);
}

int realkit_navigate_download(id web_view, const char* url, int target, int download) {
  __block int decision = -1;
  WKNavigationAction* action = [[WKNavigationAction new] autorelease];
  action->download = download;
  action->target = target < 0 ? nil : frame_info(target, "https", "example.com", 0);
  action->request =
      [NSURLRequest requestWithURL:[NSURL URLWithString:[NSString stringWithUTF8String:url]]];
  [((WKWebView*)web_view)->navigation_delegate webView:web_view
                       decidePolicyForNavigationAction:action
                                       decisionHandler:^(NSInteger policy) {
                                         decision = (int)policy;
                                       }];
  return decision;
}

// What a completion handler heard: one answer, or a fault WebKit's call checker would raise for.
static char handler_text[1024];
static int handler_calls;
static const char* handler_outcome(void) {
  static char out[1100];
  if (handler_calls != 1)
    snprintf(out, sizeof out, "called %d times", handler_calls);
  else
    snprintf(out, sizeof out, "%s", handler_text);
  return out;
}

const char* realkit_js_panel(id web_view, const char* kind, const char* message, long button,
                             const char* typed) {
  id delegate = ((WKWebView*)web_view)->ui_delegate;
  if (!delegate) return "no UI delegate";
  next_modal_response = button;
  snprintf(typed_text, sizeof typed_text, "%s", typed ? typed : "");
  handler_calls = 0;
  handler_text[0] = 0;
  NSString* text = [NSString stringWithUTF8String:message];
  WKFrameInfo* frame = frame_info(1, "http", "localhost", 5173);
  if (strcmp(kind, "alert") == 0) {
    [delegate webView:web_view
        runJavaScriptAlertPanelWithMessage:text
                          initiatedByFrame:frame
                         completionHandler:^(void) {
                           ++handler_calls;
                           snprintf(handler_text, sizeof handler_text, "done");
                         }];
  } else if (strcmp(kind, "confirm") == 0) {
    [delegate webView:web_view
        runJavaScriptConfirmPanelWithMessage:text
                            initiatedByFrame:frame
                           completionHandler:^(ABOOL result) {
                             ++handler_calls;
                             snprintf(handler_text, sizeof handler_text, "%s",
                                      result ? "YES" : "NO");
                           }];
  } else {
    [delegate webView:web_view
        runJavaScriptTextInputPanelWithPrompt:text
                                  defaultText:[NSString stringWithUTF8String:"25"]
                             initiatedByFrame:frame
                            completionHandler:^(NSString* result) {
                              ++handler_calls;
                              snprintf(handler_text, sizeof handler_text, "%s",
                                       result ? result->text : "nil");
                            }];
  }
  typed_text[0] = 0;
  return handler_outcome();
}

const char* realkit_open_panel(id web_view, int multiple, int directories, long response,
                               const char* paths) {
  id delegate = ((WKWebView*)web_view)->ui_delegate;
  if (!delegate) return "no UI delegate";
  next_modal_response = response;
  snprintf(chosen_paths, sizeof chosen_paths, "%s", paths);
  handler_calls = 0;
  handler_text[0] = 0;
  WKOpenPanelParameters* parameters = [[WKOpenPanelParameters new] autorelease];
  parameters->multiple = multiple;
  parameters->directories = directories;
  [delegate webView:web_view
      runOpenPanelWithParameters:parameters
                initiatedByFrame:frame_info(1, "http", "localhost", 5173)
               completionHandler:^(NSArray* urls) {
                 ++handler_calls;
                 if (!urls) {
                   snprintf(handler_text, sizeof handler_text, "nil");
                   return;
                 }
                 for (NSUInteger i = 0; i < urls->count; ++i) {
                   size_t used = strlen(handler_text);
                   snprintf(handler_text + used, sizeof handler_text - used, "%s%s", i ? " " : "",
                            ((NSURL*)urls->items[i])->text->text);
                 }
               }];
  return handler_outcome();
}

const char* realkit_new_window(id web_view, const char* url) {
  id delegate = ((WKWebView*)web_view)->ui_delegate;
  if (!delegate) return "no UI delegate";
  WKNavigationAction* action = [[WKNavigationAction new] autorelease];
  action->request =
      [NSURLRequest requestWithURL:[NSURL URLWithString:[NSString stringWithUTF8String:url]]];
  id made = [delegate webView:web_view
      createWebViewWithConfiguration:((WKWebView*)web_view)->configuration
                 forNavigationAction:action
                      windowFeatures:[[WKWindowFeatures new] autorelease]];
  return made ? "a web view" : "nil";
}

int realkit_response(id web_view, const char* url, int can_show, const char* disposition) {
  id delegate = ((WKWebView*)web_view)->navigation_delegate;
  __block int decision = -1;
  __block int calls = 0;
  NSHTTPURLResponse* response = [[NSHTTPURLResponse new] autorelease];
  (void)url;
  if (disposition) response->disposition = [[NSString stringWithUTF8String:disposition] retain];
  WKNavigationResponse* navigation_response = [[WKNavigationResponse new] autorelease];
  navigation_response->can_show = can_show;
  navigation_response->response = response;
  [delegate webView:web_view
      decidePolicyForNavigationResponse:navigation_response
                        decisionHandler:^(NSInteger policy) {
                          ++calls;
                          decision = (int)policy;
                        }];
  return calls == 1 ? decision : -2;
}

const char* realkit_download(id web_view, const char* url, const char* suggested) {
  id delegate = ((WKWebView*)web_view)->navigation_delegate;
  WKDownload* download = [[WKDownload new] autorelease];
  download->request =
      [NSURLRequest requestWithURL:[NSURL URLWithString:[NSString stringWithUTF8String:url]]];
  [delegate webView:web_view
      navigationResponse:[[WKNavigationResponse new] autorelease]
       didBecomeDownload:download];
  if (!download->delegate) return "no download delegate";
  handler_calls = 0;
  handler_text[0] = 0;
  [download->delegate download:download
      decideDestinationUsingResponse:[[NSURLResponse new] autorelease]
                   suggestedFilename:[NSString stringWithUTF8String:suggested]
                   completionHandler:^(NSURL* destination) {
                     ++handler_calls;
                     snprintf(handler_text, sizeof handler_text, "%s",
                              destination ? destination->text->text : "nil");
                   }];
  const char* outcome = handler_outcome();
  [download->delegate downloadDidFinish:download];
  return outcome;
}

static char reply_text[4096];
static int replies;

// WebKit's reply handler, made by hand so that it carries what WebKit's does: a finalizer (WebKit
// wraps a C++ completion handler whose destructor runs on the thread that lets the block go, and
// belongs on the main thread) and a single use. Both are checked: a fault is kept for
// realkit_block_faults().
struct ReplyBlock;
struct ReplyBlockDescriptor {
  unsigned long reserved;
  unsigned long size;
  void (*copy)(void* destination, const void* source);
  void (*dispose)(const void* block);
  const char* signature;
};
struct ReplyBlock {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(struct ReplyBlock* self, id reply, id error);
  const struct ReplyBlockDescriptor* descriptor;
  int calls;
};
enum { kBlockHasCopyDispose = 1 << 25, kBlockHasSignature = 1 << 30 };
extern void* _NSConcreteStackBlock[32];
static pthread_t bed_main_thread;
static char block_faults[1024];
static long live_reply_blocks;

static void block_fault(const char* text) {
  if (strstr(block_faults, text)) return;
  strncat(block_faults, text, sizeof block_faults - strlen(block_faults) - 2);
  strcat(block_faults, "\n");
}
static void reply_invoke(struct ReplyBlock* block, id reply, id error) {
  if (++block->calls > 1) block_fault("a reply block was called twice");
  ++replies;
  snprintf(reply_text, sizeof reply_text, "%s %s", reply ? "ok" : "error",
           reply   ? ((NSString*)reply)->text
           : error ? ((NSString*)error)->text
                   : "nil");
}
static void reply_copy(void* destination, const void* source) {
  (void)destination;
  (void)source;
  ++live_reply_blocks;
}
static void reply_dispose(const void* block) {
  if (!pthread_equal(pthread_self(), bed_main_thread))
    block_fault("a reply block was released off the main thread");
  if (((const struct ReplyBlock*)block)->calls == 0)
    block_fault("a reply block was released without an answer");
  --live_reply_blocks;
}
static const struct ReplyBlockDescriptor reply_descriptor = {
    0, sizeof(struct ReplyBlock), reply_copy, reply_dispose, "v24@?0@8@16"};

int realkit_page_call(id web_view, const char* body, const char* scheme, const char* host,
                      long port) {
  WKScriptMessage* message = [[WKScriptMessage new] autorelease];
  message->body = [NSString stringWithUTF8String:body];
  message->frame = frame_info(1, scheme, host, port);
  message->view = web_view;
  WKUserContentController* controller = ((WKWebView*)web_view)->configuration->controller;
  replies = 0;
  reply_text[0] = 0;
  // On the stack, as a block literal is: whoever keeps it copies it.
  struct ReplyBlock block = {_NSConcreteStackBlock, kBlockHasCopyDispose | kBlockHasSignature, 0,
                             reply_invoke, &reply_descriptor, 0};
  [controller->handler userContentController:controller
                     didReceiveScriptMessage:message
                                replyHandler:(void (^)(id, id))(void*)&block];
  return replies;
}

const char* realkit_block_faults(void) {
  return block_faults;
}

long realkit_live_reply_blocks(void) {
  return live_reply_blocks;
}

void realkit_fail_load(id web_view, const char* url, long code) {
  NSDictionary* info = [[NSDictionary new] autorelease];
  info->key = [NSString stringWithUTF8String:"NSErrorFailingURLKey"];
  info->value = [NSURL URLWithString:[NSString stringWithUTF8String:url]];
  id error = [NSError errorWithDomain:[NSString stringWithUTF8String:"NSURLErrorDomain"]
                                 code:code
                             userInfo:info];
  [((WKWebView*)web_view)->navigation_delegate webView:web_view
                          didFailProvisionalNavigation:nil
                                             withError:error];
}

void realkit_finish_load(id web_view) {
  [((WKWebView*)web_view)->navigation_delegate webView:web_view didFinishNavigation:nil];
}

const char* realkit_reply(void) {
  return reply_text;
}

const char* realkit_scheme_task(id web_view, const char* url) {
  static char outcome[256];
  WKURLSchemeTask* task = [[WKURLSchemeTask new] autorelease];
  task->request =
      [NSURLRequest requestWithURL:[NSURL URLWithString:[NSString stringWithUTF8String:url]]];
  id handler = ((WKWebView*)web_view)->configuration->scheme_handler;
  [handler webView:web_view startURLSchemeTask:task];
  snprintf(outcome, sizeof outcome, "%s", task->outcome);
  return outcome;
}

static void describe_menu(NSMenu* menu, char* out, size_t n, int depth) {
  for (size_t i = 0; i < menu->count; ++i) {
    NSMenuItem* item = menu->items[i];
    size_t used = strlen(out);
    if (item->separator) {
      snprintf(out + used, n - used, "%*s---\n", depth * 2, "");
      continue;
    }
    snprintf(out + used, n - used, "%*s%s [%s%s%s%s%s] %s%s\n", depth * 2, "", item->title->text,
             item->modifiers & (1ul << 18) ? "ctrl+" : "",
             item->modifiers & (1ul << 19) ? "opt+" : "",
             item->modifiers & (1ul << 17) ? "shift+" : "",
             item->modifiers & (1ul << 20) ? "cmd+" : "", item->key ? item->key->text : "",
             item->action ? sel_getName(item->action) : "-", item->enabled ? "" : " (off)");
    if (item->submenu) describe_menu(item->submenu, out, n, depth + 1);
  }
}

const char* realkit_main_menu(void) {
  static char out[4096];
  out[0] = 0;
  NSMenu* menu = ((NSApplication*)[NSApplication sharedApplication])->main_menu;
  if (menu) describe_menu(menu, out, sizeof out, 0);
  return out;
}

const char* realkit_tray_menu(void) {
  static char out[4096];
  out[0] = 0;
  if (status_item && status_item->menu) describe_menu(status_item->menu, out, sizeof out, 0);
  return out;
}

const char* realkit_tray_title(void) {
  return status_item && status_item->button->title ? status_item->button->title->text : "";
}

void realkit_choose_tray_item(size_t index) {
  NSMenuItem* item = status_item->menu->items[index];
  [item->target orvelTrayItem:item];
}

void realkit_reset(void) {
  for (size_t i = 0; i < log_count; ++i) free(log_lines[i]);
  log_count = 0;
  rejected_style_masks = NULL;
  rejected_key = NULL;
  macos_major = 14;
  legacy_status = 1;
  alert_sounds = 0;
  bed_main_thread = pthread_self();
  block_faults[0] = 0;
  if (shared_application) shared_application->active = 0;
}

void realkit_reject_key(const char* key) {
  rejected_key = key;
}

void realkit_set_macos(int major) {
  macos_major = major;
}

int realkit_app_active(void) {
  return shared_application && shared_application->active;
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

void realkit_post_default(const char* name) {
  NSNotificationCenter* center = [NSNotificationCenter defaultCenter];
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
