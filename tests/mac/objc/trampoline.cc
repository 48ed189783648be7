// objc_msgSend over GCC's runtime: the stand-in's trampoline, looking methods up with
// objc_msg_lookup.
#define ORVEL_TRAMPOLINE_LOOKUP objc_msg_lookup
#include "../trampoline.cc"
