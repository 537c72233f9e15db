#pragma once

#include "core/helpers/PasteboardSnapshot.h"
#include "core/helpers/PasteboardStore.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The line protocol of the paste-session helper: one "stage" puts a text on the pasteboard after saving what the
// user had there, one "finish" puts the user's contents back, but only when nobody has changed the pasteboard since
// the helper's own write. Requests are handled strictly in order on one thread.
class PasteSession {
public:
    // Largest text accepted by a stage, in UTF-8 bytes.
    static constexpr std::size_t textLimit = 1048576;
    // Longest finish delay, in milliseconds.
    static constexpr std::int64_t delayLimitMs = 5000;

    using Sleep = std::function<void(double seconds)>;

    // `sleep` defaults to blocking the calling thread.
    explicit PasteSession(std::shared_ptr<PasteboardStore> store, Sleep sleep = {});

    // Handles one request line and gives the reply line without its line feed, or nothing when the line is a
    // protocol error (the caller then ends the session with `endOfInput`).
    std::optional<std::string> handle(std::string_view line);

    // The caller is gone or the session ends: restores what was saved unless that already happened.
    void endOfInput();

    bool staged() const { return staged_; }
    bool finished() const { return finished_; }

private:
    nlohmann::json stage(const std::string& text, bool restore);
    nlohmann::json finish(std::int64_t delayMs);
    bool restoreIfOurs();

    std::shared_ptr<PasteboardStore> store_;
    Sleep sleep_;
    std::optional<PasteboardSnapshot> saved_;
    std::optional<std::int64_t> written_;
    bool staged_ = false;
    bool finished_ = false;
};

} // namespace tessary
