#include "desktop/QtFrontEnd.h"

#include "desktop/WindowPresenter.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QLibraryInfo>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
// cannot connect. The connection that proved it is kept until Qt has its own: an X server with no other client
// (a bare Xvfb) resets when its last client leaves and drops whoever connects meanwhile, and Qt would end the host.
xcb_connection_t* x11AcceptsUs(std::string& problem) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    if (error == 0)
        return connection;
    xcb_disconnect(connection);
    problem = "the X server at DISPLAY=" + environment("DISPLAY") + " refused the connection (error " +
              std::to_string(error) + ")";
    return nullptr;
}

// The Qt platform to start: the one the person chose with QT_QPA_PLATFORM, else the one for the server found.
bool choosePlatform(const platform::DisplayServer& server, std::string& chosen, std::string& problem,
                    xcb_connection_t*& held) {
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
    if (chosen != "xcb")
        return true;
    held = x11AcceptsUs(problem);
    return held != nullptr;
}

} // namespace

std::unique_ptr<QtFrontEnd> QtFrontEnd::make(const platform::DisplayServer& server, std::string& problem) {
#if !QT_CONFIG(glib)
    // The one loop waits in GLib's context, which a Qt without GLib never dispatches through.
    (void)server;
    problem = "this Qt does not dispatch its events through GLib";
    return nullptr;
#else
    std::unique_ptr<QtFrontEnd> frontEnd(new QtFrontEnd());
    if (QApplication::instance() == nullptr) {
        std::string platformName;
        if (!choosePlatform(server, platformName, problem, frontEnd->heldDisplay_))
            return nullptr;
        setenv("QT_QPA_PLATFORM", platformName.c_str(), 1);
        // The one loop needs Qt's GLib dispatcher; a leftover request for Qt's own would leave Qt's events to no one.
        unsetenv("QT_NO_GLIB");
    }
    // Qt's sources join GLib's default context when Qt starts; until then the loop waits there on its own.
    frontEnd->events_ = std::make_unique<GLibEventSource>();
    frontEnd->events_->setBeforeWaiting([frontEnd = frontEnd.get()] { frontEnd->refresh(); });
    return frontEnd;
#endif
}

void QtFrontEnd::start() {
    if (started_)
        return;
    started_ = true;
    if (QApplication::instance() == nullptr) {
        // QApplication keeps the count and the array for its whole life.
        static int argc = 1;
        static char name[] = "TessaryHost";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Tessary"));
        QApplication::setDesktopFileName(QStringLiteral("tessary"));
    }
    releaseHeldDisplay();
    // The host quits through its own menu, never because its last dialog closed.
    QApplication::setQuitOnLastWindowClosed(false);
    // Checked when made: a Qt built with GLib and QT_NO_GLIB unset always dispatches through it.
    auto* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib"))
        std::fprintf(stderr, "TessaryHost: Qt does not dispatch its events through GLib; the windows will not "
                             "respond\n");
    if (model_ != nullptr)
        makeViews();
}

void QtFrontEnd::releaseHeldDisplay() {
    if (heldDisplay_ != nullptr)
        xcb_disconnect(heldDisplay_);
    heldDisplay_ = nullptr;
}

QtFrontEnd::~QtFrontEnd() {
    releaseHeldDisplay();
    *alive_ = false;
    attach(nullptr);
    dialogs_.clear();
    events_.reset();
    application_.reset();
}

void QtFrontEnd::alertDidBegin(toolkit::AlertPresentation& alert) {
    // The alert of a launch that fails before the loop's first turn (after taking the host lock) is a real dialog
    // all the same.
    start();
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
    tray_ = nullptr;
    shown_.clear();
    model_ = model;
    if (model_ != nullptr && started_)
        makeViews();
}

void QtFrontEnd::makeViews() {
    windows_ = static_cast<WindowPresenter*>(views_.emplace_back(std::make_unique<WindowPresenter>(*model_)).get());
    StatusTray::Options trayOptions;
    trayOptions.icons = StatusTray::packagedIcons();
    // Only a launch that a person just made has something to do without a tray; any other has no timer to wake it.
    if (interactive_)
        trayOptions.noTray = [this] { showWithoutTray(); };
    auto tray = std::make_unique<StatusTray>(*model_, std::move(trayOptions));
    tray_ = tray.get();
    views_.push_back(std::move(tray));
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

namespace {

// The indexes of the first menu item with key equivalent `key`, submenus searched too; empty when there is none.
std::vector<int> menuItemWithKey(const nlohmann::json& items, const std::string& key) {
    if (!items.is_array())
        return {};
    for (std::size_t index = 0; index < items.size(); ++index) {
        const nlohmann::json& item = items[index];
        if (!item.is_object() || item.value("hidden", false) || item.value("separator", false))
            continue;
        if (item.contains("submenu")) {
            std::vector<int> inner = menuItemWithKey(item["submenu"], key);
            if (!inner.empty()) {
                inner.insert(inner.begin(), static_cast<int>(index));
                return inner;
            }
        } else if (item.value("keyEquivalent", "") == key && item.value("enabled", false)) {
            return {static_cast<int>(index)};
        }
    }
    return {};
}

// The request that selects the tab showing the symbol `image`, in whichever tab view of `element` has one.
std::optional<nlohmann::json> selectingTabWithImage(const nlohmann::json& element, const std::string& image) {
    if (!element.is_object())
        return std::nullopt;
    if (element.value("role", "") == "tabView" && element.contains("tabs") && element["tabs"].is_array()) {
        const auto& tabs = element["tabs"];
        for (std::size_t index = 0; index < tabs.size(); ++index)
            if (tabs[index].is_object() && tabs[index].value("image", nlohmann::json()) == image)
                return naming(element, {{"op", "selectTab"}, {"index", index}});
    }
    if (element.contains("children") && element["children"].is_array())
        for (const auto& child : element["children"])
            if (auto found = selectingTabWithImage(child, image))
                return found;
    return std::nullopt;
}

void notifyWithoutTray(const toolkit::DesktopFrontEnd::Wording& wording) {
    if (wording.runningTitle.empty())
        return;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr || !bus.interface()->isServiceRegistered(service).value())
        return;
    QDBusMessage notify = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"),
                                                         service, QStringLiteral("Notify"));
    // Only information: a notification never answers anything the host asks the person.
    notify << QStringLiteral("Tessary") << 0u << QString() << QString::fromStdString(wording.runningTitle)
           << QString::fromStdString(wording.runningBody) << QStringList() << QVariantMap() << -1;
    bus.asyncCall(notify);
}

} // namespace

// Settings is the menu's item with the key equivalent "," (the platform's Settings shortcut), and the Status pane
// the tab with the "checkmark.shield" symbol; both are reached through the model, as a person would.
void QtFrontEnd::showWithoutTray() {
    if (model_ == nullptr)
        return;
    notifyWithoutTray(wording_);
    std::weak_ptr<bool> alive = alive_;
    model_->perform(R"({"op":"openMenu"})", [this, alive](const std::string& text) {
        const auto reply = nlohmann::json::parse(text, nullptr, false);
        const std::vector<int> settings =
            alive.lock() && reply.is_object() ? menuItemWithKey(reply.value("menu", nlohmann::json()), ",")
                                              : std::vector<int>();
        if (settings.empty() || model_ == nullptr)
            return;
        const nlohmann::json choose{{"op", "chooseMenuItem"}, {"indexes", settings}};
        model_->perform(choose.dump(), [this, alive](const std::string&) {
            if (!alive.lock() || model_ == nullptr)
                return;
            const auto snapshot = nlohmann::json::parse(model_->snapshot(), nullptr, false);
            if (!snapshot.is_object() || !snapshot.contains("windows") || !snapshot["windows"].is_array())
                return;
            for (const auto& window : snapshot["windows"]) {
                if (!window.is_object() || !window.value("visible", false))
                    continue;
                if (auto status =
                        selectingTabWithImage(window.value("content", nlohmann::json()), "checkmark.shield")) {
                    model_->perform(status->dump(), [](const std::string&) {});
                    return;
                }
            }
        });
    });
}

} // namespace tessary::desktop
