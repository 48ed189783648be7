// The Network framework's path monitor, declared by hand from its documentation: it says when the
// network comes back. On macOS it is Network.framework; the Linux test beds define it.
#pragma once

#include "mac/dispatch.h"
#include "mac/objc.h"

extern "C" {
typedef id nw_path_monitor_t;
typedef id nw_path_t;

nw_path_monitor_t nw_path_monitor_create(void);
void nw_path_monitor_set_queue(nw_path_monitor_t monitor, dispatch_queue_t queue);
// `handler` is a block void (^)(nw_path_t).
void nw_path_monitor_set_update_handler(nw_path_monitor_t monitor, id handler);
void nw_path_monitor_start(nw_path_monitor_t monitor);
int nw_path_get_status(nw_path_t path);
}

namespace orvel::mac {

inline constexpr int kPathSatisfied = 1;  // nw_path_status_satisfied

}  // namespace orvel::mac
