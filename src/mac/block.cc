#include "mac/block.h"

#include <string>

#include "shell/diag.h"

namespace orvel::mac {
namespace {

// v: returns void; @?: the block itself; @: one object (NSNotification, NSEvent).
constexpr BlockDescriptor kDescriptor{0, sizeof(BlockLiteral), ORVEL_OBJECT_BLOCK_SIGNATURE};

constexpr BlockDescriptor kFilterDescriptor{0, sizeof(FilterBlockLiteral),
                                            ORVEL_OBJECT_FILTER_BLOCK_SIGNATURE};

constexpr BlockDescriptor kRectDescriptor{0, sizeof(RectBlockLiteral), ORVEL_RECT_BLOCK_SIGNATURE};

void invoke(BlockLiteral* self, id argument) noexcept {
  try {
    (*self->body)(argument);
  } catch (const std::exception& e) {
    diag(std::string("a native callback failed: ") + e.what());
  } catch (...) {
    diag("a native callback failed");
  }
}

id invoke_filter(FilterBlockLiteral* self, id argument) noexcept {
  try {
    return (*self->body)(argument);
  } catch (const std::exception& e) {
    diag(std::string("a native callback failed: ") + e.what());
  } catch (...) {
    diag("a native callback failed");
  }
  return argument;
}

BOOL invoke_rect(RectBlockLiteral* self, CGRect rect) noexcept {
  try {
    return (*self->body)(rect);
  } catch (const std::exception& e) {
    diag(std::string("a native callback failed: ") + e.what());
  } catch (...) {
    diag("a native callback failed");
  }
  return kNo;
}

}  // namespace

id immortal_block(std::function<void(id)> body) {
  auto* literal = new BlockLiteral{
      _NSConcreteGlobalBlock, kBlockIsGlobal | kBlockHasSignature,         0, &invoke,
      &kDescriptor,           new std::function<void(id)>(std::move(body))};
  return reinterpret_cast<id>(literal);
}

}  // namespace orvel::mac

namespace orvel::mac {

id immortal_filter_block(std::function<id(id)> body) {
  auto* literal = new FilterBlockLiteral{
      _NSConcreteGlobalBlock, kBlockIsGlobal | kBlockHasSignature,       0, &invoke_filter,
      &kFilterDescriptor,     new std::function<id(id)>(std::move(body))};
  return reinterpret_cast<id>(literal);
}

}  // namespace orvel::mac

namespace orvel::mac {

id immortal_rect_block(std::function<BOOL(CGRect)> body) {
  auto* literal = new RectBlockLiteral{_NSConcreteGlobalBlock,
                                       kBlockIsGlobal | kBlockHasSignature,
                                       0,
                                       &invoke_rect,
                                       &kRectDescriptor,
                                       new std::function<BOOL(CGRect)>(std::move(body))};
  return reinterpret_cast<id>(literal);
}

}  // namespace orvel::mac
