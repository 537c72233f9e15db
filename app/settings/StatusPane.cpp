/*
 * Shows the service's status and two permissions, and passes button clicks on to the host context
 * or the platform. loadView builds the controls without their current values, and refresh fills
 * them in. The button handlers do not refresh the pane themselves, so what they change shows at
 * the next refresh.
 */
#include "app/settings/StatusPane.h"

#include "app/settings/Form.h"
#include "app/settings/FormBuilder.h"
#include "core/l10n/L10n.h"
#include "platform/Permissions.h"
#include "platform/Workspace.h"
#include "toolkit/StackView.h"

namespace tessary {

using toolkit::Button;
using toolkit::StackView;
using toolkit::UserInterfaceLayoutOrientation;
using Permission = platform::Permissions::Permission;

namespace {

// Gathers controls that belong side by side into one view, since a form row has a single cell for
// them.
std::shared_ptr<StackView> row(std::vector<std::shared_ptr<toolkit::View>> views, double spacing) {
    auto stack = StackView::make(UserInterfaceLayoutOrientation::horizontal, std::move(views));
    stack->alignment = StackView::Alignment::center;
    stack->spacing = spacing;
    return stack;
}

// Opens the place where the person changes `permission`, as the platform knows it; nothing happens where there is
// none.
std::shared_ptr<Button> settingsButton(const std::string& identifier, Permission permission) {
    // The permission is captured by value, because the button outlives this call.
    auto button = Button::make(tr(L10nKey::statusOpenSystemSettings), [permission](Button&) {
        platform::Workspace::openURL(platform::Permissions::settingsLocation(permission));
    });
    button->identifier = identifier;
    return button;
}

} // namespace

void StatusPane::loadView() {
    service_ = Form::wrappingText("", true);
    service_->identifier = "status.service";
    accessibility_ = PermissionIndicator::make();
    accessibility_->identifier = "status.accessibility";
    screenRecording_ = PermissionIndicator::make();
    screenRecording_->identifier = "status.screenRecording";
    // A local suffices for this button and for the restart button: refresh changes neither, and
    // the grid carries them.
    auto request =
        Button::make(tr(L10nKey::statusRequestPermissions), [this](Button&) { context().requestPermissions(); });
    request->identifier = "status.requestPermissions";
    // One button serves both directions: it calls togglePause either way, and refresh gives it the
    // title that fits the state.
    pauseButton_ = Button::make(tr(L10nKey::menuPause), [this](Button&) { context().togglePause(); });
    pauseButton_->identifier = "status.pause";
    stopButton_ = Button::make(tr(L10nKey::menuEmergencyStop), [this](Button&) { context().emergencyStop(); });
    stopButton_->identifier = "status.emergencyStop";
    auto restart = Button::make(tr(L10nKey::menuRestart), [this](Button&) { context().restartServices(); });
    restart->identifier = "status.restart";

    FormBuilder form;
    form.add(tr(L10nKey::statusService), service_);
    form.add(tr(L10nKey::statusAccessibility),
             row({accessibility_, settingsButton("status.openAccessibility", Permission::accessibility)}, 8), true, 14);
    form.add(tr(L10nKey::statusScreenRecording),
             row({screenRecording_, settingsButton("status.openScreenRecording", Permission::screenCapture)}, 8), true);
    form.add(std::nullopt, request);
    form.add(std::nullopt, Form::note(tr(L10nKey::statusPermissionsHint)));
    form.add(tr(L10nKey::statusControl), row({pauseButton_, stopButton_, restart}, 8), true, 14);
    setView(Form::page(form.grid(), false));
}

void StatusPane::refresh() {
    // The controls are null until loadView has run.
    if (!isViewLoaded())
        return;
    auto& host = context();
    service_->text = host.serviceStatus();
    accessibility_->set(platform::Permissions::accessibilityTrusted());
    screenRecording_->set(platform::Permissions::screenCaptureGranted());
    const ServiceState state = host.serviceState();
    pauseButton_->title = tr(state == ServiceState::paused ? L10nKey::menuResume : L10nKey::menuPause);
    // Pausing stays enabled in the paused state even if running() is false, or the service could
    // not be resumed from here. While the service is starting and running() is still false, this
    // button is disabled but the stop button is enabled, so a start can be broken off.
    pauseButton_->enabled = host.running() || state == ServiceState::paused;
    stopButton_->enabled = host.running() || state == ServiceState::starting;
}

} // namespace tessary
