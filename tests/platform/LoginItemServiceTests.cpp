#include "platform/LoginItemService.h"
#include "tests/support/TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

namespace tessary::platform {
namespace {

using Status = LoginItemService::Status;

struct LoginItemFixture : ::testing::Test {
    test::TempDir config;
    test::EnvironmentGuard guard{"XDG_CONFIG_HOME", config.path().c_str()};
    std::filesystem::path entry = config / "autostart" / "com.veltrano.tessary.desktop";

    std::string execLine() const {
        const std::string text = test::readFile(entry);
        const auto start = text.find("\nExec=");
        return text.substr(start + 6, text.find('\n', start + 1) - start - 6);
    }
};

TEST_F(LoginItemFixture, RegisteringWritesAnEntryForThisExecutableAndUnregisteringRemovesIt) {
    const std::filesystem::path executable = "/Applications/Tessary.app/Contents/MacOS/TessaryHost";
    EXPECT_EQ(LoginItemService::entryPath(), entry);
    EXPECT_EQ(LoginItemService::status(executable), Status::notRegistered);
    LoginItemService::registerApp(executable);
    EXPECT_EQ(LoginItemService::status(executable), Status::enabled);
    const std::string text = test::readFile(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_EQ(execLine(),
              "/usr/bin/env TESSARY_LAUNCHED_AS_LOGIN_ITEM=1 \"/Applications/Tessary.app/Contents/MacOS/TessaryHost\"");
    // An entry for another copy of the application is not this one's.
    EXPECT_EQ(LoginItemService::status("/opt/Other.app/Contents/MacOS/TessaryHost"), Status::notRegistered);

    // Switched off in the desktop's settings: registered, but waiting for the user.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"},
          {"X-GNOME-Autostart-enabled=true", "Hidden=true"}}) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        test::writeFile(entry, changed);
        EXPECT_EQ(LoginItemService::status(executable), Status::requiresApproval) << to;
    }

    LoginItemService::unregisterApp(executable);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(LoginItemService::status(executable), Status::notRegistered);
    LoginItemService::unregisterApp(executable); // nothing to remove
    // Nothing but the entry was ever left in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(entry.parent_path()));
}

TEST_F(LoginItemFixture, PathsAreQuotedAsTheDesktopEntryFormatAsks) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/a b/My Apps/Tessary.app/Contents/MacOS/TessaryHost",
         R"("/home/a b/My Apps/Tessary.app/Contents/MacOS/TessaryHost")"},
        {R"(/tmp/q"uote/$HOME/`x`/100%/back\slash/TessaryHost)",
         R"("/tmp/q\\"uote/\\$HOME/\\`x\\`/100%%/back\\\\slash/TessaryHost")"},
        {"/tmp/semi;colon & 'single'/TessaryHost", R"("/tmp/semi;colon & 'single'/TessaryHost")"},
    };
    for (const auto& [path, quoted] : cases) {
        LoginItemService::registerApp(path);
        EXPECT_EQ(execLine(), "/usr/bin/env TESSARY_LAUNCHED_AS_LOGIN_ITEM=1 " + quoted) << path;
        EXPECT_EQ(LoginItemService::status(path), Status::enabled) << path;
    }
    // env would read a word with "=" as an assignment, and a line break would end the entry.
    for (const std::string path : {"/tmp/a=b/TessaryHost", "/tmp/line\nbreak/TessaryHost", "relative/TessaryHost"}) {
        try {
            LoginItemService::registerApp(path);
            ADD_FAILURE() << path;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EINVAL) << path;
        }
    }
}

TEST_F(LoginItemFixture, TheEntryStartsTheProgramWithTheMarker) {
    // The shell reads the Exec line the same way a desktop's launcher does for this simple form (no field codes).
    const auto folder = config / "with space";
    std::filesystem::create_directories(folder);
    const auto program = folder / "TessaryHost";
    const auto output = config / "marker.txt";
    test::writeFile(program,
                    "#!/bin/sh\nprintf '%s' \"$TESSARY_LAUNCHED_AS_LOGIN_ITEM\" > '" + output.string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    LoginItemService::registerApp(program);
    ASSERT_EQ(std::system(("/bin/sh -c '" + execLine() + "'").c_str()), 0);
    EXPECT_EQ(test::readFile(output), "1");
}

TEST_F(LoginItemFixture, TheMainAppIsNotFoundOutsideAPackage) {
    // This test program does not run from an application package.
    EXPECT_EQ(LoginItemService::status(), Status::notFound);
    EXPECT_THROW(LoginItemService::registerMainApp(), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(LoginItemService, TheMarkerIsReadOnceAndNotPassedOn) {
    // In a child process, so that the first call happens there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(LoginItemService::launchMarker, "1", 1);
        const bool first = LoginItemService::launchedAsLoginItem();
        const bool cleared = std::getenv(LoginItemService::launchMarker) == nullptr;
        setenv(LoginItemService::launchMarker, "0", 1);
        _exit(first && cleared && LoginItemService::launchedAsLoginItem() ? 0 : 1);
    }
    const int status = test::waitForProcess(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace tessary::platform
