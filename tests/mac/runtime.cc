// The stand-in Objective-C runtime: classes, metaclasses, selectors, protocols, method look-up
// for the objc_msgSend trampoline (trampoline.cc), reference counts and autorelease pools.
#include "runtime.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include "mac/objc_try.h"

extern "C" {
void* _NSConcreteGlobalBlock[32];
void* _NSConcreteStackBlock[32];
void* _NSConcreteMallocBlock[32];
}

namespace standin {
namespace {

struct Runtime {
  std::unordered_map<std::string, std::unique_ptr<objc_selector>> selectors;
  std::map<std::string, Class, std::less<>> classes;  // allocated, registered or not
  std::deque<objc_class> class_storage;
  std::map<std::string, Protocol*, std::less<>> protocols;
  std::set<std::string, std::less<>> hidden;
  std::map<std::string, int, std::less<>> registrations;
  std::deque<Object> objects;
  std::vector<Call> log;
  std::vector<std::vector<id>> pools;
  std::size_t stray_autoreleases = 0;
};

Runtime& rt() {
  static Runtime* runtime = new Runtime;  // never destroyed: objects may be released at exit
  return *runtime;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "objc stand-in: %s\n", what.c_str());
  std::abort();
}

thread_local int try_depth = 0;
thread_local id pending_exception = nullptr;

}  // namespace

std::recursive_mutex& lock() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

void ensure_installed() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard guard(lock());
    install_appkit();
  });
}

SEL selector(const char* name) {
  std::lock_guard guard(lock());
  auto& slot = rt().selectors[name];
  if (!slot) slot = std::make_unique<objc_selector>(objc_selector{name});
  return slot.get();
}

Class find_class(const char* name) {
  std::lock_guard guard(lock());
  auto found = rt().classes.find(std::string_view(name));
  return found == rt().classes.end() ? nullptr : found->second;
}

namespace {

Class allocate_pair(Class superclass, const char* name, std::size_t extra = 0) {
  std::lock_guard guard(lock());
  if (rt().classes.contains(std::string_view(name))) return nullptr;
  objc_class& cls = rt().class_storage.emplace_back();
  objc_class& meta = rt().class_storage.emplace_back();
  cls.name = meta.name = name;
  meta.is_meta = true;
  cls.isa = &meta;
  cls.superclass = superclass;
  cls.instance_size = (superclass ? superclass->instance_size : sizeof(standin::Object)) + extra;
  if (superclass) {
    meta.superclass = superclass->isa;
    meta.isa = superclass->isa->isa;  // the root metaclass
  } else {
    meta.superclass = &cls;  // class methods fall back on the root's instance methods
    meta.isa = &meta;
  }
  rt().classes.emplace(name, &cls);
  return &cls;
}

}  // namespace

Class define_class(const char* name, Class superclass) {
  Class cls = allocate_pair(superclass, name);
  cls->registered = true;
  return cls;
}

void add(Class cls, const char* selector_name, IMP imp) {
  std::lock_guard guard(lock());
  cls->methods[selector(selector_name)] = imp;
}

void remove(Class cls, const char* selector_name) {
  std::lock_guard guard(lock());
  cls->methods.erase(selector(selector_name));
}

void resize_instances(Class root, std::size_t size) {
  std::lock_guard guard(lock());
  for (objc_class& cls : rt().class_storage) {
    if (cls.is_meta) continue;
    for (Class c = &cls; c; c = c->superclass)
      if (c == root) cls.instance_size = size;
  }
}

void set_hidden(const char* class_name, bool hidden) {
  std::lock_guard guard(lock());
  if (hidden)
    rt().hidden.insert(class_name);
  else
    rt().hidden.erase(std::string(class_name));
}

Protocol* define_protocol(const char* name) {
  std::lock_guard guard(lock());
  Object* protocol = new_object(find_class("Protocol"));
  protocol->text = name;
  rt().protocols.emplace(name, protocol);
  return protocol;
}

Object* new_object(Class cls) {
  std::lock_guard guard(lock());
  Object& object = rt().objects.emplace_back();
  object.isa = cls;
  return &object;
}

std::string Call::text() const {
  std::string line = receiver + " " + selector;
  for (const auto& arg : args) line += " " + arg;
  return line;
}

void note(std::vector<std::string> args) {
  std::lock_guard guard(lock());
  if (!rt().log.empty()) rt().log.back().args = std::move(args);
}

void log_runtime(const char* function, std::vector<std::string> args) {
  std::lock_guard guard(lock());
  rt().log.push_back(Call{nullptr, "runtime", function, std::move(args)});
}

std::string show(id object) {
  if (!object) return "nil";
  std::lock_guard guard(lock());
  if (object->isa->is_meta) return static_cast<Class>(object)->name;
  const std::string& name = object->isa->name;
  auto* o = as_object(object);
  if (name == "NSString") return "@\"" + o->text + "\"";
  if (name == "Protocol") return "<Protocol " + o->text + ">";
  return "<" + name + ">";
}

std::string show_bool(BOOL value) {
  return value ? "YES" : "NO";
}
std::string show_real(double value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;  // shortest round-trip form
  return std::string(text, end);
}

// Classes are not reference counted.
void retain(id object) {
  if (object && !object->isa->is_meta) ++as_object(object)->refs;
}

void release(id object) {
  if (!object || object->isa->is_meta) return;
  Object* o = as_object(object);
  if (o->deallocated) die("release of a deallocated " + show(object));
  if (--o->refs > 0) return;
  o->deallocated = true;
  std::vector<id> held;
  held.swap(o->items);
  for (auto& [key, value] : o->props)
    if (const Strong* owned = std::get_if<Strong>(&value); owned && owned->object)
      held.push_back(owned->object);
  o->props.clear();
  held.insert(held.end(), o->strong.begin(), o->strong.end());
  o->strong.clear();
  for (id child : held) {
    if (as_object(child)->superview == object) as_object(child)->superview = nullptr;
    release(child);
  }
}

id autorelease(id object) {
  if (!object) return object;
  std::lock_guard guard(lock());
  if (rt().pools.empty())
    ++rt().stray_autoreleases;
  else
    rt().pools.back().push_back(object);
  return object;
}

void push_pool() {
  std::lock_guard guard(lock());
  rt().pools.emplace_back();
}

void pop_pool() {
  std::vector<id> drained;
  {
    std::lock_guard guard(lock());
    if (rt().pools.empty()) die("drain with no pool");
    drained = std::move(rt().pools.back());
    rt().pools.pop_back();
  }
  for (id object : drained) release(object);
}

void* copy_block(void* block) {
  auto* header = static_cast<BlockHeader*>(block);
  if (header->flags & kBlockIsGlobal) return block;
  if (header->isa != _NSConcreteStackBlock) die("copy of something that is not a block");
  void* heap = std::malloc(header->descriptor->size);
  std::memcpy(heap, block, header->descriptor->size);
  auto* copy = static_cast<BlockHeader*>(heap);
  copy->isa = _NSConcreteMallocBlock;
  if (header->flags & kBlockHasCopyDispose) header->descriptor->copy(heap, block);
  return heap;
}

extern "C" void* _Block_copy(const void* block) {
  return copy_block(const_cast<void*>(block));
}

extern "C" void _Block_release(const void* block) {
  auto* header = static_cast<const BlockHeader*>(block);
  if (header->isa != _NSConcreteMallocBlock) return;  // global and stack blocks are not owned
  if (header->flags & kBlockHasCopyDispose) header->descriptor->dispose(block);
  std::free(const_cast<void*>(block));
}

void invoke_block(void* block, id argument) {
  auto* header = static_cast<BlockHeader*>(block);
  reinterpret_cast<void (*)(void*, id)>(header->invoke)(block, argument);
}

void raise(const std::string& reason) {
  if (try_depth == 0) die("uncaught NSException: " + reason);
  Object* exception = new_object(find_class("NSException"));
  exception->text = reason;
  if (pending_exception) release(pending_exception);
  pending_exception = exception;
}

// The test API that is about the runtime rather than AppKit.

void reset() {
  ensure_installed();
  std::lock_guard guard(lock());
  rt().log.clear();
  rt().stray_autoreleases = 0;
  reset_appkit();
}

std::vector<Call> calls() {
  std::lock_guard guard(lock());
  return rt().log;
}

std::vector<std::string> sends_to(id receiver) {
  std::vector<std::string> out;
  for (const Call& call : calls()) {
    if (call.self != receiver) continue;
    std::string line = call.selector;
    for (const auto& arg : call.args) line += " " + arg;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> sends_of(std::string_view selector_name) {
  std::vector<std::string> out;
  for (const Call& call : calls())
    if (call.selector == selector_name) out.push_back(call.text());
  return out;
}

int registrations(std::string_view name) {
  std::lock_guard guard(lock());
  auto found = rt().registrations.find(name);
  return found == rt().registrations.end() ? 0 : found->second;
}

long retain_count(id object) {
  return as_object(object)->refs;
}
bool deallocated(id object) {
  return as_object(object)->deallocated;
}

std::size_t stray_autoreleases() {
  std::lock_guard guard(lock());
  return rt().stray_autoreleases;
}

std::size_t pool_depth() {
  std::lock_guard guard(lock());
  return rt().pools.size();
}

id make_object(Class cls) {
  return new_object(cls);
}

}  // namespace standin

using namespace standin;

// Called by the trampoline with the receiver (never nil) and selector of every message.
extern "C" IMP orvel_standin_lookup(id self, SEL sel) noexcept {
  try {
    ensure_installed();
    std::lock_guard guard(lock());
    Class cls = self->isa;
    if (!cls->is_meta && as_object(self)->deallocated)
      die("-[" + cls->name + " " + sel->name + "] sent to a deallocated instance");
    rt().log.push_back(Call{self, cls->name, sel->name, {}});
    for (Class c = cls; c; c = c->superclass)
      if (auto found = c->methods.find(sel); found != c->methods.end()) return found->second;
    die(std::string(cls->is_meta ? "+[" : "-[") + cls->name + " " + sel->name +
        "]: unrecognized selector");
  } catch (const std::exception& e) {
    die(e.what());
  }
}

extern "C" {

SEL sel_registerName(const char* name) {
  return selector(name);
}

const char* sel_getName(SEL sel) {
  return sel->name.c_str();
}

Class objc_lookUpClass(const char* name) {
  ensure_installed();
  std::lock_guard guard(lock());
  Class cls = find_class(name);
  if (!cls || !cls->registered || rt().hidden.contains(std::string_view(name))) return nullptr;
  return cls;
}

Class objc_getClass(const char* name) {
  return objc_lookUpClass(name);
}

Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes) {
  ensure_installed();
  log_runtime("objc_allocateClassPair", {superclass ? superclass->name : "nil", name});
  return allocate_pair(superclass, name, extra_bytes);
}

std::size_t class_getInstanceSize(Class cls) {
  return cls ? cls->instance_size : 0;
}

void objc_registerClassPair(Class cls) {
  std::lock_guard guard(lock());
  log_runtime("objc_registerClassPair", {cls->name});
  cls->registered = true;
  ++rt().registrations[cls->name];
}

const char* class_getName(Class cls) {
  return cls ? cls->name.c_str() : "nil";
}

Class class_getSuperclass(Class cls) {
  return cls ? cls->superclass : nullptr;
}

BOOL class_addMethod(Class cls, SEL name, IMP imp, const char*) {
  std::lock_guard guard(lock());
  log_runtime("class_addMethod", {std::string(cls->is_meta ? "+" : "-") + cls->name, name->name});
  return cls->methods.emplace(name, imp).second ? 1 : 0;
}

BOOL class_respondsToSelector(Class cls, SEL name) {
  std::lock_guard guard(lock());
  for (Class c = cls; c; c = c->superclass)
    if (c->methods.contains(name)) return 1;
  return 0;
}

IMP class_getMethodImplementation(Class cls, SEL name) {
  std::lock_guard guard(lock());
  for (Class c = cls; c; c = c->superclass)
    if (auto found = c->methods.find(name); found != c->methods.end()) return found->second;
  die(std::string("class_getMethodImplementation: -[") + cls->name + " " + name->name +
      "] is missing");
}

IMP class_replaceMethod(Class cls, SEL name, IMP imp, const char*) {
  std::lock_guard guard(lock());
  log_runtime("class_replaceMethod",
              {std::string(cls->is_meta ? "+" : "-") + cls->name, name->name});
  IMP& slot = cls->methods[name];
  return std::exchange(slot, imp);
}

BOOL class_addProtocol(Class cls, Protocol* protocol) {
  std::lock_guard guard(lock());
  log_runtime("class_addProtocol", {cls->name, as_object(protocol)->text});
  if (class_conformsToProtocol(cls, protocol)) return 0;
  cls->protocols.push_back(protocol);
  return 1;
}

// Like the real one, this looks at the class itself only, not its superclasses.
BOOL class_conformsToProtocol(Class cls, Protocol* protocol) {
  std::lock_guard guard(lock());
  for (Protocol* adopted : cls->protocols)
    if (adopted == protocol) return 1;
  return 0;
}

Protocol* objc_getProtocol(const char* name) {
  ensure_installed();
  std::lock_guard guard(lock());
  auto found = rt().protocols.find(std::string_view(name));
  return found == rt().protocols.end() ? nullptr : found->second;
}

Class object_getClass(id object) {
  return object ? object->isa : nullptr;
}

Class object_setClass(id object, Class cls) {
  if (!object) return nullptr;
  std::lock_guard guard(lock());
  log_runtime("object_setClass", {show(object), cls->name});
  return std::exchange(object->isa, cls);
}

}  // extern "C"

namespace {

// The stand-in's side of objc_try.h: a fake method "raises" by leaving an exception pending.
template <class Send>
BOOL try_send(Send send, id* exception) {
  ++try_depth;
  pending_exception = nullptr;
  send();
  --try_depth;
  id raised = std::exchange(pending_exception, nullptr);
  if (!raised) return 1;
  if (exception)
    *exception = raised;
  else
    release(raised);
  return 0;
}

}  // namespace

extern "C" {

BOOL orvel_objc_try_send_ulong(id receiver, SEL selector, unsigned long value, id* exception) {
  return try_send(
      [&] {
        reinterpret_cast<void (*)(id, SEL, unsigned long)> (&objc_msgSend)(receiver, selector,
                                                                           value);
      },
      exception);
}

BOOL orvel_objc_try_send_objects(id receiver, SEL selector, id first, id second, id* exception) {
  return try_send(
      [&] {
        reinterpret_cast<void (*)(id, SEL, id, id)> (&objc_msgSend)(receiver, selector, first,
                                                                    second);
      },
      exception);
}

}  // extern "C"
