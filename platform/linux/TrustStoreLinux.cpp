// The trust stores of the code-signing stand-in: plain text, read without any cryptography, so that every mode can
// name its trust without loading the signature code.

#include "platform/Bundle.h"
#include "platform/CodeSigning.h"
#include "platform/FileDescriptor.h"
#include "platform/linux/HexText.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::platform {

// Adds the signers of one file to those already held. A file that cannot be opened or is not a
// regular one adds nothing, and the caller is not told.
void TrustStore::addFile(const std::filesystem::path& file, bool mustBePrivate) {
    // O_NOFOLLOW refuses a link as the last part of the path. The checks below ask the open
    // descriptor, so they hold for the very file that is read, even if the path is replaced
    // meanwhile.
    const FileDescriptor descriptor(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (descriptor.get() < 0 || fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    // The owner must be this user or root, and neither group nor others may write: mode 0644
    // passes, while 0664 leaves 020 under the mask and is refused.
    if (mustBePrivate && ((status.st_uid != getuid() && status.st_uid != 0) || (status.st_mode & 022) != 0))
        return;
    std::string text;
    if (readAll(descriptor.get(), text, 1 << 20) != 0)
        return;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        std::size_t position = 0;
        while (position < line.size()) {
            const std::size_t begin = line.find_first_not_of(" \t\r", position);
            if (begin == std::string::npos)
                break;
            const std::size_t stop = line.find_first_of(" \t\r", begin);
            fields.push_back(line.substr(begin, stop == std::string::npos ? stop : stop - begin));
            position = stop == std::string::npos ? line.size() : stop;
        }
        // A line that does not fit is skipped and the rest still count. The three fields must
        // stand alone, so a remark after the key drops the whole line.
        if (fields.size() != 3 || fields[0].starts_with('#') || !isTeamIdentifier(fields[0]) || fields[1] != "ed25519")
            continue;
        if (const auto key = unhex<32>(fields[2]))
            signers_.push_back({fields[0], *key});
    }
}

std::filesystem::path TrustStore::shippedLocation(const std::filesystem::path& bundle) {
    return bundle / "Contents/Resources/trusted-signers";
}

// A relative XDG_CONFIG_HOME is passed over in favour of HOME; the last fallback keeps the result
// absolute, so it never depends on the working directory.
std::filesystem::path TrustStore::userLocation() {
    const char* configuration = std::getenv("XDG_CONFIG_HOME");
    if (configuration != nullptr && configuration[0] == '/')
        return std::filesystem::path(configuration) / "tessary/trusted-signers";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] == '/' ? home : "/nonexistent") /
           ".config/tessary/trusted-signers";
}

std::vector<std::array<std::uint8_t, 32>> TrustStore::keys(std::string_view team) const {
    std::vector<std::array<std::uint8_t, 32>> found;
    for (const Signer& signer : signers_) {
        if (signer.team == team)
            found.push_back(signer.publicKey);
    }
    return found;
}

// Gives the form that addFile reads back, without a newline.
std::string TrustStore::line(const Signer& signer) {
    return signer.team + " ed25519 " + hex(signer.publicKey.data(), signer.publicKey.size());
}

TrustStore TrustStore::standard() {
    TrustStore trust;
    if (const auto bundle = Bundle::mainBundle())
        trust.addFile(shippedLocation(*bundle), false);
    trust.addFile(userLocation(), true);
    return trust;
}

} // namespace tessary::platform
