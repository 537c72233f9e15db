/*
 * Checks that settings written through one object reach the file and are seen through another, in
 * the same process or a different one. The tests write with the typed setters, then read back
 * through a second instance, the raw bytes or the parsed list. They also cover a damaged file,
 * writes that must fail without changing what is read, and where a named domain's file is placed.
 */
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

using namespace std::chrono;

// Members initialise in this order, each from the one above. The prefs folder is not created here,
// so a first write has to make it.
struct UserDefaultsFixture : ::testing::Test {
    test::TempDir root;
    std::filesystem::path file = root / "prefs" / "com.example.app.plist";
    std::shared_ptr<UserDefaults> defaults = UserDefaults::atPath(file);
};

TEST_F(UserDefaultsFixture, ValuesRoundTripAndAnotherInstanceSeesThem) {
    EXPECT_FALSE(defaults->string("connectSelectedProfile").has_value());
    // 1700000000.123456 s falls on a whole microsecond, so the 789 ns added when storing must be
    // dropped for the dates to compare equal.
    const system_clock::time_point when = system_clock::time_point(seconds(1700000000) + microseconds(123456));
    defaults->setString("connectSelectedProfile", "work \xE4\xBD\xA0");
    defaults->setBoolean("updates.automaticChecks", false);
    defaults->setNumber("ratio", 0.5);
    defaults->setDate("updates.lastCheck", when + nanoseconds(789)); // kept to the microsecond

    const auto other = UserDefaults::atPath(file);
    EXPECT_EQ(other->string("connectSelectedProfile"), "work \xE4\xBD\xA0");
    EXPECT_EQ(other->boolean("updates.automaticChecks"), false);
    EXPECT_EQ(other->number("ratio"), 0.5);
    EXPECT_EQ(other->date("updates.lastCheck"), when);

    // A getter of another type answers nothing.
    EXPECT_FALSE(other->boolean("connectSelectedProfile").has_value());
    EXPECT_FALSE(other->string("updates.automaticChecks").has_value());
    EXPECT_FALSE(other->date("ratio").has_value());
    EXPECT_FALSE(other->number("updates.lastCheck").has_value());

    other->remove("updates.lastCheck");
    other->remove("never.set");
    // The other instance removed this key, so an answer kept in memory from the earlier setDate
    // would fail here.
    EXPECT_FALSE(defaults->date("updates.lastCheck").has_value());
    EXPECT_EQ(defaults->boolean("updates.automaticChecks"), false);

    // The file is a binary property list, private to the user, with nothing left over beside it but the lock.
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(test::readFile(file).starts_with("bplist00"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"com.example.app.plist", "com.example.app.plist.lock"}));
}

TEST_F(UserDefaultsFixture, OtherKeysAndTypesInTheFileAreKept) {
    std::filesystem::create_directories(file.parent_path());
    const PropertyList::Dictionary written{{"list", PropertyList::Array{"a", std::int64_t{2}}},
                                           {"count", std::int64_t{7}},
                                           {"blob", PropertyList::Data{"\x01\x02"}}};
    // XML here, while the setters write the binary form: both have to be readable.
    test::writeFile(file, PropertyList::toXML(written));
    EXPECT_EQ(defaults->number("count"), 7.0); // integers written by other tools read as numbers
    defaults->setString("added", "x");
    auto expected = written;
    expected["added"] = "x";
    // Comparing the whole dictionary shows that the array and the data survive a rewrite caused by
    // an unrelated key.
    EXPECT_EQ(PropertyList::parse(test::readFile(file)), PropertyList::Value(expected));
}

TEST_F(UserDefaultsFixture, ADamagedFileReadsEmptyAndIsKeptAsideByTheNextWrite) {
    std::filesystem::create_directories(file.parent_path());
    // The signature is right but no list follows it, so a look at the header alone would miss the
    // damage.
    test::writeFile(file, "bplist00 damaged");
    EXPECT_FALSE(defaults->string("a").has_value());
    defaults->setString("a", "b");
    EXPECT_EQ(defaults->string("a"), "b");
    EXPECT_EQ(test::readFile(file.string() + ".damaged"), "bplist00 damaged");
}

// If both processes read the file before either replaced it, the later replacement would drop the
// other's key. The keys p0.0 to p1.24 are distinct, so 2 x 25 = 50 must remain.
TEST_F(UserDefaultsFixture, TwoProcessesWritingAtOnceLoseNoKey) {
    constexpr int keysPerProcess = 25;
    std::vector<pid_t> children;
    test::StartBarrier start;
    for (int process = 0; process < 2; ++process) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                const auto own = UserDefaults::atPath(file);
                // The pipe behind the barrier ends only when no process holds its write end, and
                // wait() closes the child's own copy, so neither child starts before both are here
                // and the parent has released.
                start.wait();
                for (int i = 0; i < keysPerProcess; ++i)
                    own->setNumber("p" + std::to_string(process) + "." + std::to_string(i), i);
            } catch (...) {
                _exit(1);
            }
            // _exit keeps the child from running on into the rest of the test and from destroying
            // its copy of the fixture, which would delete the folder the others still use.
            _exit(0);
        }
        children.push_back(child);
    }
    start.release();
    for (const pid_t child : children) {
        const int status = test::waitForProcess(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int process = 0; process < 2; ++process)
        for (int i = 0; i < keysPerProcess; ++i)
            EXPECT_EQ(defaults->number("p" + std::to_string(process) + "." + std::to_string(i)), i);
}

TEST_F(UserDefaultsFixture, AFileThatCannotBeReplacedThrows) {
    // A file where the folder should be fails for root too.
    std::filesystem::create_directories(root / "blocked");
    test::writeFile(root / "blocked" / "prefs", "");
    const auto blocked = UserDefaults::atPath(root / "blocked" / "prefs" / "x.plist");
    EXPECT_THROW(blocked->setBoolean("k", true), std::system_error);
    EXPECT_FALSE(blocked->boolean("k").has_value());
}

TEST_F(UserDefaultsFixture, AReadOnlyFolderRefusesTheWriteAndKeepsTheOldValues) {
    TESSARY_REQUIRE_NON_ROOT();
    defaults->setString("kept", "yes");
    // Without write permission no file can be created or renamed inside the folder, while reading
    // still works.
    std::filesystem::permissions(file.parent_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_THROW(defaults->setString("kept", "no"), std::system_error);
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(defaults->string("kept"), "yes");
}

TEST(UserDefaults, ADomainLivesInTheUsersConfigurationFolder) {
    test::TempDir config;
    test::EnvironmentGuard guard("XDG_CONFIG_HOME", config.path().c_str());
    UserDefaults::forDomain("com.veltrano.tessary")->setBoolean("updates.automaticChecks", true);
    EXPECT_TRUE(std::filesystem::exists(config / "com.veltrano.tessary.plist"));
    // A relative folder is ignored, as the base directory convention asks.
    guard.set("XDG_CONFIG_HOME", "relative");
    UserDefaults::forDomain("com.veltrano.tessary")->setBoolean("k", true);
    EXPECT_TRUE(std::filesystem::exists(test::testHome() / ".config" / "com.veltrano.tessary.plist"));
    // The domain becomes a file name, so names that are empty, hold a slash or start with a dot
    // are refused.
    for (const std::string domain : {"", "../escape", "a/b", ".hidden"})
        EXPECT_THROW(UserDefaults::forDomain(domain), std::invalid_argument) << domain;
}

} // namespace
} // namespace tessary::platform
