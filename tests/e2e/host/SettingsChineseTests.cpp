// Every pane of the Settings window of a host that runs in Chinese, read through the automation snapshot: the texts
// are the Chinese catalogue's, none is left in English, and none is cut inside a character or a combining sequence.
// The toolkit reports a label's whole text (its line-break mode is a property, not applied to the text), so what
// the snapshot carries is what the host put there.

#include "core/l10n/L10n.h"
#include "tests/e2e/host/HostTestSupport.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <utf8proc.h>

namespace tessary::e2e {
namespace {

std::string zh(L10nKey key) {
    return L10n::text(key, HostLanguage::chinese);
}

// Every text an element tree holds: its texts, titles, placeholders, labels and tips, list items and tab labels.
void collectTexts(const Json& element, std::vector<std::string>& texts) {
    for (const char* member : {"text", "title", "placeholder", "accessibilityLabel", "toolTip", "selectedText"})
        if (auto value = element.find(member); value != element.end() && value->is_string())
            texts.push_back(*value);
    if (auto items = element.find("items"); items != element.end())
        for (const Json& item : *items)
            texts.push_back(item);
    if (auto tabs = element.find("tabs"); tabs != element.end())
        for (const Json& tab : *tabs)
            texts.push_back(tab.value("label", ""));
    if (auto children = element.find("children"); children != element.end())
        for (const Json& child : *children)
            collectTexts(child, texts);
}

// A catalogue template as a pattern: "%@" stands for any text, "%ld" for a number, "%%" for a percent sign.
std::regex templatePattern(std::string_view text) {
    std::string pattern;
    for (std::size_t position = 0; position < text.size(); ++position) {
        if (text.substr(position).starts_with("%@")) {
            pattern += "[\\s\\S]*";
            ++position;
        } else if (text.substr(position).starts_with("%ld")) {
            pattern += "-?[0-9]+";
            position += 2;
        } else if (text.substr(position).starts_with("%%")) {
            pattern += "%";
            ++position;
        } else {
            if (std::string_view("\\^$.|?*+()[]{}").find(text[position]) != std::string_view::npos)
                pattern += '\\';
            pattern += text[position];
        }
    }
    return std::regex(pattern);
}

bool hasPlaceholder(std::string_view text) {
    return text.find("%@") != std::string_view::npos || text.find("%ld") != std::string_view::npos;
}

// Why `text` is not whole UTF-8 made of whole characters; empty when it is.
std::string brokenText(const std::string& text) {
    if (text.find("\ufffd") != std::string::npos)
        return "a replacement character (bytes that were not UTF-8)";
    std::vector<utf8proc_int32_t> points;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    for (utf8proc_ssize_t position = 0; position < utf8proc_ssize_t(text.size());) {
        utf8proc_int32_t point = 0;
        const utf8proc_ssize_t length =
            utf8proc_iterate(bytes + position, utf8proc_ssize_t(text.size()) - position, &point);
        if (length <= 0)
            return "invalid UTF-8 at byte " + std::to_string(position);
        points.push_back(point);
        position += length;
    }
    if (points.empty())
        return {};
    // A text cut before a combining mark or a joiner starts or ends with the rest of a sequence.
    const auto category = utf8proc_category(points.front());
    if (category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME ||
        points.front() == 0x200d)
        return "begins inside a combining sequence";
    if (points.back() == 0x200d)
        return "ends with a joiner";
    return {};
}

class SettingsInChinese : public HostTest {};

TEST_F(SettingsInChinese, EveryPaneShowsWholeChineseTexts) {
    // A client whose name holds a decomposed accent and a Chinese word, and a release of the running version.
    const std::string clientName = "Cafe\u0301 智能体";
    user.writeScenario({{"runtime",
                         {{"clients", Json::array({{{"id", "c0ffee00-1111-2222-3333-444455556666"},
                                                    {"name", clientName},
                                                    {"appIds", {"com.apple.TextEdit"}},
                                                    {"allApps", false},
                                                    {"profiles", {"work"}},
                                                    {"lastUsedAt", 1736046245}}})}}}});
    const auto releases = user.root() / "releases";
    std::filesystem::create_directories(releases / TESSARY_PROJECT_VERSION);
    start({{"LANGUAGE", "zh_CN"}, {"TESSARY_STANDIN_RELEASES", releases.string()}});
    ASSERT_TRUE(ui->waitForToolTip(
        L10n::format(L10nKey::statusItemAccessibility, {zh(L10nKey::statusReady)}, HostLanguage::chinese)))
        << host->output();

    // The menu's check in Chinese opens Settings on the Updates pane; its last check is then a Chinese date.
    ASSERT_EQ(ui->chooseMenuItem(zh(L10nKey::menuCheckUpdates))["ok"], true);
    const std::string title = zh(L10nKey::settingsTitle);
    const std::string upToDate =
        L10n::format(L10nKey::updatesUpToDate, {std::string(TESSARY_PROJECT_VERSION)}, HostLanguage::chinese);

    // What each pane must show, in tab order.
    using Keys = std::vector<L10nKey>;
    const std::vector<Keys> required = {
        {L10nKey::generalStartup, L10nKey::generalLaunchAtLogin, L10nKey::generalCLI, L10nKey::generalInstallCLI,
         L10nKey::generalCLINotInstalled, L10nKey::generalLanguage, L10nKey::generalLanguageValue},
        {L10nKey::statusService, L10nKey::statusReady, L10nKey::statusAccessibility, L10nKey::statusScreenRecording,
         L10nKey::statusGranted, L10nKey::statusOpenSystemSettings, L10nKey::statusRequestPermissions,
         L10nKey::statusPermissionsHint, L10nKey::statusControl, L10nKey::menuPause, L10nKey::menuEmergencyStop,
         L10nKey::menuRestart},
        {L10nKey::clientsSearchPlaceholder, L10nKey::clientsHint, L10nKey::clientsAdvanced},
        {L10nKey::connectCopyPrompt, L10nKey::connectInstallHint, L10nKey::connectAdvanced, L10nKey::connectProfile,
         L10nKey::connectHTTP, L10nKey::connectHTTPToggle, L10nKey::connectHTTPHint},
        {L10nKey::updatesVersion, L10nKey::updatesAutomatic, L10nKey::updatesAutomaticToggle,
         L10nKey::updatesAutomaticHint, L10nKey::updatesLastCheck, L10nKey::updatesCheckNow, L10nKey::updatesNotes},
        {L10nKey::aboutDescription, L10nKey::aboutWebsite, L10nKey::aboutReleases, L10nKey::aboutLicenses},
    };
    // Texts made from templates or data, per pane.
    const std::vector<std::vector<std::regex>> patterns = {
        {},
        {},
        {std::regex(clientName), templatePattern(zh(L10nKey::clientsBadgeRestricted))},
        {},
        {std::regex(upToDate), std::regex(std::string(TESSARY_PROJECT_VERSION) + "（[0-9]+）"),
         std::regex("[0-9]{4}年[0-9]{1,2}月[0-9]{1,2}日 [0-9]{2}:[0-9]{2}")},
        {templatePattern(zh(L10nKey::aboutVersion))},
    };

    // The English texts that Chinese replaces, as exact texts and as patterns of their templates.
    std::vector<std::string> englishTexts;
    std::vector<std::pair<std::string, std::regex>> englishTemplates;
    for (const auto& [key, english] : L10n::english()) {
        if (zh(key) == english)
            continue;
        if (!hasPlaceholder(english)) {
            englishTexts.push_back(english);
            continue;
        }
        // A template that is nearly all placeholder ("%@: %@") would match any text; only wording counts.
        const auto letters =
            std::count_if(english.begin(), english.end(), [](unsigned char c) { return std::isalpha(c); });
        if (letters >= 4)
            englishTemplates.emplace_back(english, templatePattern(english));
    }

    for (int index = 0; index < 6; ++index) {
        SCOPED_TRACE("tab " + std::to_string(index));
        ASSERT_EQ(ui->request(Json{{"op", "selectTab"}, {"index", index}})["ok"], true);
        std::vector<std::string> texts;
        std::vector<std::string> missing;
        // The panes read some of what they show in the background: wait until every required text is there.
        const auto snapshot = ui->waitForSnapshot([&](const Json& current) {
            const Json* window = settingsWindow(current, title);
            if (!window)
                return false;
            texts.clear();
            collectTexts((*window)["content"], texts);
            texts.push_back((*window)["title"]);
            missing.clear();
            auto present = [&](const std::function<bool(const std::string&)>& match) {
                return std::any_of(texts.begin(), texts.end(), match);
            };
            for (L10nKey key : required[std::size_t(index)])
                if (!present([&](const std::string& text) { return text == zh(key); }))
                    missing.push_back(zh(key));
            for (const auto& pattern : patterns[std::size_t(index)])
                if (!present([&](const std::string& text) { return std::regex_match(text, pattern); }))
                    missing.push_back("a text of a pattern");
            return missing.empty();
        });
        ASSERT_TRUE(snapshot) << "missing: " << testing::PrintToString(missing);

        const Json* window = settingsWindow(*snapshot, title);
        const Json* tabs = findRole((*window)["content"], "tabView");
        ASSERT_NE(tabs, nullptr);
        EXPECT_EQ((*tabs)["selectedIndex"], index);
        std::vector<std::string> labels;
        for (const Json& tab : (*tabs)["tabs"])
            labels.push_back(tab["label"]);
        EXPECT_EQ(labels, (std::vector<std::string>{zh(L10nKey::paneGeneral), zh(L10nKey::paneStatus),
                                                    zh(L10nKey::paneClients), zh(L10nKey::paneConnect),
                                                    zh(L10nKey::paneUpdates), zh(L10nKey::paneAbout)}));

        for (const std::string& text : texts) {
            EXPECT_EQ(brokenText(text), "") << text;
            EXPECT_EQ(std::find(englishTexts.begin(), englishTexts.end(), text), englishTexts.end())
                << "English text: " << text;
            for (const auto& [english, pattern] : englishTemplates)
                EXPECT_FALSE(std::regex_match(text, pattern)) << "English template \"" << english << "\": " << text;
        }
    }
}

// Escape backs out of the panes' confirmations in Chinese as in English: the cancel button is the catalogue's "取消",
// and it answers Escape for what it does, not for an English title.
TEST_F(SettingsInChinese, EscapeCancelsTheConfirmations) {
    const std::string id = "c0ffee00-1111-2222-3333-444455556666";
    user.writeScenario({{"runtime",
                         {{"clients", Json::array({{{"id", id},
                                                    {"name", "智能体"},
                                                    {"appIds", {"com.apple.TextEdit"}},
                                                    {"allApps", false},
                                                    {"profiles", {"work"}},
                                                    {"lastUsedAt", 1736046245}}})}}}});
    start({{"LANGUAGE", "zh_CN"}});
    ASSERT_TRUE(ui->waitForToolTip(
        L10n::format(L10nKey::statusItemAccessibility, {zh(L10nKey::statusReady)}, HostLanguage::chinese)))
        << host->output();
    ASSERT_EQ(ui->chooseMenuItem(zh(L10nKey::menuSettings))["ok"], true);
    const std::string title = zh(L10nKey::settingsTitle);
    auto press = [&](const std::string& identifier) {
        return ui->request(Json{{"op", "press"}, {"identifier", identifier}});
    };
    // Asks with the button `identifier`, then presses Escape: the question goes away unanswered.
    auto escapeFrom = [&](const std::string& identifier, const std::string& question) {
        SCOPED_TRACE(identifier);
        ASSERT_TRUE(ui->waitForSnapshot([&](const Json& snapshot) {
            const Json* window = settingsWindow(snapshot, title);
            const Json* button = window ? findElement((*window)["content"], identifier) : nullptr;
            return button && button->value("enabled", false) && !button->value("hidden", true);
        }));
        EXPECT_EQ(press(identifier)["modal"], true);
        auto alert = ui->waitForAlert(question);
        ASSERT_TRUE(alert);
        ASSERT_EQ((*alert)["buttons"].size(), 2u);
        EXPECT_EQ((*alert)["buttons"][1]["title"], zh(L10nKey::commonCancel));
        EXPECT_EQ((*alert)["buttons"][1]["keyEquivalent"], "escape");
        EXPECT_EQ(ui->request({{"op", "key"}, {"key", "escape"}})["handled"], true);
        EXPECT_TRUE(ui->waitForNoAlert());
    };

    // General: installing the command-line tool; nothing is made.
    ASSERT_EQ(ui->request(Json{{"op", "selectTab"}, {"index", 0}})["ok"], true);
    escapeFrom("general.installCLI", zh(L10nKey::cliTitle));
    EXPECT_FALSE(std::filesystem::exists(user.home() / ".local/bin"));

    // Clients: revoking a client; it stays, and the runtime is told nothing.
    ASSERT_EQ(ui->request(Json{{"op", "selectTab"}, {"index", 2}})["ok"], true);
    ASSERT_TRUE(ui->waitForSnapshot([&](const Json& snapshot) {
        const Json* window = settingsWindow(snapshot, title);
        return window && findElement((*window)["content"], "clients-advanced-toggle-" + id);
    }));
    ASSERT_EQ(press("clients-advanced-toggle-" + id)["ok"], true);
    escapeFrom("clients-revoke-" + id,
               L10n::format(L10nKey::clientsRevokeTitle, {std::string("智能体")}, HostLanguage::chinese));
    const Json* card = findElement((*settingsWindow(ui->snapshot(), title))["content"], "clients-card-" + id);
    EXPECT_NE(card, nullptr);
    EXPECT_EQ(ControlLog(user).count("revoke"), 0u);
}

} // namespace
} // namespace tessary::e2e
