// The names a signature carries, checked without any cryptography, so that every mode can check them without loading
// the signature code.

#include "platform/CodeSigning.h"

namespace tessary::platform {

namespace {

bool isUpperCaseLetterOrDigit(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= '0' && character <= '9');
}

} // namespace

bool isTeamIdentifier(std::string_view text) {
    if (text.size() != 10)
        return false;
    for (char character : text) {
        if (!isUpperCaseLetterOrDigit(character))
            return false;
    }
    return true;
}

bool isCodeIdentifier(std::string_view text) {
    if (text.empty())
        return false;
    for (char character : text) {
        const bool allowed = isUpperCaseLetterOrDigit(character) || (character >= 'a' && character <= 'z') ||
                             character == '.' || character == '-';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace tessary::platform
