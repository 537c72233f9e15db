#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// Linux has no platform code signing, so the host brings its own: an application package carries, in
// Contents/_CodeSignature, a manifest of every file, folder and symbolic link in it (path, mode, SHA-256 digest;
// links by target) with the signer's team identifier and the package's identifier, and an Ed25519 signature of
// that manifest. A signature counts only when the team's public key is in a trust store. docs/code-signing.md
// describes the format and how to sign a release.

// A team identifier: exactly ten upper-case ASCII letters or digits. The one rule for every team a signature,
// a trust store or a requirement names.
bool isTeamIdentifier(std::string_view text);
// The identifier a signature or a requirement names (the package's bundle identifier): one or more ASCII letters,
// digits, dots or hyphens.
bool isCodeIdentifier(std::string_view text);

// The public keys of the signers this host trusts, by team.
class TrustStore {
public:
    struct Signer {
        std::string team;
        std::array<std::uint8_t, 32> publicKey{};
        bool operator==(const Signer&) const = default;
    };

    TrustStore() = default;
    explicit TrustStore(std::vector<Signer> signers) : signers_(std::move(signers)) {}

    // Adds the signers listed in `file`: one per line, "<team> ed25519 <64 hexadecimal digits of the public key>";
    // empty lines and lines starting with "#" are comments, malformed lines are skipped. A missing file adds
    // nothing. With `mustBePrivate`, a file that is not owned by this user (or root) or that group or others may
    // write adds nothing: whoever can write a trust store can make the host install anything.
    void addFile(const std::filesystem::path& file, bool mustBePrivate);

    // The store a package ships: <bundle>/Contents/Resources/trusted-signers.
    static std::filesystem::path shippedLocation(const std::filesystem::path& bundle);
    // The user's own store for development: $XDG_CONFIG_HOME (or ~/.config) /tessary/trusted-signers.
    static std::filesystem::path userLocation();
    // The running package's shipped store (when this executable sits in a package) and the user's store.
    static TrustStore standard();

    std::vector<std::array<std::uint8_t, 32>> keys(std::string_view team) const;
    bool empty() const { return signers_.empty(); }
    const std::vector<Signer>& signers() const { return signers_; }

    // The trust-store line for a signer.
    static std::string line(const Signer& signer);

private:
    std::vector<Signer> signers_;
};

namespace CodeSigning {

// Where a package keeps its signature, relative to the package.
inline constexpr std::string_view signatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view manifestName = "CodeResources";
inline constexpr std::string_view signatureName = "CodeSignature";

// What a valid signature says about the code it signs.
struct SignedCode {
    std::string identifier;
    std::string team;
};

// The identifier and team of `code` when its manifest is signed by a key that `trust` holds for that team. The
// files are not compared with the manifest: this is who signed, not whether the package is intact.
std::optional<SignedCode> signer(const std::filesystem::path& code, const TrustStore& trust);

// The whole check: a trusted signature, and a package whose every file, folder and link matches the manifest
// exactly, with nothing added and nothing missing. `problem`, when given, receives why the check failed.
std::optional<SignedCode> verify(const std::filesystem::path& code, const TrustStore& trust,
                                 std::string* problem = nullptr);

// The team identifier of signed code, without checking its files; none for unsigned code or an untrusted signer.
std::optional<std::string> teamIdentifier(const std::filesystem::path& code, const TrustStore& trust);
std::optional<std::string> teamIdentifier(const std::filesystem::path& code);
// That of the package this process runs from; none outside a package (a development build).
std::optional<std::string> currentTeamIdentifier();

// The requirement texts the stand-in understands are exactly the designated form for an application of a Developer
// ID team: 'anchor apple generic and identifier "<identifier>" and certificate 1[field.1.2.840.113635.100.6.2.6]
// exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "<team>"'.
// Anything else is refused rather than half understood.
struct Requirement {
    std::string identifier;
    std::string team;
};
std::optional<Requirement> parseRequirement(std::string_view text);
bool isValidRequirement(std::string_view text);

// Whether `code` verifies in full and its signature names the requirement's identifier and team.
bool satisfies(const std::filesystem::path& code, std::string_view requirement, const TrustStore& trust);
bool satisfies(const std::filesystem::path& code, std::string_view requirement);

// The Gatekeeper stand-in's assessment: signed by any trusted team and intact.
bool assess(const std::filesystem::path& code, const TrustStore& trust, std::string* problem = nullptr);

// Writes a new Ed25519 private key to `file` (PEM, mode 0600, never over an existing file) and answers its public
// key. Throws std::runtime_error.
std::array<std::uint8_t, 32> generateKey(const std::filesystem::path& file);
// The public key of the private key in `file`. Throws std::runtime_error.
std::array<std::uint8_t, 32> publicKey(const std::filesystem::path& file);
// Signs the package at `bundle` as `identifier` of `team` with the private key in `keyFile`, replacing any
// signature it had. Throws std::runtime_error (a bad team identifier, a key that is not Ed25519, a file the manifest
// cannot name).
void sign(const std::filesystem::path& bundle, const std::string& identifier, const std::string& team,
          const std::filesystem::path& keyFile);
// The text that `sign` writes as the signature of `manifest`, made with the private key in `keyFile`: for tools and
// tests that write a manifest of their own. Throws std::runtime_error.
std::string signatureText(std::string_view manifest, const std::filesystem::path& keyFile);

} // namespace CodeSigning
} // namespace tessary::platform
