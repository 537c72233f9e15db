/*
 * Turns a list of items into a zip file on disk through libarchive. writeZip takes the items in
 * the order given and writes a header for each, followed by the data of files that have any.
 * Names, link targets and modes are passed on unchecked, and a failure to open the file or write a
 * header is thrown as a runtime_error.
 */
#pragma once

// Zip archives made in the tests, with whatever paths, links and modes a test needs, good or hostile.

#include <archive.h>
#include <archive_entry.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tessary::test {

struct ArchiveItem {
    enum Type { file, directory, link };
    std::string path;
    Type type = file;
    std::string content; // a file's bytes, a link's target
    // Suits a file; a directory that is to be entered after unpacking needs execute bits, as in
    // 0755.
    unsigned mode = 0644;
};

inline void writeZip(const std::filesystem::path& zip, const std::vector<ArchiveItem>& items) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    if (archive_write_open_filename(writer, zip.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    for (const ArchiveItem& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        // A fixed time keeps the entries independent of the clock.
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (item.type == ArchiveItem::file) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size belongs to the header, so it is set before the header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        } else if (item.type == ArchiveItem::directory) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_size(entry, 0);
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            archive_entry_set_size(entry, 0);
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer));
        if (item.type == ArchiveItem::file && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, without which the archive is incomplete.
    archive_write_close(writer);
    archive_write_free(writer);
}

} // namespace tessary::test
