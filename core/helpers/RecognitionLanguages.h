#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessary::RecognitionLanguages {

// English is always recognized, in the first pass.
inline const std::vector<std::string> primary{"en-US"};

// The language of the second recognition pass: the first of the user's `preferred` languages (most preferred
// first) other than English that a `supported` recognition language serves, matched by language and, where
// it matters, by script (Chinese and Cantonese default to simplified script, traditional in Taiwan, Hong Kong and
// Macao). Nothing when none is.
std::optional<std::string> secondary(const std::vector<std::string>& preferred,
                                     const std::vector<std::string>& supported);

} // namespace tessary::RecognitionLanguages
