#pragma once

#include "core/helpers/PasteboardRead.h"
#include "core/helpers/PasteboardSnapshot.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tessary {

// The pasteboard as a paste session sees it. The system implementation sits over the platform's general pasteboard;
// tests give the session a store of their own.
class PasteboardStore {
public:
    virtual ~PasteboardStore() = default;

    // The pasteboard's change counter, or nothing when it cannot be read at the moment. A counter that cannot be read
    // never matches the one recorded after the session's own write, so nothing is restored over unknown contents.
    virtual std::optional<std::int64_t> changeCount() = 0;
    // Whether the user has forbidden this program to read the pasteboard.
    virtual bool readDenied() = 0;
    // Saves the current contents.
    virtual PasteboardRead read() = 0;
    // Replaces the contents by the text (marked so that pasteboard managers can ignore it); the change counter after
    // the write, or nothing when the write failed.
    virtual std::optional<std::int64_t> write(const std::string& text) = 0;
    // Replaces the contents by a saved snapshot; whether that succeeded.
    virtual bool restore(const PasteboardSnapshot& snapshot) = 0;
};

} // namespace tessary
