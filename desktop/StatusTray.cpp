#include "desktop/StatusTray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <system_error>

namespace tessary::desktop {
namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

// A menu item's key equivalent as the shortcut shown beside it: the model's Command key is Control here.
QKeySequence shortcutOf(const std::string& key) {
    if (key.empty())
        return {};
    if (key == "return")
        return QKeySequence(Qt::Key_Return);
    if (key == "escape")
        return QKeySequence(Qt::Key_Escape);
    const QString character = QString::fromStdString(key);
    const bool shifted = character.size() == 1 && character.at(0).isUpper();
    return QKeySequence(QStringLiteral("Ctrl+") + (shifted ? QStringLiteral("Shift+") : QString()) + character);
}

// A title as a menu shows it: "&" is Qt's mnemonic marker, so a literal one is doubled.
QString menuText(const std::string& title) {
    QString text = QString::fromStdString(title);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

enum class ItemKind { separator, submenu, plain };

ItemKind kindOf(const nlohmann::json& item) {
    if (flagOf(item, "separator", false))
        return ItemKind::separator;
    const auto submenu = item.find("submenu");
    return submenu != item.end() && submenu->is_array() ? ItemKind::submenu : ItemKind::plain;
}

ItemKind kindOf(const QAction& action) {
    if (action.isSeparator())
        return ItemKind::separator;
    return action.menu() != nullptr ? ItemKind::submenu : ItemKind::plain;
}

// Whether the desktop's panels are dark, judged from the palette the desktop gives the application.
bool darkPanels() {
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

QColor templateColor() {
    return darkPanels() ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x20, 0x20, 0x20);
}

} // namespace

StatusTray::StatusTray(toolkit::ModelAccess& model, Options options)
    : model_(model), options_(std::move(options)), menu_(std::make_unique<QMenu>()) {
    menu_->setTitle(QStringLiteral("Tessary"));
    // Just before the menu opens, the model brings it up to date (its menuNeedsUpdate), as on the automation socket.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { menuAboutToShow(); });
    if (options_.noTray) {
        noTrayTimer_ = std::make_unique<QTimer>();
        noTrayTimer_->setSingleShot(true);
        connect(noTrayTimer_.get(), &QTimer::timeout, this, [this] {
            if (!icon_ && options_.noTray)
                options_.noTray();
        });
        noTrayTimer_->start(options_.noTrayDelayMilliseconds);
    }
    if (!options_.watchSessionBus) {
        makeIcon();
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    watcher_ = std::make_unique<QDBusServiceWatcher>(watcherService, bus,
                                                     QDBusServiceWatcher::WatchForRegistration |
                                                         QDBusServiceWatcher::WatchForUnregistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, &StatusTray::watcherRegistered);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this, &StatusTray::watcherUnregistered);
    bus.connect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(statusNotifierHostRegistered()));
    if (bus.interface() != nullptr && bus.interface()->isServiceRegistered(watcherService).value())
        watcherRegistered();
}

StatusTray::~StatusTray() {
    if (icon_)
        icon_->hide();
    icon_.reset();
    watcher_.reset();
}

std::filesystem::path StatusTray::packagedIcons() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    // Contents/MacOS/TessaryHost → Contents/Resources/tray
    return executable.parent_path().parent_path() / "Resources" / "tray";
}

bool StatusTray::waitsForTray() const {
    return noTrayTimer_ && noTrayTimer_->isActive();
}

bool StatusTray::trayShown() const {
    return icon_ && icon_->isVisible() && watcherThere_;
}

void StatusTray::watcherRegistered() {
    watcherThere_ = true;
    askWhetherTrayIsThere();
}

void StatusTray::watcherUnregistered() {
    watcherThere_ = false;
}

void StatusTray::statusNotifierHostRegistered() {
    if (watcherThere_ && !icon_)
        askWhetherTrayIsThere();
}

// The watcher is there; whether something shows its items is its IsStatusNotifierHostRegistered. Asked without
// blocking the host's loop.
void StatusTray::askWhetherTrayIsThere() {
    QDBusMessage get = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError() || !reply.value().variant().toBool() || !watcherThere_)
            return;
        if (!icon_) {
            makeIcon();
            return;
        }
        // A watcher that came back knows nothing of the items it had: register the item with it again.
        icon_->hide();
        if (!item_.is_null())
            icon_->show();
    });
}

void StatusTray::makeIcon() {
    // A tray is there: the wait for one is over, and would only wake the idle host when it ran out.
    if (noTrayTimer_)
        noTrayTimer_->stop();
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setContextMenu(menu_.get());
    // A click on the icon itself opens the menu too, where the desktop sends one (most show the menu on their own).
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && icon_)
            menu_->popup(QCursor::pos());
    });
    if (!item_.is_null()) {
        const nlohmann::json item = std::exchange(item_, nlohmann::json());
        showItem(item);
    }
}

void StatusTray::show(const nlohmann::json& snapshot) {
    const auto item = snapshot.find("statusItem");
    showItem(item != snapshot.end() && item->is_object() ? *item : nlohmann::json());
    const auto menu = snapshot.find("menu");
    menuItems_ = menu != snapshot.end() && menu->is_array() ? *menu : nlohmann::json::array();
    fillMenu(*menu_, menuItems_, {});
    // During a modal session the model takes no menu request: nothing in the menu works until the alert is answered.
    const bool modal = flagOf(snapshot, "modal", false);
    for (QAction* action : menu_->actions())
        if (modal)
            action->setEnabled(false);
}

void StatusTray::showItem(const nlohmann::json& item) {
    if (item.is_null()) {
        item_ = nullptr;
        if (icon_)
            icon_->hide();
        return;
    }
    if (!icon_) {
        item_ = item;
        return;
    }
    const QString file = iconFor(item.contains("image") ? item["image"] : nlohmann::json());
    if (file != iconFile_ || item_.is_null()) {
        iconFile_ = file;
        QIcon icon;
        const std::string named = item.contains("image") && item["image"].is_string() ? item["image"].get<std::string>() : "";
        if (flagOf(item, "template", false) && file == QString::fromStdString(named)) {
            // A template image of the model's own: its shape, in the colour that suits the panel.
            QImage image(file);
            image = image.convertToFormat(QImage::Format_ARGB32);
            const QColor color = templateColor();
            for (int y = 0; y < image.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x)
                    line[x] = qRgba(color.red(), color.green(), color.blue(), qAlpha(line[x]));
            }
            icon.addPixmap(QPixmap::fromImage(image));
        } else {
            icon.addFile(file);
            const QString twice = file.left(file.size() - 4) + QStringLiteral("@2x.png");
            if (QFileInfo::exists(twice))
                icon.addFile(twice);
        }
        icon_->setIcon(icon);
    }
    const QString toolTip = QString::fromStdString(textOf(item, "toolTip"));
    if (icon_->toolTip() != toolTip)
        icon_->setToolTip(toolTip);
    item_ = item;
    if (!icon_->isVisible())
        icon_->show();
}

// The file for the status item's image: the drawn icon of a symbol, the model's own picture for a file, and the
// package's own mark when the item shows a title or a symbol we have not drawn.
QString StatusTray::iconFor(const nlohmann::json& image) const {
    const std::string variant = darkPanels() ? "-dark.png" : "-light.png";
    const std::string name = image.is_string() ? image.get<std::string>() : std::string();
    if (!name.empty() && name.front() == '/') {
        if (QFileInfo::exists(QString::fromStdString(name)))
            return QString::fromStdString(name);
    } else if (!name.empty() && name.find('/') == std::string::npos) {
        const auto drawn = options_.icons / (name + variant);
        if (std::filesystem::exists(drawn))
            return QString::fromStdString(drawn.string());
    }
    return QString::fromStdString((options_.icons / ("tessary" + variant)).string());
}

void StatusTray::menuAboutToShow() {
    model_.perform(R"({"op":"openMenu"})", [this](const std::string& text) {
        const auto reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_object() && flagOf(reply, "ok", false) && reply.contains("menu") && reply["menu"].is_array()) {
            menuItems_ = reply["menu"];
            fillMenu(*menu_, menuItems_, {});
        }
    });
}

// Shows `items` in `menu`, changing the actions in place while the menu keeps its shape, so that a desktop that
// holds on to the items (the D-Bus menu of the tray) keeps naming the same ones; another shape rebuilds the menu.
void StatusTray::fillMenu(QMenu& menu, const nlohmann::json& items, const std::vector<int>& path) {
    QList<QAction*> actions = menu.actions();
    bool sameShape = actions.size() == static_cast<qsizetype>(items.size());
    for (std::size_t index = 0; sameShape && index < items.size(); ++index)
        sameShape = items[index].is_object() && kindOf(items[index]) == kindOf(*actions[qsizetype(index)]);
    if (!sameShape) {
        for (QAction* action : actions) {
            if (QMenu* submenu = action->menu())
                submenu->deleteLater();
            menu.removeAction(action);
            action->deleteLater();
        }
        actions.clear();
        for (const auto& item : items) {
            auto* action = new QAction(&menu);
            if (!item.is_object() || kindOf(item) == ItemKind::separator) {
                action->setSeparator(true);
            } else if (kindOf(item) == ItemKind::submenu) {
                action->setMenu(new QMenu());
            } else {
                connect(action, &QAction::triggered, this, [this, action] {
                    const QVariantList indexes = action->data().toList();
                    std::vector<int> chosen;
                    for (const QVariant& index : indexes)
                        chosen.push_back(index.toInt());
                    // A check mark follows the model, not the click: put it back until the model says otherwise.
                    action->setChecked(action->property("modelChecked").toBool());
                    choose(chosen, action->property("modelTitle").toString().toStdString());
                });
            }
            menu.addAction(action);
            actions.push_back(action);
        }
    }
    for (std::size_t index = 0; index < items.size(); ++index) {
        const nlohmann::json& item = items[index];
        QAction* action = actions[qsizetype(index)];
        if (!item.is_object())
            continue;
        action->setVisible(!flagOf(item, "hidden", false));
        if (action->isSeparator())
            continue;
        std::vector<int> itemPath = path;
        itemPath.push_back(static_cast<int>(index));
        QVariantList indexes;
        for (const int step : itemPath)
            indexes.push_back(step);
        action->setData(indexes);
        const std::string title = textOf(item, "title");
        action->setProperty("modelTitle", QString::fromStdString(title));
        action->setText(menuText(title));
        action->setEnabled(flagOf(item, "enabled", true));
        const std::string state = textOf(item, "state");
        action->setCheckable(state == "on" || state == "mixed");
        action->setChecked(state == "on");
        action->setProperty("modelChecked", state == "on");
        action->setShortcut(shortcutOf(textOf(item, "keyEquivalent")));
        if (QMenu* submenu = action->menu()) {
            submenu->setTitle(action->text());
            fillMenu(*submenu, item["submenu"], itemPath);
        }
    }
}

void StatusTray::choose(const std::vector<int>& path, const std::string& title) {
    // By position and title together: the position names exactly one item even where two share a title, and the
    // title makes the model refuse an item that changed since the menu showed it.
    const nlohmann::json request{{"op", "chooseMenuItem"}, {"indexes", path}, {"title", title}};
    model_.perform(request.dump(), [](const std::string&) {});
}

} // namespace tessary::desktop
