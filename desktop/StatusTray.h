#pragma once

#include "desktop/SnapshotView.h"
#include "toolkit/FrontEnd.h"

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace tessary::desktop {

// The model's status item as a tray icon: a StatusNotifierItem on the session bus (QSystemTrayIcon), with the
// item's icon, tool tip and menu. What the person chooses goes back to the model as the automation socket's
// requests; nothing of the model's is kept beyond the widgets that show it.
//
// Qt decides once, when the first QSystemTrayIcon is made, whether the desktop has a tray: made before a
// StatusNotifierWatcher with a host is on the bus, it would never appear. So the icon is made only once the watcher
// is there (at start, or whenever it appears later), and registered again when a watcher comes back after it left.
class StatusTray final : public QObject, public SnapshotView {
    Q_OBJECT

public:
    struct Options {
        // The folder of the icons (the package's Contents/Resources/tray): SYMBOL-light.png, SYMBOL-dark.png and
        // their @2x forms.
        std::filesystem::path icons;
        // Whether to wait for a StatusNotifierWatcher on the session bus; without, the icon is made at once (Qt's
        // offscreen platform, which has no tray but keeps what the icon would show).
        bool watchSessionBus = true;
        // Runs once when no tray has appeared `noTrayDelayMilliseconds` after start.
        std::function<void()> noTray;
        int noTrayDelayMilliseconds = 2500;
    };

    StatusTray(toolkit::ModelAccess& model, Options options);
    ~StatusTray() override;

    void show(const nlohmann::json& snapshot) override;

    // Whether the wait for a tray still runs: its timer is the one thing that would wake an idle host.
    bool waitsForTray() const;

    // The icon once the desktop has a tray (null before); its context menu is menu().
    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }
    // The file the icon shows now (its 1x form), for tests and for whoever wonders which icon is up.
    const QString& iconFile() const { return iconFile_; }
    // Whether the icon has registered with a watcher that is there now, as far as this process knows.
    bool trayShown() const;

    // The folder of the icons in the package around the running executable.
    static std::filesystem::path packagedIcons();

private Q_SLOTS:
    void watcherRegistered();
    void watcherUnregistered();
    void statusNotifierHostRegistered();

private:
    void askWhetherTrayIsThere();
    void makeIcon();
    void showItem(const nlohmann::json& item);
    void menuAboutToShow();
    void fillMenu(QMenu& menu, const nlohmann::json& items, const std::vector<int>& path);
    void choose(const std::vector<int>& path, const std::string& title);
    QString iconFor(const nlohmann::json& image) const;

    toolkit::ModelAccess& model_;
    Options options_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    std::unique_ptr<QTimer> noTrayTimer_;
    // What the icon shows; kept only to apply the next snapshot's item, never read as the model's state.
    nlohmann::json item_;
    nlohmann::json menuItems_;
    QString iconFile_;
    bool watcherThere_ = false;
};

} // namespace tessary::desktop
