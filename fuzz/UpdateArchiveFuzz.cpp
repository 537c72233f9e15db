// The update installer's extraction and the checks after it, on a downloaded package: any archive either extracts
// inside its stage or is refused with a typed failure, and nothing is ever written outside the stage. An archive
// that names an absolute path or a ".." step is refused; what does extract holds only files, folders and links,
// every link resolves inside the extraction folder, and no file carries set-identity bits or is another name of a
// file outside.
//
// The first byte chooses the form of the input: the bytes of a zip archive as they are, or a list of items (paths
// built from steps that matter here: "..", ".", empty steps, the application's own names) written as a zip archive
// first, so that the paths and links themselves are fuzzed rather than the zip container.
#include "FuzzSupport.h"
#include "core/updates/UpdateInstaller.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <fuzzer/FuzzedDataProvider.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tessary;

constexpr std::string_view version = "9.9.9";

const std::string infoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.veltrano.tessary</string>
<key>CFBundleShortVersionString</key><string>9.9.9</string>
</dict></plist>
)";

// A private folder for the whole run: <base>/in.zip, and the stage four folders down, so that an escape of a few
// steps lands among files this target watches rather than anywhere else.
struct Sandbox {
    fs::path base;
    fs::path archive;
    fs::path stage;
    struct Seen {
        fs::file_type type;
        std::uintmax_t size;
        ino_t inode;
        std::int64_t modified;
        bool operator==(const Seen&) const = default;
    };
    std::map<fs::path, Seen> outside;
    std::set<std::pair<dev_t, ino_t>> outsideFiles;

    Sandbox() {
        // A memory-backed folder where there is one: extraction writes and removes a tree on every run.
        std::error_code error;
        const fs::path parent = fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                                    ? fs::path("/dev/shm")
                                    : fs::temp_directory_path();
        std::string pattern = (parent / "tessary-fuzz-archive-XXXXXX").string();
        fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a private folder can be made");
        base = pattern;
        archive = base / "in.zip";
        const fs::path deep = base / "a" / "b" / "c" / "d";
        fs::create_directories(deep);
        for (const fs::path& folder : {base, base / "a", base / "a" / "b", base / "a" / "b" / "c", deep})
            std::ofstream(folder / "sentinel") << "outside";
        stage = deep / "stage";
        outside = snapshot();
        for (const auto& [path, seen] : outside)
            if (seen.type == fs::file_type::regular)
                outsideFiles.emplace(device(path), seen.inode);
    }
    ~Sandbox() { clear(base); }

    static dev_t device(const fs::path& path) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return status.st_dev;
    }

    // Everything in the sandbox but the stage and the archive.
    std::map<fs::path, Seen> snapshot() const {
        std::map<fs::path, Seen> seen;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(base, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::path path = it->path();
            if (path == stage || path == archive) {
                if (path == stage)
                    it.disable_recursion_pending();
                continue;
            }
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0)
                continue;
            // A folder's own times change with the stage made and removed in it; its entries are compared instead.
            const bool folder = S_ISDIR(status.st_mode);
            seen.emplace(path, Seen{it->symlink_status().type(),
                                    folder ? 0 : static_cast<std::uintmax_t>(status.st_size), status.st_ino,
                                    folder ? 0
                                           : static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                                                 status.st_mtim.tv_nsec});
        }
        return seen;
    }

    // Removes a tree whatever modes the archive gave its folders.
    static void clear(const fs::path& root) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->symlink_status().type() == fs::file_type::directory)
                ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(root.c_str(), 0700);
        fs::remove_all(root, error);
    }
};

// The verifier of the host, with no trusted signer and no assessment tool: a package that passes every check of its
// own still fails at its signature, so every outcome here is a failure, and must be a typed one.
UpdateInstaller::Verifier verifier() {
    return UpdateInstaller::Verifier{platform::TrustStore{}, "/nonexistent/tessary-assess", UpdateModule::linked()};
}

std::string pathFrom(FuzzedDataProvider& provider) {
    static const char* const steps[] = {"Tessary.app", "Contents", "MacOS", "Info.plist", "a",       "b",
                                        "..",          ".",        "",      "__MACOSX",   ".hidden", "_CodeSignature"};
    std::string path = provider.ConsumeBool() && provider.ConsumeBool() ? "/" : "";
    const int count = provider.ConsumeIntegralInRange(1, 5);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        const auto choice = provider.ConsumeIntegralInRange<std::size_t>(0, std::size(steps));
        path += choice == std::size(steps) ? provider.ConsumeRandomLengthString(12) : steps[choice];
    }
    return path;
}

struct Item {
    enum Type { file, directory, link };
    std::string path;
    Type type = file;
    std::string content; // a file's bytes, a link's target
    unsigned mode = 0644;
};

std::vector<Item> itemsFrom(FuzzedDataProvider& provider) {
    std::vector<Item> items;
    const int count = provider.ConsumeIntegralInRange(1, 10);
    for (int i = 0; i < count && provider.remaining_bytes() > 0; ++i) {
        Item item;
        item.path = pathFrom(provider);
        item.type = static_cast<Item::Type>(provider.ConsumeIntegralInRange(0, 2));
        if (item.type == Item::link)
            item.content = pathFrom(provider);
        else if (item.type == Item::file)
            item.content = provider.ConsumeBool() ? infoPlist : provider.ConsumeRandomLengthString(64);
        if (item.type == Item::directory && !item.path.ends_with('/') && provider.ConsumeBool())
            item.path += '/';
        item.mode = provider.ConsumeIntegral<std::uint16_t>() & 07777;
        items.push_back(std::move(item));
    }
    return items;
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A zip archive of stored (uncompressed) items with Unix modes, written by hand so that any name, even one a zip
// library would refuse to write, reaches the reader.
std::string zipOf(const std::vector<Item>& items) {
    std::string out;
    std::string directory;
    for (const Item& item : items) {
        const std::string& data = item.type == Item::directory ? std::string() : item.content;
        const unsigned type = item.type == Item::file ? S_IFREG : item.type == Item::directory ? S_IFDIR : S_IFLNK;
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(data);
        const auto common = [&](std::string& header) {
            put(header, 20, 2);     // version needed
            put(header, 0, 2);      // flags
            put(header, 0, 2);      // stored
            put(header, 0, 2);      // time
            put(header, 0x5821, 2); // date
            put(header, crc, 4);
            put(header, static_cast<std::uint32_t>(data.size()), 4);
            put(header, static_cast<std::uint32_t>(data.size()), 4);
            put(header, static_cast<std::uint32_t>(item.path.size()), 2);
            put(header, 0, 2); // extra
        };
        put(out, 0x04034b50, 4);
        common(out);
        out += item.path;
        out += data;

        put(directory, 0x02014b50, 4);
        put(directory, 0x0314, 2); // made on Unix
        common(directory);
        put(directory, 0, 2); // comment
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        put(directory, ((type | item.mode) << 16) | (item.type == Item::directory ? 0x10 : 0), 4);
        put(directory, offset, 4);
        directory += item.path;
    }
    const std::uint32_t start = static_cast<std::uint32_t>(out.size());
    out += directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, static_cast<std::uint32_t>(items.size()), 2);
    put(out, static_cast<std::uint32_t>(items.size()), 2);
    put(out, static_cast<std::uint32_t>(directory.size()), 4);
    put(out, start, 4);
    put(out, 0, 2);
    return out;
}

// The names of the archive as a listing reads them, up to the first entry that cannot be read.
std::vector<std::pair<std::string, mode_t>> listing(const fs::path& zip) {
    std::vector<std::pair<std::string, mode_t>> names;
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_filename(reader, zip.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            const char* name = archive_entry_pathname(entry);
            if (name == nullptr)
                break;
            names.emplace_back(name, archive_entry_filetype(entry));
        }
    }
    archive_read_free(reader);
    return names;
}

bool reachesOut(const std::string& name) {
    if (name.starts_with('/'))
        return true;
    for (const fs::path& step : fs::path(name))
        if (step == "..")
            return true;
    return false;
}

bool isInside(const fs::path& path, const fs::path& root) {
    const auto [end, unused] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return end == root.end();
}

} // namespace

TESSARY_FUZZ_TARGET {
    static Sandbox sandbox;
    if (size < 1)
        return 0;
    Sandbox::clear(sandbox.stage);
    fs::create_directories(sandbox.stage);
    if (data[0] & 1) {
        FuzzedDataProvider provider(data + 1, size - 1);
        std::ofstream(sandbox.archive, std::ios::binary | std::ios::trunc) << zipOf(itemsFrom(provider));
    } else {
        std::ofstream(sandbox.archive, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    const UpdateDownload download{std::string(version), "linux", sandbox.archive.string(), "", 0, "", ""};
    const auto result = UpdateInstaller::prepare(download, sandbox.stage, "1.0.0", "ABCDE12345", verifier());
    const auto* failure = std::get_if<UpdateFailure>(&result);
    fuzz::require(failure != nullptr, "without a trusted signer no package is accepted");
    fuzz::require(failure->failure() == UpdateFailure::verification, "a refused package is a verification failure");
    const L10nKey key = failure->verificationKey();
    fuzz::require(key == L10nKey::verifyExtract || key == L10nKey::verifyBundle || key == L10nKey::verifySignature,
                  "the failure names the check that refused the package");

    fuzz::require(sandbox.snapshot() == sandbox.outside, "nothing outside the stage is created or changed");

    const fs::path expanded = sandbox.stage / "expanded";
    std::error_code error;
    const fs::path root = fs::canonical(expanded, error);
    if (error)
        return 0;
    bool anyEntryReachesOut = false;
    for (const auto& [name, type] : listing(sandbox.archive))
        anyEntryReachesOut = anyEntryReachesOut || reachesOut(name);
    const bool extracted = key != L10nKey::verifyExtract;
    fuzz::require(!(extracted && anyEntryReachesOut), "an absolute path or a \"..\" step is refused");
    if (!extracted)
        return 0;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat status {};
        fuzz::require(::lstat(it->path().c_str(), &status) == 0, "what was extracted can be examined");
        fuzz::require(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode),
                      "only files, folders and links are extracted");
        fuzz::require((status.st_mode & (S_ISUID | S_ISGID)) == 0, "no set-identity bit comes from a download");
        if (S_ISREG(status.st_mode))
            fuzz::require(!sandbox.outsideFiles.contains({status.st_dev, status.st_ino}),
                          "no extracted name is a link to a file outside");
        if (S_ISLNK(status.st_mode)) {
            std::error_code resolving;
            const fs::path target = fs::weakly_canonical(it->path(), resolving);
            fuzz::require(resolving || isInside(target, root), "every link resolves inside the extraction folder");
        }
    }
    return 0;
}
