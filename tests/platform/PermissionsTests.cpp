#include "platform/ComputerControl.h"
#include "platform/Permissions.h"
#include "tests/support/TestSupport.h"

#include <unistd.h>

namespace tessary::platform {
namespace {

TEST(Permissions, GrantedUnlessThePolicyFileDenies) {
    test::TempDir config;
    test::EnvironmentGuard guard("XDG_CONFIG_HOME", config.path().c_str());
    const auto policy = config / "tessary" / "permissions.json";
    EXPECT_TRUE(Permissions::accessibilityTrusted()) << "no policy file";
    EXPECT_TRUE(Permissions::screenCaptureGranted());

    std::filesystem::create_directories(policy.parent_path());
    struct Case {
        std::string policy;
        bool accessibility;
        bool screenCapture;
    };
    const std::vector<Case> cases{
        {R"({})", true, true},
        {R"({"accessibility":false})", false, true},
        {R"({"screenCapture":false,"accessibility":true})", true, false},
        {R"({"accessibility":false,"screenCapture":false,"other":1})", false, false},
        // A policy that cannot be understood denies rather than grants.
        {R"({"accessibility":"yes"})", false, true},
        {R"({"accessibility":)", false, false},
        {R"([true])", false, false},
        {"", false, false},
    };
    for (const auto& [text, accessibility, screenCapture] : cases) {
        test::writeFile(policy, text);
        EXPECT_EQ(Permissions::accessibilityTrusted(), accessibility) << text;
        EXPECT_EQ(Permissions::screenCaptureGranted(), screenCapture) << text;
    }
    // A folder in its place is no policy one can read either.
    std::filesystem::remove(policy);
    std::filesystem::create_directory(policy);
    EXPECT_FALSE(Permissions::accessibilityTrusted());
    // Asking shows nothing and changes nothing.
    Permissions::requestAccessibility();
    Permissions::requestScreenCapture();
    EXPECT_FALSE(Permissions::screenCaptureGranted());
}

// The person changes both permissions in the policy file: the place to go is the file's folder, or the folder it is
// made in while it does not exist.
TEST(Permissions, AreChangedWhereThePolicyFileLives) {
    test::TempDir config;
    test::EnvironmentGuard guard("XDG_CONFIG_HOME", config.path().c_str());
    using Permissions::Permission;
    for (const Permission permission : {Permission::accessibility, Permission::screenCapture}) {
        std::filesystem::remove_all(config / "tessary");
        EXPECT_EQ(Permissions::settingsLocation(permission), config.path().string());
        std::filesystem::create_directories(config / "tessary");
        EXPECT_EQ(Permissions::settingsLocation(permission), (config / "tessary").string());
    }
    // The original platform's pages, for its own implementation.
    EXPECT_EQ(Permissions::privacySettingsAddress(Permission::accessibility),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    EXPECT_EQ(Permissions::privacySettingsAddress(Permission::screenCapture),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

TEST(ComputerControl, TheRegistrationFunctionIsLookedUpAtRunTime) {
    test::TempDir root;
    const auto calls = root / "calls.txt";
    test::EnvironmentGuard guard("TESSARY_RECORDER_OUTPUT", calls.c_str());

    const auto registrar = ComputerControl::lookUp(TESSARY_CONTROL_RECORDER, ComputerControl::registrationSymbol);
    registrar(812, true);
    registrar(-1, false);
    EXPECT_EQ(test::readFile(calls), "812 1\n-1 0\n");

    // Without the library or the function, registering does nothing at all.
    std::filesystem::remove(calls);
    for (const auto& missing : {ComputerControl::lookUp(), ComputerControl::lookUp((root / "none.so").string()),
                                ComputerControl::lookUp(TESSARY_CONTROL_RECORDER, "noSuchFunction")}) {
        missing(812, true);
    }
    EXPECT_FALSE(std::filesystem::exists(calls));
}

} // namespace
} // namespace tessary::platform
