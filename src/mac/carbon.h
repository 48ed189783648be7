// The Carbon Event Manager functions behind global hot keys, declared by hand from their
// documentation. On macOS they are in Carbon.framework; the Linux test beds define them.
#pragma once

#include <cstdint>

extern "C" {
typedef std::int32_t OSStatus;
typedef std::uint32_t OSType;
typedef struct OpaqueEventHotKeyRef* EventHotKeyRef;
typedef struct OpaqueEventTargetRef* EventTargetRef;
typedef struct OpaqueEventHandlerRef* EventHandlerRef;
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;
typedef struct OpaqueEventRef* EventRef;
typedef OSStatus (*EventHandlerUPP)(EventHandlerCallRef, EventRef, void* user_data);

struct EventHotKeyID {
  OSType signature;
  std::uint32_t id;
};
struct EventTypeSpec {
  OSType event_class;
  std::uint32_t event_kind;
};

EventTargetRef GetApplicationEventTarget(void);
OSStatus RegisterEventHotKey(std::uint32_t key_code, std::uint32_t modifiers, EventHotKeyID id,
                             EventTargetRef target, std::uint32_t options, EventHotKeyRef* out);
OSStatus UnregisterEventHotKey(EventHotKeyRef ref);
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, unsigned long count,
                             const EventTypeSpec* types, void* user_data, EventHandlerRef* out);
OSStatus RemoveEventHandler(EventHandlerRef handler);
std::uint32_t GetEventKind(EventRef event);
OSStatus GetEventParameter(EventRef event, OSType name, OSType desired_type, OSType* actual_type,
                           unsigned long buffer_size, unsigned long* actual_size, void* data);
}

namespace orvel::mac {

constexpr OSType four_chars(const char (&code)[5]) {
  return (OSType(std::uint8_t(code[0])) << 24) | (OSType(std::uint8_t(code[1])) << 16) |
         (OSType(std::uint8_t(code[2])) << 8) | OSType(std::uint8_t(code[3]));
}

inline constexpr OSType kEventClassKeyboard = four_chars("keyb");
inline constexpr std::uint32_t kEventHotKeyPressed = 5;
inline constexpr std::uint32_t kEventHotKeyReleased = 6;
inline constexpr OSType kEventParamDirectObject = four_chars("----");
inline constexpr OSType kTypeEventHotKeyID = four_chars("hkid");
inline constexpr OSType kHotKeySignature = four_chars("Orvl");
inline constexpr OSStatus kNoErr = 0;
// eventNotHandledErr: the event goes on to the next handler (another application's hot key).
inline constexpr OSStatus kEventNotHandledErr = -9874;

}  // namespace orvel::mac
