/*
 * Finds the application package around an executable and reads what its Info.plist says.
 * mainBundle passes the running executable to bundleContaining, which judges by the path's shape
 * alone; infoDictionary loads the property list, and info picks the identifying strings out of it.
 * Nothing is cached, so each call goes to the file system again, and a failure gives an empty
 * optional instead of an exception.
 */
#include "platform/Bundle.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

namespace tessary::platform::Bundle {

std::optional<std::filesystem::path> bundleContaining(const std::filesystem::path& executable) {
    std::error_code error;
    // canonical follows symbolic links and fails for a path that does not exist, so a link
    // elsewhere to the packaged executable still leads to its package.
    const auto resolved = std::filesystem::canonical(executable, error);
    if (error)
        return std::nullopt;
    const auto macOS = resolved.parent_path();
    const auto contents = macOS.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" || contents.parent_path() == contents)
        return std::nullopt;
    // For example, /opt/Demo.app/Contents/MacOS/demo gives /opt/Demo.app.
    return contents.parent_path();
}

std::optional<std::filesystem::path> mainBundle() {
    // The kernel's record of the running executable, already free of symbolic links.
    return bundleContaining("/proc/self/exe");
}

std::filesystem::path resources(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Resources";
}

std::optional<PropertyList::Dictionary> infoDictionary(const std::filesystem::path& bundle) {
    const auto path = bundle / "Contents" / "Info.plist";
    // O_NONBLOCK: a FIFO planted in place of the file must not hang the reader.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0)
        return std::nullopt;
    std::string bytes;
    // The size is tested again after reading, so that a file over the limit is refused and never
    // parsed in part.
    if (readAll(file.get(), bytes, PropertyList::maximumSize) != 0 || bytes.size() > PropertyList::maximumSize)
        return std::nullopt;
    auto value = PropertyList::parse(bytes);
    if (!value)
        return std::nullopt;
    auto* dictionary = std::get_if<PropertyList::Dictionary>(&*value);
    if (dictionary == nullptr)
        return std::nullopt;
    return std::move(*dictionary);
}

std::optional<BundleInfo> info(const std::filesystem::path& bundle) {
    const auto dictionary = infoDictionary(bundle);
    if (!dictionary)
        return std::nullopt;
    const auto text = [&](const char* key) -> const std::string* {
        const auto found = dictionary->find(key);
        return found == dictionary->end() ? nullptr : found->second.get<std::string>();
    };
    const std::string* identifier = text("CFBundleIdentifier");
    const std::string* version = text("CFBundleShortVersionString");
    // Identifier and version are required; the build and the executable name below stay at their
    // defaults when missing.
    if (identifier == nullptr || version == nullptr)
        return std::nullopt;
    BundleInfo result;
    result.identifier = *identifier;
    result.version = *version;
    if (const std::string* build = text("CFBundleVersion"))
        result.build = *build;
    if (const std::string* executable = text("CFBundleExecutable"))
        result.executable = *executable;
    return result;
}

} // namespace tessary::platform::Bundle
