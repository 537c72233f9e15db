/*
 * Translates between the names of Tesseract's language data and language tags, in both directions,
 * from one constant table. Each lookup scans the table from the top, compares whole strings and
 * returns the other column of the first matching row as a new string, or nothing when no row
 * matches. Both directions read the same rows, so a language added once is known to both, and a
 * name translated one way comes back unchanged the other way as long as no value repeats within a
 * column. There is no mutable state, so calls need no order and may run at the same time.
 */
#include "platform/linux/textrecognition/TesseractLanguages.h"

#include <array>
#include <string_view>

namespace tessary::platform::TesseractLanguages {
namespace {

// Both views point at string literals, which live as long as the program, so the table can be
// constexpr and owns no memory. A row built from a temporary string would dangle.
struct Entry {
    std::string_view traineddata;
    std::string_view identifier;
};

// Tesseract names its data after ISO 639-2 codes. The identifiers follow the platform's recognition languages
// where there is one (language and region, or language and script for Chinese); elsewhere the shortest BCP-47 tag.
constexpr std::array entries{
    Entry{"eng", "en-US"}, Entry{"chi_sim", "zh-Hans"}, Entry{"chi_tra", "zh-Hant"}, Entry{"fra", "fr-FR"},
    Entry{"deu", "de-DE"}, Entry{"spa", "es-ES"},       Entry{"ita", "it-IT"},       Entry{"por", "pt-BR"},
    Entry{"jpn", "ja-JP"}, Entry{"kor", "ko-KR"},       Entry{"rus", "ru-RU"},       Entry{"ukr", "uk-UA"},
    Entry{"tha", "th-TH"}, Entry{"vie", "vi-VT"},       Entry{"ara", "ar-SA"},       Entry{"afr", "af"},
    Entry{"amh", "am"},    Entry{"asm", "as"},          Entry{"aze", "az"},          Entry{"aze_cyrl", "az-Cyrl"},
    Entry{"bel", "be"},    Entry{"ben", "bn"},          Entry{"bod", "bo"},          Entry{"bos", "bs"},
    Entry{"bre", "br"},    Entry{"bul", "bg"},          Entry{"cat", "ca"},          Entry{"ces", "cs"},
    Entry{"cos", "co"},    Entry{"cym", "cy"},          Entry{"dan", "da"},          Entry{"div", "dv"},
    Entry{"dzo", "dz"},    Entry{"ell", "el"},          Entry{"epo", "eo"},          Entry{"est", "et"},
    Entry{"eus", "eu"},    Entry{"fao", "fo"},          Entry{"fas", "fa"},          Entry{"fin", "fi"},
    Entry{"fry", "fy"},    Entry{"gla", "gd"},          Entry{"gle", "ga"},          Entry{"glg", "gl"},
    Entry{"guj", "gu"},    Entry{"hat", "ht"},          Entry{"heb", "he"},          Entry{"hin", "hi"},
    Entry{"hrv", "hr"},    Entry{"hun", "hu"},          Entry{"hye", "hy"},          Entry{"iku", "iu"},
    Entry{"ind", "id"},    Entry{"isl", "is"},          Entry{"jav", "jv"},          Entry{"kan", "kn"},
    Entry{"kat", "ka"},    Entry{"kaz", "kk"},          Entry{"khm", "km"},          Entry{"kir", "ky"},
    Entry{"kmr", "kmr"},   Entry{"lao", "lo"},          Entry{"lat", "la"},          Entry{"lav", "lv"},
    Entry{"lit", "lt"},    Entry{"ltz", "lb"},          Entry{"mal", "ml"},          Entry{"mar", "mr"},
    Entry{"mkd", "mk"},    Entry{"mlt", "mt"},          Entry{"mon", "mn"},          Entry{"mri", "mi"},
    Entry{"msa", "ms"},    Entry{"mya", "my"},          Entry{"nep", "ne"},          Entry{"nld", "nl"},
    Entry{"nor", "no"},    Entry{"oci", "oc"},          Entry{"ori", "or"},          Entry{"pan", "pa"},
    Entry{"pol", "pl"},    Entry{"pus", "ps"},          Entry{"que", "qu"},          Entry{"ron", "ro"},
    Entry{"san", "sa"},    Entry{"sin", "si"},          Entry{"slk", "sk"},          Entry{"slv", "sl"},
    Entry{"snd", "sd"},    Entry{"sqi", "sq"},          Entry{"srp", "sr-Cyrl"},     Entry{"srp_latn", "sr-Latn"},
    Entry{"sun", "su"},    Entry{"swa", "sw"},          Entry{"swe", "sv"},          Entry{"syr", "syr"},
    Entry{"tam", "ta"},    Entry{"tat", "tt"},          Entry{"tel", "te"},          Entry{"tgk", "tg"},
    Entry{"tgl", "tl"},    Entry{"tir", "ti"},          Entry{"ton", "to"},          Entry{"tur", "tr"},
    Entry{"uig", "ug"},    Entry{"urd", "ur"},          Entry{"uzb", "uz"},          Entry{"uzb_cyrl", "uz-Cyrl"},
    Entry{"yid", "yi"},    Entry{"yor", "yo"},          Entry{"ceb", "ceb"},         Entry{"chr", "chr"},
    Entry{"fil", "fil"},
};

} // namespace

// The match is exact and case-sensitive: "chi_sim" gives "zh-Hans", while "chi" or "ENG" gives
// nothing.
std::optional<std::string> identifier(const std::string& name) {
    for (const auto& entry : entries) {
        if (entry.traineddata == name)
            return std::string(entry.identifier);
    }
    // An empty result also covers data that is installed but has no row here, so callers have to
    // handle it.
    return std::nullopt;
}

// A tag has to be spelled as in the table, region or script included: "pt-BR" gives "por", but
// "pt" and "pt-PT" give nothing, as there is no fallback to a shorter or related tag.
std::optional<std::string> traineddata(const std::string& name) {
    for (const auto& entry : entries) {
        if (entry.identifier == name)
            return std::string(entry.traineddata);
    }
    return std::nullopt;
}

} // namespace tessary::platform::TesseractLanguages
