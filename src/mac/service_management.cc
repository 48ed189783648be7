#include "mac/service_management.h"

#include <dlfcn.h>

#include "mac/objc.h"

namespace orvel::mac {

namespace {

// From Apple's documentation (ServiceManagement, macOS 13):
//   @interface SMAppService : NSObject
//   + (SMAppServiceStatus)statusForLegacyURL:(NSURL*)url;
//   typedef NS_ENUM(NSInteger, SMAppServiceStatus) { NotRegistered, Enabled, RequiresApproval,
//                                                    NotFound };
Class app_service_class() {
  static Class found = []() -> Class {
    if (Class loaded = objc_lookUpClass("SMAppService")) return loaded;
    // Kept loaded for the life of the process (never dlclose'd): its classes stay registered.
    if (!::dlopen(kServiceManagementPath, RTLD_LAZY | RTLD_LOCAL)) return nullptr;
    return objc_lookUpClass("SMAppService");
  }();
  return found;
}

}  // namespace

std::optional<AgentStatus> legacy_agent_status(const std::filesystem::path& plist) {
  Class service = app_service_class();
  if (!service || !msg_send<BOOL>(service, sel("respondsToSelector:"), sel("statusForLegacyURL:")))
    return std::nullopt;
  AutoreleasePool pool;
  id url = msg_send<id>(cls("NSURL"), sel("fileURLWithPath:"), ns_string(plist.string()));
  if (!url) return std::nullopt;
  const NSInteger status = msg_send<NSInteger>(service, sel("statusForLegacyURL:"), url);
  if (status < 0 || status > 3) return std::nullopt;
  return static_cast<AgentStatus>(status);
}

}  // namespace orvel::mac
