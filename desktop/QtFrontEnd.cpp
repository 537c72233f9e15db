#include "desktop/QtFrontEnd.h"

#include "desktop/WindowPresenter.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <cstdlib>
#include <xcb/xcb.h>

namespace tessary::desktop {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Whether Qt has the platform plugin `name`: a missing plugin ends the process inside QApplication.
bool hasPlatformPlugin(const std::string& name) {
    const QString file = name == "wayland" ? QStringLiteral("libqwayland-generic.so")
                                           : QStringLiteral("libq%1.so").arg(QString::fromStdString(name));
    QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath)};
    folders += QString::fromStdString(environment("QT_PLUGIN_PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& folder : folders)
        if (QDir(folder).exists(QStringLiteral("platforms/") + file))
            return true;
    return false;
}

// The X server must let us in (an authority it accepts), not only take the connection: Qt ends the process when it
// cannot connect.
bool x11AcceptsUs(std::string& problem) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0)
        problem = "the X server at DISPLAY=" + environment("DISPLAY") + " refused the connection (error " +
                  std::to_string(error) + ")";
    return error == 0;
}

// The Qt platform to start: the one the person chose with QT_QPA_PLATFORM, else the one for the server found.
bool choosePlatform(const platform::DisplayServer& server, std::string& chosen, std::string& problem) {
    chosen = environment("QT_QPA_PLATFORM");
    if (chosen.empty()) {
        // A Wayland session without Qt's Wayland plugin still has its X server.
        const bool wayland = server.kind == platform::DisplayServer::Kind::wayland &&
                             (hasPlatformPlugin("wayland") || environment("DISPLAY").empty());
        chosen.append(wayland ? "wayland" : "xcb");
    }
    // A list or a plugin with options is the person's own choice, taken as it stands.
    const bool single = chosen.find_first_of(";:") == std::string::npos;
    if (single && !hasPlatformPlugin(chosen)) {
        problem = "Qt has no \"" + chosen + "\" platform plugin" +
                  (chosen == "wayland" ? " (Debian: qt6-wayland)" : "");
        return false;
    }
    return chosen != "xcb" || x11AcceptsUs(problem);
}

} // namespace

std::unique_ptr<QtFrontEnd> QtFrontEnd::make(const platform::DisplayServer& server, std::string& problem) {
    std::unique_ptr<QtFrontEnd> frontEnd(new QtFrontEnd());
    if (QApplication::instance() == nullptr) {
        std::string platformName;
        if (!choosePlatform(server, platformName, problem))
            return nullptr;
        setenv("QT_QPA_PLATFORM", platformName.c_str(), 1);
        // The one loop needs Qt's GLib dispatcher; a leftover request for Qt's own would leave Qt's events to no one.
        unsetenv("QT_NO_GLIB");
        // QApplication keeps the count and the array for its whole life.
        static int argc = 1;
        static char name[] = "TessaryHost";
        static char* argv[] = {name, nullptr};
        frontEnd->application_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Tessary"));
        QApplication::setDesktopFileName(QStringLiteral("tessary"));
    }
    // The host quits through its own menu, never because its last dialog closed.
    QApplication::setQuitOnLastWindowClosed(false);
    auto* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) {
        problem = "Qt does not dispatch its events through GLib here";
        return nullptr;
    }
    frontEnd->events_ = std::make_unique<GLibEventSource>();
    frontEnd->events_->setBeforeWaiting([frontEnd = frontEnd.get()] { frontEnd->refresh(); });
    return frontEnd;
}

QtFrontEnd::~QtFrontEnd() {
    attach(nullptr);
    dialogs_.clear();
    events_.reset();
    application_.reset();
}

void QtFrontEnd::alertDidBegin(toolkit::AlertPresentation& alert) {
    auto dialog = std::make_unique<AlertDialog>(alert);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialogs_.emplace_back(&alert, std::move(dialog));
}

void QtFrontEnd::alertDidEnd(toolkit::AlertPresentation& alert) {
    for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it)
        if (it->first == &alert) {
            it->second->finish();
            dialogs_.erase(it);
            break;
        }
    // The dialog below, if any, is the one in front again.
    if (AlertDialog* front = frontDialog()) {
        front->raise();
        front->activateWindow();
    }
}

void QtFrontEnd::attach(toolkit::ModelAccess* model) {
    if (model == model_)
        return;
    views_.clear();
    windows_ = nullptr;
    shown_.clear();
    model_ = model;
    if (model == nullptr)
        return;
    windows_ = static_cast<WindowPresenter*>(views_.emplace_back(std::make_unique<WindowPresenter>(*model)).get());
}

void QtFrontEnd::refresh() {
    // A view's update may run the loop (a widget that processes events); the outer refresh finishes the work.
    if (model_ == nullptr || views_.empty() || refreshing_)
        return;
    refreshing_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{refreshing_};
    std::string snapshot = model_->snapshot();
    if (snapshot == shown_)
        return;
    const auto parsed = nlohmann::json::parse(snapshot, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return;
    shown_ = std::move(snapshot);
    for (const auto& view : views_)
        view->show(parsed);
}

} // namespace tessary::desktop
