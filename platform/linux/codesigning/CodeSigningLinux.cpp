/*
 * Signs a package folder and checks such signatures, using a JSON manifest of the folder's items
 * and an Ed25519 signature over the manifest's exact bytes. Signing walks the tree into a sorted
 * inventory, turns it into the manifest and writes manifest and signature into the signature
 * folder. Verification runs in the opposite direction: it checks the signature against the trust
 * store's keys for the named team, then walks the tree again and compares the two inventories. One
 * open descriptor of the package root serves a whole operation, so its steps see the same folder
 * even if the path is renamed meanwhile.
 */
#include "platform/CodeSigning.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"
#include "platform/linux/HexText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::platform {

namespace {

// Written into new manifests and compared exactly when one is read, so changing this text makes
// packages signed before the change unacceptable.
constexpr std::string_view manifestFormat = "tessary-codesign-1";
// Far more than any real package's manifest; a bigger one is not worth reading.
constexpr std::size_t manifestLimit = 64 * 1024 * 1024;
// Bounds the recursion of collect and the descriptors it holds open, one for each level. The root
// is depth 0, so a folder 128 levels below it is still listed and one at 129 is refused.
constexpr int depthLimit = 128;

// Carries a reason meant for the caller: verify copies its text into `problem`, and sign turns it
// into a plain std::runtime_error, because this type is local to the file.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ties an OpenSSL free function to std::unique_ptr at compile time, so the pointer stores no
// function and is released on every exit, exceptions included.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Opens `relative` below the open folder `directory`, one step at a time, following no symbolic link on the way.
FileDescriptor openBelow(int directory, std::string_view relative, int flags) {
    // Works on a duplicate, so that the caller's descriptor stays open when `current` is replaced.
    FileDescriptor current(fcntl(directory, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    // For "a/b/c" the loop opens "a" and "b" as folders and then "c" with the caller's flags. A
    // plain O_NOFOLLOW open of the whole path would check only the last part, hence the single
    // steps. If a folder cannot be opened, the loop ends and the invalid descriptor is returned.
    while (current.get() >= 0) {
        const std::size_t slash = relative.find('/', start);
        const std::string step(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return FileDescriptor(openat(current.get(), step.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        current = FileDescriptor(openat(current.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
    return current;
}

// O_NOFOLLOW refuses a package path whose last part is a symbolic link; links in the parts before
// it are still followed.
FileDescriptor openPackage(const std::filesystem::path& code) {
    FileDescriptor root(open(code.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0)
        throw Failure("the package is not a folder: " + std::string(std::strerror(errno)));
    return root;
}

// Used for the two signature files, which is why a file that cannot be opened is reported as a
// package that is not signed.
std::string readBelow(int root, std::string_view relative, std::size_t limit) {
    const FileDescriptor file = openBelow(root, relative, O_RDONLY);
    if (file.get() < 0)
        throw Failure("the package is not signed (" + std::string(relative) + ": " + std::strerror(errno) + ")");
    std::string bytes;
    if (const int error = readAll(file.get(), bytes, limit))
        throw Failure(std::string(relative) + ": " + std::strerror(error));
    // A result longer than the limit is how an oversized file shows itself; it is refused here
    // rather than used cut short.
    if (bytes.size() > limit)
        throw Failure(std::string(relative) + " is too large");
    return bytes;
}

// One item of a package as the manifest records it.
struct Entry {
    std::string type; // "file", "directory" or "link"
    // Permission bits including set-user-ID, set-group-ID and sticky. They are part of the
    // comparison, so a package unpacked with other permissions no longer matches its manifest.
    // Stays 0 for links, both when collected and when parsed.
    unsigned mode = 0;
    // Filled for files only, as `target` is for links only. The unused members stay empty on both
    // sides, which lets the defaulted comparison cover all of them.
    std::string sha256;
    std::string target;
    bool operator==(const Entry&) const = default;
};
using Inventory = std::map<std::string, Entry>;

// The manifest cannot contain its own hash, nor the signature made from it, so these items stay
// out of the inventory. The match is on exact paths: anything else placed in the signature folder
// is listed like other content and makes verification fail unless it was there at signing.
bool isSignatureItem(const std::string& path) {
    static const std::string folder(CodeSigning::signatureFolder);
    return path == folder || path == folder + "/" + std::string(CodeSigning::manifestName) ||
           path == folder + "/" + std::string(CodeSigning::signatureName);
}

// Keeps one digest context and one 1 MiB buffer for a whole walk instead of allocating them for
// each file. It can therefore work on only one file at a time.
class Hasher {
public:
    Hasher() : context_(EVP_MD_CTX_new()), buffer_(std::make_unique<std::uint8_t[]>(bufferSize)) {
        if (!context_)
            throw Failure("out of memory");
    }

    std::string digest(int descriptor, const std::string& path) {
        // Only a hint to read ahead, so its result is ignored.
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
        // Initialising again discards the state of the file before, including one whose reading
        // ended in an exception.
        if (EVP_DigestInit_ex2(context_.get(), EVP_sha256(), nullptr) != 1)
            throw Failure("SHA-256 is not available");
        while (true) {
            const ssize_t count = read(descriptor, buffer_.get(), bufferSize);
            // A signal that interrupts the read before any data arrives is no failure; the same
            // read is tried again.
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw Failure(path + ": " + std::strerror(errno));
            if (count == 0)
                break;
            EVP_DigestUpdate(context_.get(), buffer_.get(), static_cast<std::size_t>(count));
        }
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &size);
        // SHA-256 yields 32 bytes, so the text has 64 hexadecimal digits; the array is larger
        // because EVP_MAX_MD_SIZE fits every digest.
        return hex(digest, size);
    }

private:
    static constexpr std::size_t bufferSize = 1 << 20;
    DigestContext context_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

// Lists everything below the open folder `directory` without following a symbolic link anywhere.
void collect(int directory, const std::string& prefix, int depth, Hasher& hasher, Inventory& inventory) {
    if (depth > depthLimit)
        throw Failure(prefix + ": folders nested too deeply");
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and `directory` stays usable for the calls below. The two share one read position:
    // a second listing through the same descriptor would begin where the first ended, so each is
    // listed once.
    const int listing = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* folder = listing < 0 ? nullptr : fdopendir(listing);
    if (folder == nullptr) {
        if (listing >= 0)
            close(listing);
        throw Failure(prefix + ": " + std::strerror(errno));
    }
    // The names are gathered first so that the directory stream is closed before the recursion
    // starts.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno that was cleared
    // beforehand tells them apart. It is saved before closedir can change it.
    errno = 0;
    while (const dirent* item = readdir(folder)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
    const int listError = errno;
    closedir(folder);
    if (listError != 0)
        throw Failure(prefix + ": " + std::strerror(listError));

    for (const std::string& name : names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        // AT_SYMLINK_NOFOLLOW describes the link itself, so a link to a folder is recorded as a
        // link and never entered.
        struct stat status {};
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            throw Failure(path + ": " + std::strerror(errno));
        Entry entry;
        entry.mode = status.st_mode & 07777;
        if (S_ISDIR(status.st_mode)) {
            entry.type = "directory";
            const FileDescriptor child(
                openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                throw Failure(path + ": " + std::strerror(errno));
            collect(child.get(), path, depth + 1, hasher, inventory);
        } else if (S_ISREG(status.st_mode)) {
            entry.type = "file";
            // O_NONBLOCK keeps the open from hanging if a named pipe has taken the file's place
            // since fstatat.
            const FileDescriptor file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened {};
            if (file.get() < 0 || fstat(file.get(), &opened) != 0)
                throw Failure(path + ": " + std::strerror(errno));
            // The mode came from the first look and the hash comes from the opened file. Equal
            // inode and device numbers show that both belong to the same file.
            if (opened.st_ino != status.st_ino || opened.st_dev != status.st_dev)
                throw Failure(path + ": changed while being read");
            entry.sha256 = hasher.digest(file.get(), path);
        } else if (S_ISLNK(status.st_mode)) {
            entry.type = "link";
            entry.mode = 0; // a link's own permissions mean nothing
            // The extra byte reveals a link that grew in between. A target of 7 bytes gets a
            // buffer of 8: a result of 7 is complete, while 8 may have been cut and is refused.
            std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
            const ssize_t size = readlinkat(directory, name.c_str(), target.data(), target.size());
            if (size < 0 || static_cast<std::size_t>(size) >= target.size())
                throw Failure(path + ": unreadable symbolic link");
            target.resize(static_cast<std::size_t>(size));
            entry.target = std::move(target);
        } else {
            // Sockets, pipes and devices have no content that could be recorded, so a package
            // holding one can be neither signed nor verified.
            throw Failure(path + ": neither a file, a folder nor a symbolic link");
        }
        // Tested only after the item was examined, so an unreadable signature item or one of an
        // unsupported kind still stops the walk.
        if (!isSignatureItem(path))
            inventory.emplace(path, std::move(entry));
    }
}

Inventory inventoryOf(int root) {
    Hasher hasher;
    Inventory inventory;
    collect(root, "", 0, hasher, inventory);
    return inventory;
}

// Modes as people write them: "0755".
std::string octal(unsigned mode) {
    // The mask leaves at most four octal digits, so they fit with their terminating zero.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// Accepts exactly the form that octal writes. Checking length and digits first means std::stoul
// can neither fail nor overflow: "0755" gives 493, and the largest value, "7777", gives 4095.
unsigned parseOctal(const std::string& text) {
    if (text.size() != 4 || text.find_first_not_of("01234567") != std::string::npos)
        throw Failure("a mode in the manifest is malformed");
    return static_cast<unsigned>(std::stoul(text, nullptr, 8));
}

// The map supplies the items sorted by path and ordered_json keeps the fields in insertion order,
// so the same inventory, identifier and team give the same bytes whatever order the file system
// lists names in.
std::string manifestOf(const Inventory& inventory, const std::string& identifier, const std::string& team) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& [path, entry] : inventory) {
        nlohmann::ordered_json item;
        item["path"] = path;
        item["type"] = entry.type;
        if (entry.type == "link") {
            item["target"] = entry.target;
        } else {
            item["mode"] = octal(entry.mode);
            if (entry.type == "file")
                item["sha256"] = entry.sha256;
        }
        files.push_back(std::move(item));
    }
    nlohmann::ordered_json manifest;
    manifest["format"] = manifestFormat;
    manifest["identifier"] = identifier;
    manifest["team"] = team;
    manifest["files"] = std::move(files);
    // Linux file names are arbitrary bytes, but JSON text must be UTF-8; dump throws on a name
    // that is not, and such a package cannot be signed.
    try {
        return manifest.dump(1) + "\n";
    } catch (const nlohmann::json::exception&) {
        throw Failure("a file name in the package is not UTF-8 text");
    }
}

struct Manifest {
    CodeSigning::SignedCode code;
    Inventory inventory;
};

// Missing fields and wrong JSON types surface as exceptions from at and get, which the handler
// below turns into one message. The Failures thrown inside are not JSON exceptions and pass
// through with their own text.
Manifest parseManifest(const std::string& bytes) {
    try {
        const nlohmann::json document = nlohmann::json::parse(bytes);
        if (document.at("format").get<std::string>() != manifestFormat)
            throw Failure("unknown signature format");
        Manifest manifest;
        manifest.code.identifier = document.at("identifier").get<std::string>();
        manifest.code.team = document.at("team").get<std::string>();
        for (const auto& item : document.at("files")) {
            Entry entry;
            entry.type = item.at("type").get<std::string>();
            if (entry.type == "link") {
                entry.target = item.at("target").get<std::string>();
            } else if (entry.type == "file" || entry.type == "directory") {
                entry.mode = parseOctal(item.at("mode").get<std::string>());
                if (entry.type == "file")
                    entry.sha256 = item.at("sha256").get<std::string>();
            } else {
                throw Failure("unknown item type in the manifest");
            }
            std::string path = item.at("path").get<std::string>();
            // No name in a folder is empty or holds a NUL byte, and a message naming such an item would be cut.
            if (path.empty() || path.find('\0') != std::string::npos)
                throw Failure("a path in the manifest is malformed");
            // emplace keeps the first entry of a repeated path and reports false, so a duplicate
            // is refused instead of being dropped silently.
            if (!manifest.inventory.emplace(std::move(path), std::move(entry)).second)
                throw Failure("an item is listed twice in the manifest");
        }
        return manifest;
    } catch (const nlohmann::json::exception&) {
        throw Failure("the signature's manifest is malformed");
    }
}

bool verifySignature(const std::array<std::uint8_t, 32>& publicKey, const std::string& message,
                     const std::array<std::uint8_t, 64>& signature) {
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    const DigestContext context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named and the message must be passed whole, in
    // a single call.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL reports a mismatch as 0 and other errors possibly as negative numbers, so only an
    // exact 1 counts as success.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Reads and checks the signature of the package open at `root`; the manifest is trusted from here on.
Manifest signedManifest(int root, const TrustStore& trust) {
    const std::string folder(CodeSigning::signatureFolder);
    const std::string bytes = readBelow(root, folder + "/" + std::string(CodeSigning::manifestName), manifestLimit);
    std::string signatureText = readBelow(root, folder + "/" + std::string(CodeSigning::signatureName), 256);
    // Signing ends the text with one newline. Without it, 64 signature bytes must remain as 128
    // hexadecimal digits, well within the limit of 256.
    if (!signatureText.empty() && signatureText.back() == '\n')
        signatureText.pop_back();
    const auto signature = unhex<64>(signatureText);
    if (!signature)
        throw Failure("the signature is malformed");
    // The manifest has to be parsed before it is verified, because it names the team whose keys
    // are to be tried. Naming another team gains nothing: the signature must then match one of
    // that team's keys.
    Manifest manifest = parseManifest(bytes);
    if (!isTeamIdentifier(manifest.code.team))
        throw Failure("the signature names no valid team identifier");
    const auto keys = trust.keys(manifest.code.team);
    if (keys.empty())
        throw Failure("team " + manifest.code.team + " is not a trusted signer");
    // A team may have several keys, and one match is enough. The check covers the bytes as read
    // from the file, not the parsed values, so even a change of white space breaks the signature.
    for (const auto& key : keys) {
        if (verifySignature(key, bytes, *signature))
            return manifest;
    }
    throw Failure("the signature does not match the manifest or was made by an untrusted key");
}

Key readPrivateKey(const std::filesystem::path& file) {
    std::string pem;
    {
        const FileDescriptor descriptor(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (descriptor.get() < 0 || readAll(descriptor.get(), pem, 1 << 20) != 0)
            throw std::runtime_error(file.string() + ": cannot read the key");
    }
    const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No passphrase prompt: a key that needs one is refused rather than blocking a build on a terminal.
    const auto noPassphrase = [](char*, int, int, void*) { return 0; };
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    // The type is checked here because the callers assume 32-byte public keys and 64-byte
    // signatures.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error(file.string() + ": not an unencrypted Ed25519 private key in PEM form");
    return key;
}

std::array<std::uint8_t, 32> rawPublicKey(EVP_PKEY* key) {
    std::array<std::uint8_t, 32> bytes{};
    // Passed in as the room available and returned as the length written; the same convention
    // applies to the size in signManifest.
    std::size_t size = bytes.size();
    if (EVP_PKEY_get_raw_public_key(key, bytes.data(), &size) != 1 || size != bytes.size())
        throw std::runtime_error("cannot read the public key");
    return bytes;
}

void writeNewFile(int directory, const std::string& name, const std::string& bytes, mode_t mode) {
    // Removing the old file first means that a symbolic link or a further hard link under this
    // name is replaced, not written through. The result is ignored since the file is usually
    // absent; a name that could not be removed makes the O_EXCL open below fail.
    unlinkat(directory, name.c_str(), 0);
    FileDescriptor file(openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0)
        throw std::runtime_error(name + ": " + std::strerror(errno));
    if (const int error = writeAll(file.get(), bytes))
        throw std::runtime_error(name + ": " + std::strerror(error));
    // The umask may have taken bits from the mode given to openat, so it is set again exactly. The
    // descriptor is closed by hand because close can report a late write error.
    if (fchmod(file.get(), mode) != 0 || close(file.release()) != 0)
        throw std::runtime_error(name + ": " + std::strerror(errno));
}

std::string signManifest(std::string_view manifest, EVP_PKEY* key) {
    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    const DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size()) != 1 ||
        size != signature.size())
        throw std::runtime_error("signing failed");
    return hex(signature.data(), size) + "\n";
}

} // namespace

// Checks the signature on the manifest but does not look at the package's other files, so the
// answer names the signer and says nothing about whether the content still matches. Every failure
// gives an empty result.
std::optional<CodeSigning::SignedCode> CodeSigning::signer(const std::filesystem::path& code, const TrustStore& trust) {
    try {
        const FileDescriptor root = openPackage(code);
        return signedManifest(root.get(), trust).code;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Checks the signature first and hashes the tree only if it holds. `problem` may be null and is
// left as it was on success.
std::optional<CodeSigning::SignedCode> CodeSigning::verify(const std::filesystem::path& code, const TrustStore& trust,
                                                           std::string* problem) {
    try {
        const FileDescriptor root = openPackage(code);
        const Manifest manifest = signedManifest(root.get(), trust);
        const Inventory inventory = inventoryOf(root.get());
        if (inventory != manifest.inventory) {
            std::string difference;
            auto listed = manifest.inventory.begin();
            auto found = inventory.begin();
            // Both maps are sorted, so walking them side by side finds the first difference. With
            // a, b, d listed and a, c, d found, a matches, then b sorts before c and "b is
            // missing" is reported. The loop must run only on unequal maps: with equal ones both
            // iterators would reach the end and `found` would be dereferenced there.
            while (difference.empty()) {
                if (listed == manifest.inventory.end() || (found != inventory.end() && found->first < listed->first))
                    difference = found->first + " is not part of the signed package";
                else if (found == inventory.end() || listed->first < found->first)
                    difference = listed->first + " is missing";
                else if (!(listed->second == found->second))
                    difference = found->first + " was modified";
                else
                    ++listed, ++found;
            }
            throw Failure(difference);
        }
        return manifest.code;
    } catch (const std::exception& failure) {
        if (problem != nullptr)
            *problem = failure.what();
        return std::nullopt;
    }
}

// Rests on signer, so it does not check the files against the manifest.
std::optional<std::string> CodeSigning::teamIdentifier(const std::filesystem::path& code, const TrustStore& trust) {
    if (auto signedCode = signer(code, trust))
        return signedCode->team;
    return std::nullopt;
}

// Recognises one fixed wording by comparing text, with no general grammar: different spacing or
// another order of clauses does not match. What stands between `head` and `middle` is the
// identifier, and what follows `middle` up to the last quote is the team.
std::optional<CodeSigning::Requirement> CodeSigning::parseRequirement(std::string_view text) {
    static constexpr std::string_view head = "anchor apple generic and identifier \"";
    static constexpr std::string_view middle =
        "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"";
    if (!text.starts_with(head) || !text.ends_with('"'))
        return std::nullopt;
    text.remove_prefix(head.size());
    text.remove_suffix(1);
    const std::size_t split = text.find(middle);
    if (split == std::string_view::npos)
        return std::nullopt;
    Requirement requirement{std::string(text.substr(0, split)), std::string(text.substr(split + middle.size()))};
    if (!isCodeIdentifier(requirement.identifier) || !isTeamIdentifier(requirement.team))
        return std::nullopt;
    return requirement;
}

bool CodeSigning::isValidRequirement(std::string_view text) {
    return parseRequirement(text).has_value();
}

bool CodeSigning::satisfies(const std::filesystem::path& code, std::string_view requirementText,
                            const TrustStore& trust) {
    const auto requirement = parseRequirement(requirementText);
    if (!requirement)
        return false;
    // The requirement is parsed first since that is cheap, while verify reads and hashes the whole
    // package.
    const auto signedCode = verify(code, trust);
    return signedCode && signedCode->identifier == requirement->identifier && signedCode->team == requirement->team;
}

bool CodeSigning::assess(const std::filesystem::path& code, const TrustStore& trust, std::string* problem) {
    return verify(code, trust, problem).has_value();
}

// Writes the private key unencrypted in PEM form, as readPrivateKey expects, and returns the
// matching public key. The key is complete in memory before the file is created.
std::array<std::uint8_t, 32> CodeSigning::generateKey(const std::filesystem::path& file) {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot make an Ed25519 key");
    char* data = nullptr;
    // `data` points into the memory BIO, which still owns it, so it must not be freed or used
    // after `bio` is gone.
    const long size = BIO_get_mem_data(bio.get(), &data);
    // O_EXCL makes an existing file an error, so an earlier key is never overwritten; mode 0600
    // keeps the new one to its owner.
    FileDescriptor output(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output.get() < 0)
        throw std::runtime_error(file.string() + ": " + std::strerror(errno));
    if (writeAll(output.get(), std::string_view(data, static_cast<std::size_t>(size))) != 0 ||
        close(output.release()) != 0)
        throw std::runtime_error(file.string() + ": cannot write the key");
    return rawPublicKey(key.get());
}

std::string CodeSigning::signatureText(std::string_view manifest, const std::filesystem::path& keyFile) {
    // The temporary key lives until the end of the full expression, so the raw pointer stays valid
    // throughout the call.
    return signManifest(manifest, readPrivateKey(keyFile).get());
}

std::array<std::uint8_t, 32> CodeSigning::publicKey(const std::filesystem::path& file) {
    return rawPublicKey(readPrivateKey(file).get());
}

void CodeSigning::sign(const std::filesystem::path& bundle, const std::string& identifier, const std::string& team,
                       const std::filesystem::path& keyFile) {
    if (!isTeamIdentifier(team))
        throw std::runtime_error("a team identifier is ten upper-case letters or digits: " + team);
    if (!isCodeIdentifier(identifier))
        throw std::runtime_error("an identifier is made of letters, digits, dots and hyphens: " + identifier);
    // Names and key are checked before the package is touched, so a mistake in them leaves it
    // unchanged.
    const Key key = readPrivateKey(keyFile);
    try {
        const FileDescriptor root = openPackage(bundle);
        const FileDescriptor contents(openat(root.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (contents.get() < 0)
            throw std::runtime_error("not an application package (no Contents folder)");
        // Strips the leading "Contents/", because the folder is made relative to `contents`;
        // signatureFolder must keep that prefix.
        const std::string folderName(signatureFolder.substr(std::string_view("Contents/").size()));
        // An existing folder is normal when a package is signed again. If the name belongs to
        // something else, such as a file or a link, the open below refuses it.
        if (mkdirat(contents.get(), folderName.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error(std::string(signatureFolder) + ": " + std::strerror(errno));
        const FileDescriptor folder(
            openat(contents.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            throw std::runtime_error(std::string(signatureFolder) + ": " + std::strerror(errno));

        // Signature items are left out of the inventory, so files from an earlier signing do not
        // affect the new manifest, and writing the new ones does not make it stale.
        const std::string manifest = manifestOf(inventoryOf(root.get()), identifier, team);
        const std::string signature = signManifest(manifest, key.get());
        writeNewFile(folder.get(), std::string(manifestName), manifest, 0644);
        writeNewFile(folder.get(), std::string(signatureName), signature, 0644);
    } catch (const Failure& failure) {
        throw std::runtime_error(failure.what());
    }
}

} // namespace tessary::platform
