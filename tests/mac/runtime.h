// Internals shared by the stand-in runtime (runtime.cc) and the fake AppKit (appkit.cc).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mac/objc.h"
#include "standin.h"

struct objc_selector {
  std::string name;
};

struct objc_object {
  Class isa = nullptr;
};

struct objc_class : objc_object {
  std::string name;
  Class superclass = nullptr;
  bool is_meta = false;
  bool registered = false;
  std::size_t instance_size = 0;
  std::unordered_map<SEL, IMP> methods;
  std::vector<Protocol*> protocols;
};

namespace standin {

using orvel::mac::CGRect;

// A property that holds a reference (released with its owner); a plain id does not.
struct Strong {
  id object = nullptr;
};
// Scalar or object property of a fake instance (BOOL is kept as long).
using Value = std::variant<long, unsigned long, double, id, Strong>;

// Every instance the stand-in makes, whatever its class. Never freed: a deallocated object stays
// readable so that a message to it can be reported instead of crashing.
struct Object : objc_object {
  long refs = 1;
  bool deallocated = false;
  bool refuses_retain = false;  // -retain answers nil, as a zombie proxy would
  std::map<std::string, Value, std::less<>> props;
  std::string text;           // NSString, protocol name, NSException reason
  std::vector<id> items;      // NSArray elements, NSView subviews back to front (all retained)
  id superview = nullptr;     // NSView
  id owner_window = nullptr;  // a content view: its window
  CGRect frame{};             // NSView
  std::vector<id> strong;     // other references to release on dealloc
};

inline Object* as_object(id self) {
  return static_cast<Object*>(self);
}

struct BlockHeader {
  void* isa;
  int flags;
  int reserved;
  void* invoke;
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy)(void* to, const void* from);
    void (*dispose)(const void* block);
  } * descriptor;
};
inline constexpr int kBlockIsGlobal = 1 << 28;
inline constexpr int kBlockHasCopyDispose = 1 << 25;

std::recursive_mutex& lock();
Object* new_object(Class cls);
SEL selector(const char* name);
Class find_class(const char* name);                      // registered or not, hidden or not
Class define_class(const char* name, Class superclass);  // allocated and registered
void add(Class cls, const char* selector_name, IMP imp);
void remove(Class cls, const char* selector_name);
void set_hidden(const char* class_name, bool hidden);
// Gives `root` and every class below it instances of `size` bytes.
void resize_instances(Class root, std::size_t size);
Protocol* define_protocol(const char* name);

// Fills in the arguments of the message being handled (the last one logged). A fake method calls
// it before sending anything itself.
void note(std::vector<std::string> args);
void log_runtime(const char* function, std::vector<std::string> args);
std::string show(id object);
std::string show_bool(BOOL value);
std::string show_real(double value);

void retain(id object);
void release(id object);
id autorelease(id object);
// NSAutoreleasePool's methods live in appkit.cc; the pool stack is the runtime's.
void push_pool();
void pop_pool();

void* copy_block(void* block);
void invoke_block(void* block, id argument);

// Raises an NSException from inside a fake method: the try shim reports it; with no shim
// around the send the process aborts, as an uncaught exception would.
void raise(const std::string& reason);

void install_appkit();  // once, under the runtime lock
void reset_appkit();    // per-test switches and singleton state
void ensure_installed();

}  // namespace standin
