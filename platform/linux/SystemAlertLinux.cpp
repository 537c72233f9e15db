#include "platform/Environment.h"
#include "platform/FileDescriptor.h"
#include "platform/RunLoop.h"
#include "platform/SecuritySession.h"
#include "platform/Subprocess.h"
#include "platform/SystemAlert.h"
#include "platform/linux/ProgramSearch.h"

#include <algorithm>
#include <exception>
#include <utility>

// The alert is xmessage's window (Debian x11-utils): the message comes on its standard input, so that no text can be
// taken for one of its options, and its one button answers with status 0. Closing the window ends it as well.

namespace tessary::platform {
namespace {

class MessageWindow final : public SystemAlert {
public:
    MessageWindow(std::unique_ptr<Subprocess> process, std::shared_ptr<bool> open)
        : process_(std::move(process)), open_(std::move(open)) {}
    ~MessageWindow() override {
        *open_ = false;
        process_->terminate();
    }

private:
    std::unique_ptr<Subprocess> process_;
    // Read and cleared on the main thread only.
    std::shared_ptr<bool> open_;
};

} // namespace

std::unique_ptr<SystemAlert> SystemAlert::show(const Content& content, std::function<void()> closed) {
    if (!SecuritySession::hasDisplay())
        return nullptr;
    const std::string program = findProgram("xmessage");
    if (program.empty())
        return nullptr;
    // xmessage reads "label:value" pairs separated by commas; a label cannot hold either.
    std::string button = content.button;
    std::replace_if(
        button.begin(), button.end(), [](char c) { return c == ',' || c == ':'; }, ' ');

    auto open = std::make_shared<bool>(true);
    Subprocess::Configuration configuration;
    configuration.executable = program;
    configuration.arguments = {"-title", content.title, "-buttons", button + ":0", "-default", button, "-center"};
    // Texts in other scripts (Chinese) need the multi-byte fonts of the window's toolkit; the text comes on standard
    // input.
    configuration.arguments.insert(configuration.arguments.end(), {"-xrm", "*international: true", "-file", "-"});
    configuration.environment = Environment::variables();
    configuration.standardInput = Subprocess::Stream::pipe;
    configuration.terminationHandler = [open, closed = std::move(closed)](Subprocess::Termination) {
        RunLoop::main().dispatch([open, closed] {
            if (!*open)
                return;
            *open = false;
            if (closed)
                closed();
        });
    };
    std::unique_ptr<Subprocess> process;
    try {
        process = Subprocess::launch(std::move(configuration));
    } catch (const std::exception&) {
        return nullptr;
    }
    // A window that died before it read the text shows nothing and ends; its end still closes the alert.
    writeAll(process->standardInput(), content.message + "\n");
    process->closeStandardInput();
    return std::make_unique<MessageWindow>(std::move(process), std::move(open));
}

} // namespace tessary::platform
