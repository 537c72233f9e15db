#pragma once

#include "desktop/AlertDialog.h"
#include "desktop/GLibEventSource.h"
#include "desktop/SnapshotView.h"
#include "desktop/StatusTray.h"
#include "platform/DisplayServer.h"
#include "toolkit/FrontEnd.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct xcb_connection_t;

class QApplication;

namespace tessary::desktop {
class WindowPresenter;
}

namespace tessary::desktop {

// The desktop front-end on Qt Widgets: one QApplication, driven from the host's run loop through GLib's main context,
// and a dialog for each alert whose modal session runs.
class QtFrontEnd final : public toolkit::DesktopFrontEnd {
public:
    // A front-end for `server` (or for the platform QT_QPA_PLATFORM names), Qt not yet started. Nothing, with the
    // reason in `problem`, when Qt cannot run there; the reasons are checked before Qt starts, since Qt ends the
    // process when its platform fails.
    static std::unique_ptr<QtFrontEnd> make(const platform::DisplayServer& server, std::string& problem);
    ~QtFrontEnd() override;

    void alertDidBegin(toolkit::AlertPresentation& alert) override;
    void alertDidEnd(toolkit::AlertPresentation& alert) override;
    void attach(toolkit::ModelAccess* model) override;
    platform::RunLoop::EventSource& events() override { return *events_; }
    void setInteractiveLaunch(bool interactive) override { interactive_ = interactive; }
    void setWording(const Wording& wording) override { wording_ = wording; }
    // Starts Qt (once) and shows the attached model.
    void start() override;

    // Brings every view up to date with the model, when the model changed since the last time; the loop calls it
    // before each wait, so the windows follow every state change within the turn that made it.
    void refresh();

    // The model's windows as they are on screen; null while no model is attached.
    WindowPresenter* windows() const { return windows_; }
    // The tray, once attached to a model.
    StatusTray* tray() const { return tray_; }

    // The dialog in front, if any.
    AlertDialog* frontDialog() const { return dialogs_.empty() ? nullptr : dialogs_.back().second.get(); }

private:
    QtFrontEnd() = default;
    // What an interactive launch does on a desktop without a tray: Settings on its Status pane, and a notification.
    void showWithoutTray();
    void makeViews();

    void releaseHeldDisplay();

    // The connection that found the X server willing, held until Qt has connected (see x11AcceptsUs).
    xcb_connection_t* heldDisplay_ = nullptr;
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<GLibEventSource> events_;
    std::vector<std::pair<toolkit::AlertPresentation*, std::unique_ptr<AlertDialog>>> dialogs_;
    toolkit::ModelAccess* model_ = nullptr;
    std::vector<std::unique_ptr<SnapshotView>> views_;
    WindowPresenter* windows_ = nullptr; // one of views_
    // The snapshot the views show, only to tell whether the next one differs: parsing and applying an unchanged one
    // every turn would cost the idle host a wake-up's worth of work each time.
    std::string shown_;
    bool refreshing_ = false;
    bool interactive_ = false;
    bool started_ = false;
    Wording wording_;
    StatusTray* tray_ = nullptr;
    // Replies of the model may come after the front-end is gone; they look here first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tessary::desktop
