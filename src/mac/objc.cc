#include "mac/objc.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace orvel::mac {
namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

}  // namespace

SEL sel(std::string_view name) {
  // Selectors are interned for the life of the process, so an answer never goes stale.
  static std::shared_mutex mutex;
  static std::unordered_map<std::string, SEL, NameHash, std::equal_to<>> cache;
  {
    std::shared_lock lock(mutex);
    if (auto found = cache.find(name); found != cache.end()) return found->second;
  }
  std::string key(name);
  SEL registered = sel_registerName(key.c_str());
  std::unique_lock lock(mutex);
  cache.emplace(std::move(key), registered);
  return registered;
}

Class cls(const char* name) {
  // objc_lookUpClass, unlike objc_getClass, never calls a class handler to load one.
  return objc_lookUpClass(name);
}

std::string class_name(id object) {
  if (!object) return "nil";
  return class_getName(object_getClass(object));
}

AutoreleasePool::AutoreleasePool() : pool_(msg_send<id>(cls("NSAutoreleasePool"), sel("new"))) {}

AutoreleasePool::~AutoreleasePool() {
  msg_send(pool_, sel("drain"));
}

Retained Retained::retain(id object) {
  if (!object) return {};
  return Retained(msg_send<id>(object, sel("retain")));
}

Retained::Retained(const Retained& other) : object_(nullptr) {
  if (other.object_) object_ = msg_send<id>(other.object_, sel("retain"));
}

Retained& Retained::operator=(const Retained& other) {
  if (this != &other) *this = Retained(other);
  return *this;
}

Retained& Retained::operator=(Retained&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

void Retained::reset() {
  if (id object = std::exchange(object_, nullptr)) msg_send(object, sel("release"));
}

id ns_string(const std::string& text) {
  return msg_send<id>(cls("NSString"), sel("stringWithUTF8String:"), text.c_str());
}

std::string to_string(id ns_string) {
  if (!ns_string) return {};
  const char* text = msg_send<const char*>(ns_string, sel("UTF8String"));
  return text ? std::string(text) : std::string();
}

std::string describe(id object) {
  if (!object) return "nil";
  AutoreleasePool pool;
  return to_string(msg_send<id>(object, sel("description")));
}

std::vector<id> array_items(id ns_array) {
  std::vector<id> items;
  if (!ns_array) return items;
  const auto count = msg_send<NSUInteger>(ns_array, sel("count"));
  items.reserve(count);
  for (NSUInteger i = 0; i < count; ++i)
    items.push_back(msg_send<id>(ns_array, sel("objectAtIndex:"), i));
  return items;
}

}  // namespace orvel::mac
