// tessary-codesign: makes signing keys, signs application packages and checks them with the host's code-signing
// stand-in (docs/code-signing.md).

#include "platform/CodeSigning.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tessary::platform;

// Returns 2 so that callers can write "return usage()"; exit status 1 is kept for failures while a
// command runs.
int usage() {
    std::fputs("usage: tessary-codesign keygen --key FILE --team TEAM\n"
               "       tessary-codesign trust-line --key FILE --team TEAM\n"
               "       tessary-codesign sign --key FILE --team TEAM --identifier ID APP\n"
               "       tessary-codesign verify [--trust FILE]... [--requirement TEXT] APP\n",
               stderr);
    return 2;
}

// Every field starts empty, and main reads empty as "not given", so an option passed with an empty
// value counts as missing.
struct Options {
    std::string key, team, identifier, requirement, app;
    std::vector<std::string> trust;
};

// Checks only the form of the command line, starting after the command at argv[1]. Which options a
// command needs is left to main, and ones it has no use for are accepted and ignored. A repeated
// option keeps its last value, except --trust, which collects them all.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!argument.starts_with("-")) {
            if (!options.app.empty())
                return false;
            options.app = argument;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        // Steps onto the value here so that the loop's own ++i lands on the next option: with
        // --key at index 2, the value is read from 3 and the loop goes on at 4. The value may
        // itself begin with a dash.
        const std::string value = argv[++i];
        if (argument == "--key")
            options.key = value;
        else if (argument == "--team")
            options.team = value;
        else if (argument == "--identifier")
            options.identifier = value;
        else if (argument == "--requirement")
            options.requirement = value;
        else if (argument == "--trust")
            options.trust.push_back(value);
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    Options options;
    if (!parse(argc, argv, options))
        return usage();
    try {
        if (command == "keygen" || command == "trust-line") {
            // Checked before the key is touched, so a malformed team ends keygen before it
            // generates a key.
            if (options.key.empty() || !isTeamIdentifier(options.team))
                return usage();
            const auto publicKey =
                command == "keygen" ? CodeSigning::generateKey(options.key) : CodeSigning::publicKey(options.key);
            // The line to add to a trust store for packages signed with this key.
            std::printf("%s\n", TrustStore::line({options.team, publicKey}).c_str());
            return 0;
        }
        if (command == "sign") {
            if (options.key.empty() || options.team.empty() || options.identifier.empty() || options.app.empty())
                return usage();
            CodeSigning::sign(options.app, options.identifier, options.team, options.key);
            return 0;
        }
        if (command == "verify") {
            if (options.app.empty())
                return usage();
            TrustStore trust;
            for (const auto& file : options.trust)
                trust.addFile(file, false);
            // The user's store is only the fallback: files named with --trust replace it rather
            // than add to it.
            if (options.trust.empty())
                trust.addFile(TrustStore::userLocation(), true);
            std::string problem;
            const auto signedCode = CodeSigning::verify(options.app, trust, &problem);
            if (!signedCode) {
                std::fprintf(stderr, "%s: %s\n", options.app.c_str(), problem.c_str());
                return 1;
            }
            // Reached only once the signature has verified, and judged against the same trust
            // store. Without a requirement, verification alone decides.
            if (!options.requirement.empty() && !CodeSigning::satisfies(options.app, options.requirement, trust)) {
                std::fprintf(stderr, "%s: does not satisfy the requirement\n", options.app.c_str());
                return 1;
            }
            std::printf("%s: valid, identifier %s, team %s\n", options.app.c_str(), signedCode->identifier.c_str(),
                        signedCode->team.c_str());
            return 0;
        }
    } catch (const std::exception& failure) {
        // Exits with 1, as a failed verification does; only the message tells the two apart.
        std::fprintf(stderr, "tessary-codesign: %s\n", failure.what());
        return 1;
    }
    // Only an unknown command gets here, since each branch above returns or throws.
    return usage();
}
