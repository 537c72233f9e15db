#include "tests/app/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

// A command line outside the six known forms must not start anything or say anything: callers tell it apart by
// the status alone.
TEST(EntryPoint, AnUnknownCommandLineExitsWithTwoAndNoOutput) {
    test::TempDir runtime;
    const std::vector<std::vector<std::string>> commandLines{
        {"--paste-session", "--paste-session"},
        {"--background", "--background"},
        {"--Paste-Session"},
        {"--ENSURE-RUNNING"},
        {""},
        {"--paste-session", ""},
        {"--recognize-text", "image.png"},
        {"--ensure-running", "--recover-fault"},
        {"--paste"},
        {"-h"},
    };
    for (const auto& arguments : commandLines) {
        test::HelperProcess host(TESSARY_HOST_EXECUTABLE, arguments,
                                 {{"HOME", test::testHome().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}});
        host.write("{\"op\":\"stage\",\"text\":\"x\"}\n");
        const auto ending = host.finish();
        const std::string shown = ::testing::PrintToString(arguments);
        EXPECT_EQ(ending.status, 2) << shown;
        EXPECT_EQ(ending.output, "") << shown;
        EXPECT_EQ(ending.error, "") << shown;
    }
    // Nothing was staged by any of them.
    EXPECT_FALSE(std::filesystem::exists(runtime / "tessary"));
}

} // namespace
} // namespace tessary
