#pragma once

#include "toolkit/Geometry.h"

#include <optional>
#include <string>

namespace tessary::toolkit {

// An image as the interface refers to it: a named system symbol or a PNG file. Nothing is drawn, so only what
// callers set and read is kept: the name or path, the size in points and the template flag.
struct Image {
    enum class Kind { symbol, file };

    Kind kind = Kind::symbol;
    std::string name; // the symbol name, or the file's path
    Size size;
    bool isTemplate = false;
    std::string accessibilityDescription;

    // The symbol when the set of known symbols has it (16 by 16 points); none for an unknown name, as the platform
    // answers for a symbol that its system does not have.
    static std::optional<Image> systemSymbol(const std::string& name, const std::string& accessibilityDescription = {});
    // A PNG file: none when it cannot be read or is not a PNG. Its size is the pixel size of its header.
    static std::optional<Image> contentsOfFile(const std::string& path);
};

} // namespace tessary::toolkit
