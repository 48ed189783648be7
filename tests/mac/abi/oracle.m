// Objective-C declarations equivalent to what the macOS backend adds and sends, for clang to lay
// out for an Apple target. One piece is compiled at a time (ORACLE_...), so that the IR holds only
// its own encodings. BOOL is the compiler's own idea of it for the target.
#if __OBJC_BOOL_IS_BOOL
typedef _Bool BOOL;
#else
typedef signed char BOOL;
#endif
typedef long NSInteger;
// Named as CoreGraphics names them: a type encoding spells the struct's name.
typedef struct CGPoint {
  double x, y;
} CGPoint;
typedef struct CGSize {
  double width, height;
} CGSize;
typedef struct CGRect {
  CGPoint origin;
  CGSize size;
} CGRect;

#if defined(ORACLE_METHOD)
__attribute__((objc_root_class)) @interface OracleMethod
- ORACLE_METHOD;
@end
@implementation OracleMethod
- ORACLE_METHOD {
  ORACLE_BODY
}
@end
#endif

__attribute__((objc_root_class)) @interface OracleWindow
#if defined(ORACLE_BOOL_GETTER)
- (BOOL)canBecomeKeyWindow;
#elif defined(ORACLE_INTEGER_GETTER)
- (NSInteger)windowLevel;
#elif defined(ORACLE_OBJECT_ACTION)
- (void)mouseEntered:(id)event;
#endif
- (CGRect)bounds;
- (CGPoint)origin;
@end

#if !defined(ORACLE_SENDS) && !defined(ORACLE_BLOCK)
@implementation OracleWindow
#if defined(ORACLE_BOOL_GETTER)
- (BOOL)canBecomeKeyWindow {
  return 1;
}
#elif defined(ORACLE_INTEGER_GETTER)
- (NSInteger)windowLevel {
  return 0;
}
#elif defined(ORACLE_OBJECT_ACTION)
- (void)mouseEntered:(id)event {
  (void)event;
}
#endif
@end
#endif

#if defined(ORACLE_SENDS)
// A 32-byte and a 16-byte struct result.
CGRect oracle_bounds(OracleWindow* window) {
  return [window bounds];
}
CGPoint oracle_origin(OracleWindow* window) {
  return [window origin];
}
#endif

#if defined(ORACLE_BLOCK)
// A block that captures nothing is a global one, with its signature.
void oracle_register(void (^handler)(id));
void oracle_block(void) {
  oracle_register(^(id object) {
    (void)object;
  });
}
#endif

#if defined(ORACLE_FILTER_BLOCK)
// An event monitor's handler: it answers the event it was given.
void oracle_monitor(id (^handler)(id));
void oracle_filter_block(void) {
  oracle_monitor(^id(id event) {
    return event;
  });
}
#endif

#if defined(ORACLE_RECT_BLOCK)
// An image's drawing handler: it takes the rect to draw into and answers whether it drew.
void oracle_image(BOOL (^handler)(CGRect));
void oracle_rect_block(void) {
  oracle_image(^BOOL(CGRect rect) {
    (void)rect;
    return 1;
  });
}
#endif
