#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessary::toolkit {

class Window;

// Virtual key codes of the keys the interface cares about.
namespace KeyCode {
inline constexpr unsigned short returnKey = 36;
inline constexpr unsigned short tab = 48;
inline constexpr unsigned short space = 49;
inline constexpr unsigned short deleteKey = 51;
inline constexpr unsigned short escape = 53;
} // namespace KeyCode

// Modifier flags as the platform numbers them; Shift, Control, Option and Command together are 0x1E0000.
namespace ModifierFlag {
inline constexpr unsigned capsLock = 1u << 16;
inline constexpr unsigned shift = 1u << 17;
inline constexpr unsigned control = 1u << 18;
inline constexpr unsigned option = 1u << 19;
inline constexpr unsigned command = 1u << 20;
inline constexpr unsigned deviceIndependentMask = 0xFFFF0000u;
} // namespace ModifierFlag

enum class EventType { keyDown, keyUp };

using EventMask = std::uint64_t;
inline constexpr EventMask eventMaskFor(EventType type) {
    return EventMask(1) << (type == EventType::keyDown ? 10 : 11);
}
inline constexpr EventMask keyDownMask = eventMaskFor(EventType::keyDown);
inline constexpr EventMask keyUpMask = eventMaskFor(EventType::keyUp);

struct Event {
    EventType type = EventType::keyDown;
    unsigned short keyCode = 0;
    // The characters the key produced: "\r" for Return, "\x1b" for Escape.
    std::string characters;
    unsigned modifierFlags = 0;
    // The window the event was sent to: the modal window while a modal session runs, else the key window.
    std::weak_ptr<Window> window;

    static Event keyDown(unsigned short keyCode, std::string characters, unsigned modifierFlags = 0) {
        Event event;
        event.keyCode = keyCode;
        event.characters = std::move(characters);
        event.modifierFlags = modifierFlags;
        return event;
    }
    static Event returnKey(unsigned modifierFlags = 0) { return keyDown(KeyCode::returnKey, "\r", modifierFlags); }
    static Event escapeKey(unsigned modifierFlags = 0) { return keyDown(KeyCode::escape, "\x1b", modifierFlags); }
};

} // namespace tessary::toolkit
