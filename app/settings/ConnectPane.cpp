/*
 * Builds the connect settings pane and keeps its controls in step with a shared `ConnectAccess`
 * and the host context. Typing or picking a profile goes through `updateSelection`, which passes
 * usable names to `access_`; its change callback then leads back to `renderAccess`, which derives
 * button states, preview and status text from scratch. `refresh` adds the HTTP part, read from the
 * context. The copy actions end in `copy`, which reports the outcome through `showFeedback`.
 * `profileIsValid_` has to be consulted next to `access_->selectedProfile()`, because an unusable
 * name is not passed on and the earlier selection stays there.
 */
#include "app/settings/ConnectPane.h"

#include "app/settings/Form.h"
#include "app/settings/FormBuilder.h"
#include "app/settings/SettingsTabViewController.h"
#include "core/l10n/L10n.h"
#include "toolkit/GeneralPasteboard.h"
#include "toolkit/StackView.h"
#include "toolkit/Window.h"

namespace tessary {

using toolkit::Button;
using toolkit::ControlState;
using toolkit::Label;
using toolkit::StackView;
using toolkit::UserInterfaceLayoutOrientation;

namespace {

// How the runtime reports a listening endpoint; the address follows.
constexpr std::string_view localMCPPrefix = "Local MCP: ";

constexpr double profileFieldWidth = 230;
constexpr double previewWidth = 380;
constexpr double previewHeight = 66;

// Starts empty and is filled by later renders. It is selectable, so the person can copy a status
// or failure message out of it.
std::shared_ptr<Label> smallText() {
    auto label = Form::wrappingText("", true);
    label->font = toolkit::Font::small();
    label->textColor = toolkit::NamedColor::secondaryLabel;
    return label;
}

// The title is translated once, when the button is made; the identifier does not depend on the
// language.
std::shared_ptr<Button> button(L10nKey title, const char* identifier) {
    auto made = Button::make(tr(title));
    made->identifier = identifier;
    return made;
}

// There is no `default`, so a compiler that warns about unhandled enumerators can point here when
// a state is added. `unauthorized` leaves the switch and shares the final return with any value
// outside the enumerators.
L10nKey stateText(ConnectProfileState state) {
    switch (state) {
    case ConnectProfileState::missing:
        return L10nKey::connectProfileMissing;
    case ConnectProfileState::invalid:
        return L10nKey::connectProfileInvalid;
    case ConnectProfileState::unverified:
        return L10nKey::connectProfileUnverified;
    case ConnectProfileState::valid:
        return L10nKey::connectProfileValid;
    case ConnectProfileState::unauthorized:
        break;
    }
    return L10nKey::connectProfileUnauthorized;
}

} // namespace

// Delegates to the constructor below, which accepts a ready-made `ConnectAccess` that the caller
// may go on sharing.
ConnectPane::ConnectPane(HostContext& context) : ConnectPane(context, ConnectAccess::make(context.paths())) {}

ConnectPane::ConnectPane(HostContext& context, std::shared_ptr<ConnectAccess> access)
    : PaneController(context), access_(std::move(access)) {}

// `shared_from_this` needs a `shared_ptr` that already owns the pane, so this cannot be called
// from a constructor; `loadView` is the earliest use here.
std::weak_ptr<ConnectPane> ConnectPane::weakPane() {
    return std::static_pointer_cast<ConnectPane>(shared_from_this());
}

void ConnectPane::loadView() {
    const auto pane = weakPane();
    // Turns a member function without arguments into a button handler. The pane owns the buttons
    // and the buttons own their handlers, so a strong pointer in the capture would form a cycle
    // and keep the pane alive; with the weak one a late click does nothing.
    const auto act = [pane](void (ConnectPane::*action)()) {
        return [pane, action](Button&) {
            if (const auto self = pane.lock())
                ((*self).*action)();
        };
    };

    copyPrompt_ = button(L10nKey::connectCopyPrompt, "connect-copy-prompt");
    copyPrompt_->action = act(&ConnectPane::copyInstallationPrompt);
    feedback_ = smallText();
    feedback_->identifier = "connect-feedback";
    FormBuilder basic;
    basic.add(std::nullopt, copyPrompt_);
    basic.add(std::nullopt, Form::note(tr(L10nKey::connectInstallHint)));
    basic.add(std::nullopt, feedback_);

    advancedToggle_ = button(L10nKey::connectAdvanced, "connect-advanced-toggle");
    advancedToggle_->type = toolkit::ButtonType::pushOnPushOff;
    advancedToggle_->bordered = false;
    advancedToggle_->image = toolkit::Image::systemSymbol("chevron.right");
    advancedToggle_->imagePosition = toolkit::ImagePosition::imageLeft;
    advancedToggle_->action = act(&ConnectPane::toggleAdvanced);

    profile_ = toolkit::ComboBox::make();
    profile_->editable = true;
    profile_->completes = false;
    profile_->text = access_->selectedProfile().value_or("");
    profile_->placeholder = tr(L10nKey::connectProfileAgentChoice);
    profile_->accessibilityLabel = tr(L10nKey::connectProfile);
    profile_->identifier = "connect-profile";
    profile_->fixedWidth = profileFieldWidth;
    // Each edit updates the selection and the rendering, but does not ask for a reload; that waits
    // for `commitSelection`, when editing ends, a list item is picked or the refresh button is
    // pressed.
    profile_->onTextChange = [pane](toolkit::ComboBox&) {
        if (const auto self = pane.lock())
            self->updateSelection();
    };
    profile_->onEndEditing = [pane](toolkit::ComboBox&) {
        if (const auto self = pane.lock())
            self->commitSelection();
    };
    // Has to follow the assignment above, since it takes over the handler that is set at this
    // point.
    profile_->onSelectionChange = profile_->onEndEditing;
    refreshProfiles_ = button(L10nKey::connectRefresh, "connect-refresh");
    refreshProfiles_->action = [pane](Button&) {
        if (const auto self = pane.lock())
            self->commitSelection();
    };
    auto profileRow = StackView::make(UserInterfaceLayoutOrientation::horizontal, {profile_, refreshProfiles_});
    profileRow->alignment = StackView::Alignment::center;

    profileStatus_ = smallText();
    profileStatus_->identifier = "connect-profile-status";

    copyPair_ = button(L10nKey::connectCopyPair, "connect-copy-pair");
    copyPair_->action = act(&ConnectPane::copyPairCommand);
    pairPreview_ = toolkit::TextView::make();
    pairPreview_->editable = false;
    pairPreview_->selectable = true;
    pairPreview_->font = toolkit::Font::monospacedSystem(11);
    pairPreview_->textContainerInset = {4, 4};
    pairPreview_->accessibilityLabel = tr(L10nKey::connectPairing);
    pairPreview_->identifier = "connect-pair-preview";
    auto previewScroll = toolkit::ScrollView::make(pairPreview_);
    previewScroll->borderType = toolkit::ScrollView::BorderType::bezel;
    previewScroll->hasVerticalScroller = true;
    previewScroll->fixedWidth = previewWidth;
    previewScroll->fixedHeight = previewHeight;

    copyMCP_ = button(L10nKey::connectCopy, "connect-copy-mcp");
    copyMCP_->action = act(&ConnectPane::copyConfiguration);

    httpToggle_ = Button::checkbox(tr(L10nKey::connectHTTPToggle));
    httpToggle_->identifier = "connect-http-toggle";
    // Written out instead of using `act`, because the handler needs the new state of the box.
    httpToggle_->action = [pane](Button& toggle) {
        const auto self = pane.lock();
        if (!self)
            return;
        self->context().setHTTPEnabled(toggle.state == ControlState::on);
        // The supervisor ignores a switch while the service is down; the box shows what it really holds.
        self->refresh();
    };
    httpAddress_ = Form::wrappingText("", true);
    httpAddress_->identifier = "connect-http-address";
    copyAddress_ = button(L10nKey::connectCopyAddress, "connect-copy-address");
    copyAddress_->action = act(&ConnectPane::copyHTTPAddress);
    auto addressStack = StackView::make(UserInterfaceLayoutOrientation::horizontal, {httpAddress_, copyAddress_});
    addressStack->alignment = StackView::Alignment::center;
    addressStack->identifier = "connect-http-address-row";

    FormBuilder advanced;
    advanced.add(tr(L10nKey::connectProfile), profileRow, true);
    advanced.add(std::nullopt, Form::note(tr(L10nKey::connectProfileHint)));
    advanced.add(std::nullopt, profileStatus_);
    advanced.add(tr(L10nKey::connectPairing), copyPair_, false, 8);
    advanced.add(std::nullopt, previewScroll);
    advanced.add(std::nullopt, Form::note(tr(L10nKey::connectPairingSteps)));
    advanced.add(tr(L10nKey::connectStdio), copyMCP_, false, 8);
    advanced.add(tr(L10nKey::connectHTTP), httpToggle_, false, 8);
    advanced.add(std::nullopt, Form::note(tr(L10nKey::connectHTTPHint)));
    // The row is kept so that `refresh` can hide the label and the copy button together.
    addressRow_ = advanced.add(std::nullopt, addressStack, true);
    advancedForm_ = advanced.grid();
    advancedForm_->identifier = "connect-advanced";
    // Matches the initial `advancedExpanded_ == false` and the right-pointing chevron;
    // `toggleAdvanced` changes all three together.
    advancedForm_->hidden = true;

    auto stack =
        StackView::make(UserInterfaceLayoutOrientation::vertical, {basic.grid(), advancedToggle_, advancedForm_});
    stack->alignment = StackView::Alignment::leading;
    stack->spacing = 16;
    stack->detachesHiddenViews = true;
    setView(Form::page(stack, false));
}

void ConnectPane::viewDidLoad() {
    const auto pane = weakPane();
    // Captured weakly because the pane holds `access_`, which holds this callback, and because
    // `access_` may outlive the pane.
    access_->onChange = [pane] {
        if (const auto self = pane.lock())
            self->renderAccess();
    };
    renderAccess();
}

// Safe to repeat at any time: it reads the current state and overwrites the controls, without
// selecting or reloading anything.
void ConnectPane::renderAccess() {
    if (!isViewLoaded())
        return;
    const bool busy = access_->isBusy();
    // Items are replaced only when the list differs from the one last shown, so the renders caused
    // by typing leave the list alone.
    if (access_->profiles() != shownProfiles_) {
        // The list changes under the typed text, which stays as it is.
        profile_->items = access_->profiles();
        // An index into the former list could point at another name in the new one.
        profile_->selectedIndex = -1;
        shownProfiles_ = access_->profiles();
    }
    profile_->enabled = !busy;
    refreshProfiles_->enabled = !busy && profileIsValid_;

    // The profile that the controls may act on. An unusable typed name yields none, even though
    // `access_` may still hold the last usable one, so the preview cannot show a command for a
    // name that is no longer in the field.
    const std::optional<std::string> effective = profileIsValid_ ? access_->selectedProfile() : std::nullopt;
    // The installation prompt works without a profile, whereas the pairing command and the
    // configuration need one. With an empty field and no run in progress, this button is enabled
    // and the next two are disabled.
    copyPrompt_->enabled = profileIsValid_ && !busy;
    copyPair_->enabled = effective.has_value() && !busy;
    copyMCP_->enabled = effective.has_value() && !busy;

    if (effective)
        pairPreview_->text = ConnectAccess::pairCommand(context().paths(), *effective);
    else
        pairPreview_->text = profileIsValid_ ? tr(L10nKey::connectProfileChooseToShow) : std::string();

    // The first matching case wins. An unusable name comes before the working notice, and a
    // failure is shown before any profile state, so a state left from an earlier run does not
    // cover up the failure.
    std::string status;
    if (!profileIsValid_)
        status = tr(L10nKey::connectProfileInvalidName);
    else if (busy)
        status = tr(L10nKey::connectWorking);
    else if (access_->failure())
        status = access_->failure()->description();
    else if (!effective)
        status = tr(L10nKey::connectProfileAgentChoiceStatus);
    else if (!access_->profileState())
        status = tr(L10nKey::connectProfileUnchecked);
    else
        status = tr(stateText(*access_->profileState()));
    profileStatus_->text = status;
}

// Gives none both when there is no status and when the status is some other message. The prefix is
// 11 characters long, so the result starts at index 11; a status consisting of just the prefix
// gives an empty string, not none.
std::optional<std::string> ConnectPane::httpAddressText() const {
    const auto& status = context().httpStatus();
    if (!status || !status->starts_with(localMCPPrefix))
        return std::nullopt;
    return status->substr(localMCPPrefix.size());
}

void ConnectPane::refresh() {
    if (!isViewLoaded())
        return;
    // Loading is put off until the advanced form is open, since its results appear there. It comes
    // before the render so that a state it changes at once is already shown.
    if (advancedExpanded_)
        access_->loadIfNeeded();
    renderAccess();
    httpToggle_->state = context().httpEnabled() ? ControlState::on : ControlState::off;
    httpToggle_->enabled = context().running();
    const auto& status = context().httpStatus();
    if (const auto address = httpAddressText()) {
        httpAddress_->text = tr(L10nKey::connectHTTPAddress, *address);
        copyAddress_->hidden = false;
    } else {
        // A status that is not an address is shown as it is, without a copy button; with no status
        // at all the whole row is hidden below.
        httpAddress_->text = status.value_or("");
        copyAddress_->hidden = true;
    }
    addressRow_->hidden = !status.has_value();
}

void ConnectPane::updateSelection() {
    // Taken as typed: a name with spaces around it is not the name without them.
    const std::string typed = profile_->text;
    // An empty field is a valid choice: it clears the selection and leaves the decision to the
    // agent.
    if (typed.empty()) {
        profileIsValid_ = true;
        access_->select(std::nullopt);
    } else if (ConnectAccess::validProfile(typed)) {
        profileIsValid_ = true;
        access_->select(typed);
    } else {
        // `access_` is not told, so its selection stays as it was; the flag alone keeps the other
        // methods from using it.
        profileIsValid_ = false;
    }
    feedback_->text.clear();
    renderAccess();
}

// The reload must come after `updateSelection`, so that it runs for the name now in the field.
void ConnectPane::commitSelection() {
    updateSelection();
    if (profileIsValid_)
        access_->reload();
}

void ConnectPane::toggleAdvanced() {
    // Reads the state the push-on push-off button holds and does not flip it, so a call without a
    // click applies the current state again.
    advancedExpanded_ = advancedToggle_->state == ControlState::on;
    advancedForm_->hidden = !advancedExpanded_;
    advancedToggle_->image = toolkit::Image::systemSymbol(advancedExpanded_ ? "chevron.down" : "chevron.right");
    // The profile status is part of the advanced form and vanishes when that is collapsed. The
    // message is repeated in the basic part, where it explains why the prompt button is disabled.
    if (!profileIsValid_)
        feedback_->text = tr(L10nKey::connectProfileInvalidName);
    refresh();
    // Comes last, because both the form's visibility and the texts set by `refresh` affect the
    // height.
    refitWindow();
}

// Does nothing while the view is in no window, or when the window's content is not the settings
// tab controller.
void ConnectPane::refitWindow() {
    toolkit::Window* window = view()->window();
    if (window == nullptr)
        return;
    if (auto tabs = std::dynamic_pointer_cast<SettingsTabViewController>(window->contentViewController()))
        tabs->fitWindow(true);
}

// A message can wrap to a different number of lines than the one before, hence the refit.
void ConnectPane::showFeedback(const std::string& text) {
    feedback_->text = text;
    refitWindow();
}

void ConnectPane::copy(const std::string& text) {
    showFeedback(toolkit::copyStringToPasteboard(text) ? tr(L10nKey::connectContentCopied)
                                                       : tr(L10nKey::connectClipboardFailed));
}

void ConnectPane::copyInstallationPrompt() {
    // A run in progress would drop the request and leave the working notice up for good.
    if (!profileIsValid_ || access_->isBusy())
        return;
    showFeedback(tr(L10nKey::connectWorking));
    const auto pane = weakPane();
    // The result may arrive after the pane is gone, so the callback holds it weakly. Either branch
    // replaces the working notice: `copy` with the clipboard outcome, the other with the failure's
    // description.
    access_->installationPrompt([pane](ConnectResult result) {
        const auto self = pane.lock();
        if (!self)
            return;
        if (const auto* text = std::get_if<std::string>(&result))
            self->copy(*text);
        else
            self->showFeedback(std::get<ConnectFailure>(result).description());
    });
}

void ConnectPane::copyPairCommand() {
    // Repeats the condition behind the button's enabled state, since the method is public and can
    // be called without the button; it also guards the dereference below.
    if (!profileIsValid_ || !access_->selectedProfile())
        return;
    copy(ConnectAccess::pairCommand(context().paths(), *access_->selectedProfile()));
}

void ConnectPane::copyConfiguration() {
    if (!profileIsValid_ || !access_->selectedProfile())
        return;
    // The configuration is optional; without one, the clipboard and the feedback stay untouched.
    if (const auto text = ConnectAccess::configuration(context().paths(), *access_->selectedProfile()))
        copy(*text);
}

void ConnectPane::copyHTTPAddress() {
    if (const auto address = httpAddressText())
        copy(*address);
}

} // namespace tessary
