// The files of the user's own that the host reads, each as whatever bytes another program (or a damaged disk) left
// there. The first byte chooses the file:
//   0  the permission policy: a policy that cannot be understood denies both permissions; a missing key grants, a
//      key grants only when it is true;
//   1  the login item's autostart entry: its status is one of the three answers for an application package, and
//      registering replaces whatever was there with an entry the desktop runs;
//   2  user defaults: a file that cannot be read answers nothing, a change is read back, keeps the other keys of a
//      file that could be read, and keeps a damaged file's bytes aside;
//   3  the pasteboard store: it decodes whole or is refused with EBADMSG, its change count reads the same either
//      way, and a replacement gives a larger count and reads back exactly.
#include "FuzzSupport.h"
#include "platform/LoginItemService.h"
#include "platform/Pasteboard.h"
#include "platform/Permissions.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

#include <cstdlib>
#include <fstream>
#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tessary;

struct Setup {
    fs::path base;
    fs::path configuration;
    fs::path pasteboard;

    Setup() {
        std::error_code error;
        const fs::path parent = fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                                    ? fs::path("/dev/shm")
                                    : fs::temp_directory_path();
        std::string pattern = (parent / "tessary-fuzz-files-XXXXXX").string();
        fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a private folder can be made");
        base = pattern;
        configuration = base / "config";
        pasteboard = base / "pasteboard";
        fs::create_directories(configuration / "tessary");
        fs::create_directories(configuration / "autostart");
        fs::create_directory(pasteboard);
        fs::permissions(pasteboard, fs::perms::owner_all);
        ::setenv("XDG_CONFIG_HOME", configuration.c_str(), 1);
    }
    ~Setup() {
        std::error_code error;
        fs::remove_all(base, error);
    }
};

void write(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void checkPermissions(const Setup& setup, std::string_view bytes) {
    write(setup.configuration / "tessary" / "permissions.json", bytes);
    const auto policy = nlohmann::json::parse(bytes, nullptr, false);
    const auto expected = [&](const char* key) {
        if (bytes.size() > 64 * 1024 || !policy.is_object())
            return false;
        const auto entry = policy.find(key);
        return entry == policy.end() || (entry->is_boolean() && entry->get<bool>());
    };
    fuzz::require(platform::Permissions::accessibilityTrusted() == expected("accessibility"),
                  "the policy decides accessibility as documented");
    fuzz::require(platform::Permissions::screenCaptureGranted() == expected("screenCapture"),
                  "the policy decides screen capture as documented");
}

void checkLoginItem(std::string_view bytes) {
    using platform::LoginItemService::Status;
    const fs::path executable = "/opt/Tessary.app/Contents/MacOS/TessaryHost";
    write(platform::LoginItemService::entryPath(), bytes);
    const Status before = platform::LoginItemService::status(executable);
    fuzz::require(before == Status::notRegistered || before == Status::enabled || before == Status::requiresApproval,
                  "an entry of any content is registered, switched off or someone else's");
    platform::LoginItemService::registerApp(executable);
    fuzz::require(platform::LoginItemService::status(executable) == Status::enabled,
                  "registering leaves an entry the desktop runs");
    platform::LoginItemService::unregisterApp(executable);
    fuzz::require(platform::LoginItemService::status(executable) == Status::notRegistered, "and removing it, none");
}

void checkUserDefaults(const Setup& setup, std::string_view bytes) {
    const fs::path file = setup.configuration / "defaults.plist";
    std::error_code error;
    fs::remove(setup.configuration / "defaults.plist.damaged", error);
    write(file, bytes);
    const auto defaults = platform::UserDefaults::atPath(file);
    const auto before = platform::PropertyList::parse(bytes);
    const auto* dictionary = before ? before->get<platform::PropertyList::Dictionary>() : nullptr;
    const auto stored = [&]() -> std::optional<std::string> {
        if (dictionary == nullptr || bytes.size() > platform::PropertyList::maximumSize)
            return std::nullopt;
        const auto found = dictionary->find("name");
        if (found == dictionary->end() || found->second.get<std::string>() == nullptr)
            return std::nullopt;
        return *found->second.get<std::string>();
    }();
    fuzz::require(defaults->string("name") == stored, "a getter answers what the file holds, or nothing");
    defaults->boolean("name");
    defaults->number("name");
    defaults->date("name");

    defaults->setString("fuzz", "value");
    fuzz::require(defaults->string("fuzz") == "value", "a change is read back");
    const bool understood = dictionary != nullptr && bytes.size() <= platform::PropertyList::maximumSize;
    if (understood) {
        fuzz::require(defaults->string("name") == stored, "the other keys are kept");
    } else {
        std::ifstream damaged(setup.configuration / "defaults.plist.damaged", std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(damaged)), std::istreambuf_iterator<char>());
        fuzz::require(kept == bytes, "a file that could not be read is kept aside as it was");
    }
}

void checkPasteboard(const Setup& setup, std::string_view bytes) {
    std::error_code error;
    fs::remove(setup.pasteboard / "general.pasteboard.lock", error);
    write(setup.pasteboard / "general.pasteboard", bytes);
    fs::permissions(setup.pasteboard / "general.pasteboard", fs::perms::owner_read | fs::perms::owner_write);
    const auto pasteboard = platform::Pasteboard::inDirectory(setup.pasteboard);
    std::optional<platform::Pasteboard::Contents> contents;
    try {
        contents = pasteboard->contents();
    } catch (const std::system_error& failure) {
        fuzz::require(failure.code().value() == EBADMSG, "a damaged store is refused as such");
    }
    if (contents) {
        fuzz::require(pasteboard->changeCount() == contents->changeCount, "the count reads the same either way");
        fuzz::require(contents->changeCount >= 0, "a count is never negative");
    }
    const std::vector<platform::Pasteboard::Item> items{{{std::string(platform::Pasteboard::stringType), "fuzz"}}};
    std::int64_t count = 0;
    try {
        count = pasteboard->replaceContents(items);
    } catch (const std::system_error& failure) {
        // The count is read from the header alone, so a store whose body is damaged is exhausted all the same.
        const bool exhausted = bytes.size() >= 16 && bytes.substr(0, 8) == std::string_view("TSPB\1\0\0\0", 8) &&
                               bytes.substr(8, 8) == std::string_view("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
        fuzz::require(failure.code().value() == EOVERFLOW && exhausted,
                      "a store is replaced unless its count is exhausted");
        return;
    }
    fuzz::require(!contents || count > contents->changeCount, "a replacement counts above what was there");
    const auto after = pasteboard->contents();
    fuzz::require(after.changeCount == count && after.items == items, "a replacement reads back exactly");
}

} // namespace

TESSARY_FUZZ_TARGET {
    static const Setup setup;
    if (size < 1)
        return 0;
    const std::string_view bytes = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        checkPermissions(setup, bytes);
        break;
    case 1:
        checkLoginItem(bytes);
        break;
    case 2:
        checkUserDefaults(setup, bytes);
        break;
    default:
        checkPasteboard(setup, bytes);
        break;
    }
    return 0;
}
