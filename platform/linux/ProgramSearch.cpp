/*
 * Tries the entries of PATH from left to right and returns the first match, so a program in an
 * earlier directory hides one of the same name further on.
 */
#include "platform/linux/ProgramSearch.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::platform {

std::string findProgram(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!directories.empty()) {
        const std::size_t colon = directories.find(':');
        const std::string_view directory = directories.substr(0, colon);
        // For "/a:/b" this leaves "/b"; after the last entry it leaves an empty view, which ends
        // the loop.
        directories = colon == std::string_view::npos ? std::string_view() : directories.substr(colon + 1);
        if (directory.empty() || directory.front() != '/')
            continue;
        const std::string candidate = std::string(directory) + "/" + std::string(name);
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace tessary::platform
