/*
 * Feeds JSON request lines to a PasteSession over an in-memory pasteboard and checks both the
 * exact reply and what the pasteboard holds afterwards. A stage saves the current contents and
 * writes its own text; a finish, or the end of the input, puts the saved contents back unless
 * something else was copied in between. The fake store's switches make reads or writes fail, and
 * its change count moves with each successful write, restore and copy. The injected sleep function
 * records its argument instead of waiting, so the delays are checked without slowing the run.
 */
#include "core/helpers/PasteSession.h"
#include "tests/support/TestSupport.h"

#include <set>

namespace tessary {
namespace {

using Snapshot = PasteboardSnapshot;

// A pasteboard in memory whose failures a test can switch on, and which records the snapshots it is asked to
// restore.
class FakeStore : public PasteboardStore {
public:
    Snapshot contents;
    // Goes up by one for each successful write, restore and copy. From 7, a first stage gives 8,
    // and a copy by another program after it gives 9, so the number the stage got no longer
    // matches.
    std::int64_t count = 7;
    std::set<std::string> unreadableTypes;
    // Changes the answer of readDenied() alone; read() would still hand out the contents.
    bool denyAccess = false;
    bool failWrites = false;
    std::vector<Snapshot> restores;

    std::optional<std::int64_t> changeCount() override { return count; }
    bool readDenied() override { return denyAccess; }

    // Counts the entries it tries and the entries it keeps, then derives the result from the two:
    // nothing kept out of at least one is a denial, all kept is a complete snapshot, and anything
    // between is an incomplete one.
    PasteboardRead read() override {
        Snapshot saved;
        std::size_t tried = 0;
        for (const auto& item : contents.items) {
            Snapshot::Item entries;
            for (const auto& entry : item) {
                ++tried;
                if (!unreadableTypes.contains(entry.type))
                    entries.push_back(entry);
            }
            // An item whose entries were all unreadable stays as an empty item; restore() drops
            // such items later.
            saved.items.push_back(entries);
        }
        std::size_t read = 0;
        for (const auto& item : saved.items)
            read += item.size();
        // The check on `tried` keeps an empty pasteboard from looking like a refusal: with 0 tried
        // and 0 read, the snapshot is complete.
        if (tried > 0 && read == 0)
            return PasteboardRead::denied();
        return PasteboardRead::snapshot(saved, read == tried);
    }

    std::optional<std::int64_t> write(const std::string& text) override {
        // A failed write leaves both the contents and the change count as they were.
        if (failWrites)
            return std::nullopt;
        contents = Snapshot{{{{"public.utf8-plain-text", text}}}};
        return ++count;
    }

    bool restore(const Snapshot& snapshot) override {
        // Recorded before empty items are dropped, so tests see the snapshot exactly as the
        // session passed it.
        restores.push_back(snapshot);
        // Clearing first means that restoring an empty snapshot leaves an empty pasteboard, not
        // the staged text.
        contents = Snapshot{};
        for (const auto& item : snapshot.items)
            if (!item.empty())
                contents.items.push_back(item);
        ++count;
        return true;
    }

    // Another program copying something.
    void copy(const std::string& text) {
        contents = Snapshot{{{{"public.utf8-plain-text", text}}}};
        ++count;
    }
};

// Two items, the first with two types. The image data contains a zero byte, so its length of 6 is
// given explicitly; without it the string would end after four bytes.
const Snapshot userContents{{
    {{"public.utf8-plain-text", "the user's text"}, {"public.html", "<b>the user's text</b>"}},
    {{"public.png", std::string("\x89PNG\0\x01", 6)}},
}};

struct SessionFixture : ::testing::Test {
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::vector<double> sleeps;
    // Must stay below `store` and `sleeps`: members are initialized in declaration order, and this
    // one copies the store pointer.
    PasteSession session{store, [this](double seconds) { sleeps.push_back(seconds); }};

    SessionFixture() { store->contents = userContents; }

    std::string stage(const std::string& text = "staged") {
        const auto reply = session.handle(R"({"op":"stage","text":")" + text + R"("})");
        return reply.value_or("<none>");
    }
};

TEST_F(SessionFixture, StageThenFinishPutsTheUsersContentsBack) {
    EXPECT_EQ(stage(), R"({"complete":true,"ok":true})");
    EXPECT_EQ(store->contents, (Snapshot{{{{"public.utf8-plain-text", "staged"}}}}));
    EXPECT_EQ(session.handle(R"({"op":"finish"})"), R"({"ok":true,"restored":true})");
    EXPECT_EQ(store->contents, userContents);
    // The sleep function is called once even without a delay, with 0.
    EXPECT_EQ(sleeps, std::vector<double>{0.0});
    // Ending the input after a finish restores nothing a second time.
    session.endOfInput();
    EXPECT_EQ(store->restores.size(), 1u);
}

TEST_F(SessionFixture, StageWithoutRestoreLeavesTheTextInPlace) {
    EXPECT_EQ(session.handle(R"({"op":"stage","text":"keep me","restore":false})"), R"({"complete":true,"ok":true})");
    EXPECT_EQ(session.handle(R"({"op":"finish"})"), R"({"ok":true,"restored":false})");
    EXPECT_EQ(store->contents, (Snapshot{{{{"public.utf8-plain-text", "keep me"}}}}));
    EXPECT_TRUE(store->restores.empty());
}

TEST_F(SessionFixture, AnotherProgramsCopyAfterTheStageIsLeftAlone) {
    stage();
    // The stage's write returned 8; this copy raises the count to 9.
    store->copy("newer");
    EXPECT_EQ(session.handle(R"({"op":"finish"})"), R"({"ok":true,"restored":false})");
    EXPECT_EQ(store->contents, (Snapshot{{{{"public.utf8-plain-text", "newer"}}}}));
    EXPECT_TRUE(store->restores.empty());
}

TEST_F(SessionFixture, EndOfInputRestoresOnlyAnUnchangedStage) {
    stage();
    session.endOfInput();
    EXPECT_EQ(store->contents, userContents);
    EXPECT_TRUE(session.finished());

    auto other = std::make_shared<FakeStore>();
    other->contents = userContents;
    PasteSession changed(other, [](double) {});
    changed.handle(R"({"op":"stage","text":"x"})");
    other->copy("newer");
    changed.endOfInput();
    EXPECT_TRUE(other->restores.empty());

    // A session that never staged has nothing to put back, so the end of its input leaves the
    // store alone.
    auto untouched = std::make_shared<FakeStore>();
    PasteSession idle(untouched, [](double) {});
    idle.endOfInput();
    EXPECT_TRUE(untouched->restores.empty());
}

TEST_F(SessionFixture, AnUnreadableTypeMakesTheSnapshotIncompleteAndIsNotWrittenBack) {
    store->unreadableTypes = {"public.html"};
    EXPECT_EQ(stage(), R"({"complete":false,"ok":true})");
    EXPECT_EQ(session.handle(R"({"op":"finish"})"), R"({"ok":true,"restored":true})");
    // Two of the three entries could be read, so the reply says incomplete, yet those two still
    // come back. The HTML entry is lost, because the stage had already replaced the original
    // contents.
    const Snapshot readable{
        {{{"public.utf8-plain-text", "the user's text"}}, {{"public.png", userContents.items[1][0].data}}}};
    EXPECT_EQ(store->contents, readable);
}

TEST_F(SessionFixture, AnEmptyPasteboardIsCompleteAndEndsCleared) {
    store->contents = {};
    EXPECT_EQ(stage(), R"({"complete":true,"ok":true})");
    EXPECT_EQ(session.handle(R"({"op":"finish"})"), R"({"ok":true,"restored":true})");
    EXPECT_TRUE(store->contents.items.empty());
}

// A refusal can come from readDenied() or from a read in which all three entries fail; both must
// give the same reply. The stage is used up either way: a second one gets no reply, while a finish
// is still answered but restores nothing.
TEST_F(SessionFixture, ARefusedReadChangesNothingButStillCountsAsTheStage) {
    for (const bool bySetting : {true, false}) {
        auto denied = std::make_shared<FakeStore>();
        denied->contents = userContents;
        if (bySetting)
            denied->denyAccess = true;
        else
            denied->unreadableTypes = {"public.utf8-plain-text", "public.html", "public.png"};
        PasteSession refused(denied, [](double) {});
        EXPECT_EQ(refused.handle(R"({"op":"stage","text":"x"})"), R"({"code":"read_denied","ok":false})");
        EXPECT_EQ(denied->contents, userContents);
        EXPECT_EQ(refused.handle(R"({"op":"stage","text":"x"})"), std::nullopt);
        EXPECT_EQ(refused.handle(R"({"op":"finish"})"), R"({"ok":true,"restored":false})");
        EXPECT_EQ(denied->contents, userContents);
    }
}

TEST_F(SessionFixture, AFailedWritePutsTheSavedContentsBackAtOnce) {
    store->failWrites = true;
    EXPECT_EQ(stage(), R"({"code":"write_failed","ok":false})");
    // The session restores although the fake's failed write changed nothing. The later finish must
    // not restore again, so the count stays at 1.
    ASSERT_EQ(store->restores.size(), 1u);
    EXPECT_EQ(store->restores[0], userContents);
    EXPECT_EQ(session.handle(R"({"op":"finish"})"), R"({"ok":true,"restored":false})");
    EXPECT_EQ(store->restores.size(), 1u);
}

TEST_F(SessionFixture, TheTextLimitCountsUTF8Bytes) {
    // 349,525 three-byte characters and one byte: exactly the limit in bytes, a third of it in characters.
    std::string atLimit;
    // The integer division gives 349,525 rounds, or 1,048,575 bytes, and the next line fills the
    // one byte left.
    for (std::size_t i = 0; i < PasteSession::textLimit / 3; ++i)
        atLimit += "\xE6\x96\x87";
    atLimit += std::string(PasteSession::textLimit - atLimit.size(), 'a');
    ASSERT_EQ(atLimit.size(), PasteSession::textLimit);
    EXPECT_EQ(stage(atLimit), R"({"complete":true,"ok":true})");
    EXPECT_EQ(store->contents.items[0][0].data, atLimit);

    auto other = std::make_shared<FakeStore>();
    PasteSession tooLong(other, [](double) {});
    // One byte more than the limit is refused as a protocol error, and the session does not count
    // as staged.
    EXPECT_EQ(tooLong.handle(R"({"op":"stage","text":")" + atLimit + R"(b"})"), std::nullopt);
    EXPECT_FALSE(tooLong.staged());
}

// Milliseconds become seconds within 0 to 5: 250 gives 0.25, 60000 gives 5, and negative values
// down to the smallest 64-bit integer give 0.
TEST_F(SessionFixture, TheFinishDelayIsClampedToFiveSeconds) {
    const std::vector<std::pair<std::string, double>> cases{
        {"", 0.0},
        {R"(,"delayMs":null)", 0.0},
        {R"(,"delayMs":-5)", 0.0},
        {R"(,"delayMs":250)", 0.25},
        {R"(,"delayMs":5000)", 5.0},
        {R"(,"delayMs":60000)", 5.0},
        {R"(,"delayMs":-9223372036854775808)", 0.0},
    };
    for (const auto& [member, seconds] : cases) {
        auto fresh = std::make_shared<FakeStore>();
        std::vector<double> slept;
        PasteSession timed(fresh, [&slept](double value) { slept.push_back(value); });
        timed.handle(R"({"op":"stage","text":"x"})");
        // The store started empty, and putting that emptiness back over the staged text still
        // counts as restored.
        EXPECT_EQ(timed.handle(R"({"op":"finish")" + member + "}"), R"({"ok":true,"restored":true})") << member;
        EXPECT_EQ(slept, std::vector<double>{seconds}) << member;
    }
}

// Every protocol error gives no reply. Before a stage nothing is touched; after one, the caller's end of input takes
// the stage back.
TEST(PasteSession, ProtocolErrorsGiveNoReply) {
    struct Case {
        std::vector<std::string> before; // accepted lines first
        std::string line;
    };
    const std::string stage = R"({"op":"stage","text":"x"})";
    // Operation names are case-sensitive, a stage needs non-empty text, and a member of the wrong
    // type is refused even where the operation has no use for it, as with `delayMs` on a stage.
    // One session takes one stage and then one finish; repeating either, or finishing first, is an
    // error.
    const std::vector<Case> cases{
        {{}, "not json"},
        {{}, "[]"},
        {{}, R"({"text":"x"})"},
        {{}, R"({"op":5})"},
        {{}, R"({"op":"Stage","text":"x"})"},
        {{}, R"({"op":"paste","text":"x"})"},
        {{}, R"({"op":"stage"})"},
        {{}, R"({"op":"stage","text":""})"},
        {{}, R"({"op":"stage","text":7})"},
        {{}, R"({"op":"stage","text":"x","restore":"yes"})"},
        {{}, R"({"op":"stage","text":"x","delayMs":"soon"})"},
        {{}, R"({"op":"finish"})"},
        {{stage}, stage},
        {{stage}, R"({"op":"finish","delayMs":1.5})"},
        {{stage}, R"({"op":"finish","delayMs":1e30})"},
        {{stage}, R"({"op":"finish"} {"op":"finish"})"},
        {{stage, R"({"op":"finish"})"}, R"({"op":"finish"})"},
        {{stage, R"({"op":"finish"})"}, stage},
    };
    for (const auto& [before, line] : cases) {
        auto store = std::make_shared<FakeStore>();
        store->contents = userContents;
        PasteSession session(store, [](double) {});
        for (const auto& accepted : before)
            ASSERT_TRUE(session.handle(accepted)) << accepted;
        EXPECT_EQ(session.handle(line), std::nullopt) << line;
        // For cases with only a stage before the bad line, this call does the restoring; where a
        // finish was accepted, the contents are already back.
        session.endOfInput();
        EXPECT_EQ(store->contents, userContents) << line;
    }
}

} // namespace
} // namespace tessary
