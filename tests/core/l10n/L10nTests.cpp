/*
 * Checks that the key list, the English and Chinese texts, the choice of language and the
 * formatter agree with one another. The catalogue tests walk the keys in declaration order and
 * compare both languages key by key, using the small text scanners at the top; selected texts are
 * also compared byte for byte. The language of the run is state shared by the whole process, so
 * tests that change it do so through a scoped override, and the first read from the environment is
 * tested in a child process. The last tests cover how arguments fill a text and what is shown when
 * a text is missing.
 */
#include "core/l10n/HostLanguage.h"
#include "core/l10n/L10n.h"
#include "core/l10n/L10nCatalogue.h"
#include "core/l10n/L10nKey.h"
#include "tests/support/TestSupport.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessary {
namespace {

// The placeholders of a text in order, as the formatter reads them ("%%" counts, so a stray percent sign shows).
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    // Stops one short of the end so that text[i + 1] always exists. Writing the bound as i + 1 <
    // size also keeps an empty text from wrapping around below zero.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        if (text[i + 1] == '@' || text[i + 1] == '%') {
            found.emplace_back(text.substr(i, 2));
            // Steps over the second character, so the second sign of "%%" does not start a
            // placeholder of its own. "100%% of %ld" gives "%%" and "%ld".
            ++i;
        } else if (text.substr(i + 1, 2) == "ld") {
            found.emplace_back("%ld");
            i += 2;
        } else {
            // Any other form, such as "%d", lands here and makes the list differ from that of a
            // correct translation.
            found.emplace_back("stray %");
        }
    }
    return found;
}

// Counts matches that do not overlap, since each search resumes after the previous match. `part`
// must not be empty: the search would then never move on.
std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Covers the main block of Han characters only. Full-width punctuation such as U+FF0C lies outside
// it and so does not count as Han.
bool isHan(char32_t c) {
    return c >= 0x4E00 && c <= 0x9FFF;
}

// Chinese texts use full-width punctuation; an ASCII comma, colon, semicolon, question mark or parenthesis next to a
// Han character is a slip of the keyboard.
bool hasHalfWidthPunctuationBesideHan(std::string_view text) {
    // The text is decoded into code points first, because the neighbours of a Han character cannot
    // be compared byte by byte. The decoder relies on valid UTF-8 and takes each length from the
    // lead byte.
    std::vector<char32_t> characters;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        // The shift keeps the payload bits of the lead byte. For 文, the bytes E6 96 87, the length
        // is 3 and the mask 0x0F leaves 6; adding six bits from each of the other two bytes gives
        // 0x196 and then 0x6587.
        char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
        // The second condition keeps a sequence cut off at the end of the text from being read
        // past it.
        for (int k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        characters.push_back(c);
        i += static_cast<std::size_t>(length);
    }
    // The exclamation mark is covered too, but the full stop is not, so an ASCII full stop beside
    // a Han character passes.
    const std::u32string_view ascii = U",:;?()!";
    for (std::size_t i = 0; i + 1 < characters.size(); ++i) {
        const char32_t a = characters[i];
        const char32_t b = characters[i + 1];
        // Both orders count, as in "文," and "(文", but the two characters must be direct
        // neighbours: a space between them is enough to pass.
        if ((isHan(a) && ascii.find(b) != std::u32string_view::npos) ||
            (isHan(b) && ascii.find(a) != std::u32string_view::npos))
            return true;
    }
    return false;
}

// Sets the run's language for one test and puts the previous one back.
class LanguageOverride {
public:
    // The old language is read in the initializer list, before the body replaces it. The
    // destructor also runs when an ASSERT leaves the test early, so later tests do not inherit the
    // override.
    explicit LanguageOverride(HostLanguage language) : saved_(HostLanguage::current()) {
        HostLanguage::setCurrent(language);
    }
    ~LanguageOverride() { HostLanguage::setCurrent(saved_); }

private:
    HostLanguage saved_;
};

TEST(L10nKey, AllCasesHoldTheKeysInDeclarationOrderWithExactRawValues) {
    // The host's 220 keys, then the desktop front-end's own two.
    ASSERT_EQ(L10nKeys::allCases.size(), 222u);
    // Collects the names to prove them distinct: two keys sharing one name would leave fewer than
    // 222 entries.
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < L10nKeys::allCases.size(); ++i) {
        const L10nKey key = L10nKeys::allCases[i];
        // Each key's numeric value is its position in the list, so a key inserted in the middle
        // shifts all that follow and shows up in the spot checks at 34, 203 and 219.
        EXPECT_EQ(static_cast<std::size_t>(key), i);
        EXPECT_EQ(L10nKeys::fromRawValue(L10nKeys::rawValue(key)), key);
        names.insert(L10nKeys::rawValue(key));
    }
    EXPECT_EQ(names.size(), 222u);
    EXPECT_EQ(L10nKeys::rawValue(L10nKeys::allCases.front()), "menuSettings");
    EXPECT_EQ(L10nKeys::rawValue(L10nKeys::allCases[34]), "errorUnsafeDirectory");
    EXPECT_EQ(L10nKeys::rawValue(L10nKeys::allCases[203]), "updateErrorRateLimit");
    EXPECT_EQ(L10nKeys::rawValue(L10nKeys::allCases[219]), "aboutLicenses");
    EXPECT_EQ(L10nKeys::rawValue(L10nKeys::allCases.back()), "desktopRunningBody");

    // The lookup by name is exact: different case, a trailing space and an empty name all find
    // nothing.
    for (const char* other : {"menusettings", "MenuSettings", "menuSettings ", "", "updateerrorRateLimit"})
        EXPECT_EQ(L10nKeys::fromRawValue(other), std::nullopt) << other;
}

TEST(L10nCatalogue, EachLanguageListsEveryKeyOnceInDeclarationOrder) {
    for (const auto& [name, entries] : {std::pair{"english", L10nCatalogue::englishEntries()},
                                        std::pair{"chinese", L10nCatalogue::chineseEntries()}}) {
        // Must hold before the loop, which uses the same index for the entries and for the key
        // list.
        ASSERT_EQ(entries.size(), L10nKeys::count) << name;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].key, L10nKeys::allCases[i]) << name << " entry " << i;
            EXPECT_NE(std::string_view(entries[i].text), "") << name << " " << L10nKeys::rawValue(entries[i].key);
        }
    }
    // The lookup tables hold one text per key, so no entry was lost on the way from the lists.
    EXPECT_EQ(L10n::english().size(), L10nKeys::count);
    EXPECT_EQ(L10n::chinese().size(), L10nKeys::count);
}

TEST(L10nCatalogue, ChineseKeepsThePlaceholdersLineBreaksAndTypographyOfTheEnglish) {
    for (const L10nKey key : L10nKeys::allCases) {
        const std::string& english = L10n::english().at(key);
        const std::string& chinese = L10n::chinese().at(key);
        const std::string_view name = L10nKeys::rawValue(key);
        // Order matters as well as number: arguments are filled in by position, so a translation
        // that swapped two placeholders would show the values in each other's place.
        EXPECT_EQ(placeholders(chinese), placeholders(english)) << name;
        // These marks are compared by count alone, so a translation may move them within the
        // sentence.
        for (std::string_view mark : {"\n", "…", "·", "—", "–"})
            EXPECT_EQ(occurrences(chinese, mark), occurrences(english, mark)) << name << " " << mark;
        EXPECT_FALSE(hasHalfWidthPunctuationBesideHan(chinese)) << name << ": " << chinese;
    }
}

TEST(L10nCatalogue, EnglishTextsAreByteExact) {
    // Typographic characters are mostly spelled as escapes, which tells them apart from
    // look-alikes: a straight quote in place of U+201C, or a hyphen in place of the dash U+2013,
    // fails the comparison.
    const std::vector<std::pair<L10nKey, std::string>> cases = {
        {L10nKey::menuSettings, "Settings\u2026"},
        {L10nKey::statusReady, "Ready \u00b7 Background mode"},
        {L10nKey::clientsNo, "\u2014"},
        {L10nKey::connectProfileInvalidName, "Use 1\u201364 letters, numbers, underscores or hyphens."},
        {L10nKey::clientsRevokeTitle, "Revoke \u201c%@\u201d?"},
        {L10nKey::clientsSummary, "Desktop: %@ \u00b7 Browser: %@ \u00b7 Foreground: %@"},
        {L10nKey::cliDoneBody, "%@\nRun tessary doctor to check the service."},
        {L10nKey::approvalForegroundBody,
         "Client: %@\nTarget: %@\nSession: %@\n\nThis may switch focus and move the pointer. The permission applies "
         "only to this session and target app."},
        {L10nKey::connectPairingHint,
         "Run tessary connect --name \"My Agent\" in Terminal and approve access to all desktop apps, using "
         "background mode by default. Request the isolated browser separately. For Codex, tessary config codex "
         "prints a configuration snippet."},
        {L10nKey::approvalGrantBody,
         "Client: %@\nID: %@%@\nCurrent desktop app scope:\n%@\n\nIf you allow it, this client can access all "
         "current and future desktop apps and windows, including apps installed later, and may use the mouse and "
         "keyboard in the foreground. Sessions still default to background. Isolated browser access stays "
         "unchanged. You can revoke the client under Settings > Clients at any time. Deny it if you did not ask "
         "the agent for this."},
        {L10nKey::updatesNotes, "What's new:"},
        {L10nKey::aboutDescription,
         "A local MCP and command-line service that lets AI agents see and operate the apps you allow."},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(L10n::text(key, HostLanguage::english), expected) << L10nKeys::rawValue(key);
}

TEST(L10nCatalogue, ChineseTextsThatSayMoreThanTheEnglishAreExact) {
    // The first text uses the full-width colon U+FF1A with no space after it.
    const std::vector<std::pair<L10nKey, std::string>> cases = {
        {L10nKey::statusItemAccessibility, "Tessary\uff1a%@"},
        {L10nKey::childRuntime, "统一运行时"},
        {L10nKey::failureChildExited, "%@已退出；服务停止，动作不会重放。"},
        {L10nKey::generalLanguageValue, "简体中文（跟随系统）"},
        {L10nKey::connectProfileInvalidName, "名称需为 1\u201364 个英文字母、数字、下划线或连字符。"},
        {L10nKey::updatesUpToDate, "已是最新版本（%@）。"},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(L10n::text(key, HostLanguage::chinese), expected) << L10nKeys::rawValue(key);
}

TEST(HostLanguage, PreferredTakesTheFirstIdentifierThatNamesChineseOrEnglish) {
    struct Case {
        std::vector<std::string> identifiers;
        HostLanguage expected;
    };
    // A match needs the two-letter code alone or followed by "-" or "_", in any case, so "EN_us"
    // and "zh_" count while "enx" and "zhx" are passed over. The earliest match wins even if the
    // other language follows, Traditional Chinese counts as Chinese, and a list with no match
    // gives English.
    const std::vector<Case> cases = {
        {{}, HostLanguage::english},
        {{"fr-FR", "zh-Hant-TW", "en-US"}, HostLanguage::chinese},
        {{"de-DE", "en-GB", "zh-Hans"}, HostLanguage::english},
        {{"zh_CN"}, HostLanguage::chinese},
        {{"EN_us"}, HostLanguage::english},
        {{"ZH"}, HostLanguage::chinese},
        {{"enx", "zh-Hans"}, HostLanguage::chinese},
        {{"zhx", "zh_"}, HostLanguage::chinese},
        {{"zhx", "en"}, HostLanguage::english},
        {{"fr", "de"}, HostLanguage::english},
        {{"", "z", "zh-"}, HostLanguage::chinese},
    };
    for (const Case& c : cases) {
        // Brackets make empty identifiers visible in a failure message, for example "[][z][zh-]".
        std::string list;
        for (const auto& identifier : c.identifiers)
            list += "[" + identifier + "]";
        EXPECT_EQ(HostLanguage::preferred(c.identifiers), c.expected) << list;
    }
}

TEST(HostLanguage, RawValuesAndLocalesAreExact) {
    ASSERT_EQ(HostLanguage::allCases.size(), 2u);
    EXPECT_EQ(HostLanguage(HostLanguage::allCases[0]), HostLanguage::chinese);
    EXPECT_EQ(HostLanguage(HostLanguage::allCases[1]), HostLanguage::english);
    EXPECT_EQ(HostLanguage(HostLanguage::chinese).rawValue(), "zh-Hans");
    EXPECT_EQ(HostLanguage(HostLanguage::english).rawValue(), "en");
    EXPECT_EQ(HostLanguage(HostLanguage::chinese).locale(), "zh-Hans");
    EXPECT_EQ(HostLanguage(HostLanguage::english).locale(), "en");
    EXPECT_EQ(HostLanguage::fromRawValue("zh-Hans"), HostLanguage::chinese);
    EXPECT_EQ(HostLanguage::fromRawValue("en"), HostLanguage::english);
    // Unlike the choice from preferred identifiers, this lookup ignores neither case nor region:
    // "EN" and "en-US" are both refused.
    for (const char* other : {"zh-hans", "EN", "zh", "en-US", ""})
        EXPECT_EQ(HostLanguage::fromRawValue(other), std::nullopt) << other;
}

TEST(HostLanguage, CurrentFollowsTheEnvironmentOnFirstRead) {
    // The first read happens once per process, so it is watched in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::EnvironmentGuard environment(test::localeVariables);
    environment.clear();
    setenv("LANG", "zh_TW.UTF-8", 1);
    // The child reports its answer through the exit status, 0 for the expected language; the empty
    // pattern accepts any error output.
    EXPECT_EXIT(std::exit(HostLanguage::current() == HostLanguage::chinese ? 0 : 1), testing::ExitedWithCode(0), "");
    // French is neither of the two languages, so the run falls back to English.
    setenv("LANG", "fr_FR.UTF-8", 1);
    EXPECT_EXIT(std::exit(HostLanguage::current() == HostLanguage::english ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(L10n, FormatFillsPlaceholdersInOrderInEitherLanguage) {
    EXPECT_EQ(L10n::format(L10nKey::clientsAppCount, {3}, HostLanguage::english), "3 apps");
    EXPECT_EQ(L10n::format(L10nKey::clientsAppCount, {3}, HostLanguage::chinese), "3 个应用");
    EXPECT_EQ(L10n::format(L10nKey::statusControlling, {2}, HostLanguage::english), "Controlling apps (2)");
    // Numbers are written plainly, with their sign and without digit grouping.
    EXPECT_EQ(L10n::format(L10nKey::statusControlling, {-12345}, HostLanguage::chinese), "正在操作 -12345 个应用");
    EXPECT_EQ(L10n::format(L10nKey::updatesDownloading, {"1.2.0", "3 MB", "9 MB"}, HostLanguage::english),
              "Downloading 1.2.0 (3 MB of 9 MB)…");
    // The argument is itself a catalogue text, looked up in the same language as the sentence
    // around it.
    EXPECT_EQ(L10n::format(L10nKey::failureChildExited, {L10n::text(L10nKey::childRuntime, HostLanguage::chinese)},
                           HostLanguage::chinese),
              "统一运行时已退出；服务停止，动作不会重放。");
    // Text without placeholders comes back unchanged, and a percent sign inside an argument is not reread.
    EXPECT_EQ(L10n::format(L10nKey::menuSettings, {"ignored"}, HostLanguage::english), "Settings…");
    EXPECT_EQ(L10n::format(L10nKey::updatesFailed, {"50% %@ done"}, HostLanguage::english),
              "Update failed: 50% %@ done");
}

TEST(L10n, FormatTemplateHandlesEdgeForms) {
    struct Case {
        std::string pattern;
        std::vector<FormatArgument> arguments;
        std::string expected;
    };
    // "%%" becomes a single percent sign and uses up no argument, so in the first case 7 still
    // goes to "%ld". Forms the formatter does not know stay as written and take no argument
    // either.
    const std::vector<Case> cases = {
        {"100%% of %ld", {7}, "100% of 7"},
        {"%@ and %@", {"a"}, "a and "}, // a missing argument stays empty
        {"%ld/%@", {"12", 5}, "12/5"},  // numbers as text and text as numbers
        {"trailing %", {}, "trailing %"},
        {"%d %s %l", {1}, "%d %s %l"}, // other printf forms are not ours
        {"%ld", {9223372036854775807LL}, "9223372036854775807"},
    };
    for (const auto& [pattern, arguments, expected] : cases)
        EXPECT_EQ(L10n::formatTemplate(pattern, arguments), expected) << pattern;
}

TEST(L10n, TrUsesTheRunsLanguage) {
    {
        // Each block ends its override before the next one starts, so both save and put back the
        // language the run had before.
        LanguageOverride chinese(HostLanguage::chinese);
        EXPECT_EQ(tr(L10nKey::clientsAppCount, 3), "3 个应用");
        EXPECT_EQ(tr(L10nKey::menuSettings), "设置…");
    }
    {
        LanguageOverride english(HostLanguage::english);
        EXPECT_EQ(tr(L10nKey::clientsAppCount, 3), "3 apps");
        EXPECT_EQ(tr(L10nKey::statusControlling, 2), "Controlling apps (2)");
        // Arguments of different string types can be mixed in one call.
        EXPECT_EQ(tr(L10nKey::updatesAvailable, std::string("2.0"), "1.9"), "Version 2.0 is available (you have 1.9).");
    }
}

TEST(L10n, MissingTextsFallBackToEnglishThenToTheKey) {
    // A table may lack keys. The lookup tries the first table, then the second, and finally
    // returns the key's own name, so a missing text shows up as a readable word instead of a
    // blank.
    const L10n::Table partialChinese = {{L10nKey::menuPause, "暂停新动作"}};
    EXPECT_EQ(L10n::text(L10nKey::menuPause, partialChinese, L10n::english()), "暂停新动作");
    EXPECT_EQ(L10n::text(L10nKey::menuSettings, partialChinese, L10n::english()), "Settings…");
    EXPECT_EQ(L10n::text(L10nKey::menuSettings, partialChinese, L10n::Table{}), "menuSettings");
    EXPECT_EQ(L10n::text(L10nKey::updateErrorRateLimit, L10n::Table{}, L10n::Table{}), "updateErrorRateLimit");
}

} // namespace
} // namespace tessary
