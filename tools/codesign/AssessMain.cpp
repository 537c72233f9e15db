// tessary-assess: the Gatekeeper stand-in. Answers 0 only for an application package signed by a signer of the
// running package's trust store or the user's, whose every file matches its signed manifest; like the platform's
// assessment tool, it is called as "tessary-assess --assess --type execute APP".

#include "platform/CodeSigning.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace tessary::platform;
    if (argc != 5 || std::string(argv[1]) != "--assess" || std::string(argv[2]) != "--type" ||
        std::string(argv[3]) != "execute") {
        std::fputs("usage: tessary-assess --assess --type execute APP\n", stderr);
        return 2;
    }
    std::string problem;
    if (!CodeSigning::assess(argv[4], TrustStore::standard(), &problem)) {
        std::fprintf(stderr, "%s: rejected (%s)\n", argv[4], problem.c_str());
        return 3;
    }
    std::fprintf(stderr, "%s: accepted\n", argv[4]);
    return 0;
}
