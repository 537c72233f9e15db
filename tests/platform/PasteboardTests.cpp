#include "platform/Pasteboard.h"
#include "platform/PrivateDirectory.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

using Items = std::vector<Pasteboard::Item>;

using test::modeOf;

struct PasteboardFixture : ::testing::Test {
    test::TempDir root;
    std::filesystem::path directory = root / "tessary";
    std::shared_ptr<Pasteboard> board = Pasteboard::inDirectory(directory);

    std::filesystem::path store() const { return directory / "general.pasteboard"; }
};

TEST_F(PasteboardFixture, ANewPasteboardIsEmptyAndEveryReplacementCounts) {
    EXPECT_EQ(board->changeCount(), 0);
    EXPECT_TRUE(board->contents().items.empty());

    const Items items{
        {{"public.utf8-plain-text", "first"}, {"public.html", "<p>first</p>"}, {"org.example.empty", ""}},
        {{"public.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11)}},
        {},
    };
    EXPECT_EQ(board->replaceContents(items), 1);
    // Another handle stands for another process of the same user.
    const auto other = Pasteboard::inDirectory(directory);
    EXPECT_EQ(other->changeCount(), 1);
    const Pasteboard::Contents contents = other->contents();
    EXPECT_EQ(contents.changeCount, 1);
    EXPECT_EQ(contents.items, items);

    EXPECT_EQ(other->replaceContents({}), 2);
    EXPECT_EQ(board->changeCount(), 2);
    EXPECT_TRUE(board->contents().items.empty());
}

TEST_F(PasteboardFixture, AnItemOfBorrowedEntriesIsStoredLikeAnOwnedOne) {
    const std::string text(300000, 't');
    const Pasteboard::EntryView entries[] = {{Pasteboard::stringType, text}, {"org.example.marker", {}}, {"b", "xy"}};
    EXPECT_EQ(board->replaceWithItem(entries), 1);
    const Items expected{{{std::string(Pasteboard::stringType), text}, {"org.example.marker", ""}, {"b", "xy"}}};
    EXPECT_EQ(Pasteboard::inDirectory(directory)->contents().items, expected);
    // The same bytes on disk as the owned form writes.
    const std::string borrowedStore = test::readFile(store());
    EXPECT_EQ(board->replaceContents(expected), 2);
    std::string ownedStore = test::readFile(store());
    ASSERT_EQ(ownedStore.size(), borrowedStore.size());
    ownedStore[8] = 1; // the change counter, little-endian, is the only difference
    EXPECT_TRUE(ownedStore == borrowedStore);

    EXPECT_EQ(board->replaceWithItem({}), 3);
    EXPECT_EQ(board->contents().items, Items(1));
}

TEST_F(PasteboardFixture, FilesArePrivateWhateverTheUmask) {
    const mode_t previous = umask(0777);
    board->replaceContents({{{"public.utf8-plain-text", "x"}}});
    umask(previous);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(store()), 0600u);
    EXPECT_EQ(modeOf(directory / "general.pasteboard.lock"), 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 2);
    EXPECT_EQ(board->contents().items.size(), 1u);
}

TEST_F(PasteboardFixture, ADamagedStoreIsRefusedAndReplacedByTheNextWrite) {
    board->replaceContents({{{"public.utf8-plain-text", "x"}}});
    board->replaceContents({{{"public.utf8-plain-text", "hello"}}});
    const std::string good = test::readFile(store());
    const std::vector<std::string> damaged{
        good.substr(0, good.size() - 1),                         // truncated data
        good + "!",                                              // trailing bytes
        "XXXX" + good.substr(4),                                 // wrong magic
        good.substr(0, 10),                                      // truncated header
        good.substr(0, 16) + std::string("\xFF\xFF\xFF\x7F", 4), // an item count the file cannot hold
    };
    for (const auto& bytes : damaged) {
        test::writeFile(store(), bytes);
        EXPECT_THROW(board->contents(), std::system_error) << bytes.size();
    }
    // The counter survives in an intact header, so a session's recorded counter is never reused.
    test::writeFile(store(), good.substr(0, good.size() - 1));
    EXPECT_EQ(board->replaceContents({{{"public.utf8-plain-text", "again"}}}), 3);
    EXPECT_EQ(board->contents().items[0][0].data, "again");
    // A lost header still never brings a count back: the lock file remembers the last one handed out.
    test::writeFile(store(), "junk");
    EXPECT_EQ(board->replaceContents({}), 4);
}

// A paste session restores the pasteboard only while it still holds the session's own count, so a count that came
// round again would let it restore over newer contents.
TEST_F(PasteboardFixture, CountsNeverRepeatForAStore) {
    board->replaceContents({{{"public.utf8-plain-text", "x"}}});
    const std::string good = test::readFile(store());
    // A store from before the lock file recorded counts, its header lost: nothing says how far it had counted.
    std::filesystem::remove(directory / "general.pasteboard.lock");
    test::writeFile(store(), "junk");
    const std::int64_t afterLoss = board->replaceContents({});
    EXPECT_GT(afterLoss, 1'600'000'000'000'000) << "far above any count reached one change at a time";
    EXPECT_EQ(board->replaceContents({}), afterLoss + 1);

    // At the largest count there is no next one: the write is refused and the store kept as it was.
    std::string exhausted = good;
    exhausted.replace(8, 8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8));
    test::writeFile(store(), exhausted);
    try {
        board->replaceContents({{{"public.utf8-plain-text", "lost"}}});
        ADD_FAILURE() << "a write past the largest count was accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EOVERFLOW);
    }
    EXPECT_EQ(test::readFile(store()), exhausted);
}

TEST_F(PasteboardFixture, ALinkInPlaceOfTheStoreIsNotFollowed) {
    board->replaceContents({});
    const auto target = root / "elsewhere";
    test::writeFile(target, "outside");
    std::filesystem::remove(store());
    std::filesystem::create_symlink(target, store());
    EXPECT_THROW(board->contents(), std::system_error);
    EXPECT_THROW(board->changeCount(), std::system_error);
    // A write replaces the link itself, never the file it points to.
    board->replaceContents({{{"public.utf8-plain-text", "x"}}});
    EXPECT_EQ(test::readFile(target), "outside");
    EXPECT_FALSE(std::filesystem::is_symlink(store()));
    EXPECT_EQ(board->contents().items.size(), 1u);
}

TEST_F(PasteboardFixture, AStoreOthersCouldReadIsRefused) {
    board->replaceContents({{{"public.utf8-plain-text", "x"}}});
    ASSERT_EQ(chmod(store().c_str(), 0640), 0);
    EXPECT_THROW(board->contents(), std::system_error);
}

TEST_F(PasteboardFixture, AStoreOfAnotherUserIsRefused) {
    TESSARY_REQUIRE_ROOT();
    board->replaceContents({{{"public.utf8-plain-text", "x"}}});
    ASSERT_EQ(chown(store().c_str(), test::otherUserID(), static_cast<gid_t>(-1)), 0);
    EXPECT_THROW(board->contents(), std::system_error);
}

// Writers in several processes at once: each replacement is counted exactly once, and every reader sees a whole
// store from one writer, never a mixture.
TEST_F(PasteboardFixture, ConcurrentWritersInSeveralProcessesTakeTurns) {
    constexpr int writers = 4;
    constexpr int writesEach = 10;
    board->replaceContents({});
    std::vector<pid_t> children;
    test::StartBarrier start;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                const auto mine = Pasteboard::inDirectory(directory);
                start.wait();
                // Sizes differ per writer so that a torn store could not pass as another writer's.
                const std::string data(static_cast<std::size_t>(1000 * (w + 1)), static_cast<char>('a' + w));
                for (int i = 0; i < writesEach; ++i)
                    mine->replaceContents({{{"public.utf8-plain-text", data}, {"writer", std::to_string(w)}}});
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        children.push_back(pid);
    }
    start.release();
    std::vector<int> statuses;
    const auto reapFinished = [&] {
        for (auto it = children.begin(); it != children.end();) {
            int status = 0;
            if (waitpid(*it, &status, WNOHANG) == *it) {
                statuses.push_back(status);
                it = children.erase(it);
            } else {
                ++it;
            }
        }
        return children.empty();
    };
    int checked = 0;
    bool whole = true;
    while (!reapFinished() || checked == 0) {
        const Pasteboard::Contents contents = board->contents();
        ++checked;
        if (contents.items.empty())
            continue;
        const auto& item = contents.items.at(0);
        const int w = std::stoi(item.at(1).data);
        whole = whole && item.at(0).data == std::string(static_cast<std::size_t>(1000 * (w + 1)), 'a' + w);
    }
    EXPECT_EQ(statuses, std::vector<int>(writers, 0));
    EXPECT_TRUE(whole);
    EXPECT_EQ(board->changeCount(), 1 + writers * writesEach);
}

TEST_F(PasteboardFixture, TheGeneralPasteboardLivesInTheRuntimeDirectory) {
    const auto general = Pasteboard::general();
    const auto sameAsGeneral = Pasteboard::inDirectory(PrivateDirectory::location("tessary"));
    const std::int64_t count = general->replaceContents({{{"public.utf8-plain-text", "shared"}}});
    EXPECT_EQ(sameAsGeneral->changeCount(), count);
}

} // namespace
} // namespace tessary::platform
