/*
 * Turns the update controller's phase into the texts, progress and buttons of the Updates pane.
 * presentation works out a plain value from the phase, the kind of build and the skipped version
 * without touching a control, and refresh copies that value into the controls. loadView creates
 * every button up front, so that a change of phase only hides or shows them. Clicks go to the
 * update controller, and the pane learns the outcome when it reads the phase again.
 */
#include "app/settings/UpdatesPane.h"

#include "app/settings/Form.h"
#include "app/settings/FormBuilder.h"
#include "core/l10n/L10n.h"
#include "platform/Locale.h"
#include "toolkit/StackView.h"

#include <algorithm>
#include <array>

namespace tessary {

using Kind = UpdateController::Phase::Kind;
using toolkit::Button;
using toolkit::ControlState;
using toolkit::StackView;
using toolkit::UserInterfaceLayoutOrientation;

namespace {

constexpr double progressWidth = 240;
// Longer notes scroll inside this height, so the window does not grow with them.
constexpr double notesHeight = 150;

// The white space a regular expression's "\s" stands for (Unicode's White_Space), in UTF-8: release notes are written
// anywhere, and a heading may well be followed by a no-break or an ideographic space.
constexpr std::array<std::string_view, 25> whiteSpace{
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// The result is a length in bytes, from 1 to 3, by which the caller must advance: a no-break space
// takes two, an ideographic space three. At the very end of the text substr gives an empty view,
// which matches no entry, so the result is 0. A position beyond the end would make substr throw.
std::size_t whiteSpaceAt(std::string_view text, std::size_t position) {
    for (std::string_view space : whiteSpace)
        if (text.substr(position).starts_with(space))
            return space.size();
    return 0;
}

// The line without a leading heading marker: one to six "#" followed by at least one white space character, all of
// which go. Seven "#" are no heading and stay.
std::string_view withoutHeadingMarker(std::string_view line) {
    // Counts from the first byte, so a line that starts with anything else, even a space, comes
    // back unchanged.
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#')
        ++hashes;
    if (hashes == 0 || hashes > 6)
        return line;
    std::size_t end = hashes;
    // Takes all the white space after the marker and stops at the first 0. For "##  Fixes" hashes
    // is 2, two spaces bring end to 4, and "Fixes" remains. In "#123" nothing follows the marker,
    // end still equals hashes, and the whole line is kept.
    while (const std::size_t length = whiteSpaceAt(line, end))
        end += length;
    return end == hashes ? line : line.substr(end);
}

// Drops every "**" found from left to right, whether or not it has a partner, and keeps a single
// asterisk: "**Fast** 2*3" becomes "Fast 2*3", and "***" leaves "*".
std::string withoutBoldMarkers(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        if (text.substr(position).starts_with("**")) {
            position += 2;
            continue;
        }
        // Copying byte by byte is fine for UTF-8, where the byte of an asterisk does not occur
        // inside a longer character.
        result += text[position++];
    }
    return result;
}

std::string byteCount(std::int64_t bytes) {
    return platform::formatFileSize(bytes, HostLanguage::current().locale());
}

std::shared_ptr<Button> makeButton(L10nKey title, const char* identifier, Button::Action action) {
    auto button = Button::make(tr(title), std::move(action));
    button->identifier = identifier;
    return button;
}

std::shared_ptr<StackView> centredRow(std::vector<std::shared_ptr<toolkit::View>> views) {
    auto stack = StackView::make(UserInterfaceLayoutOrientation::horizontal, std::move(views));
    stack->alignment = StackView::Alignment::center;
    stack->spacing = 8;
    return stack;
}

} // namespace

// Treats each line on its own, since a heading marker counts only at the start of a line. The
// heading marker goes before the bold ones: "## **New**" becomes "**New**" and then "New", while
// "**# New**" does not start with a hash and ends as "# New".
std::string UpdatesPane::readableNotes(std::string_view notes) {
    std::string result;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = notes.find('\n', start);
        // A text that ends in a line break leaves start equal to the size. substr accepts that and
        // gives an empty last line, so the final break is kept and the loop ends.
        const std::string_view line = notes.substr(start, end == std::string_view::npos ? end : end - start);
        result += withoutBoldMarkers(withoutHeadingMarker(line));
        if (end == std::string_view::npos)
            break;
        result += '\n';
        start = end + 1;
    }
    return result;
}

// Version "2.1" with build "57" reads "2.1 (57)", and with both absent the text is "dev (-)".
// Chinese takes full-width parentheses and no space before them.
std::string UpdatesPane::versionText(const std::optional<std::string>& version, const std::optional<std::string>& build,
                                     HostLanguage language) {
    const std::string shown = version.value_or("dev");
    const std::string number = build.value_or("-");
    if (language == HostLanguage::chinese)
        return shown + "\uff08" + number + "\uff09";
    return shown + " (" + number + ")";
}

UpdatesPane::Presentation UpdatesPane::presentation(const UpdateController::Phase& phase, bool developmentBuild,
                                                    const std::optional<std::string>& skippedVersion) {
    Presentation shown;
    // Checking is off not only while work is going on but also in the ready and manual phases,
    // where a downloaded update waits for the person.
    shown.checkEnabled = phase.kind == Kind::idle || phase.kind == Kind::upToDate || phase.kind == Kind::available ||
                         phase.kind == Kind::failed;
    // Every phase past a check carries one; the few that might not show what they can without it.
    const UpdateCheck check = phase.check.value_or(UpdateCheck{});
    switch (phase.kind) {
    case Kind::idle:
        break;
    case Kind::checking:
        shown.status = tr(L10nKey::updatesChecking);
        break;
    case Kind::upToDate:
        shown.status = tr(L10nKey::updatesUpToDate, check.current);
        break;
    case Kind::available: {
        // An absent skippedVersion is unequal to any version, so nothing counts as skipped until
        // one has been stored.
        const bool skipped = skippedVersion == check.latest;
        shown.status = tr(L10nKey::updatesAvailable, check.latest, check.current);
        if (skipped)
            shown.status += "\n" + tr(L10nKey::updatesSkipped, check.latest);
        if (!check.asset)
            shown.status += "\n" + tr(L10nKey::updatesNoPackage);
        // Installing takes both a package and a build that is not a development one; viewing the
        // release is offered regardless. A skipped version can still be installed and loses only
        // the skip button.
        if (!developmentBuild && check.asset)
            shown.actions.push_back(Action::install);
        shown.actions.push_back(Action::viewRelease);
        if (!skipped)
            shown.actions.push_back(Action::skip);
        break;
    }
    case Kind::downloading:
        shown.status =
            tr(L10nKey::updatesDownloading, check.latest, byteCount(phase.downloaded), byteCount(phase.total));
        shown.progressShown = true;
        shown.cancelShown = true;
        // With a total below 1 there is nothing sensible to divide by, and progress keeps its
        // initial value. Otherwise 30 of 120 bytes give 0.25, and the clamp holds 130 of 120 at
        // 1.0.
        if (phase.total >= 1)
            shown.progress = std::clamp(double(phase.downloaded) / double(phase.total), 0.0, 1.0);
        break;
    case Kind::verifying:
        shown.status = tr(L10nKey::updatesVerifying);
        shown.progressShown = true;
        shown.progressIndeterminate = true;
        break;
    case Kind::ready:
        shown.status = tr(L10nKey::updatesDownloaded, check.latest);
        shown.actions = {Action::install, Action::viewRelease};
        // The same action as in the available phase, under another title: here the click confirms
        // an installation instead of starting a download.
        shown.installTitle = L10nKey::updatesConfirmInstall;
        break;
    case Kind::manual:
        shown.status = tr(L10nKey::updatesManualInstall, phase.reason);
        shown.actions = {Action::reveal, Action::viewRelease};
        break;
    case Kind::installing:
        shown.status = tr(L10nKey::updatesInstalling);
        break;
    case Kind::failed:
        shown.status = tr(L10nKey::updatesFailed, phase.message);
        shown.actions.push_back(Action::retry);
        // Tests the phase's own check, not the local `check`, which holds an empty value when the
        // phase carries none.
        if (phase.check)
            shown.actions.push_back(Action::viewRelease);
        break;
    }
    // Notes go only with phases about a found release that is not yet being installed. Elsewhere
    // they stay empty, which makes refresh hide their row.
    switch (phase.kind) {
    case Kind::available:
    case Kind::downloading:
    case Kind::verifying:
    case Kind::ready:
    case Kind::manual:
        if (!check.notes.empty())
            shown.notes = readableNotes(check.notes);
        break;
    default:
        break;
    }
    return shown;
}

// Returns the member itself, which lets refresh go through the actions in a loop. Retry leaves the
// switch so that every path returns a button.
std::shared_ptr<Button>& UpdatesPane::button(Action action) {
    switch (action) {
    case Action::install:
        return installButton_;
    case Action::viewRelease:
        return releaseButton_;
    case Action::skip:
        return skipButton_;
    case Action::reveal:
        return revealButton_;
    case Action::retry:
        break;
    }
    return retryButton_;
}

void UpdatesPane::loadView() {
    versionLabel_ = toolkit::Label::make("");
    versionLabel_->selectable = true;
    versionLabel_->identifier = "updates.version";
    // The handler rereads the preference whether or not storing it worked, so the box ends up
    // showing the stored choice.
    automatic_ = Button::checkbox(tr(L10nKey::updatesAutomaticToggle), [this](Button& box) {
        try {
            context().updates().setAutomaticChecks(box.state == ControlState::on);
        } catch (const std::exception&) {
            // The preference could not be stored: the refresh below shows what is stored.
        }
        refresh();
    });
    automatic_->identifier = "updates.automatic";
    automaticNote_ = Form::note("");
    automaticNote_->identifier = "updates.automaticNote";
    lastCheck_ = toolkit::Label::make("");
    lastCheck_->identifier = "updates.lastCheck";
    checkButton_ =
        makeButton(L10nKey::updatesCheckNow, "updates.checkNow", [this](Button&) { context().updates().check(true); });
    status_ = Form::wrappingText("", true);
    status_->identifier = "updates.status";

    progress_ = toolkit::ProgressIndicator::make();
    progress_->identifier = "updates.progress";
    progress_->indeterminate = false;
    // The range matches the fraction that presentation computes, so refresh can assign it
    // unchanged.
    progress_->minValue = 0;
    progress_->maxValue = 1;
    progress_->fixedWidth = progressWidth;
    cancelButton_ =
        makeButton(L10nKey::updatesCancel, "updates.cancel", [this](Button&) { context().updates().cancelDownload(); });

    installButton_ = makeButton(L10nKey::updatesInstall, "updates.install", [this](Button&) { install(); });
    // The Return key triggers this button.
    installButton_->keyEquivalent = "\r";
    releaseButton_ = makeButton(L10nKey::updatesViewRelease, "updates.viewRelease",
                                [this](Button&) { context().updates().openReleasePage(); });
    skipButton_ = makeButton(L10nKey::updatesSkip, "updates.skip", [this](Button&) { context().updates().skip(); });
    revealButton_ = makeButton(L10nKey::updatesReveal, "updates.reveal",
                               [this](Button&) { context().updates().revealDownloadedApp(); });
    // Retrying means a new check, whichever step had failed.
    retryButton_ =
        makeButton(L10nKey::updatesRetry, "updates.retry", [this](Button&) { context().updates().check(true); });

    notesText_ = toolkit::TextView::make();
    notesText_->identifier = "updates.notesText";
    notesText_->editable = false;
    notesText_->selectable = true;
    notesText_->font = toolkit::Font::small();
    notesText_->textContainerInset = {4, 6};
    notesText_->accessibilityLabel = tr(L10nKey::updatesNotes);
    notes_ = toolkit::ScrollView::make(notesText_);
    notes_->identifier = "updates.notes";
    notes_->borderType = toolkit::ScrollView::BorderType::bezel;
    notes_->fixedWidth = Form::textWidth;
    notes_->fixedHeight = notesHeight;
    notes_->accessibilityLabel = tr(L10nKey::updatesNotes);

    // The order of these calls is the order down the page. The four rows kept in members are the
    // ones refresh hides as a whole.
    FormBuilder form;
    form.add(tr(L10nKey::updatesVersion), versionLabel_);
    form.add(tr(L10nKey::updatesAutomatic), automatic_, false, 14);
    form.add(std::nullopt, automaticNote_);
    form.add(tr(L10nKey::updatesLastCheck), lastCheck_, false, 14);
    form.add(std::nullopt, checkButton_);
    statusRow_ = form.add(std::nullopt, status_);
    progressRow_ = form.add(std::nullopt, centredRow({progress_, cancelButton_}), true);
    actionsRow_ = form.add(
        std::nullopt, centredRow({installButton_, releaseButton_, skipButton_, revealButton_, retryButton_}), true);
    notesRow_ = form.add(tr(L10nKey::updatesNotes), notes_, false, 6);
    // The label stands at the top of the tall notes box, not beside its first line.
    notesRow_->rowAlignment = toolkit::GridRowAlignment::none;
    notesRow_->yPlacement = toolkit::GridPlacement::top;
    setView(Form::page(form.grid(), false));
}

// One button stands for two steps. The phase is read at the click rather than remembered from the
// last refresh, so the step fits the controller's state even if the pane is slightly behind.
void UpdatesPane::install() {
    auto& updates = context().updates();
    if (updates.phase().kind == Kind::ready)
        updates.confirmInstall();
    else
        updates.downloadAndInstall();
}

void UpdatesPane::refresh() {
    if (!isViewLoaded())
        return;
    auto& updates = context().updates();
    const HostLanguage language = HostLanguage::current();
    const bool development = updates.isDevelopmentBuild();
    auto& preferences = updates.preferences();

    versionLabel_->text = versionText(updates.version(), updates.build(), language);
    // A development build shows the box off and disabled whatever the preference says; the stored
    // value itself is left as it is.
    automatic_->state = !development && preferences.automaticChecks() ? ControlState::on : ControlState::off;
    automatic_->enabled = !development;
    automaticNote_->text = tr(development ? L10nKey::updatesDevBuild : L10nKey::updatesAutomaticHint);
    const auto last = preferences.lastCheck();
    lastCheck_->text = last ? platform::formatMediumDateShortTime(*last, language.locale()) : tr(L10nKey::updatesNever);

    // The controls below follow this one value, so they cannot mix two phases.
    const Presentation shown = presentation(updates.phase(), development, preferences.skippedVersion());
    checkButton_->enabled = shown.checkEnabled;
    // Set on every refresh, so the title returns to the ordinary one after the ready phase.
    installButton_->title = tr(shown.installTitle);

    status_->text = shown.status;
    statusRow_->hidden = shown.status.empty();

    progressRow_->hidden = !shown.progressShown;
    progress_->indeterminate = shown.progressIndeterminate;
    progress_->doubleValue = shown.progress;
    cancelButton_->hidden = !shown.cancelShown;
    // Runs on each refresh, so the animation ends as soon as a phase with measured progress, or
    // with none, takes over.
    if (shown.progressIndeterminate)
        progress_->startAnimation();
    else
        progress_->stopAnimation();

    // Only visibility follows the list; the buttons keep the order in which loadView placed them.
    for (Action action : {Action::install, Action::viewRelease, Action::skip, Action::reveal, Action::retry})
        button(action)->hidden = std::find(shown.actions.begin(), shown.actions.end(), action) == shown.actions.end();
    actionsRow_->hidden = shown.actions.empty();

    // Empty notes hide the row and leave the previous text in the view, where it is out of sight.
    notesRow_->hidden = shown.notes.empty();
    // Replacing an unchanged text would drop the person's selection in it.
    if (!shown.notes.empty() && notesText_->text != shown.notes)
        notesText_->text = shown.notes;
}

} // namespace tessary
