#include "core/helpers/RecognitionLanguages.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

TEST(RecognitionLanguages, ChoosesTheSecondPassLanguage) {
    using List = std::vector<std::string>;
    const List vision{"en-US", "zh-Hans", "zh-Hant", "fr-FR", "de-DE", "yue-Hans", "yue-Hant"};
    struct Case {
        List preferred;
        List supported;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{"zh-Hant-TW", "en-US"}, {"en-US", "zh-Hans", "zh-Hant"}, "zh-Hant"},
        {{"zh-CN"}, vision, "zh-Hans"},
        {{"zh_HK"}, vision, "zh-Hant"},
        {{"zh-MO"}, vision, "zh-Hant"},
        {{"zh-tw"}, vision, "zh-Hant"},
        {{"zh"}, vision, "zh-Hans"},
        {{"zh-Hans-HK"}, vision, "zh-Hans"}, // an explicit script wins over the region
        {{"yue-HK"}, vision, "yue-Hant"},
        {{"fr-CA"}, {"en-US", "fr-FR"}, "fr-FR"},
        {{"en-GB", "de-DE"}, {"en-US", "de-DE"}, "de-DE"},
        {{"en-US"}, vision, std::nullopt},
        {{"EN"}, vision, std::nullopt},
        {{"ja-JP", "de-AT"}, vision, "de-DE"}, // Japanese is not supported: the next preference counts
        {{"sr-Latn-RS"}, {"sr-Cyrl", "sr-Latn"}, "sr-Latn"},
        {{"sr-Latn"}, {"sr"}, "sr"}, // no candidate with the script: the first candidate
        {{"zh-TW"}, {"zh-Hans"}, "zh-Hans"},
        {{"", "_", "--", "de"}, {"de-DE"}, "de-DE"},
        {{"zh"}, {"zhx-Hans"}, std::nullopt}, // a longer language code is not a match
        {{"de"}, {}, std::nullopt},
        {{}, vision, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecognitionLanguages::secondary(c.preferred, c.supported), c.expected)
            << ::testing::PrintToString(c.preferred) << " of " << ::testing::PrintToString(c.supported);
    }
}

} // namespace
} // namespace tessary
