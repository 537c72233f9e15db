// Paste-session requests: every line is answered with one JSON object or ends the session as a protocol error; the
// session never restores over contents that someone else wrote after its own write, and never sleeps past its bound.
#include "FuzzSupport.h"
#include "core/helpers/PasteSession.h"

#include <nlohmann/json.hpp>

namespace {

using namespace tessary;

class MemoryStore final : public PasteboardStore {
public:
    PasteboardSnapshot contents{{{{"public.utf8-plain-text", "the user's own"}}}};
    std::int64_t count = 7;
    std::int64_t ownWrite = -1;
    bool otherWroteAfterUs = false;

    std::optional<std::int64_t> changeCount() override { return count; }
    bool readDenied() override { return false; }
    PasteboardRead read() override { return PasteboardRead::snapshot(contents, true); }
    std::optional<std::int64_t> write(const std::string& text) override {
        contents = PasteboardSnapshot{{{{"public.utf8-plain-text", text}}}};
        ownWrite = ++count;
        return count;
    }
    bool restore(const PasteboardSnapshot& snapshot) override {
        fuzz::require(!otherWroteAfterUs, "nothing is restored over newer contents");
        contents = snapshot;
        ++count;
        return true;
    }
    // Another program replaces the pasteboard.
    void otherWrite() {
        contents = PasteboardSnapshot{{{{"public.utf8-plain-text", "newer"}}}};
        ++count;
        otherWroteAfterUs = ownWrite >= 0;
    }
};

} // namespace

TESSARY_FUZZ_TARGET {
    auto store = std::make_shared<MemoryStore>();
    double slept = 0;
    PasteSession session(store, [&](double seconds) {
        fuzz::require(seconds >= 0 && seconds <= PasteSession::delayLimitMs / 1000.0, "delays stay in bounds");
        slept += seconds;
    });
    std::string_view input = fuzz::bytesOf(data, size);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        // A line starting with a bell stands for another program writing the pasteboard between requests.
        if (line == "\a") {
            store->otherWrite();
            continue;
        }
        const auto reply = session.handle(line);
        if (!reply)
            break;
        const auto object = nlohmann::json::parse(*reply);
        fuzz::require(object.is_object() && reply->find('\n') == std::string::npos, "a reply is one JSON object");
        if (session.finished())
            break;
    }
    session.endOfInput();
    return 0;
}
