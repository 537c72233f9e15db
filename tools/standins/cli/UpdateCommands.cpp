// "tessary update check|download": the update component the host runs, answering from a local folder of releases
// instead of the release service, so that a development package can really update itself and tests can make it
// slow, failing or lying. It never uses the network. docs/standins.md describes the folder and the scenarios.

#include "tools/standins/StandinSupport.h"
#include "tools/standins/cli/CliSupport.h"
#include "tools/standins/cli/CommandFamilies.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessary::standins {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Names the folder of releases. Not CUA_, NODE_ or DYLD_: the host drops those before it starts a child.
constexpr const char* releasesVariable = "TESSARY_STANDIN_RELEASES";
// Fallback for the answer's "url" when release.json gives none; check appends the tag, so release
// 1.2.3 without a "tag" of its own ends in v1.2.3.
constexpr const char* releasePagePrefix = "https://github.com/veltranohq/tessary/releases/tag/";

constexpr const char* updateUsage = "usage: tessary update check\n"
                              "       tessary update download --out DIR --release VERSION [--progress]\n"
                              "\n"
                              "Answers from the folder of releases named by TESSARY_STANDIN_RELEASES: one folder per\n"
                              "release named by its version (1.2.3), holding the package (one .zip file) and\n"
                              "optionally release.json. Results are one JSON document on standard output; progress\n"
                              "and error lines are JSON lines on standard error.\n";

// A failure the host is told about: one error line on standard error and a non-zero status.
struct UpdateError {
    std::string code;
    std::string message;
    // Becomes the exit status of the process. The default 1 stands for an operation that failed;
    // the errors with code "usage" pass 2, the same status an unknown command gets.
    int status = 1;
};

// Builds the line through the JSON library, so quotes and line breaks in a message are escaped and
// the error stays on one line for a reader that splits standard error by lines.
void errorLine(const std::string& code, const std::string& message) {
    std::fprintf(stderr, "%s\n", json{{"error", {{"code", code}, {"message", message}}}}.dump().c_str());
    std::fflush(stderr);
}

// Strict release versions: three decimal numbers without leading zeros, at most nine digits each.
std::optional<std::array<long, 3>> parseVersion(const std::string& text) {
    // Nine digits cap each part at 999999999, which fits a 32-bit long, so the std::stol calls
    // below cannot throw for overflow. "1.02.3", "1.2" and "v1.2.3" are all refused.
    static const std::regex pattern(R"(^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})$)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern))
        return std::nullopt;
    // The array compares part by part from the left, which is release order: 1.10.0 ranks above
    // 1.9.9, where comparing the texts would say the opposite.
    return std::array<long, 3>{std::stol(match[1]), std::stol(match[2]), std::stol(match[3])};
}

// SHA-256 (FIPS 180-4). The stand-ins need nothing beyond the C++ library, so the digest is computed here.
class Sha256 {
public:
    // Takes input in pieces of any size. Bytes gather in block_ and each full 64 bytes are folded
    // into state_; used_ is below 64 whenever the loop starts a round, so every round takes at
    // least one byte and the loop ends.
    void update(const unsigned char* data, std::size_t size) {
        length_ += size;
        while (size > 0) {
            const std::size_t take = std::min(size, block_.size() - used_);
            std::memcpy(block_.data() + used_, data, take);
            used_ += take;
            data += take;
            size -= take;
            if (used_ == block_.size()) {
                compress();
                used_ = 0;
            }
        }
    }

    // Finishes the digest and returns it as 64 lower-case hex digits. The padding goes through
    // update and changes the state, so call this once, after the last piece of input.
    std::string hex() {
        // Saved before the padding, because update adds the padding bytes to length_ as well and
        // the tail must hold the length of the message alone.
        const std::uint64_t bits = length_ * 8;
        const unsigned char one = 0x80;
        update(&one, 1);
        const unsigned char zero = 0;
        // Leaves exactly eight bytes free for the length. A 3-byte message stands at 4 after the
        // 0x80 byte and takes 52 zeros; a 60-byte one stands at 61, so the zeros first fill and
        // compress that block and then run to 56 in the next.
        while (used_ != 56)
            update(&zero, 1);
        unsigned char tail[8];
        // Writes the bit count with its highest byte first, as the standard requires. These eight
        // bytes fill the block, so this update also triggers the last compress.
        for (int index = 0; index < 8; ++index)
            tail[index] = static_cast<unsigned char>(bits >> (56 - 8 * index));
        update(tail, 8);
        std::string text;
        char digits[9];
        for (const std::uint32_t word : state_) {
            std::snprintf(digits, sizeof digits, "%08x", word);
            text += digits;
        }
        return text;
    }

private:
    // The count must lie between 1 and 31: with 0, the left shift would be by the full 32 bits,
    // which C++ leaves undefined.
    static std::uint32_t rotate(std::uint32_t value, int count) { return (value >> count) | (value << (32 - count)); }

    void compress() {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        // Reads the block as sixteen big-endian words whatever the byte order of the machine. Each
        // byte is widened to 32 unsigned bits before the shift; as a plain int, a byte of 0x80 or
        // more shifted by 24 would reach the sign bit.
        for (int index = 0; index < 16; ++index)
            w[index] = std::uint32_t(block_[4 * index]) << 24 | std::uint32_t(block_[4 * index + 1]) << 16 |
                       std::uint32_t(block_[4 * index + 2]) << 8 | std::uint32_t(block_[4 * index + 3]);
        for (int index = 16; index < 64; ++index) {
            const std::uint32_t s0 = rotate(w[index - 15], 7) ^ rotate(w[index - 15], 18) ^ (w[index - 15] >> 3);
            const std::uint32_t s1 = rotate(w[index - 2], 17) ^ rotate(w[index - 2], 19) ^ (w[index - 2] >> 10);
            w[index] = w[index - 16] + s0 + w[index - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = state_;
        for (int index = 0; index < 64; ++index) {
            const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
            const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t first = v[7] + s1 + choice + k[index] + w[index];
            const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
            const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            // The right side is built completely from the old values before it is assigned, so the
            // eight words move down one place together and no temporary copies are needed.
            v = {first + s0 + majority, v[0], v[1], v[2], v[3] + first, v[4], v[5], v[6]};
        }
        for (std::size_t index = 0; index < state_.size(); ++index)
            state_[index] += v[index];
    }

    std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
};

// What a scenario makes one operation do ("update": {"check": {…}, "download": {…}}).
struct Behaviour {
    // In the number fields below, -1 means "not asked for" and 0 is a real request: outputBytes 0
    // ends the operation with no output at all, and failAfterBytes 0 fails after the first block.
    double delaySeconds = 0;     // waits this long before doing anything
    double stepDelaySeconds = 0; // download: waits this long after each progress line
    std::optional<UpdateError> fail;
    std::int64_t failAfterBytes = -1;   // download: fails once this many bytes are copied
    // download: once a progress line has reported this many bytes, waits until `holdUntilFileExists` exists
    std::int64_t holdAfterBytes = -1;
    std::string holdUntilFileExists;
    std::int64_t outputBytes = -1;      // prints this many bytes of padding on standard output instead of the answer
    std::vector<std::string> noise;     // free text written to standard error first
    std::optional<std::string> version; // check: the "latest" it claims; download: the "version" it reports
    std::optional<std::string> path;    // download: the "path" it reports
};

// Reads the part of the scenario for one operation. An absent member keeps its default, so an
// empty scenario changes nothing, while a member of the wrong shape throws StandinError, which
// runUpdateCommands reports as plain text and not as an error line the host would parse.
Behaviour updateBehaviour(const std::string& operation) {
    const json section = loadScenarioSection("update");
    Behaviour result;
    // Has to come first: indexing a const JSON object with a key it lacks is undefined in this
    // library, not an empty result.
    if (!section.contains(operation))
        return result;
    const json& part = section[operation];
    if (!part.is_object())
        throw StandinError("the scenario's update \"" + operation + "\" member is not an object");
    result.delaySeconds = scenarioSeconds(part, "delaySeconds", 0);
    result.stepDelaySeconds = scenarioSeconds(part, "stepDelaySeconds", 0);
    result.failAfterBytes = scenarioInt(part, "failAfterBytes", -1);
    result.holdAfterBytes = scenarioInt(part, "holdAfterBytes", -1);
    result.holdUntilFileExists = scenarioString(part, "holdUntilFileExists", "");
    result.outputBytes = scenarioInt(part, "outputBytes", -1);
    if (part.contains("fail")) {
        const json& fail = part["fail"];
        if (!fail.is_object())
            throw StandinError("scenario member \"fail\" must be an object");
        // With neither code nor message both stay empty, and preamble then prints no error line:
        // the operation just ends with the given status, 1 if none is given.
        result.fail = UpdateError{scenarioString(fail, "code", ""), scenarioString(fail, "message", ""),
                                  scenarioInt(fail, "status", 1)};
    }
    if (part.contains("noise")) {
        if (!part["noise"].is_array())
            throw StandinError("scenario member \"noise\" must be a list of texts");
        for (const auto& line : part["noise"]) {
            if (!line.is_string())
                throw StandinError("scenario member \"noise\" must be a list of texts");
            result.noise.push_back(line.get<std::string>());
        }
    }
    // Tests for presence, not for content, so a scenario can also make the answer carry an empty
    // version or path.
    if (part.contains("version"))
        result.version = scenarioString(part, "version", "");
    if (part.contains("path"))
        result.path = scenarioString(part, "path", "");
    return result;
}

// Runs what the scenario asks before the real work; true when the operation has already ended with `status`.
bool preamble(const Behaviour& behaviour, int& status) {
    // The order is fixed: noise, then the delay, then padding or failure. The noise is therefore
    // readable while the operation still waits, and when a scenario sets both outputBytes and
    // fail, the padding wins and the status is 0.
    for (const auto& line : behaviour.noise)
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (behaviour.delaySeconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(behaviour.delaySeconds));
    if (behaviour.outputBytes >= 0) {
        const std::string padding(64 * 1024, ' ');
        // Writes in blocks of at most 64 KiB, so a huge count needs no huge buffer: 100000 bytes
        // go out as 65536 and then 34464. A failed write ends the padding early and the status
        // stays 0.
        for (std::int64_t left = behaviour.outputBytes; left > 0;) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::int64_t>(left, padding.size()));
            if (!writeFully(STDOUT_FILENO, std::string_view(padding).substr(0, size)))
                break;
            left -= static_cast<std::int64_t>(size);
        }
        status = 0;
        return true;
    }
    if (behaviour.fail) {
        if (!behaviour.fail->code.empty() || !behaviour.fail->message.empty())
            errorLine(behaviour.fail->code, behaviour.fail->message);
        status = behaviour.fail->status;
        return true;
    }
    return false;
}


// The package this script belongs to: bin/node sits in Contents/Resources/bin.
fs::path contentsFolder() {
    std::error_code error;
    const fs::path node = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw UpdateError{"no_package", "Cannot find the package this script belongs to."};
    // Goes up three levels, from Contents/Resources/bin/node over bin and Resources to Contents.
    // The result depends on where the running executable lies, not on the working directory.
    return node.parent_path().parent_path().parent_path();
}

// CFBundleShortVersionString of the package's Info.plist (XML).
std::string installedVersion() {
    // A file that cannot be opened is not checked for here: it leaves the text empty, the search
    // below finds nothing, and the caller gets the same "no_version" error as for a missing key.
    std::ifstream in(contentsFolder() / "Info.plist", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    static const std::regex entry(R"(<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>)");
    std::smatch match;
    const std::string text = bytes.str();
    if (!std::regex_search(text, match, entry))
        throw UpdateError{"no_version", "Cannot read the installed version from the package's Info.plist."};
    return match[1];
}

// Stands in for connecting to the release service, so a variable that is unset or empty, or that
// names something other than a folder, is reported with the code "network", as an unreachable
// server would be.
fs::path releasesFolder() {
    const char* folder = std::getenv(releasesVariable);
    if (folder == nullptr || *folder == '\0')
        throw UpdateError{"network", std::string("Cannot reach the update server: no folder of releases is set (") +
                                         releasesVariable + ")."};
    std::error_code error;
    if (!fs::is_directory(folder, error))
        throw UpdateError{"network", std::string("Cannot reach the update server: ") + folder + " is not a folder."};
    return folder;
}

struct Release {
    std::string version;
    // The version as numbers, for comparing; `version` keeps the text for names and answers.
    std::array<long, 3> order{};
    fs::path folder;
    json details = json::object(); // release.json
    // Empty when the folder holds no .zip file. check then leaves "asset" out, while download
    // fails with "no_package".
    std::optional<fs::path> package;
};

// Collects what one release folder holds. release.json may be missing, which leaves the details an
// empty object, so detail can look up any key without a special case. `order` must be the parsed
// form of `version`.
Release readRelease(const fs::path& folder, const std::string& version, const std::array<long, 3>& order) {
    Release release{version, order, folder, json::object(), std::nullopt};
    std::error_code error;
    if (std::ifstream in(folder / "release.json", std::ios::binary); in) {
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The last argument turns exceptions off: broken JSON gives a discarded value, which is
        // not an object, so one test catches both bad syntax and a wrong top-level type.
        release.details = json::parse(bytes.str(), nullptr, false);
        if (!release.details.is_object())
            throw UpdateError{"bad_release", "The release.json of release " + version + " is not a JSON object."};
    }
    for (fs::directory_iterator item(folder, error), end; !error && item != end; item.increment(error)) {
        if (item->path().extension() != ".zip" || !item->is_regular_file())
            continue;
        // Directory order is not defined, so taking the first of two packages could give different
        // results on different machines; two are refused instead.
        if (release.package)
            throw UpdateError{"bad_release", "Release " + version + " has more than one package."};
        release.package = item->path();
    }
    return release;
}

// Reads every release in the folder, in no particular order. Entries whose name is not a strict
// version, and plain files, are skipped, but one bad release.json or a second package makes the
// whole call throw. An empty folder gives an empty list, which check turns into "no_release".
std::vector<Release> releases() {
    std::vector<Release> found;
    std::error_code error;
    const fs::path folder = releasesFolder();
    for (fs::directory_iterator item(folder, error), end; !error && item != end; item.increment(error)) {
        const std::string name = item->path().filename().string();
        const auto order = parseVersion(name);
        if (order && item->is_directory())
            found.push_back(readRelease(item->path(), name, *order));
    }
    // Catches a failure to open the folder as well as one while stepping through it, since the
    // loop stops on either; without this, a half-read folder would look like a complete list.
    if (error)
        throw UpdateError{"network", "Cannot reach the update server: " + error.message() + "."};
    return found;
}

std::string detail(const Release& release, const char* key, const std::string& fallback) {
    const auto item = release.details.find(key);
    return item != release.details.end() && item->is_string() ? item->get<std::string>() : fallback;
}

// Compares the installed version with the highest release and prints one JSON answer. The scenario
// runs before the package or the releases are looked at, so a simulated failure works even where
// neither exists.
int check(const std::vector<std::string>& arguments) {
    if (!arguments.empty())
        throw UpdateError{"usage", "unexpected argument \"" + arguments.front() + "\"", 2};
    const Behaviour scenario = updateBehaviour("check");
    int status = 0;
    if (preamble(scenario, status))
        return status;
    const std::string current = installedVersion();
    const auto all = releases();
    if (all.empty())
        throw UpdateError{"no_release", "The release folder holds no release."};
    // Points into `all`, which must stay alive and unchanged until the answer is printed. Two
    // releases cannot tie, because strict versions give each number triple just one possible
    // folder name.
    const Release* latest = &all.front();
    for (const auto& release : all)
        if (release.order > latest->order)
            latest = &release;
    const auto running = parseVersion(current);
    // A running version that is no release version (a development label) is older than every release.
    const bool available = !running || latest->order > *running;
    const std::string tag = detail(*latest, "tag", "v" + latest->version);
    // The scenario's version replaces "latest" alone; "available", "tag", "url" and "asset" still
    // describe the real highest release. That lets a test have the answer contradict itself.
    json answer{{"current", current},
                {"latest", scenario.version.value_or(latest->version)},
                {"available", available},
                {"platform", platformName()},
                {"tag", tag},
                {"url", detail(*latest, "url", releasePagePrefix + tag)},
                {"notes", detail(*latest, "notes", "")}};
    if (const auto published = latest->details.find("publishedAt");
        published != latest->details.end() && published->is_string())
        answer["publishedAt"] = *published;
    if (latest->package) {
        std::error_code error;
        const auto size = fs::file_size(*latest->package, error);
        answer["asset"] = {{"name", latest->package->filename().string()},
                           {"size", error ? 0 : static_cast<std::int64_t>(size)}};
    }
    std::printf("%s\n", answer.dump().c_str());
    return 0;
}

void progressLine(std::int64_t downloaded, std::int64_t total) {
    std::fprintf(stderr, "%s\n",
                 json{{"event", "progress"}, {"downloaded", downloaded}, {"total", total}}.dump().c_str());
    std::fflush(stderr);
}

// Copies one package into --out and prints its path, size and digest. The arguments are taken by
// value because takeOption and takeFlag work on the list, and whatever is left afterwards is an
// unexpected argument.
int download(std::vector<std::string> arguments) {
    const auto out = takeOption(arguments, "--out");
    const auto version = takeOption(arguments, "--release");
    const bool progress = takeFlag(arguments, "--progress");
    if (!out || !version)
        throw UpdateError{"usage", "download needs --out DIR and --release VERSION", 2};
    if (!arguments.empty())
        throw UpdateError{"usage", "unexpected argument \"" + arguments.front() + "\"", 2};
    const Behaviour scenario = updateBehaviour("download");
    int status = 0;
    if (preamble(scenario, status))
        return status;
    // Checked before the text becomes part of a path: a strict version holds digits and dots in a
    // fixed pattern, so neither a slash nor ".." can lead out of the folder of releases.
    const auto order = parseVersion(*version);
    if (!order)
        throw UpdateError{"usage", "\"" + *version + "\" is not a release version", 2};
    std::error_code error;
    if (!fs::path(*out).is_absolute() || !fs::is_directory(*out, error))
        throw UpdateError{"bad_output", "The download folder " + *out + " is not an existing absolute folder."};
    const fs::path folder = releasesFolder() / *version;
    if (!fs::is_directory(folder, error))
        throw UpdateError{"not_found", "The latest release changed: release " + *version + " is not published."};
    const Release release = readRelease(folder, *version, *order);
    if (!release.package)
        throw UpdateError{"no_package", "The latest release has no package for this computer."};

    const fs::path target = fs::path(*out) / release.package->filename();
    // The copy grows under this second name in the same folder, so the final rename stays within
    // one file system and the target name does not appear before the copy is complete. A leftover
    // from an earlier run is emptied by O_TRUNC.
    const fs::path partial = target.string() + ".partial";
    const int input = open(release.package->c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        throw UpdateError{"network", "Cannot reach the update server: " + std::string(std::strerror(errno)) + "."};
    struct stat info {};
    fstat(input, &info);
    const std::int64_t total = info.st_size;
    const int output = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) {
        close(input);
        throw UpdateError{"bad_output", "Cannot write " + partial.string() + ": " + std::strerror(errno)};
    }
    // The way out of the copy loop on failure: closes both files, removes the partial copy and
    // throws. It must be called while both descriptors are still open, so not after the loop. Its
    // argument is built first, before these calls can change errno.
    const auto abandon = [&](const UpdateError& failure) {
        close(input);
        close(output);
        unlink(partial.c_str());
        throw failure;
    };

    Sha256 digest;
    std::vector<unsigned char> buffer(64 * 1024);
    std::int64_t copied = 0;
    // -1 means that nothing is reported yet. It differs from every possible count, so the test
    // after the loop also works for an empty package.
    std::int64_t reported = -1;
    bool held = false;
    // About a hundred progress lines for any size: enough for a smooth bar, few enough to cost nothing.
    const std::int64_t step = std::max<std::int64_t>(total / 100, 64 * 1024);
    // Prints the line first and waits afterwards, so a test sees the count while the copy stands
    // still. Without --progress it returns at once, and neither the step delay nor the hold takes
    // place.
    const auto report = [&] {
        if (!progress)
            return;
        progressLine(copied, total);
        reported = copied;
        if (scenario.stepDelaySeconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(scenario.stepDelaySeconds));
        // Held midway for as long as a test needs to look at the progress, once.
        if (!held && scenario.holdAfterBytes >= 0 && copied >= scenario.holdAfterBytes &&
            !scenario.holdUntilFileExists.empty()) {
            held = true;
            // Polls every 20 ms with no time limit; the process stays here until the file exists
            // or it is killed.
            while (access(scenario.holdUntilFileExists.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    report();
    while (true) {
        const ssize_t size = read(input, buffer.data(), buffer.size());
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0)
            abandon({"network", "Cannot reach the update server: " + std::string(std::strerror(errno)) + "."});
        if (size == 0)
            break;
        digest.update(buffer.data(), static_cast<std::size_t>(size));
        if (!writeFully(output,
                        std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(size))))
            abandon({"bad_output", "Cannot write " + partial.string() + ": " + std::strerror(errno)});
        copied += size;
        // Tested after a whole block is written, so the failure falls on a block's end: 100000
        // fails at 131072 bytes when reads are full. A package that is smaller than the number is
        // copied normally.
        if (scenario.failAfterBytes >= 0 && copied >= scenario.failAfterBytes)
            abandon({"network", "Cannot reach the update server: the connection was reset."});
        if (copied - reported >= step)
            report();
    }
    close(input);
    // The order matters: the data is forced to disk and the file closed before the rename gives it
    // its final name. The first step that fails skips the rest.
    if (fsync(output) != 0 || close(output) != 0 || rename(partial.c_str(), target.c_str()) != 0) {
        unlink(partial.c_str());
        throw UpdateError{"bad_output", "Cannot write " + target.string() + ": " + std::strerror(errno)};
    }
    // Reports the last bytes if the loop has not. The file already has its final name here, so a
    // hold set at the full size stops between the finished copy and the answer.
    if (reported != copied)
        report();

    // The scenario can falsify "version" and "path", but "sha256" and "bytes" come from the bytes
    // that were really copied.
    const json answer{{"version", scenario.version.value_or(*version)},
                      {"platform", platformName()},
                      {"path", scenario.path.value_or(target.string())},
                      {"sha256", digest.hex()},
                      {"bytes", copied},
                      {"signing", detail(release, "signing", "tessary-codesign")},
                      {"commit", detail(release, "commit", "")}};
    std::printf("%s\n", answer.dump().c_str());
    return 0;
}

} // namespace

// Dispatches to check or download and turns what they throw into an exit status. UpdateError
// becomes the JSON error line the host reads; StandinError, a mistake in the scenario itself,
// becomes plain text with status 2.
int runUpdateCommands(const std::vector<std::string>& given) {
    if (given.empty() || given[0] == "--help" || given[0] == "-h") {
        // Asked-for help is a result, on standard output with status 0; a missing command is an
        // error, on standard error with status 2.
        std::fputs(updateUsage, given.empty() ? stderr : stdout);
        return given.empty() ? 2 : 0;
    }
    const std::string command = given[0];
    const std::vector<std::string> arguments(given.begin() + 1, given.end());
    try {
        if (command == "check")
            return check(arguments);
        if (command == "download")
            return download(arguments);
        std::fprintf(stderr, "tessary update: unknown command \"%s\"\n\n%s", command.c_str(), updateUsage);
        return 2;
    } catch (const UpdateError& failure) {
        errorLine(failure.code, failure.message);
        return failure.status;
    } catch (const StandinError& error) {
        std::fprintf(stderr, "tessary update %s: %s\n", command.c_str(), error.what());
        return 2;
    }
}

} // namespace tessary::standins
