#include "core/helpers/PasteRequest.h"

#include "core/base/JSONDecoding.h"
#include "core/base/JSONScanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary {
namespace {

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (at most `available` bytes), or 0. Over-
// long forms, surrogates and code points above U+10FFFF are not well-formed, as for the general parser.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (available < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

// The end of the run of bytes from `i` that stand for themselves inside a JSON string: printable ASCII but the quote
// and the backslash, and well-formed UTF-8. A pasted text is mostly such a run, so sixteen bytes are tested at a time
// where the processor can (eight elsewhere).
std::size_t literalRunEnd(std::string_view text, std::size_t i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    while (i < size) {
#if defined(__SSE2__)
        if (size - i >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            // As signed bytes, everything below 0x20 and everything from 0x80 up is less than 0x20.
            const __m128i special =
                _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
            const int mask = _mm_movemask_epi8(special);
            if (mask == 0) {
                i += 16;
                continue;
            }
            i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
#else
        if (size - i >= 8) {
            constexpr std::uint64_t ones = 0x0101010101010101ULL;
            constexpr std::uint64_t highBits = 0x8080808080808080ULL;
            const auto hasZeroByte = [](std::uint64_t word) { return (word - ones) & ~word & highBits; };
            std::uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            const std::uint64_t special = (word & highBits) | ((word - ones * 0x20) & ~word & highBits) |
                                          hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\'));
            if (special == 0) {
                i += 8;
                continue;
            }
        }
#endif
        const unsigned char byte = bytes[i];
        if (byte >= 0x20 && byte < 0x80) {
            if (byte == '"' || byte == '\\')
                return i;
            ++i;
        } else if (const std::size_t length = byte >= 0x80 ? utf8SequenceLength(bytes + i, size - i) : 0) {
            i += length;
        } else {
            return i;
        }
    }
    return i;
}

void appendUTF8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// One pass over a request line that is a flat object. Every method gives false as soon as the line leaves the shapes
// it knows; the caller then hands the line to the general parser, which has the last word on errors, so nothing here
// needs to tell a bad line from an unusual one.
class DirectRequestReader : private json::Scanner {
public:
    explicit DirectRequestReader(std::string_view line) : Scanner(line) {}

    bool read(PasteRequest& request) {
        skipSpace();
        if (!take('{'))
            return false;
        skipSpace();
        bool seenOp = false, seenText = false, seenRestore = false, seenDelay = false;
        do {
            skipSpace();
            if (!string(key_))
                return false;
            skipSpace();
            if (!take(':'))
                return false;
            skipSpace();
            if (key_ == "op") {
                if (seenOp || !string(request.op))
                    return false;
                seenOp = true;
            } else if (key_ == "text") {
                // A repeated member is left to the general parser's rule for it.
                if (seenText)
                    return false;
                seenText = true;
                if (!literal("null")) {
                    request.text.emplace();
                    if (!string(*request.text))
                        return false;
                }
            } else if (key_ == "restore") {
                if (seenRestore)
                    return false;
                seenRestore = true;
                if (literal("true"))
                    request.restore = true;
                else if (literal("false"))
                    request.restore = false;
                else if (!literal("null"))
                    return false;
            } else if (key_ == "delayMs") {
                if (seenDelay)
                    return false;
                seenDelay = true;
                if (!literal("null")) {
                    std::int64_t value = 0;
                    if (!integer(value))
                        return false;
                    request.delayMs = value;
                }
            } else if (!skipScalar()) {
                return false;
            }
            skipSpace();
        } while (take(','));
        if (!take('}'))
            return false;
        skipSpace();
        return seenOp && atEnd();
    }

private:
    bool skipScalar() {
        if (literal("true") || literal("false") || literal("null"))
            return true;
        if (!atEnd() && peek() == '"')
            return string(scratch_);
        std::int64_t ignored = 0;
        return integer(ignored);
    }

    bool hexQuad(std::uint32_t& value) {
        if (text_.size() - position_ < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char digit = text_[position_++];
            value <<= 4;
            if (digit >= '0' && digit <= '9')
                value |= static_cast<std::uint32_t>(digit - '0');
            else if (digit >= 'a' && digit <= 'f')
                value |= static_cast<std::uint32_t>(digit - 'a' + 10);
            else if (digit >= 'A' && digit <= 'F')
                value |= static_cast<std::uint32_t>(digit - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    bool escape(std::string& out) {
        if (atEnd())
            return false;
        const char kind = text_[position_++];
        switch (kind) {
        case '"':
        case '\\':
        case '/':
            out.push_back(kind);
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u': {
            std::uint32_t unit = 0;
            if (!hexQuad(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
                return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                std::uint32_t low = 0;
                if (!literal("\\u") || !hexQuad(low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUTF8(out, unit);
            return true;
        }
        default:
            return false;
        }
    }

    // A string from its opening quote, decoded into `out`. Without escapes, which is the common case, the text is
    // copied once at its final size; with them, `out` takes room for the rest of the line once, so that it never
    // regrows (pages of that room that are not written are never touched).
    bool string(std::string& out) {
        if (!take('"'))
            return false;
        std::size_t run = literalRunEnd(text_, position_);
        if (run < text_.size() && text_[run] == '"') {
            out.assign(text_.data() + position_, run - position_);
            position_ = run + 1;
            return true;
        }
        out.clear();
        out.reserve(text_.size() - position_);
        while (true) {
            out.append(text_.data() + position_, run - position_);
            position_ = run;
            if (atEnd())
                return false;
            const char next = text_[position_++];
            if (next == '"')
                return true;
            if (next != '\\' || !escape(out))
                return false;
            run = literalRunEnd(text_, position_);
        }
    }

    std::string key_;
    std::string scratch_;
};

const std::string_view requestKeys[] = {"op", "text", "restore", "delayMs"};

} // namespace

std::optional<PasteRequest> PasteRequest::decodeDirect(std::string_view line) {
    PasteRequest request;
    if (!DirectRequestReader(line).read(request))
        return std::nullopt;
    return request;
}

PasteRequest PasteRequest::decodeDocument(std::string_view line) {
    json::Json value = json::parse(line);
    // The document is dropped after this, so the text is moved out of it rather than copied.
    const json::ObjectReader reader = json::ObjectReader::consuming(value, requestKeys);
    PasteRequest request;
    request.op = reader.requiredString("op");
    request.text = reader.optionalString("text");
    request.restore = reader.optionalBool("restore");
    request.delayMs = reader.optionalInteger<std::int64_t>("delayMs");
    return request;
}

PasteRequest PasteRequest::decode(std::string_view line) {
    if (std::optional<PasteRequest> request = decodeDirect(line))
        return std::move(*request);
    return decodeDocument(line);
}

} // namespace tessary
