/* The Apple ABI facts the backend writes by hand, in one plain C header so that a compiler for
   each Apple target can be asked to confirm them (tests/mac/abi). */
#pragma once

/* BOOL is bool on arm64 and signed char on x86-64; type encodings spell them B and c. */
#if defined(__aarch64__) || defined(__arm64__)
#define ORVEL_OBJC_BOOL_ENCODING "B"
#else
#define ORVEL_OBJC_BOOL_ENCODING "c"
#endif

/* Method type encodings: result, total argument size, then each argument at its offset. */
#define ORVEL_BOOL_GETTER_TYPES ORVEL_OBJC_BOOL_ENCODING "16@0:8"         /* - (BOOL)x */
#define ORVEL_INTEGER_GETTER_TYPES "q16@0:8"                              /* - (NSInteger)x */
#define ORVEL_OBJECT_ACTION_TYPES "v24@0:8@16"                            /* - (void)x:(id)o */
#define ORVEL_OBJECT_PREDICATE_TYPES ORVEL_OBJC_BOOL_ENCODING "24@0:8@16" /* - (BOOL)x:(id)o */
#define ORVEL_REOPEN_TYPES \
  ORVEL_OBJC_BOOL_ENCODING "28@0:8@16" ORVEL_OBJC_BOOL_ENCODING "24" /* (BOOL)x:(id)a y:(BOOL)b */
#define ORVEL_TERMINATE_TYPES "Q24@0:8@16"                           /* - (NSUInteger)x:(id)o */
#define ORVEL_TWO_OBJECTS_ACTION_TYPES "v32@0:8@16@24"               /* - (void)x:(id)a y:(id)b */
#define ORVEL_THREE_OBJECTS_ACTION_TYPES "v40@0:8@16@24@32" /* - (void)x:(id)a y:(id)b z:(id)c */
#define ORVEL_DECISION_TYPES "v40@0:8@16@24@?32" /* - (void)x:(id)a y:(id)b z:(void (^)(...))c */
/* - (void)w:(id)a x:(id)b y:(id)c z:(void (^)(...))d: WebKit's JavaScript panels, its open panel,
   and a download's destination */
#define ORVEL_PANEL_TYPES "v48@0:8@16@24@32@?40"
/* - (void)v:(id)a w:(id)b x:(id)c y:(id)d z:(void (^)(NSString*))e: prompt() */
#define ORVEL_PROMPT_TYPES "v56@0:8@16@24@32@40@?48"
/* - (id)w:(id)a x:(id)b y:(id)c z:(id)d: a page asking for a new web view */
#define ORVEL_CREATE_VIEW_TYPES "@48@0:8@16@24@32@40"

/* A block `void (^)(id)`: its signature, and the flags of one that lives for the whole process
   and carries a signature. */
#define ORVEL_OBJECT_BLOCK_SIGNATURE "v16@?0@8"
#define ORVEL_OBJECT_FILTER_BLOCK_SIGNATURE "@16@?0@8" /* id (^)(id) */
/* BOOL (^)(NSRect): an image's drawing handler */
#define ORVEL_RECT_BLOCK_SIGNATURE ORVEL_OBJC_BOOL_ENCODING "40@?0{CGRect={CGPoint=dd}{CGSize=dd}}8"
#define ORVEL_BLOCK_IS_GLOBAL (1 << 28)
#define ORVEL_BLOCK_HAS_SIGNATURE (1 << 30)
