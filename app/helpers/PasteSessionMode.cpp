#include "app/helpers/NativeHelperMode.h"
#include "app/helpers/SystemPasteboard.h"
#include "core/events/LineFramer.h"
#include "core/helpers/PasteSession.h"
#include "platform/FileDescriptor.h"

#include <exception>
#include <string>
#include <unistd.h>

namespace tessary::NativeHelperMode {
namespace {

// A text of the largest size may double when escaped as JSON; lines get room for that.
constexpr std::int64_t requestLineLimit = 0x200000;

std::int32_t runSession(PasteSession& session, int input, int output) {
    // The request line is read and framed where it lands, and handed to the session as a view: a stage of a
    // mebibyte is neither regrown nor copied before its text is decoded.
    LineReader reader(requestLineLimit);
    while (true) {
        std::size_t received = 0;
        try {
            received = reader.receive(input);
        } catch (const std::exception&) {
            return 1;
        }
        if (received == 0)
            return 0;
        const std::vector<std::string_view>* lines = nullptr;
        try {
            lines = &reader.frame();
        } catch (const std::exception&) {
            return 1;
        }
        for (const std::string_view line : *lines) {
            std::optional<std::string> reply = session.handle(line);
            if (!reply)
                return 1;
            // The reply and its line feed go out in one write.
            reply->push_back('\n');
            if (platform::writeAll(output, *reply) != 0)
                return 1;
        }
    }
}

} // namespace

std::int32_t pasteSession() {
    std::int32_t status = 1;
    try {
        PasteSession session(std::make_shared<SystemPasteboard>(platform::Pasteboard::general()));
        try {
            status = runSession(session, STDIN_FILENO, STDOUT_FILENO);
        } catch (const std::exception&) {
            status = 1;
        }
        // Whatever ended the session, a stage of ours that nobody replaced is taken back off the pasteboard.
        session.endOfInput();
    } catch (const std::exception&) {
        return 1;
    }
    return status;
}

} // namespace tessary::NativeHelperMode
