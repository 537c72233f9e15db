/*
 * Starts real programs through the workspace calls and checks what they received. A probe program
 * is copied into a made-up application package, or under the opener's name into a folder on PATH;
 * once started, it records its arguments, process numbers and descriptors in a file named by an
 * inherited environment variable. The tests wait for that file and compare its lines. Completions
 * arrive on the main run loop, so a test has to keep running the loop while it waits.
 */
#include "platform/Clock.h"
#include "platform/PropertyList.h"
#include "platform/RunLoop.h"
#include "platform/Workspace.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

// What the probe program recorded about its start, one "key=value" per line, in order.
using Record = std::vector<std::pair<std::string, std::string>>;

// Splits at the first '=', so a value may hold more of them, as the address with ?x=1&y= does. A
// line without one becomes both key and value, since npos + 1 wraps to 0.
Record readRecord(const std::filesystem::path& path) {
    Record record;
    std::istringstream lines(test::readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        record.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return record;
}

std::vector<std::string> valuesOf(const Record& record, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& [name, value] : record)
        if (name == key)
            values.push_back(value);
    return values;
}

std::string valueOf(const Record& record, const std::string& key) {
    const auto values = valuesOf(record, key);
    return values.empty() ? "(missing)" : values.front();
}

struct WorkspaceFixture : ::testing::Test {
    test::TempDir root;
    std::filesystem::path output = root / "probe.txt";
    // The guard restores these at the end, and its set() throws for a name not listed, so a test
    // that changes another variable must add it here.
    test::EnvironmentGuard environment{
        std::array<const char*, 3>{"TESSARY_PROBE_OUTPUT", "TESSARY_PROBE_MARK", "PATH"}};

    void SetUp() override { environment.set("TESSARY_PROBE_OUTPUT", output.c_str()); }

    // An absent `declared` leaves the key out of Info.plist, while an empty string writes the key
    // with an empty value.
    std::filesystem::path makeBundle(const std::string& name, const std::optional<std::string>& declared) {
        const auto bundle = root / name;
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        PropertyList::Dictionary info{{"CFBundleIdentifier", "com.example.probe"},
                                      {"CFBundleShortVersionString", "1.0"}};
        if (declared)
            info["CFBundleExecutable"] = *declared;
        test::writeFile(bundle / "Contents" / "Info.plist", PropertyList::toXML(info));
        return bundle;
    }
    void installProbe(const std::filesystem::path& bundle, const std::string& executable) {
        std::filesystem::copy_file(TESSARY_LAUNCH_PROBE, bundle / "Contents" / "MacOS" / executable);
    }

    // Opens `bundle` and runs the main loop until the completion has run; gives its error.
    std::exception_ptr open(const std::filesystem::path& bundle, const std::vector<std::string>& arguments) {
        bool done = false;
        bool onMainLoop = false;
        std::exception_ptr result;
        Workspace::OpenConfiguration configuration;
        configuration.arguments = arguments;
        Workspace::openApplication(bundle, configuration, [&](std::exception_ptr error) {
            done = true;
            onMainLoop = RunLoop::main().isCurrent();
            result = error;
        });
        // waitUntil only sleeps between checks, so the condition itself runs the loop, about 10 ms
        // at a time, to let the completion in.
        EXPECT_TRUE(test::waitUntil([&] {
            RunLoop::main().runUntil(uptime() + 0.01);
            return done;
        }));
        EXPECT_TRUE(onMainLoop);
        return result;
    }

    Record awaitRecord() {
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(output); }));
        return readRecord(output);
    }
};

TEST_F(WorkspaceFixture, StartsTheDeclaredExecutableDetachedWithExactlyTheArguments) {
    const auto bundle = makeBundle("Probe.app", "probe-main");
    installProbe(bundle, "probe-main");
    environment.set("TESSARY_PROBE_MARK", "inherited environment");
    // A blank, an empty string and shell syntax: joining the list into one command line or
    // dropping empty items would change what the probe records.
    const std::vector<std::string> arguments{"--background", "two words", "", "$(touch injected)", "-x"};
    EXPECT_EQ(open(bundle, arguments), nullptr);

    const Record record = awaitRecord();
    EXPECT_EQ(valuesOf(record, "arg"), arguments);
    EXPECT_EQ(valueOf(record, "mark"), "inherited environment");
    EXPECT_EQ(valueOf(record, "sigpipe"), "default"); // the test runner ignores SIGPIPE
    const pid_t pid = std::stoi(valueOf(record, "pid"));
    // A session of its own, and not our child: it cannot be waited for here.
    EXPECT_NE(std::stoi(valueOf(record, "sid")), getsid(0));
    EXPECT_NE(std::stoi(valueOf(record, "ppid")), getpid());
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(std::filesystem::exists(root / "injected"));
}

TEST_F(WorkspaceFixture, WithoutADeclaredExecutableThePackageNameIsUsed) {
    // No key, a path that leaves the package and an empty name: in each case the program started
    // is Named, from Named.app.
    for (const std::optional<std::string>& declared :
         {std::optional<std::string>(), std::optional<std::string>("../../escape"), std::optional<std::string>("")}) {
        std::filesystem::remove_all(root / "Named.app");
        // An old record would satisfy awaitRecord() at once, before the new program has written
        // its own.
        std::filesystem::remove(output);
        const auto bundle = makeBundle("Named.app", declared);
        installProbe(bundle, "Named");
        EXPECT_EQ(open(bundle, {"one"}), nullptr);
        EXPECT_EQ(valuesOf(awaitRecord(), "arg"), std::vector<std::string>{"one"});
    }
}

TEST_F(WorkspaceFixture, StandardStreamsAreInheritedOnlyWhenOpenAndNotCloseOnExec) {
    const auto bundle = makeBundle("Probe.app", "Probe");
    installProbe(bundle, "Probe");
    const auto logged = root / "caller-output.txt";
    const auto read = root / "caller-input.txt";
    test::writeFile(read, "");
    // A descriptor of the caller's own that a child must never see.
    const int privateFile = ::open((root / "private.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    // Opened without close-on-exec, this file would pass to the program unless the launch closes
    // it. With a number below 3 it would be overwritten by the dup2 calls below.
    ASSERT_GE(privateFile, 3);

    // The caller's own standard streams are put back however the test ends.
    struct Saved {
        int copies[3];
        Saved() {
            // Copies go to number 10 or above and are close-on-exec, so they stay clear of streams
            // 0 to 2 and out of the started program.
            for (int stream = 0; stream < 3; ++stream)
                copies[stream] = fcntl(stream, F_DUPFD_CLOEXEC, 10);
        }
        ~Saved() {
            for (int stream = 0; stream < 3; ++stream) {
                dup2(copies[stream], stream);
                close(copies[stream]);
            }
        }
    } saved;
    const int input = ::open(read.c_str(), O_RDONLY);
    const int out = ::open(logged.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(dup2(input, 0), 0);
    ASSERT_EQ(dup2(out, 1), 1);
    ASSERT_EQ(dup2(out, 2), 2);
    close(input);
    close(out);
    // Standard input stays as it is, standard output is kept out, standard error is not open at all.
    ASSERT_EQ(fcntl(1, F_SETFD, FD_CLOEXEC), 0);
    // Number 2 is now the lowest free one, so the next descriptor this process opens, even inside
    // the launch, lands there.
    close(2);

    Workspace::OpenConfiguration configuration;
    bool done = false;
    std::exception_ptr result;
    Workspace::openApplication(bundle, configuration, [&](std::exception_ptr error) {
        done = true;
        result = error;
    });
    // The outcome is kept and asserted only after the private file is closed, because ASSERT_TRUE
    // returns from the test at once.
    const bool completed = test::waitUntil([&] {
        RunLoop::main().runUntil(uptime() + 0.01);
        return done;
    });
    ::close(privateFile);
    ASSERT_TRUE(completed);
    EXPECT_EQ(result, nullptr);

    const Record record = awaitRecord();
    EXPECT_EQ(valueOf(record, "fd0"), read.string());
    // A withheld stream is replaced by /dev/null rather than left closed, so a file the program
    // opens later cannot take number 1 or 2.
    EXPECT_EQ(valueOf(record, "fd1"), "/dev/null");
    EXPECT_EQ(valueOf(record, "fd2"), "/dev/null");
    // Nothing else is open in the program.
    for (const auto& [name, value] : record) {
        if (name.starts_with("fd")) {
            EXPECT_TRUE(name == "fd0" || name == "fd1" || name == "fd2") << name << " " << value;
        }
    }
}

TEST_F(WorkspaceFixture, AFailedStartIsReportedWithItsErrno) {
    const auto missing = makeBundle("Missing.app", "Missing");
    const auto notExecutable = makeBundle("Plain.app", "Plain");
    test::writeFile(notExecutable / "Contents" / "MacOS" / "Plain", "not a program");
    std::filesystem::permissions(notExecutable / "Contents" / "MacOS" / "Plain",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A package without its program, no package at all, and a program file without execute
    // permission. The last gives EACCES for root too, since root may run only files with some
    // execute bit.
    const std::vector<std::pair<std::filesystem::path, int>> cases{
        {missing, ENOENT},
        {root / "Nowhere.app", ENOENT},
        {notExecutable, EACCES},
    };
    for (const auto& [bundle, expected] : cases) {
        const std::exception_ptr error = open(bundle, {});
        ASSERT_NE(error, nullptr) << bundle;
        try {
            std::rethrow_exception(error);
        } catch (const std::system_error& failure) {
            // Error codes compare equal only when the category matches as well as the number.
            EXPECT_EQ(failure.code(), std::error_code(expected, std::generic_category())) << bundle;
        }
    }
}

TEST_F(WorkspaceFixture, AddressesGoToTheOpenerAsOneArgument) {
    const auto bin = root / "bin";
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(TESSARY_LAUNCH_PROBE, bin / "xdg-open");
    // The probe's folder comes before the system's, so no real opener is run; the relative entry
    // ahead of it must not get in the way.
    environment.set("PATH", ("relative:" + bin.string() + ":/usr/bin:/bin").c_str());

    const std::string url = "https://example.com/a b?x=1&y=$(touch injected);'q'";
    EXPECT_TRUE(Workspace::openURL(url));
    EXPECT_EQ(valuesOf(awaitRecord(), "arg"), std::vector<std::string>{url});
    EXPECT_FALSE(std::filesystem::exists(root / "injected"));

    // The opener would take these for options.
    EXPECT_FALSE(Workspace::openURL("--help"));
    EXPECT_FALSE(Workspace::openURL(""));

    std::filesystem::remove(output);
    std::filesystem::create_directory(root / "folder");
    // Two files in one folder lead to a single argument, the folder itself; the files need not
    // exist.
    EXPECT_TRUE(Workspace::activateFileViewerSelecting({root / "folder" / "a.txt", root / "folder" / "b.txt"}));
    EXPECT_EQ(valuesOf(awaitRecord(), "arg"), std::vector<std::string>{(root / "folder").string()});
}

TEST_F(WorkspaceFixture, WithoutAnOpenerNothingOpens) {
    // This folder is never created, so a search of PATH finds no opener.
    environment.set("PATH", (root / "empty").c_str());
    EXPECT_FALSE(Workspace::openURL("https://example.com"));
    EXPECT_FALSE(Workspace::activateFileViewerSelecting({root / "x"}));
    EXPECT_FALSE(Workspace::activateFileViewerSelecting({}));
}

} // namespace
} // namespace tessary::platform
