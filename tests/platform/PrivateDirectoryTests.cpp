/*
 * Checks where the user's private directory is placed and which existing paths may take its role.
 * The location tests steer the result through XDG_RUNTIME_DIR and XDG_CACHE_HOME, while the tests
 * of opening work on paths inside a fresh temporary folder. Opening creates what is missing with
 * mode 0700 and accepts such a directory again later. Anything else found at the path must end in
 * std::system_error.
 */
#include "platform/Environment.h"
#include "platform/PrivateDirectory.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

// Without a runtime directory it lives in the user's own cache folder: a fixed name in a folder that every user can
// write (/tmp) could be taken by another user first.
TEST(PrivateDirectory, LivesInTheRuntimeDirectoryElseInTheUsersCacheFolder) {
    const std::string fallback = Environment::caches() / "tessary";
    ASSERT_TRUE(fallback.starts_with(test::testHome().string()));
    // Only an absolute value counts: an empty or relative one gives the same result as an unset
    // variable.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"/run/user/1000", "/run/user/1000/tessary"},
        {nullptr, fallback},
        {"", fallback},
        {"relative/dir", fallback},
    };
    for (const auto& [variable, expected] : cases) {
        const test::EnvironmentGuard set("XDG_RUNTIME_DIR", variable);
        EXPECT_EQ(PrivateDirectory::location("tessary"), expected) << (variable ? variable : "(unset)");
    }
}

TEST(PrivateDirectory, IsCreatedPrivateAndReopened) {
    test::TempDir root;
    const auto path = root / "private";
    {
        // This object is gone before the path is opened again below, so the second open meets a
        // directory that already exists.
        const PrivateDirectory created = PrivateDirectory::open(path);
        EXPECT_GE(created.descriptor(), 0);
        EXPECT_TRUE(isPrivateToUser(created.descriptor()));
    }
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality with
    // 0700 also proves those are clear.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(PrivateDirectory::open(path).path(), path);
}

// A new home has no cache folder yet: the folders on the way are made, private too.
TEST(PrivateDirectory, MakesTheMissingFoldersAboveItPrivate) {
    test::TempDir root;
    const test::EnvironmentGuard runtime("XDG_RUNTIME_DIR", nullptr);
    // Neither new-home nor .cache exists, so the single open below has to make four levels.
    const test::EnvironmentGuard caches("XDG_CACHE_HOME", (root / "new-home/.cache").c_str());
    const auto path = PrivateDirectory::location("tessary");
    EXPECT_EQ(path, root / "new-home/.cache/tessary");
    EXPECT_EQ(PrivateDirectory::open(path / "notifications").path(), path / "notifications");
    for (const auto& folder : {root / "new-home", root / "new-home/.cache", path, path / "notifications"}) {
        struct stat status {};
        ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
    }
}

TEST(PrivateDirectory, RefusesWhatIsNotTheUsersAlone) {
    test::TempDir root;
    const auto shared = root / "shared";
    std::filesystem::create_directory(shared);
    const auto readable = root / "readable";
    std::filesystem::create_directory(readable);
    const auto link = root / "link";
    // The link leads to a directory that open has just accepted, so only the link itself can be
    // the reason for refusal.
    std::filesystem::create_symlink(PrivateDirectory::open(root / "real").path(), link);
    const auto file = root / "file";
    test::writeFile(file, "");
    // The modes are set explicitly because the umask can strip bits at creation. 0770 admits the
    // group, 0705 only others.
    ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
    ASSERT_EQ(chmod(readable.c_str(), 0705), 0);
    for (const auto& path : {shared, readable, link, file})
        EXPECT_THROW(PrivateDirectory::open(path), std::system_error) << path;
}

TEST(PrivateDirectory, RefusesADirectoryOfAnotherUser) {
    TESSARY_REQUIRE_ROOT();
    test::TempDir root;
    const auto path = root / "theirs";
    std::filesystem::create_directory(path);
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    // With mode 0700 already in place, the owner is all that differs from an acceptable directory;
    // a group of -1 leaves the group unchanged.
    ASSERT_EQ(chown(path.c_str(), test::otherUserID(), static_cast<gid_t>(-1)), 0);
    EXPECT_THROW(PrivateDirectory::open(path), std::system_error);
}

} // namespace
} // namespace tessary::platform
