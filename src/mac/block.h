// Objective-C blocks without a blocks-capable compiler: a block literal laid out by hand.
#pragma once

#include <functional>

#include "mac/objc.h"

extern "C" {
// The class of blocks that live for the whole process (defined by the blocks runtime).
extern void* _NSConcreteGlobalBlock[32];
}

namespace orvel::mac {

// The block ABI: an object header, then the function called with the block as first argument.
struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;     // of the whole literal
  const char* signature;  // present because of kBlockHasSignature
};

struct BlockLiteral {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(BlockLiteral* self, id argument);
  const BlockDescriptor* descriptor;
  std::function<void(id)>* body;  // captured state, after the standard header
};

inline constexpr int kBlockIsGlobal = ORVEL_BLOCK_IS_GLOBAL;
inline constexpr int kBlockHasSignature = ORVEL_BLOCK_HAS_SIGNATURE;

// A block `void (^)(id)` that calls `body`, for an AppKit registration that lasts for the life of
// the process. It is marked global: Block_copy hands back the same pointer and retain/release do
// nothing, so no copy or dispose helpers are needed to carry the std::function, and it is never
// freed. (A stack block would need those helpers to move the capture into the heap copy.)
id immortal_block(std::function<void(id)> body);

}  // namespace orvel::mac
