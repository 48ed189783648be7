// Objective-C blocks without a blocks-capable compiler: a block literal laid out by hand.
#pragma once

#include <functional>

#include "mac/objc.h"

extern "C" {
// The class of blocks that live for the whole process (defined by the blocks runtime).
extern void* _NSConcreteGlobalBlock[32];
// Copies a block to the heap (or returns a global one as it is); releases such a copy.
void* _Block_copy(const void* block);
void _Block_release(const void* block);
}

namespace orvel::mac {

// The block ABI: an object header, then the function called with the block as first argument.
struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;     // of the whole literal
  const char* signature;  // present because of kBlockHasSignature
};

struct BlockHeader {
  void* isa;
  int flags;
  int reserved;
  void* invoke;
  const BlockDescriptor* descriptor;
};

// The literal of a block `R (^)(A...)` made here: the standard header, then the body it calls
// (captured state).
template <class R, class... A>
struct BlockLiteral {
  void* isa;
  int flags;
  int reserved;
  R (*invoke)(BlockLiteral* self, A... args);
  const BlockDescriptor* descriptor;
  std::function<R(A...)>* body;
};

inline constexpr int kBlockIsGlobal = ORVEL_BLOCK_IS_GLOBAL;
inline constexpr int kBlockHasSignature = ORVEL_BLOCK_HAS_SIGNATURE;

// A block `void (^)(id)` that calls `body`, for an AppKit registration that lasts for the life of
// the process. It is marked global: Block_copy hands back the same pointer and retain/release do
// nothing, so no copy or dispose helpers are needed to carry the std::function, and it is never
// freed. (A stack block would need those helpers to move the capture into the heap copy.)
id immortal_block(std::function<void(id)> body);
// The same for a block `id (^)(id)`, such as an event monitor that may replace the event.
id immortal_filter_block(std::function<id(id)> body);

// The same for a block `BOOL (^)(NSRect)`, such as an image's drawing handler.
id immortal_rect_block(std::function<BOOL(CGRect)> body);

// A block that AppKit or WebKit handed us: kept (copied) for as long as this holds it, and
// called with exactly the argument types of its signature.
class HeldBlock {
 public:
  HeldBlock() = default;
  explicit HeldBlock(id block) : block_(block ? _Block_copy(block) : nullptr) {}
  ~HeldBlock() { reset(); }
  HeldBlock(const HeldBlock&) = delete;
  HeldBlock& operator=(const HeldBlock&) = delete;
  HeldBlock(HeldBlock&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  HeldBlock& operator=(HeldBlock&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  explicit operator bool() const { return block_ != nullptr; }

  template <class... A>
  void call(A... args) const {
    if (!block_) return;
    auto* header = static_cast<BlockHeader*>(block_);
    reinterpret_cast<void (*)(void*, A...)>(header->invoke)(block_, args...);
  }
  void reset() {
    if (block_) _Block_release(std::exchange(block_, nullptr));
  }

 private:
  void* block_ = nullptr;
};

}  // namespace orvel::mac
