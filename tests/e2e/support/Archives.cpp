/*
 * Packs a folder into a zip with libarchive, under the folder's own name and with each item's mode
 * and symbolic links kept. The tree is listed first, then written item by item, and the first
 * failed check throws with the zip's path and libarchive's error text.
 */
#include "tests/e2e/support/E2ESupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace tessary::e2e {

namespace fs = std::filesystem;

void zipFolder(const fs::path& folder, const fs::path& zip) {
    // Frees the handle when a check throws as well.
    struct Writer {
        archive* handle = archive_write_new();
        ~Writer() { archive_write_free(handle); }
    } writer;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok)
            throw std::runtime_error("zip " + zip.string() + ": " + what + ": " +
                                     (archive_error_string(writer.handle) ? archive_error_string(writer.handle) : ""));
    };
    archive_write_set_format_zip(writer.handle);
    // Stored uncompressed, so filler of one repeated byte keeps its size: 2,000,000 bytes stay
    // about 2 MB to download.
    archive_write_set_options(writer.handle, "zip:compression=store");
    // The zip exists before the folder is listed, so it must lie outside that folder.
    check(archive_write_open_filename(writer.handle, zip.c_str()) == ARCHIVE_OK, "open");
    std::vector<fs::path> items{folder};
    for (const auto& item : fs::recursive_directory_iterator(folder))
        items.push_back(item.path());
    for (const auto& item : items) {
        struct stat status {};
        // lstat describes a link itself, not its target.
        check(lstat(item.c_str(), &status) == 0, "lstat " + item.string());
        archive_entry* entry = archive_entry_new();
        // For Tessary.app, an inner file becomes "Tessary.app/Contents/Info.plist".
        const std::string name = (folder.filename() / item.lexically_relative(folder)).lexically_normal().string();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_copy_stat(entry, &status);
        std::string content;
        if (S_ISLNK(status.st_mode)) {
            archive_entry_set_symlink(entry, fs::read_symlink(item).c_str());
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream in(item, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            content = bytes.str();
        }
        const bool written = archive_write_header(writer.handle, entry) == ARCHIVE_OK &&
                             (content.empty() || archive_write_data(writer.handle, content.data(), content.size()) ==
                                                     static_cast<la_ssize_t>(content.size()));
        // Freed before the check, which may throw.
        archive_entry_free(entry);
        check(written, "write " + name);
    }
    // Closing writes the zip's central directory, so its failure must be checked.
    check(archive_write_close(writer.handle) == ARCHIVE_OK, "close");
}

} // namespace tessary::e2e
