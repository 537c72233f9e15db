/*
 * Exercises HostStartupStore on real files in temporary directories: what it writes and with which
 * modes, and which states it refuses to read or replace. A test typically writes a good state
 * through the store, disturbs the disk or the content, then checks the failure reported, the bytes
 * left in the state file and that no temporary file remains. failureOf turns a thrown
 * StartupFailure into a value, so that one comparison covers both the throw and its kind. Some
 * cases depend on being root or on not being root, and say so in their first line.
 */
#include "core/startup/HostStartupStore.h"
#include "core/startup/StartupFailure.h"
#include "platform/UUID.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::sampleState;
using test::TempDir;

using test::modeOf;

// Goes by the prefix alone, so it also lists names the store would not make itself, such as
// ".host-state-notes.tmp". The state file has no leading dot and is not counted. The order is that
// of the directory, so compare the whole list only where at most one name is expected.
std::vector<std::string> temporaries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(".host-state-"))
            names.push_back(entry.path().filename().string());
    return names;
}

// Runs `operation` and returns the StartupFailure it throws, failing the test when it throws nothing.
template <typename Operation> std::optional<StartupFailure> failureOf(Operation&& operation) {
    try {
        // An exception of another type is not caught here; it leaves the helper and GoogleTest
        // reports it as a failure of the test.
        operation();
    } catch (const StartupFailure& failure) {
        return failure;
    }
    // This does not end the test. The empty result then compares unequal to whatever failure the
    // caller expects, so the caller's check fails as well.
    ADD_FAILURE() << "no failure";
    return std::nullopt;
}

// A file at exactly `size` bytes that holds a valid state padded with blanks.
std::string paddedState(std::size_t size) {
    std::string bytes = sampleState().encode();
    // Blanks after the JSON value leave it decodable. A size below the encoded length would cut
    // the state instead of padding it.
    bytes.resize(size, ' ');
    return bytes;
}

void writePrivateFile(const fs::path& path, const std::string& bytes) {
    test::writeFile(path, bytes);
    // The store refuses a state file with looser modes, so without this a test of the content
    // would see unsafeState for the wrong reason.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

TEST(HostStartupStore, WritesAndReadsBackCreatingThePrivateDirectory) {
    TempDir temp;
    const fs::path data = temp / "Library/Application Support/Tessary";
    const HostStartupStore store(data);
    // A missing file is an empty result, not a failure.
    EXPECT_FALSE(store.read());
    EXPECT_FALSE(fs::exists(temp / "Library")) << "reading must create nothing";

    auto state = sampleState();
    // Three directory levels are missing at this point, and the write has to make them all.
    store.write(state);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(temp / "Library"), 0700u);
    EXPECT_EQ(modeOf(data / "host-state.json"), 0600u);
    EXPECT_EQ(test::readFile(data / "host-state.json"), state.encode());
    EXPECT_EQ(store.read(), state);

    // Replaced whole; an empty worker list survives as [].
    state = sampleState(StartupPhase::stopped, StartupBlock::stopped);
    // Makes the optional list present but empty. Present and absent are different states, and the
    // round trip must keep them apart.
    state.workers.emplace();
    store.write(state);
    EXPECT_EQ(store.read(), state);
    EXPECT_NE(test::readFile(data / "host-state.json").find("\"workers\":[]"), std::string::npos);
    EXPECT_TRUE(temporaries(data).empty());
}

TEST(HostStartupStore, RefusesLoosenedModesWithoutChangingAnything) {
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    const std::string before = test::readFile(temp / "data/host-state.json");
    // One object is loosened per round, first the directory, then the file, and its mode is put
    // back at the end, so each refusal has a single cause.
    for (const auto& [path, mode] : {std::pair{temp / "data", 0755}, std::pair{temp / "data/host-state.json", 0644}}) {
        ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        EXPECT_EQ(failureOf([&] { store.read(); }), StartupFailure::unsafeState) << path;
        EXPECT_EQ(failureOf([&] { store.write(sampleState(StartupPhase::failed)); }), StartupFailure::unsafeState);
        // The store must not tighten the mode by itself: a refused state stays as it was found.
        EXPECT_EQ(modeOf(path), static_cast<mode_t>(mode));
        EXPECT_EQ(test::readFile(temp / "data/host-state.json"), before);
        ASSERT_EQ(chmod(path.c_str(), path == temp / "data" ? 0700 : 0600), 0);
    }
    EXPECT_TRUE(temporaries(temp / "data").empty());
}

TEST(HostStartupStore, NeverFollowsOrReplacesASymbolicLink) {
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    const fs::path target = temp / "data/elsewhere.json";
    // The link will lead to a valid state with mode 0600 in the same private directory, so neither
    // content nor modes give a reason to refuse it; only the link does.
    fs::rename(temp / "data/host-state.json", target);
    fs::create_symlink(target, temp / "data/host-state.json");

    // Reading reports the system's own error for a link that may not be followed, while writing
    // reports the link as an unsafe state.
    EXPECT_EQ(failureOf([&] { store.read(); }), StartupFailure::ioError(ELOOP));
    EXPECT_EQ(failureOf([&] { store.write(sampleState(StartupPhase::failed)); }), StartupFailure::unsafeState);
    EXPECT_TRUE(fs::is_symlink(temp / "data/host-state.json"));
    // A write that went through the link would have changed these bytes.
    EXPECT_EQ(test::readFile(target), sampleState().encode());

    // A linked data directory is refused too (Linux reports ENOTDIR for a link opened as a directory).
    fs::create_directory_symlink(temp / "data", temp / "linked");
    const auto linked = failureOf([&] { HostStartupStore(temp / "linked").read(); });
    ASSERT_TRUE(linked);
    // Kind and number are checked separately because the number may be either of two.
    EXPECT_EQ(linked->failure(), StartupFailure::io);
    EXPECT_TRUE(linked->errorNumber() == ENOTDIR || linked->errorNumber() == ELOOP) << linked->errorNumber();
}

TEST(HostStartupStore, LimitsTheFileTo65536Bytes) {
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    const fs::path file = temp / "data/host-state.json";

    // 65536 bytes is the largest file accepted and 65537 the smallest refused. Both decode to the
    // same state, so only the size makes the difference.
    writePrivateFile(file, paddedState(65536));
    EXPECT_EQ(store.read(), sampleState());
    writePrivateFile(file, paddedState(65537));
    EXPECT_EQ(failureOf([&] { store.read(); }), StartupFailure::unsafeState);

    // A file that passes the size check and then grows while it is read: the bytes actually read decide.
    writePrivateFile(file, paddedState(65530));
    // The callback runs during the read. The size check sees 65530 bytes, then 10 more arrive,
    // which makes 65540 and passes the limit of 65536. The failure is invalidState here, not the
    // unsafeState of a file that is too large from the start.
    const HostStartupStore racing(temp / "data", [&](int) {
        const int appender = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(appender, 0);
        ASSERT_EQ(::write(appender, "          ", 10), 10);
        close(appender);
    });
    EXPECT_EQ(failureOf([&] { racing.read(); }), StartupFailure::invalidState);
}

TEST(HostStartupStore, ContentErrorsAndStatesOfAnotherUser) {
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    const fs::path file = temp / "data/host-state.json";

    writePrivateFile(file, "{\"schemaVersion\":1");
    // Broken JSON comes out as the decoder's own error, not as a StartupFailure, so failureOf
    // would not catch it.
    EXPECT_THROW(store.read(), DecodingError);
    auto invalid = sampleState();
    // This decodes without trouble; it is the version number that makes the state invalid.
    invalid.schemaVersion = 2;
    writePrivateFile(file, invalid.encode());
    EXPECT_EQ(failureOf([&] { store.read(); }), StartupFailure::invalidState);

    auto foreign = sampleState();
    // The file still belongs to the current user. Only the uid recorded inside it differs, so the
    // refusal comes from the content.
    foreign.process.uid = test::otherUserID();
    foreign.workers.reset();
    writePrivateFile(file, foreign.encode());
    EXPECT_EQ(failureOf([&] { store.read(); }), StartupFailure::unsafeState);

    // Refused before the disk is touched: not even the directory is made.
    const HostStartupStore fresh(temp / "fresh");
    EXPECT_EQ(failureOf([&] { fresh.write(foreign); }), StartupFailure::unsafeState);
    EXPECT_EQ(failureOf([&] { fresh.write(invalid); }), StartupFailure::invalidState);
    EXPECT_FALSE(fs::exists(temp / "fresh"));
}

TEST(HostStartupStore, RefusesAFileOrDirectoryOfAnotherUser) {
    // Only root can give a file to another user.
    TESSARY_REQUIRE_ROOT();
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    const fs::path file = temp / "data/host-state.json";
    // The file is tried first and given back before the directory's turn, so each round tests one
    // owner. Root could open either of them, which means the refusal is the store's own and not
    // the system's.
    for (const fs::path& path : {file, temp / "data"}) {
        ASSERT_EQ(chown(path.c_str(), test::otherUserID(), test::otherUserID()), 0);
        EXPECT_EQ(failureOf([&] { store.read(); }), StartupFailure::unsafeState);
        EXPECT_EQ(failureOf([&] { store.write(sampleState()); }), StartupFailure::unsafeState);
        ASSERT_EQ(chown(path.c_str(), getuid(), getgid()), 0);
    }
    EXPECT_EQ(store.read(), sampleState());
}

TEST(HostStartupStore, AFailedWriteKeepsThePreviousFileAndRemovesItsTemporary) {
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    // The writer runs in a child whose file size limit stops the temporary file half-way (EFBIG).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGXFSZ would by default kill the child; with it ignored, the write call returns EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the whole process and its hard value is lowered too, which is why a
        // child takes it on and not the test itself.
        const rlimit limit{40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            store.write(sampleState(StartupPhase::failed));
        } catch (const StartupFailure& failure) {
            // The exit status tells the parent what happened: 0 for the expected failure, 1 for
            // another StartupFailure, 2 for another exception, 3 for a write that succeeded. _exit
            // runs no destructors, so the child does not remove the temporary directory the parent
            // still needs.
            _exit(failure == StartupFailure::ioError(EFBIG) ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(store.read(), sampleState());
    EXPECT_TRUE(temporaries(temp / "data").empty());
}

TEST(HostStartupStore, AFullDiskFailsTheWriteAndKeepsThePreviousFile) {
    TempDir temp;
    fs::create_directory(temp / "data");
    // Declared after temp and so destroyed before it, while the directory it is mounted on still
    // exists.
    const test::SmallFilesystem disk(temp / "data", 256 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skipReason();
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    // The path is kept so that the space can be given back later.
    const auto filler = disk.fill("filler");
    EXPECT_EQ(failureOf([&] { store.write(sampleState(StartupPhase::failed)); }), StartupFailure::ioError(ENOSPC));
    EXPECT_EQ(store.read(), sampleState());
    EXPECT_TRUE(temporaries(temp / "data").empty());
    // Room again: the next write goes through.
    fs::remove(filler);
    store.write(sampleState(StartupPhase::failed));
    EXPECT_EQ(store.read(), sampleState(StartupPhase::failed));
}

TEST(HostStartupStore, ASystemCallFailureIsAnIOErrorAndChangesNothing) {
    // Root is not held back by directory permissions, so the write below would succeed.
    TESSARY_REQUIRE_NON_ROOT();
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    // Mode 0500 gives nothing to group or others, so the directory still counts as private. Only
    // the creation of the temporary file fails, and that is why EACCES is expected and not
    // unsafeState.
    ASSERT_EQ(chmod((temp / "data").c_str(), 0500), 0);
    EXPECT_EQ(failureOf([&] { store.write(sampleState(StartupPhase::failed)); }), StartupFailure::ioError(EACCES));
    EXPECT_EQ(store.read(), sampleState());
    // Put back before the test ends, since files cannot be removed from a directory without write
    // permission.
    ASSERT_EQ(chmod((temp / "data").c_str(), 0700), 0);
    EXPECT_TRUE(temporaries(temp / "data").empty());
}

TEST(HostStartupStore, TheNextWriteRemovesTemporariesLeftByAKilledWriter) {
    TempDir temp;
    const HostStartupStore store(temp / "data");
    store.write(sampleState());
    // The UUID between prefix and suffix marks a file as the store's own temporary. The second
    // file has the same prefix and suffix but no UUID, so the write must leave it alone.
    const std::string leftover = ".host-state-" + platform::UUID().string() + ".tmp";
    writePrivateFile(temp / "data" / leftover, "{\"schema");
    writePrivateFile(temp / "data/.host-state-notes.tmp", "kept");
    store.write(sampleState(StartupPhase::failed));
    EXPECT_EQ(temporaries(temp / "data"), std::vector<std::string>{".host-state-notes.tmp"});
}

} // namespace
} // namespace tessary
