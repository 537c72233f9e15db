/*
 * Describes images without decoding or drawing them. A symbol is accepted by looking its name up
 * in a fixed table, a file by reading its first 24 bytes, which hold the PNG signature and the
 * size. Both ways fill in an Image, leave isTemplate false for the caller to set, and answer none
 * when the name or the file does not qualify.
 */
#include "toolkit/Image.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string_view>

namespace tessary::toolkit {
namespace {

// The symbols this build knows: the ones the host's interface names, and a few common ones.
constexpr std::array<std::string_view, 33> knownSymbols = {"arrow.triangle.2.circlepath",
                                                           "checkmark.circle.fill",
                                                           "checkmark.shield",
                                                           "chevron.down",
                                                           "chevron.right",
                                                           "cursorarrow.click.2",
                                                           "cursorarrow.rays",
                                                           "exclamationmark.triangle",
                                                           "gearshape",
                                                           "hourglass",
                                                           "info.circle",
                                                           "link",
                                                           "pause.circle",
                                                           "person.2",
                                                           "stop.circle",
                                                           "xmark.circle.fill",
                                                           "magnifyingglass",
                                                           "doc.on.doc",
                                                           "folder",
                                                           "globe",
                                                           "lock",
                                                           "lock.open",
                                                           "play.circle",
                                                           "plus",
                                                           "minus",
                                                           "xmark",
                                                           "checkmark",
                                                           "trash",
                                                           "bell",
                                                           "questionmark.circle",
                                                           "square.and.arrow.up",
                                                           "arrow.clockwise",
                                                           "ellipsis.circle"};

std::uint32_t bigEndian32(const unsigned char* bytes) {
    // Each byte is widened before its shift, since it would otherwise be promoted to a signed int,
    // where 0x80 shifted by 24 does not fit. The bytes 00 00 02 80 give 2 * 256 + 128 = 640.
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

} // namespace

std::optional<Image> Image::systemSymbol(const std::string& name, const std::string& accessibilityDescription) {
    // The match is exact and case-sensitive. The table's length is written out, so a new name
    // needs the count raised with it; a count too high would leave empty entries, which an empty
    // name would match.
    if (std::find(knownSymbols.begin(), knownSymbols.end(), name) == knownSymbols.end())
        return std::nullopt;
    Image image;
    image.kind = Kind::symbol;
    image.name = name;
    image.size = {16, 16};
    image.accessibilityDescription = accessibilityDescription;
    return image;
}

std::optional<Image> Image::contentsOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // Signature (8 bytes), then the IHDR chunk: length (4), type (4), width (4), height (4).
    std::array<unsigned char, 24> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    // A file shorter than 24 bytes ends the read early, and the count shows it before any field is
    // used.
    if (in.gcount() != static_cast<std::streamsize>(header.size()))
        return std::nullopt;
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Offset 12 skips the 8 signature bytes and the 4 length bytes. The type is given its length
    // of 4 because the header bytes carry no terminator.
    if (!std::equal(std::begin(signature), std::end(signature), header.begin()) ||
        std::string_view(reinterpret_cast<const char*>(header.data() + 12), 4) != "IHDR")
        return std::nullopt;
    const std::uint32_t width = bigEndian32(header.data() + 16);
    const std::uint32_t height = bigEndian32(header.data() + 20);
    // PNG does not allow a zero width or height.
    if (width == 0 || height == 0)
        return std::nullopt;
    Image image;
    image.kind = Kind::file;
    image.name = path;
    // One pixel counts as one point, so a 640 by 480 file measures 640 by 480 whatever density it
    // was made for. Bytes past the header are not read, so the result says nothing about the pixel
    // data.
    image.size = {double(width), double(height)};
    return image;
}

} // namespace tessary::toolkit
