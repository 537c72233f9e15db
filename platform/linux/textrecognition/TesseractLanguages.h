#pragma once

#include <optional>
#include <string>

namespace tessary::platform::TesseractLanguages {

// The BCP-47 identifier of a Tesseract trained-data name ("eng" -> "en-US", "chi_sim" -> "zh-Hans"), or nothing for
// data that is no language of its own (orientation detection, vertical-text variants, equations, scripts).
std::optional<std::string> identifier(const std::string& traineddata);

// The trained-data name for a BCP-47 identifier that `identifier` gives, or nothing.
std::optional<std::string> traineddata(const std::string& identifier);

} // namespace tessary::platform::TesseractLanguages
