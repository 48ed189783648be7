// The few libdispatch functions the backend uses to reach the main thread, declared by hand from
// their documentation. On macOS they are libSystem's; the Linux test beds define them.
#pragma once

#include <cstdint>

extern "C" {
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef std::uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void* context);

// dispatch_get_main_queue() is the address of this object.
extern struct dispatch_queue_s _dispatch_main_q;

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta_nanoseconds);

// A signal source: DISPATCH_SOURCE_TYPE_SIGNAL is the address of this object.
typedef struct dispatch_source_s* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
extern const struct dispatch_source_type_s _dispatch_source_type_signal;
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle,
                                         unsigned long mask, dispatch_queue_t queue);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_set_context(void* object, void* context);
void dispatch_resume(void* object);
}

namespace orvel::mac {

inline constexpr dispatch_time_t kDispatchTimeNow = 0;

inline dispatch_queue_t main_queue() {
  return &_dispatch_main_q;
}

}  // namespace orvel::mac
