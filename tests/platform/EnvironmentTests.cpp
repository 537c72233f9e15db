/*
 * Checks how the process environment is turned into a map, a home folder, a cache folder and a
 * login session. Each test puts its own values in place, reads through the platform functions and
 * compares the result with the passwd entry, the test home or the kernel's session number. The
 * environment is state shared by the whole process, so each change is undone at the end of its
 * scope.
 */
#include "platform/Environment.h"
#include "platform/SecuritySession.h"
#include "tests/support/TestSupport.h"

#include <fstream>
#include <pwd.h>
#include <unistd.h>

// Declared at global scope, since inside the namespace it would name a different variable.
extern char** environ;

namespace tessary::platform {
namespace {

// Entries that name nothing are left out; a name given twice counts as getenv reads it, the first time.
TEST(Environment, VariablesAsAMap) {
    char named[] = "NAMED=a=b";
    char empty[] = "EMPTY=";
    char nameless[] = "=orphan";
    char bare[] = "BARE";
    char again[] = "NAMED=second";
    char* entries[] = {named, empty, nameless, bare, again, nullptr};
    char** const saved = environ;
    // The fake array lives on the stack, so the real pointer goes back before the first assertion,
    // and nothing but the call under test sees these entries.
    environ = entries;
    const auto variables = Environment::variables();
    environ = saved;
    // The split is at the first equals sign, so "NAMED=a=b" gives the value "a=b". An empty value
    // is kept, an empty name or a missing sign is not.
    EXPECT_EQ(variables, (std::map<std::string, std::string>{{"EMPTY", ""}, {"NAMED", "a=b"}}));

    const test::EnvironmentGuard set("TESSARY_SOME_VARIABLE", "value");
    EXPECT_EQ(Environment::variables().at("TESSARY_SOME_VARIABLE"), "value");
    EXPECT_EQ(Environment::variables().at("HOME"), test::testHome().string());
}

TEST(Environment, HomeAndCaches) {
    EXPECT_EQ(Environment::home(), test::testHome());
    EXPECT_EQ(Environment::caches(), test::testHome() / ".cache");
    {
        const test::EnvironmentGuard cache("XDG_CACHE_HOME", "/var/tmp/caches");
        EXPECT_EQ(Environment::caches(), "/var/tmp/caches");
    }
    {
        // A relative path is ignored and not resolved, so the result is the default under the home
        // folder.
        const test::EnvironmentGuard cache("XDG_CACHE_HOME", "relative");
        EXPECT_EQ(Environment::caches(), test::testHome() / ".cache");
    }
    const passwd* entry = getpwuid(getuid());
    // Null, empty and relative are all unusable as a home, so each must lead to the passwd entry.
    // The cast gives the list one element type.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        const test::EnvironmentGuard variable("HOME", home);
        const test::EnvironmentGuard cache("XDG_CACHE_HOME", nullptr);
        if (entry == nullptr) { // a user without a password entry has no home to fall back on
            EXPECT_THROW(Environment::home(), std::runtime_error);
            continue;
        }
        EXPECT_EQ(Environment::home(), entry->pw_dir);
        EXPECT_EQ(Environment::caches(), std::filesystem::path(entry->pw_dir) / ".cache");
    }
}

TEST(SecuritySession, SessionOfTheLoginAndGraphicAccess) {
    // Stays 0 if the kernel does not offer the file, so that is then the number expected of the
    // session.
    std::uint32_t expected = 0;
    std::ifstream("/proc/self/sessionid") >> expected;
    {
        const test::EnvironmentGuard display("DISPLAY", nullptr);
        // Set but empty counts the same as absent: neither display variable may grant graphic
        // access here.
        const test::EnvironmentGuard wayland("WAYLAND_DISPLAY", "");
        const auto session = SecuritySession::caller();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->sessionID, expected);
        EXPECT_FALSE(session->hasGraphicAccess());
    }
    // Either variable is enough by itself; the other is empty each time.
    for (const auto& [display, wayland] : {std::pair{":0", ""}, std::pair{"", "wayland-0"}}) {
        const test::EnvironmentGuard displayVariable("DISPLAY", display);
        const test::EnvironmentGuard waylandVariable("WAYLAND_DISPLAY", wayland);
        const auto session = SecuritySession::caller();
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->hasGraphicAccess());
        EXPECT_EQ(session->attributes & SecuritySession::sessionHasGraphicAccess, 0x10u);
    }
}

} // namespace
} // namespace tessary::platform
