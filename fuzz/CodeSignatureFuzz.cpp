// The code-signing stand-in's inputs from outside: the signature and manifest a downloaded package carries, and the
// trust-store lines. The first byte chooses:
//   0  a trust store: only well-formed lines become signers, and the lines written for them read back the same;
//   1  a manifest signed with a trusted key: the signer is named exactly as the manifest names it, or the package
//      is refused (a malformed manifest, a team that is not trusted); the whole check never accepts more than the
//      signer check;
//   2  a signature text and a manifest as they are: without a valid signature nothing is ever accepted.
#include "FuzzSupport.h"
#include "platform/CodeSigning.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tessary;

constexpr std::string_view team = "ABCDE12345";

struct Setup {
    fs::path base;
    fs::path package;
    platform::TrustStore trust;
    EVP_PKEY* key = nullptr;

    Setup() {
        std::error_code error;
        const fs::path parent = fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                                    ? fs::path("/dev/shm")
                                    : fs::temp_directory_path();
        std::string pattern = (parent / "tessary-fuzz-signature-XXXXXX").string();
        fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a private folder can be made");
        base = pattern;
        package = base / "Tessary.app";
        fs::create_directories(package / platform::CodeSigning::signatureFolder);
        std::ofstream(package / "Contents" / "Info.plist") << "<plist/>";
        // Modes as the seeds' manifests list them, whatever the umask.
        fs::permissions(package / "Contents", fs::perms(0755));
        fs::permissions(package / "Contents" / "Info.plist", fs::perms(0644));
        const fs::path keyFile = base / "key.pem";
        trust = platform::TrustStore({{std::string(team), platform::CodeSigning::generateKey(keyFile)}});
        FILE* file = std::fopen(keyFile.c_str(), "r");
        fuzz::require(file != nullptr, "the key can be read");
        key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        fuzz::require(key != nullptr, "the key is a key");
    }
    ~Setup() {
        EVP_PKEY_free(key);
        std::error_code error;
        fs::remove_all(base, error);
    }

    // The same signature as CodeSigning::signatureText, with the key loaded once: reading the key file for every
    // input made this target three times slower.
    std::string sign(std::string_view message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        const bool signed_ =
            EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
        EVP_MD_CTX_free(context);
        fuzz::require(signed_ && length == 64, "the manifest can be signed");
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char byte : signature) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text + "\n";
    }

    void write(const std::string& name, std::string_view bytes) const {
        std::ofstream(package / platform::CodeSigning::signatureFolder / name, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

void checkTrustStore(const Setup& setup, std::string_view text) {
    const fs::path file = setup.base / "trusted-signers";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    platform::TrustStore store;
    store.addFile(file, false);
    std::string lines;
    for (const auto& signer : store.signers()) {
        fuzz::require(platform::isTeamIdentifier(signer.team), "every signer has a team identifier");
        fuzz::require(text.find(signer.team) != std::string_view::npos, "a signer comes from a line of the file");
        lines += platform::TrustStore::line(signer) + "\n";
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << lines;
    platform::TrustStore again;
    again.addFile(file, false);
    fuzz::require(again.signers() == store.signers(), "the lines written for the signers read back the same");
}

void checkSignature(const Setup& setup, bool validSignature) {
    const auto signer = platform::CodeSigning::signer(setup.package, setup.trust);
    std::string problem;
    const auto verified = platform::CodeSigning::verify(setup.package, setup.trust, &problem);
    if (!validSignature) {
        fuzz::require(!signer && !verified, "without a valid signature nothing is accepted");
        return;
    }
    if (verified)
        fuzz::require(signer && signer->identifier == verified->identifier && signer->team == verified->team,
                      "the whole check accepts no more than the signer check");
    else
        fuzz::require(!problem.empty(), "a refusal says why");
}

} // namespace

TESSARY_FUZZ_TARGET {
    static const Setup setup;
    if (size < 1)
        return 0;
    const std::string_view rest = fuzz::bytesOf(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        checkTrustStore(setup, rest);
        break;
    case 1: {
        setup.write(std::string(platform::CodeSigning::manifestName), rest);
        setup.write(std::string(platform::CodeSigning::signatureName), setup.sign(rest));
        checkSignature(setup, true);
        const auto signer = platform::CodeSigning::signer(setup.package, setup.trust);
        if (signer) {
            const auto manifest = nlohmann::json::parse(rest);
            fuzz::require(manifest.at("identifier") == signer->identifier && manifest.at("team") == signer->team &&
                              signer->team == team,
                          "the signer is named as the manifest names it, and only a trusted team");
        }
        break;
    }
    default: {
        const std::string_view signature = rest.substr(0, std::min<std::size_t>(rest.size(), 129));
        setup.write(std::string(platform::CodeSigning::signatureName), signature);
        setup.write(std::string(platform::CodeSigning::manifestName), rest.substr(signature.size()));
        checkSignature(setup, false);
        break;
    }
    }
    return 0;
}
