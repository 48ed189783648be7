// The test bed's side of the system libraries the macOS shell calls: the main dispatch queue (with
// a virtual clock for delayed work) and the Carbon hot-key functions, with controls for the tests.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mac/carbon.h"
#include "mac/dispatch.h"
#include "mac/network.h"
#include "realkit.h"

// Stands in for the main queue, Carbon hot keys, the network path monitor and signal sources, so
// that a test decides when each callback runs. The system-named functions only record callbacks,
// contexts and settings in file-level state; the realkit_ functions later pick a recorded callback
// and call it directly on the caller's thread. Queued work, timers and the virtual clock share
// g_mutex, which is released before a callback runs. Handles given to the shell are plain
// addresses of objects kept here.
struct dispatch_queue_s {};
dispatch_queue_s _dispatch_main_q;

namespace {

struct Work {
  void* context;
  dispatch_function_t function;
};

std::mutex g_mutex;
std::deque<Work> g_queue;
// Ordered by due time, so begin() is the next timer to fire; timers with equal times keep the
// order in which they were added.
std::multimap<dispatch_time_t, Work> g_timers;
// Virtual nanoseconds. Starting at 1 keeps the current time distinct from 0, which dispatch_time
// reads as "now".
dispatch_time_t g_now = 1;

struct HotKey {
  std::uint32_t code;
  std::uint32_t modifiers;
  EventHotKeyID id;
};
// The address of a heap int serves as the EventHotKeyRef; the entry owns it until
// UnregisterEventHotKey deletes it.
std::map<int*, HotKey> g_hotkeys;
EventHandlerUPP g_handler = nullptr;
void* g_handler_data = nullptr;
int g_target;
int g_handler_ref;

struct TestEvent {
  std::uint32_t kind;
  EventHotKeyID id;
};

}  // namespace

extern "C" {

void dispatch_async_f(dispatch_queue_t, void* context, dispatch_function_t work) {
  std::lock_guard lock(g_mutex);
  g_queue.push_back({context, work});
}

// Work goes to the timers even when its time has already come, so realkit_run_queued does not run
// it; it takes a clock advance or an otherwise empty queue.
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t, void* context,
                      dispatch_function_t work) {
  std::lock_guard lock(g_mutex);
  g_timers.emplace(when, Work{context, work});
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
  std::lock_guard lock(g_mutex);
  // With g_now at 1, a `when` of 0 and a delta of 5000000 give 5000001, which is 5 ms from now.
  return (when == 0 ? g_now : when) + static_cast<dispatch_time_t>(delta);
}

// One piece of main-queue work: the next queued task, else the next timer (moving the clock to
// it). 0 when there is nothing at all.
int realkit_main_queue_run_one(void) {
  Work work{};
  {
    std::lock_guard lock(g_mutex);
    if (!g_queue.empty()) {
      work = g_queue.front();
      g_queue.pop_front();
    } else if (!g_timers.empty()) {
      auto node = g_timers.extract(g_timers.begin());
      g_now = node.key();
      work = node.mapped();
    } else {
      return 0;
    }
  }
  // Runs outside the lock because the callback may well dispatch more work, and g_mutex is not
  // recursive.
  work.function(work.context);
  return 1;
}

// Also runs whatever the tasks add to the queue while it drains, and leaves the timers and the
// clock alone. The check has its own scope because realkit_main_queue_run_one takes the lock
// again.
void realkit_run_queued(void) {
  for (;;) {
    {
      std::lock_guard lock(g_mutex);
      if (g_queue.empty()) return;
    }
    realkit_main_queue_run_one();
  }
}

void realkit_advance_ms(long ms) {
  for (;;) {
    Work work{};
    {
      std::lock_guard lock(g_mutex);
      // `until` is recomputed on each pass from the moved clock and the remaining ms. Advancing 10
      // from g_now 1 gives 10000001; a timer at 4000001 runs with the clock at its due time and
      // leaves ms at 6, so the target is 10000001 again. Timers added by a callback run too if
      // they fall due by then, but work it queues waits.
      const dispatch_time_t until = g_now + static_cast<dispatch_time_t>(ms) * 1000000u;
      if (g_timers.empty() || g_timers.begin()->first > until) {
        g_now = until;
        return;
      }
      auto node = g_timers.extract(g_timers.begin());
      ms -= static_cast<long>((node.key() - g_now) / 1000000u);
      g_now = node.key();
      work = node.mapped();
    }
    work.function(work.context);
  }
}

EventTargetRef GetApplicationEventTarget(void) {
  return reinterpret_cast<EventTargetRef>(&g_target);
}

OSStatus RegisterEventHotKey(std::uint32_t code, std::uint32_t modifiers, EventHotKeyID id,
                             EventTargetRef target, std::uint32_t, EventHotKeyRef* out) {
  if (target != GetApplicationEventTarget()) return -50;  // paramErr
  // A clash is the same key code with the same modifiers; the id plays no part.
  for (const auto& [ref, key] : g_hotkeys)
    if (key.code == code && key.modifiers == modifiers) return -9878;  // eventHotKeyExistsErr
  int* ref = new int(0);
  g_hotkeys.emplace(ref, HotKey{code, modifiers, id});
  *out = reinterpret_cast<EventHotKeyRef>(ref);
  return 0;
}

OSStatus UnregisterEventHotKey(EventHotKeyRef ref) {
  auto* key = reinterpret_cast<int*>(ref);
  if (!g_hotkeys.erase(key)) return -9877;  // eventHotKeyInvalidErr
  delete key;
  return 0;
}

OSStatus InstallEventHandler(EventTargetRef, EventHandlerUPP handler, unsigned long count,
                             const EventTypeSpec* types, void* user_data, EventHandlerRef* out) {
  // Accepts just the registration of two event types, the first of the keyboard class.
  if (count != 2 || types[0].event_class != orvel::mac::kEventClassKeyboard) return -50;
  g_handler = handler;
  g_handler_data = user_data;
  *out = reinterpret_cast<EventHandlerRef>(&g_handler_ref);
  return 0;
}

OSStatus RemoveEventHandler(EventHandlerRef) {
  g_handler = nullptr;
  return 0;
}

std::uint32_t GetEventKind(EventRef event) {
  return reinterpret_cast<TestEvent*>(event)->kind;
}

OSStatus GetEventParameter(EventRef event, OSType name, OSType type, OSType*, unsigned long size,
                           unsigned long*, void* data) {
  if (name != orvel::mac::kEventParamDirectObject || type != orvel::mac::kTypeEventHotKeyID ||
      size != sizeof(EventHotKeyID))
    return -50;
  std::memcpy(data, &reinterpret_cast<TestEvent*>(event)->id, sizeof(EventHotKeyID));
  return 0;
}

size_t realkit_hotkeys_registered(void) {
  return g_hotkeys.size();
}

int realkit_press_hotkey(unsigned code, unsigned modifiers, int pressed) {
  for (const auto& [ref, key] : g_hotkeys) {
    if (key.code != code || key.modifiers != modifiers) continue;
    if (!g_handler) return 0;
    // The event lives on this stack frame, so the handler can read it through GetEventKind and
    // GetEventParameter only during the call.
    TestEvent event{pressed ? orvel::mac::kEventHotKeyPressed : orvel::mac::kEventHotKeyReleased,
                    key.id};
    g_handler(nullptr, reinterpret_cast<EventRef>(&event), g_handler_data);
    return 1;
  }
  return 0;
}

// Delivers a press without looking in g_hotkeys, so a test can see how the handler answers an id
// that was never registered. The result is the handler's own status, or 1 when no handler is
// installed.
int realkit_hotkey_answer(unsigned signature, unsigned number) {
  if (!g_handler) return 1;
  TestEvent event{orvel::mac::kEventHotKeyPressed, EventHotKeyID{signature, number}};
  return g_handler(nullptr, reinterpret_cast<EventRef>(&event), g_handler_data);
}

}  // extern "C"

// ---- the Network framework's path monitor ----

namespace {
struct Path {
  int status;
};
// Matches the start of the block ABI's layout, so the field order must stay: realkit_network calls
// `invoke` straight through it.
struct Block {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(void* self, id argument);
};
int g_monitor;
void* g_path_handler = nullptr;
bool g_monitor_started = false;
}  // namespace

extern "C" {

nw_path_monitor_t nw_path_monitor_create(void) {
  return reinterpret_cast<nw_path_monitor_t>(&g_monitor);
}

void nw_path_monitor_set_queue(nw_path_monitor_t, dispatch_queue_t) {}

void nw_path_monitor_set_update_handler(nw_path_monitor_t, id handler) {
  g_path_handler = handler;  // the backend's handler is a global block: nothing to copy
}

void nw_path_monitor_start(nw_path_monitor_t) {
  g_monitor_started = true;
}

int nw_path_get_status(nw_path_t path) {
  return reinterpret_cast<Path*>(path)->status;
}

int realkit_network(int status) {
  // Nothing is delivered until the monitor is started and has a handler, whichever came first.
  if (!g_monitor_started || !g_path_handler) return 0;
  Path path{status};
  auto* block = static_cast<Block*>(g_path_handler);
  block->invoke(block, reinterpret_cast<id>(&path));
  return 1;
}

}  // extern "C"

// ---- signal sources ----

struct dispatch_source_type_s {};
const dispatch_source_type_s _dispatch_source_type_signal{};

namespace {
struct Source {
  std::uintptr_t signal_number;
  void* context = nullptr;
  dispatch_function_t handler = nullptr;
  bool resumed = false;
};
// Handles are raw Source pointers; holding each Source by unique_ptr keeps its address fixed when
// the vector grows.
std::vector<std::unique_ptr<Source>> g_sources;  // live as long as the process, as real ones
}  // namespace

extern "C" {

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle,
                                         unsigned long, dispatch_queue_t) {
  if (type != &_dispatch_source_type_signal) return nullptr;
  // A new source begins unresumed, and realkit_signal passes over it until dispatch_resume.
  g_sources.push_back(std::make_unique<Source>(Source{handle}));
  return reinterpret_cast<dispatch_source_t>(g_sources.back().get());
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  reinterpret_cast<Source*>(source)->handler = handler;
}

void dispatch_set_context(void* object, void* context) {
  // The object is cast without a check, so it must be a handle from dispatch_source_create.
  static_cast<Source*>(object)->context = context;
}

void dispatch_resume(void* object) {
  static_cast<Source*>(object)->resumed = true;
}

// Delivers `signal_number` as the main queue would: to the newest resumed source for it.
int realkit_signal(int signal_number) {
  for (auto it = g_sources.rbegin(); it != g_sources.rend(); ++it) {
    Source* source = it->get();
    if (source->signal_number != static_cast<std::uintptr_t>(signal_number) || !source->resumed)
      continue;
    source->handler(source->context);
    return 1;
  }
  return 0;
}

}  // extern "C"
