#include "platform/Environment.h"
#include "platform/FileDescriptor.h"
#include "platform/Permissions.h"

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

// Linux has no privacy gates for controlling other programs or reading the screen, so both are granted unless the
// user's policy file (docs/permissions.md) denies one. The file is read at every check, so a change shows at the
// next refresh of the Status pane, as a change in the system's settings would.

namespace tessary::platform::Permissions {
namespace {

constexpr std::size_t maximumPolicySize = 64 * 1024;

enum class Answer { granted, denied };

// The policy file's path; empty when there is no home to hold it.
std::filesystem::path policyFile() {
    try {
        return Environment::configuration() / "tessary" / "permissions.json";
    } catch (const std::exception&) {
        return {};
    }
}

Answer answer(const char* key) {
    const std::filesystem::path path = policyFile();
    if (path.empty())
        return Answer::granted; // no home: no policy can exist
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0)
        return errno == ENOENT ? Answer::granted : Answer::denied;
    // A policy that exists but cannot be understood denies: it was written to restrict, and guessing otherwise
    // would grant what the user meant to withhold.
    struct stat status {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return Answer::denied;
    std::string bytes;
    if (readAll(file.get(), bytes, maximumPolicySize) != 0 || bytes.size() > maximumPolicySize)
        return Answer::denied;
    const auto policy = nlohmann::json::parse(bytes, nullptr, false);
    if (!policy.is_object())
        return Answer::denied;
    const auto entry = policy.find(key);
    if (entry == policy.end())
        return Answer::granted;
    return entry->is_boolean() && entry->get<bool>() ? Answer::granted : Answer::denied;
}

} // namespace

bool accessibilityTrusted() {
    return answer("accessibility") == Answer::granted;
}

bool screenCaptureGranted() {
    return answer("screenCapture") == Answer::granted;
}

void requestAccessibility() {}

void requestScreenCapture() {}

std::string settingsLocation(Permission) {
    // Both permissions live in the one policy file. Its folder is where the person writes or changes it; before
    // the first policy that folder does not exist yet, and the one it goes in is shown instead.
    const std::filesystem::path folder = policyFile().parent_path();
    if (folder.empty())
        return {};
    std::error_code error;
    return std::filesystem::is_directory(folder, error) ? folder.string() : folder.parent_path().string();
}

} // namespace tessary::platform::Permissions
