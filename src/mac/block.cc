#include "mac/block.h"

#include <string>

#include "shell/diag.h"

namespace orvel::mac {
namespace {

// v: returns void; @?: the block itself; @: one object (NSNotification, NSEvent).
constexpr BlockDescriptor kDescriptor{0, sizeof(BlockLiteral), ORVEL_OBJECT_BLOCK_SIGNATURE};

void invoke(BlockLiteral* self, id argument) noexcept {
  try {
    (*self->body)(argument);
  } catch (const std::exception& e) {
    diag(std::string("a native callback failed: ") + e.what());
  } catch (...) {
    diag("a native callback failed");
  }
}

}  // namespace

id immortal_block(std::function<void(id)> body) {
  auto* literal = new BlockLiteral{
      _NSConcreteGlobalBlock, kBlockIsGlobal | kBlockHasSignature,         0, &invoke,
      &kDescriptor,           new std::function<void(id)>(std::move(body))};
  return reinterpret_cast<id>(literal);
}

}  // namespace orvel::mac
