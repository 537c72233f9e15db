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
    LineFramer framer(requestLineLimit);
    while (true) {
        std::string chunk;
        try {
            chunk = HostEventReader::readChunk(input);
        } catch (const std::exception&) {
            return 1;
        }
        if (chunk.empty())
            return 0;
        std::vector<std::string> lines;
        try {
            lines = framer.consume(chunk);
        } catch (const std::exception&) {
            return 1;
        }
        for (const auto& line : lines) {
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
