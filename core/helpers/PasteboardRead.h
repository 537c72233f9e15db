#pragma once

#include "core/helpers/PasteboardSnapshot.h"

#include <optional>
#include <utility>

namespace tessary {

// The outcome of saving the pasteboard: a snapshot (complete when the data of every type of every item could be
// read), or a refusal to let this program read the pasteboard at all.
class PasteboardRead {
public:
    static PasteboardRead snapshot(PasteboardSnapshot contents, bool complete) {
        return PasteboardRead(std::move(contents), complete);
    }
    static PasteboardRead denied() { return PasteboardRead(); }

    bool isDenied() const { return !contents_.has_value(); }
    // Only meaningful when not denied.
    const PasteboardSnapshot& contents() const { return *contents_; }
    PasteboardSnapshot& contents() { return *contents_; }
    bool complete() const { return complete_; }

private:
    PasteboardRead() = default;
    PasteboardRead(PasteboardSnapshot contents, bool complete) : contents_(std::move(contents)), complete_(complete) {}

    std::optional<PasteboardSnapshot> contents_;
    bool complete_ = false;
};

} // namespace tessary
