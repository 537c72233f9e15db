/*
 * Checks that a command line is matched exactly: no arguments, or one of five flags standing
 * alone, gives a mode, and the repeated, misspelt, extended or differently cased lines in the
 * table give none.
 */
#include "app/startup/HostLaunchMode.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

TEST(HostLaunchMode, ParsesExactlyTheSixCommandLines) {
    using Args = std::vector<std::string>;
    // No arguments at all means interactive, whereas a single empty argument is refused, so the
    // two must not be folded together.
    const std::vector<std::pair<Args, std::optional<HostLaunchMode>>> cases{
        {{}, HostLaunchMode::interactive},
        {{"--background"}, HostLaunchMode::background},
        {{"--ensure-running"}, HostLaunchMode::ensureRunning},
        {{"--recover-fault"}, HostLaunchMode::recoverFault},
        {{"--recognize-text"}, HostLaunchMode::recognizeText},
        {{"--paste-session"}, HostLaunchMode::pasteSession},
        {{"--background", "--background"}, std::nullopt},
        {{"--Background"}, std::nullopt},
        {{""}, std::nullopt},
        {{"--paste-session", "x"}, std::nullopt},
        {{"--paste"}, std::nullopt},
        {{"--background="}, std::nullopt},
        {{"background"}, std::nullopt},
    };
    for (const auto& [arguments, expected] : cases)
        EXPECT_EQ(HostLaunchModes::parse(arguments), expected) << ::testing::PrintToString(arguments);
}

} // namespace
} // namespace tessary
