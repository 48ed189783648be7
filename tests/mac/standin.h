// The test-facing side of the Objective-C stand-in: a small runtime for Linux and fake AppKit
// classes that keep state and log every message they receive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mac/objc.h"

namespace standin {

// One dispatched message: the receiver's class (for a class receiver, the class itself), the
// selector and, for the fake methods, the arguments as text ("1000", "YES", "nil", @"text").
// Runtime calls that change classes are logged too, with receiver "runtime".
struct Call {
  id self = nullptr;
  std::string receiver;
  std::string selector;
  std::vector<std::string> args;
  std::string text() const;  // "TimerPanel setLevel: 1000"
};

// Clears the log and every per-test switch (see below). Classes and objects made earlier stay.
void reset();
std::vector<Call> calls();
// Every message sent to `receiver`, in order, as "selector args".
std::vector<std::string> sends_to(id receiver);
// Every message with `selector`, in order, as "Receiver selector args".
std::vector<std::string> sends_of(std::string_view selector);
// How often objc_registerClassPair has registered `name` in this process.
int registrations(std::string_view name);

long retain_count(id object);
bool deallocated(id object);
// Objects autoreleased with no pool in place (a leak on macOS).
std::size_t stray_autoreleases();
std::size_t pool_depth();

// An NSWindow-family window (refs 1) with an empty NSView content view 300x80.
id make_window(const char* class_name = "NSWindow");
// Observes `object` as key-value observing does: it becomes an instance of a subclass made for
// its class ("NSKVONotifying_NSPanel") that answers -class with the class it had.
void observe(id object);
// A view of `class_name` (refs 1) placed last in `parent`'s subviews when given (the parent then
// holds it; the caller's reference is given up).
id make_view(const char* class_name = "NSView", id parent = nullptr);
// The items a menu holds, in order.
std::vector<id> menu_items(id menu);
// An instance of `class_name` (refs 1), for classes made by the tests.
id make_object(Class cls);
// Draws an image made with a drawing handler, into a rect of its size; the handler's answer, or
// -1 for another image.
int draw_image(id image);

// Per-test switches, reset by reset().
void set_glass_available(bool available);                    // NSGlassEffectView exists
void set_panel_extra_bytes(std::size_t extra);               // NSPanel instances outgrow NSWindow
void set_prevents_activation_supported(bool supported);      // NSWindow -_setPreventsActivation:
void reject_style_masks(std::optional<std::string> reason);  // setStyleMask: raises with it
void set_on_active_space(id window, bool on);
void refuse_retain(id object);  // -retain answers nil from now on
// The frontmost application: none, or one whose localizedName is `name` (nullopt: nil name).
void set_frontmost_app(bool exists, std::optional<std::string> name);

// The centres: the workspace's own and the default one.
id workspace_center();
id default_center();
struct Observer {
  std::string name;  // "" for nil
  id object = nullptr;
  id queue = nullptr;
  bool block_is_global = false;
};
std::vector<Observer> observers(id center);
// Posts `name` on `center`: every matching observer's block runs with an NSNotification.
void post(id center, const std::string& name);

struct Monitor {
  unsigned long long mask = 0;
  bool block_is_global = false;
};
std::vector<Monitor> global_monitors();
// An event of NSEventType `type` in another application: the monitors whose mask has it run.
void fire_global_event(int type);

}  // namespace standin
