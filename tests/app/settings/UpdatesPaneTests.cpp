/*
 * Tests the updates pane at two levels. The static functions that turn release notes, version
 * numbers and an update phase into text and a Presentation are checked with tables, without any
 * view. The remaining tests build a real pane on a FakeHostContext, refresh it and read its
 * controls by identifier, first with the context's default update controller and then with one
 * made from bundle information. The displayed text depends on the current language, so these tests
 * set it before they compare any.
 */
#include "app/settings/UpdatesPane.h"
#include "core/l10n/L10n.h"
#include "platform/Locale.h"
#include "tests/app/settings/FakeHostContext.h"
#include "tests/support/TestSupport.h"
#include "toolkit/Application.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using Action = UpdatesPane::Action;
using Phase = UpdateController::Phase;

TEST(UpdatesPane, NotesLoseHeadingMarkersAndBoldMarkersOnly) {
    // Bold markers are removed as pairs of stars from left to right, without matching an opening
    // one to a closing one. In ***d*** each run of three loses two and keeps one, which gives *d*.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"## Faster\n**Safer** start", "Faster\nSafer start"},
        // One to six marks followed by white space; the white space goes with them, all of it.
        {"# One\n###### Six\n####### Seven", "One\nSix\n####### Seven"},
        {"##   Wide\n#\tTabbed", "Wide\nTabbed"},
        // No white space after the marks: no heading.
        {"#hashtag\n##", "#hashtag\n##"},
        {"## ", ""},
        // Only at the start of a line, and only the first marker.
        {"Issue #12 fixed\n## ## Twice", "Issue #12 fixed\n## Twice"},
        // Unicode white space counts, as in a regular expression's \s.
        {"#\u3000标题\n#\u00a0Title", "标题\nTitle"},
        // Empty lines and the final line feed are kept; bold markers go everywhere, lone stars stay.
        {"a\n\n\n**b** *c* ***d***\n", "a\n\n\nb *c* *d*\n"},
        {"CRLF\r\n## Head\r\n", "CRLF\r\nHead\r\n"},
    };
    for (const auto& [notes, expected] : cases)
        EXPECT_EQ(UpdatesPane::readableNotes(notes), expected) << notes;
}

TEST(UpdatesPane, VersionTextPutsTheBuildInTheLanguagesParentheses) {
    // English puts a space before the parenthesis, while the full-width Chinese form has none. A
    // missing version reads dev and a missing build reads -, each independently of the other.
    EXPECT_EQ(UpdatesPane::versionText("1.2.3", "45", HostLanguage::english), "1.2.3 (45)");
    EXPECT_EQ(UpdatesPane::versionText("1.2.3", "45", HostLanguage::chinese), "1.2.3（45）");
    EXPECT_EQ(UpdatesPane::versionText(std::nullopt, std::nullopt, HostLanguage::english), "dev (-)");
    EXPECT_EQ(UpdatesPane::versionText(std::nullopt, "7", HostLanguage::chinese), "dev（7）");
}

// A newer release with a package of 2500000 bytes unless told otherwise. The default notes contain
// a heading and bold text, so a case also shows whether the notes were made readable.
UpdateCheck release(bool withAsset = true, std::string notes = "## New\n**Bold**") {
    UpdateCheck check;
    check.current = "1.0.0";
    check.latest = "2.0.0";
    check.available = true;
    check.url = "https://github.com/veltranohq/tessary/releases/tag/v2.0.0";
    check.notes = std::move(notes);
    if (withAsset)
        check.asset = UpdateAsset{"Tessary-2.0.0-linux.zip", 2500000, std::nullopt};
    return check;
}

TEST(UpdatesPane, EachPhaseShowsItsStatusProgressActionsAndNotes) {
    HostLanguage::setCurrent(HostLanguage::english);
    // Keeps the notes and the package of release(), so the up to date case also proves that
    // neither leads to notes or actions on screen.
    UpdateCheck upToDate = release();
    upToDate.latest = "1.0.0";
    upToDate.available = false;
    struct Case {
        const char* what;
        Phase phase;
        bool development;
        std::optional<std::string> skipped;
        UpdatesPane::Presentation expected;
    };
    using P = UpdatesPane::Presentation;
    // What readableNotes() makes of the default notes in release().
    const std::string notes = "New\nBold";
    // Presentations are compared whole, so a field that a case leaves out must have its default
    // value. Checking is enabled only when idle, up to date, available or failed. Skipping 2.0.0
    // removes the skip action and adds a line to the status, while a skipped 1.5.0 changes
    // nothing. A development build or a missing package removes install. The status lines come in
    // a fixed order: the version, the skip, the missing package. For progress, 1250000 of 2500000
    // gives 0.5, and an unknown total of 0 gives 0 instead of a division by zero.
    const Case cases[] = {
        {"idle", Phase::idle(), false, std::nullopt, P{.checkEnabled = true}},
        {"checking", Phase::checking(), false, std::nullopt, P{.status = "Checking for updates…"}},
        {"up to date", Phase::upToDate(upToDate), false, std::nullopt,
         P{.status = "Tessary is up to date (1.0.0).", .checkEnabled = true}},
        {"available", Phase::available(release()), false, std::nullopt,
         P{.status = "Version 2.0.0 is available (you have 1.0.0).",
           .actions = {Action::install, Action::viewRelease, Action::skip},
           .notes = notes,
           .checkEnabled = true}},
        {"available, development build", Phase::available(release()), true, std::nullopt,
         P{.status = "Version 2.0.0 is available (you have 1.0.0).",
           .actions = {Action::viewRelease, Action::skip},
           .notes = notes,
           .checkEnabled = true}},
        {"available, skipped", Phase::available(release()), false, "2.0.0",
         P{.status = "Version 2.0.0 is available (you have 1.0.0).\nSkipped 2.0.0; automatic checks will not "
                     "mention it again.",
           .actions = {Action::install, Action::viewRelease},
           .notes = notes,
           .checkEnabled = true}},
        {"available, another version skipped", Phase::available(release()), false, "1.5.0",
         P{.status = "Version 2.0.0 is available (you have 1.0.0).",
           .actions = {Action::install, Action::viewRelease, Action::skip},
           .notes = notes,
           .checkEnabled = true}},
        {"available without a package or notes", Phase::available(release(false, "")), false, "2.0.0",
         P{.status = "Version 2.0.0 is available (you have 1.0.0).\nSkipped 2.0.0; automatic checks will not "
                     "mention it again.\nThis release has no package for this computer.",
           .actions = {Action::viewRelease},
           .checkEnabled = true}},
        {"downloading", Phase::downloading(release(), 1250000, 2500000), false, std::nullopt,
         P{.status = "Downloading 2.0.0 (1.2 MB of 2.5 MB)…",
           .progressShown = true,
           .progress = 0.5,
           .cancelShown = true,
           .notes = notes}},
        {"downloading, total unknown", Phase::downloading(release(), 500, 0), false, std::nullopt,
         P{.status = "Downloading 2.0.0 (500 bytes of Zero KB)…",
           .progressShown = true,
           .progress = 0,
           .cancelShown = true,
           .notes = notes}},
        {"verifying", Phase::verifying(release()), false, std::nullopt,
         P{.status = "Verifying the package…", .progressShown = true, .progressIndeterminate = true, .notes = notes}},
        {"ready", Phase::ready(release(), "/stage/Tessary.app"), false, std::nullopt,
         P{.status = "2.0.0 was downloaded and verified.",
           .actions = {Action::install, Action::viewRelease},
           .installTitle = L10nKey::updatesConfirmInstall,
           .notes = notes}},
        {"manual", Phase::manual(release(), "/stage/Tessary.app", "You may not."), false, std::nullopt,
         P{.status = "You may not. The verified new version is shown in Finder; replace the app manually.",
           .actions = {Action::reveal, Action::viewRelease},
           .notes = notes}},
        {"installing", Phase::installing(release()), false, std::nullopt, P{.status = "Installing and relaunching…"}},
        {"failed, no check", Phase::failed("Offline.", std::nullopt), false, std::nullopt,
         P{.status = "Update failed: Offline.", .actions = {Action::retry}, .checkEnabled = true}},
        {"failed with its release", Phase::failed("Bad.", release()), false, std::nullopt,
         P{.status = "Update failed: Bad.", .actions = {Action::retry, Action::viewRelease}, .checkEnabled = true}},
    };
    for (const Case& item : cases)
        EXPECT_EQ(UpdatesPane::presentation(item.phase, item.development, item.skipped), item.expected) << item.what;
}

TEST(UpdatesPane, ADevelopmentBuildShowsItsNoteAndADisabledCheckbox) {
    toolkit::Application::shared().reset();
    HostLanguage::setCurrent(HostLanguage::english);
    test::TempDir root;
    // The context keeps its default update controller here, which has no version or build to show,
    // hence dev (-) below.
    test::FakeHostContext context(root.path());
    auto pane = std::make_shared<UpdatesPane>(context);
    pane->refresh(); // before its view exists: nothing to do
    auto view = pane->view();
    // The earlier refresh had no view to fill, so the controls are filled by this one.
    pane->refresh();
    auto find = [&](const char* identifier) { return view->findView(identifier); };
    auto label = [&](const char* identifier) { return std::dynamic_pointer_cast<toolkit::Label>(find(identifier)); };
    // Null if the control is missing or is not a Button, as for label above.
    auto button = [&](const char* identifier) { return std::dynamic_pointer_cast<toolkit::Button>(find(identifier)); };

    EXPECT_EQ(label("updates.version")->text, "dev (-)");
    EXPECT_EQ(button("updates.automatic")->state, toolkit::ControlState::off);
    EXPECT_FALSE(button("updates.automatic")->enabled);
    EXPECT_EQ(label("updates.automaticNote")->text,
              "Development builds do not check automatically or install updates in the app.");
    EXPECT_EQ(label("updates.lastCheck")->text, "Never");
    EXPECT_TRUE(button("updates.checkNow")->isEffectivelyEnabled());
    // The Return key, which makes install the button that Return presses.
    EXPECT_EQ(button("updates.install")->keyEquivalent, "\r");
    // Idle: no status, progress, actions or notes.
    for (const char* identifier : {"updates.status", "updates.progress", "updates.install", "updates.notes"})
        EXPECT_TRUE(find(identifier)->isHiddenOrHasHiddenAncestor()) << identifier;
    EXPECT_FALSE(find("updates.lastCheck")->isHiddenOrHasHiddenAncestor());

    // A check made meanwhile shows its date; the checkbox stays off, since automatic checks never run here.
    context.updates().preferences().setLastCheck(std::chrono::system_clock::from_time_t(0));
    pane->refresh();
    EXPECT_NE(label("updates.lastCheck")->text, "Never");
    EXPECT_EQ(button("updates.automatic")->state, toolkit::ControlState::off);
    toolkit::Application::shared().reset();
}

TEST(UpdatesPane, TheCheckboxSwitchesAutomaticChecksOfASignedBuild) {
    toolkit::Application::shared().reset();
    HostLanguage::setCurrent(HostLanguage::english);
    test::TempDir root;
    test::FakeHostContext context(root.path());
    platform::PropertyList::Dictionary info{{"CFBundleShortVersionString", std::string("1.2")},
                                            {"CFBundleVersion", std::string("3")}};
    // Replaces the context's controller before updates() is called, so that the reference taken
    // next belongs to this one. Caches and preferences lie in the temporary folder, so the test
    // neither reads nor changes the user's own settings, and it starts with none stored.
    context.updateController =
        std::make_shared<UpdateController>(context.paths(), info, "ABCDE12345", std::nullopt, root.path() / "caches",
                                           platform::UserDefaults::atPath(root.path() / "defaults.plist"));
    auto& updates = context.updates();
    // Counts from before setLastCheck(), so the total of 1 after the first click leaves no room
    // for an extra notice from recording the check or from refreshing the pane.
    int changes = 0;
    updates.onChange = [&] { ++changes; };
    // Checked just now, so switching on starts no check.
    const auto checked = std::chrono::system_clock::now();
    updates.preferences().setLastCheck(checked);

    auto pane = std::make_shared<UpdatesPane>(context);
    auto view = pane->view();
    pane->refresh();
    auto label = [&](const char* identifier) {
        return std::dynamic_pointer_cast<toolkit::Label>(view->findView(identifier));
    };
    auto box = std::dynamic_pointer_cast<toolkit::Button>(view->findView("updates.automatic"));
    EXPECT_EQ(label("updates.version")->text, "1.2 (3)");
    // Nothing has stored this preference yet, so on is the default for such a build.
    EXPECT_EQ(box->state, toolkit::ControlState::on);
    EXPECT_TRUE(box->enabled);
    EXPECT_EQ(label("updates.automaticNote")->text,
              "Reads public release information from GitHub only; no usage data is sent.");
    EXPECT_EQ(label("updates.lastCheck")->text, platform::formatMediumDateShortTime(checked, "en"));

    // Asserted because the checks that follow mean nothing if the click was not accepted.
    ASSERT_TRUE(box->performClick());
    EXPECT_FALSE(updates.preferences().automaticChecks());
    // Read without another refresh by the test: the click itself must leave the box in step with
    // the stored preference.
    EXPECT_EQ(box->state, toolkit::ControlState::off);
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(box->performClick());
    EXPECT_TRUE(updates.preferences().automaticChecks());
    EXPECT_EQ(changes, 2);
    // Switching back on has not moved the controller out of idle, because the last check is
    // recent.
    EXPECT_EQ(updates.phase().kind, UpdateController::Phase::Kind::idle);

    // In Chinese: full-width parentheses and the Chinese date.
    HostLanguage::setCurrent(HostLanguage::chinese);
    // The view is already loaded, so it takes up the new language through a refresh. The date is
    // compared with the same stored moment, formatted for zh-Hans.
    pane->refresh();
    EXPECT_EQ(label("updates.version")->text, "1.2（3）");
    EXPECT_EQ(label("updates.lastCheck")->text, platform::formatMediumDateShortTime(checked, "zh-Hans"));
    // The language outlives this test, so a later one that sets none would otherwise run in
    // Chinese.
    HostLanguage::setCurrent(HostLanguage::english);
    toolkit::Application::shared().reset();
}

} // namespace
} // namespace tessary
