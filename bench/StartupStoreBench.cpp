// A write + read round trip of the startup state store against the bare sequence of the same system calls, written
// as plain C, timed alternately in the same run. Prints the median of each and their ratio, once on the temporary
// directory's file system (where fsync waits for the disk) and once on /dev/shm (where it does not, so that the
// store's own work shows).
#include "core/startup/HostStartupStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using tessary::HostProcessIdentity;
using tessary::HostStartupState;
using tessary::HostStartupStore;
using tessary::StartupPhase;

// Everything but the user id is a constant, so runs by the same user encode the same state and
// write files of the same size.
HostStartupState sampleState() {
    const auto uid = static_cast<std::uint32_t>(getuid());
    HostStartupState state(
        HostProcessIdentity{512, uid, 1734000000123456, "/opt/Tessary.app/Contents/MacOS/TessaryHost"}, 100007,
        StartupPhase::ready);
    state.workers = std::vector<HostProcessIdentity>{
        {513, uid, 1734000000223456, "/opt/Tessary.app/Contents/Resources/bin/cua-driver"},
        {514, uid, 1734000000323456, "/opt/Tessary.app/Contents/Resources/bin/node"},
    };
    return state;
}

// Never returns, so callers need no error path. std::exit does not unwind, so the cleanup at the
// end of main is not reached after a failure.
[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The same calls as the store, with nothing around them: the file's bytes are ready-made and read back unparsed.
void bareWrite(const char* directory, const char* bytes, size_t length) {
    // Only the first round creates the directory; from then on EEXIST is the normal answer.
    if (mkdir(directory, 0700) != 0 && errno != EEXIST)
        die("mkdir");
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (dir < 0 || fstat(dir, &status) != 0)
        die("open directory");
    // ENOENT is expected in the first round, before any file has been renamed into place. Later
    // rounds find the file of the round before.
    if (fstatat(dir, "host-state.json", &status, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
        die("fstatat");
    unsigned char random[16];
    if (getrandom(random, sizeof random, 0) != sizeof random)
        die("getrandom");
    // The name takes 12 characters of prefix, 36 of hex digits and dashes and 4 of suffix: 52 plus
    // the terminator, within the 64 bytes.
    char name[64];
    snprintf(name, sizeof name, ".host-state-%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X.tmp",
             random[0], random[1], random[2], random[3], random[4], random[5], random[6], random[7], random[8],
             random[9], random[10], random[11], random[12], random[13], random[14], random[15]);
    // O_EXCL makes a name that already exists an error instead of reusing that file. The temporary
    // file lives in the target's own directory, so the rename stays within one file system and
    // replaces the old file in one step.
    int file = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        die("openat temporary");
    // The order matters: the data is flushed before the rename, so the final name does not come to
    // stand for unflushed contents, and the directory is flushed after it, so the rename itself
    // lasts. The first call to fail stops the chain.
    if (write(file, bytes, length) != static_cast<ssize_t>(length) || fsync(file) != 0 ||
        renameat(dir, name, dir, "host-state.json") != 0 || fsync(dir) != 0)
        die("replace");
    close(file);
    close(dir);
}

size_t bareRead(const char* directory, char* buffer, size_t capacity) {
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (dir < 0 || fstat(dir, &status) != 0)
        die("open directory");
    int file = openat(dir, "host-state.json", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0 || fstat(file, &status) != 0)
        die("open file");
    size_t total = 0;
    for (;;) {
        // A full buffer makes the request zero bytes long, for which read gives 0, so the loop
        // ends there instead of writing past the end.
        ssize_t count = read(file, buffer + total, std::min<size_t>(4096, capacity - total));
        if (count < 0)
            die("read");
        if (count == 0)
            break;
        total += static_cast<size_t>(count);
    }
    close(file);
    close(dir);
    return total;
}

// Needs at least one value. For an even count it takes the upper of the two middle values: with
// 200 rounds, index 100 of the sorted times.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Body> double timeOnce(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Each side gets its own directory under the same root, so they share a file system but never
// replace each other's file.
void compare(const char* label, const std::filesystem::path& root, int rounds) {
    const std::filesystem::path storeDirectory = root / "store";
    const std::filesystem::path bareDirectory = root / "bare";
    const HostStartupStore store(storeDirectory);
    const HostStartupState state = sampleState();
    // Encoded once, outside the timed part, so the bare side pays for no serialization, while the
    // store is handed the state itself on every round.
    const std::string bytes = state.encode();
    std::vector<char> buffer(65536);

    std::vector<double> storeTimes;
    std::vector<double> bareTimes;
    // Negative rounds run in full but are not recorded: with 200 rounds the body runs 203 times
    // and 200 times are kept.
    for (int round = -3; round < rounds; ++round) { // three rounds of warm-up
        const double storeTime = timeOnce([&] {
            store.write(state);
            if (store.read() != state)
                die("read back");
        });
        const double bareTime = timeOnce([&] {
            bareWrite(bareDirectory.c_str(), bytes.data(), bytes.size());
            if (bareRead(bareDirectory.c_str(), buffer.data(), buffer.size()) != bytes.size())
                die("bare read back");
        });
        if (round >= 0) {
            storeTimes.push_back(storeTime);
            bareTimes.push_back(bareTime);
        }
    }
    const double storeMedian = median(storeTimes);
    const double bareMedian = median(bareTimes);
    std::printf("%-28s store %10.1f us   bare C %10.1f us   ratio %.3f  (goal <= 1.2, %d rounds)\n", label, storeMedian,
                bareMedian, storeMedian / bareMedian, rounds);
}

// mkdtemp fills in the X characters in place, so the string holds the real path afterwards. An
// empty path means failure, which main treats as fatal for the temporary directory but as a reason
// to skip /dev/shm.
std::filesystem::path makeRoot(const std::filesystem::path& parent) {
    std::string pattern = (parent / "tessary-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

} // namespace

int main() {
    const auto disk = makeRoot(std::filesystem::temp_directory_path());
    if (disk.empty())
        die("mkdtemp");
    compare("round trip, temp directory:", disk, 200);
    std::filesystem::remove_all(disk);

    const auto memory = makeRoot("/dev/shm");
    if (!memory.empty()) {
        compare("round trip, /dev/shm:", memory, 20000);
        std::filesystem::remove_all(memory);
    }
    return 0;
}
