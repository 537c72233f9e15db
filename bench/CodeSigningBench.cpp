// Verifying a signed package of 200 files and 50 MiB (the signature, then every file against the manifest), against
// `sha256sum` reading and hashing the same files. Verification should never make the person wait noticeably longer
// than reading the bytes; the goal is a ratio of at most 1.5. Both sides run alternately in one run on warm caches,
// and the medians are compared.

#include "platform/CStringArray.h"
#include "platform/CodeSigning.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessary::platform::TrustStore;
using tessary::platform::CodeSigning::verify;

constexpr int fileCount = 200;
constexpr std::size_t totalBytes = 50u << 20;
constexpr int rounds = 9;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The package: files of varied sizes in a few folders, adding up to 50 MiB.
std::vector<std::string> makePackage(const fs::path& app) {
    std::mt19937 random(7);
    std::vector<std::string> files;
    std::vector<std::size_t> sizes(fileCount);
    std::size_t weightSum = 0;
    for (auto& size : sizes)
        weightSum += size = 1 + random() % 1000;
    std::string bytes;
    for (int i = 0; i < fileCount; ++i) {
        const fs::path folder = app / "Contents" / (i % 4 == 0 ? "MacOS" : "Resources/lib" + std::to_string(i % 7));
        fs::create_directories(folder);
        const fs::path file = folder / ("file" + std::to_string(i));
        bytes.resize(sizes[i] * totalBytes / weightSum);
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        files.push_back(file.string());
    }
    return files;
}

double timeSha256sum(const std::vector<std::string>& files) {
    const tessary::platform::CStringArray argv("sha256sum", files);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("sha256sum");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

} // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("tessary-codesign-bench-" + std::to_string(getpid()));
    const fs::path app = root / "Tessary.app";
    const std::vector<std::string> files = makePackage(app);
    const auto publicKey = tessary::platform::CodeSigning::generateKey(root / "key.pem");
    tessary::platform::CodeSigning::sign(app, "com.veltrano.tessary", "ABCDE12345", root / "key.pem");
    const TrustStore trust({{"ABCDE12345", publicKey}});

    std::vector<double> verifying, hashing;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        if (!verify(app, trust)) {
            std::fputs("the benchmark package did not verify\n", stderr);
            return 1;
        }
        verifying.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        hashing.push_back(timeSha256sum(files));
    }
    fs::remove_all(root);

    const double verify = median(verifying);
    const double sha256sum = median(hashing);
    std::printf("package verification, %d files / %zu MiB (median of %d)\n", fileCount, totalBytes >> 20, rounds);
    std::printf("  verify:    %.1f ms\n", verify * 1000);
    std::printf("  sha256sum: %.1f ms\n", sha256sum * 1000);
    std::printf("  ratio verify / sha256sum: %.2f (goal at most 1.5)\n", verify / sha256sum);
    return 0;
}
