// Extraction of a downloaded package with libarchive. In the host it runs inside the updates module
// (TessaryUpdates.so), so that no mode of the executable loads libarchive before an update is verified.

#include "core/updates/UpdateInstaller.h"

#include <archive.h>
#include <archive_entry.h>
#include <deque>
#include <map>
#include <memory>
#include <set>

namespace tessary::UpdateInstaller {

namespace fs = std::filesystem;

namespace {

// A path inside the extraction folder: relative, and no step leaves the folder.
bool staysInside(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute())
        return false;
    for (const fs::path& step : relative) {
        if (step == "..")
            return false;
    }
    return true;
}

// A link's target, read from the folder that holds the link, must not lead out of the extraction folder.
bool linkStaysInside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    const fs::path resolved = (link.parent_path() / fs::path(target)).lexically_normal();
    return staysInside(resolved) && *resolved.begin() != "..";
}

// Follows `relative` through the links the archive made, step by step as the kernel would, and answers whether it
// stays inside the extraction folder. Each link was checked alone as it was read, but links can lead out together
// ("up" to "here/../..", with "here" a link to "."), so the whole set is checked once every link is known. A chain
// of more links than the kernel would follow is refused too.
bool resolvesInside(const fs::path& relative, const std::map<fs::path, fs::path>& links) {
    std::deque<fs::path> pending(relative.begin(), relative.end());
    fs::path current;
    int followed = 0;
    while (!pending.empty()) {
        const fs::path step = pending.front();
        pending.pop_front();
        if (step.empty() || step == ".")
            continue;
        if (step == "..") {
            if (current.empty())
                return false;
            current = current.parent_path();
            continue;
        }
        current /= step;
        const auto link = links.find(current);
        if (link == links.end())
            continue;
        if (++followed > 40 || link->second.is_absolute())
            return false;
        current = current.parent_path();
        pending.insert(pending.begin(), link->second.begin(), link->second.end());
    }
    return true;
}

struct ReadDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};

} // namespace

bool extract(const fs::path& archivePath, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    // libarchive refuses to extract through symbolic links anywhere in the path, so the folder is named without any.
    const fs::path root = fs::canonical(destination, error);
    if (error)
        return false;

    const std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    const std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer)
        return false;
    // Release packages are zip archives, the format the original's extraction tool reads with "-x -k".
    archive_read_support_format_zip(reader.get());
    // Permissions are restored (the signature covers them), never owners; the secure flags refuse ".." steps and
    // writing through a symbolic link even if a check below were to miss one.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return false;

    // Each name once: a second item of a name would replace or merge into what the first one made. Folders made on the
    // way to an item may still be named by an item of their own, once, as a folder.
    std::map<fs::path, mode_t> named;
    std::set<fs::path> impliedFolders;
    std::map<fs::path, fs::path> links;
    archive_entry* entry = nullptr;
    while (true) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return false;
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr)
            return false;
        // A ".." step is refused as written, even where it would lead back in: "a/../b" names "b" only as long as
        // "a" is a folder, and the archive's word for what it holds is taken literally or not at all.
        if (!staysInside(fs::path(name)))
            return false;
        fs::path relative = fs::path(name).lexically_normal();
        if (relative.has_parent_path() && relative.filename().empty())
            relative = relative.parent_path(); // "folder/" names the folder
        if (!staysInside(relative) || relative == ".")
            return false;
        const mode_t type = archive_entry_filetype(entry);
        if (!named.emplace(relative, type).second || (type != AE_IFDIR && impliedFolders.contains(relative)))
            return false;
        for (fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            if (const auto item = named.find(folder); item != named.end() && item->second != AE_IFDIR)
                return false;
            impliedFolders.insert(folder);
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const fs::path target = fs::path(hardlink).lexically_normal();
            if (!staysInside(fs::path(hardlink)) || !staysInside(target))
                return false;
            archive_entry_set_hardlink(entry, (root / target).c_str());
            // A second name of a link is a link of its own, read from another folder.
            if (const auto link = links.find(target); link != links.end())
                links.emplace(relative, link->second);
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !linkStaysInside(relative, target))
                return false;
            links.emplace(relative, fs::path(target));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return false;
        }
        // Set-user and set-group identity bits never come from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (root / relative).c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return false;
        if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return false;
            }
            if (read != ARCHIVE_EOF)
                return false;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return false;
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return false;
    for (const auto& [link, target] : links) {
        if (!resolvesInside(link, links))
            return false;
    }
    return true;
}

} // namespace tessary::UpdateInstaller
