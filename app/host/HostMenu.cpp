// The menu-bar item, its menu and the application's main menu.

#include "app/host/HostApplication.h"
#include "app/updates/UpdateController.h"
#include "core/l10n/L10n.h"

namespace tessary {

using toolkit::Menu;
using toolkit::MenuItem;

namespace {

// Action names of the status menu; the supervisor performs them.
constexpr const char* openSettingsAction = "openSettings";
constexpr const char* togglePauseAction = "togglePause";
// The action name differs from the method: installActions maps it to emergencyStop, and
// restartFromMenu to restartServices.
constexpr const char* emergencyStopAction = "emergencyStopFromMenu";
constexpr const char* restartAction = "restartFromMenu";
constexpr const char* showUpdateAction = "showAvailableUpdate";
constexpr const char* checkUpdatesAction = "checkForUpdates";
constexpr const char* quitAction = "quit";

constexpr double statusIconPoints = 18;

// An empty key leaves the entry without a shortcut.
std::shared_ptr<MenuItem> item(L10nKey title, const char* action, const char* key = "") {
    return MenuItem::make(tr(title), action, key);
}

} // namespace

// Ties each action name to a method. The entries made in buildMenu carry the same names and have
// this object as their target, so a new entry needs its handler here.
void HostApplication::installActions() {
    // The handlers belong to the supervisor itself, so they never outlive it.
    setActionHandler(openSettingsAction, [this](MenuItem&) { showSettings(std::nullopt); });
    setActionHandler(togglePauseAction, [this](MenuItem&) { togglePause(); });
    setActionHandler(emergencyStopAction, [this](MenuItem&) { emergencyStop(); });
    setActionHandler(restartAction, [this](MenuItem&) { restartServices(); });
    setActionHandler(showUpdateAction, [this](MenuItem&) { showSettings(SettingsPane::updates); });
    setActionHandler(checkUpdatesAction, [this](MenuItem&) {
        showSettings(SettingsPane::updates);
        // The pane is opened first, so that the person sees the check's progress there. updates()
        // creates the controller if this is its first use.
        updates().check(true);
    });
    setActionHandler(quitAction, [](MenuItem&) { toolkit::Application::shared().terminate(); });
}

// Needs an object already owned by a shared_ptr, because shared_from_this throws otherwise; it
// cannot be called from the constructor. The entries that change later are kept in members for
// refreshMenu.
void HostApplication::buildMenu() {
    item_ = toolkit::StatusBar::system().statusItem(toolkit::StatusBar::variableLength);
    menu_ = Menu::make();
    menu_->delegate = std::static_pointer_cast<toolkit::MenuDelegate>(shared_from_this());
    // refreshMenu sets the enabled flags itself, and automatic enabling would override them.
    menu_->autoenablesItems = false;

    pauseItem_ = item(L10nKey::menuPause, togglePauseAction);
    stopItem_ = item(L10nKey::menuEmergencyStop, emergencyStopAction, "!");
    updateItem_ = MenuItem::make("", showUpdateAction);
    // Hidden and untitled until refreshMenu finds an announced update.
    updateItem_->hidden = true;
    const std::shared_ptr<MenuItem> items[] = {
        statusLine_,
        MenuItem::separator(),
        item(L10nKey::menuSettings, openSettingsAction, ","),
        pauseItem_,
        stopItem_,
        item(L10nKey::menuRestart, restartAction),
        MenuItem::separator(),
        updateItem_,
        item(L10nKey::menuCheckUpdates, checkUpdatesAction),
        MenuItem::separator(),
        item(L10nKey::menuQuit, quitAction, "q"),
    };
    const std::weak_ptr<toolkit::Responder> target = std::static_pointer_cast<toolkit::Responder>(shared_from_this());
    for (const auto& entry : items) {
        // Separators and entries without an action get no target. The target is weak, so the menu
        // does not keep the supervisor alive through its own entries.
        if (!entry->isSeparatorItem() && !entry->action.empty())
            entry->target = target;
        menu_->addItem(entry);
    }
    item_->menu = menu_;
    // Must come after the entries are made: refreshMenu checks only item_ before it uses them.
    refreshMenu();
}

void HostApplication::menuNeedsUpdate(Menu&) {
    refreshMenu();
}

std::string HostApplication::serviceStatus() const {
    // Control is shown only in the ready state, with the number of entries in the lease; in other
    // states the stored text stands, so a failure is not hidden by a lease that is still held.
    if (serviceState_ == ServiceState::ready && !controlLease_.counts().empty())
        return tr(L10nKey::statusControlling, controlLease_.counts().size());
    return statusText_;
}

void HostApplication::refresh() {
    refreshMenu();
    // An open Settings window is refreshed here once it exists.
}

void HostApplication::refreshMenu() {
    // There is no item before buildMenu, nor after askRunningHostToReopen has removed it.
    if (!item_)
        return;
    statusLine_->title = serviceStatus();
    const bool paused = serviceState_ == ServiceState::paused;
    pauseItem_->title = tr(paused ? L10nKey::menuResume : L10nKey::menuPause);
    // A host launched paused is not running, yet the entry must work, since Resume is what starts
    // its services.
    pauseItem_->enabled = running_ || paused;
    // Also enabled during a start, before the runtime has reported "ready".
    stopItem_->enabled = running_ || serviceState_ == ServiceState::starting;
    // Reads the member and not updates(), which would create the controller just to draw the menu.
    const auto& announced = updates_ ? updates_->announced() : std::nullopt;
    updateItem_->hidden = !announced;
    if (announced)
        updateItem_->title = tr(L10nKey::menuUpdateAvailable, announced->latest);
    refreshIcon();
}

void HostApplication::refreshIcon() {
    const std::string status = serviceStatus();
    const std::string description = tr(L10nKey::statusItemAccessibility, status);
    auto button = item_ ? item_->button() : nullptr;
    if (!button)
        return;

    std::optional<toolkit::Image> image;
    if (serviceState_ == ServiceState::ready) {
        // The file is read on the first refresh in the ready state and the result is kept for
        // later ones.
        if (!statusCursorImage_) {
            auto loaded = toolkit::Image::contentsOfFile((paths_.resources() / "menu-bar-icon.png").string());
            if (loaded) {
                loaded->size = {statusIconPoints, statusIconPoints};
                // A template image is drawn from its shape alone, so it follows the menu bar's
                // light or dark look.
                loaded->isTemplate = true;
            }
            statusCursorImage_ = std::move(loaded);
        }
        image = *statusCursorImage_;
    }
    // Reached in the states other than ready, and in ready when the icon file gave no image.
    if (!image) {
        // The warning triangle stays for failed and needsPermissions, whose cases leave it
        // unchanged. The switch has no default, so a compiler can warn when a state is added
        // without a symbol.
        const char* symbol = "exclamationmark.triangle";
        switch (serviceState_) {
        case ServiceState::stopped:
            symbol = "stop.circle";
            break;
        case ServiceState::starting:
        case ServiceState::installing:
            symbol = "hourglass";
            break;
        case ServiceState::ready:
            // Only this fallback shows control by its shape; with the icon file loaded, the
            // picture stays the same and the tooltip tells.
            symbol = controlLease_.counts().empty() ? "cursorarrow.rays" : "cursorarrow.click.2";
            break;
        case ServiceState::paused:
            symbol = "pause.circle";
            break;
        case ServiceState::failed:
        case ServiceState::needsPermissions:
            break;
        }
        image = toolkit::Image::systemSymbol(symbol, description);
        if (image)
            image->isTemplate = true;
    }
    // Image and title replace each other, so the item is never blank: with neither file nor symbol
    // it shows two letters.
    if (image) {
        button->image = std::move(image);
        button->title = "";
    } else {
        button->image.reset();
        button->title = "TY";
    }
    // Set for picture and letters alike, because neither spells out the status.
    button->toolTip = description;
    button->accessibilityLabel = description;
}

// The entries here get no target, unlike those of the status menu, so the toolkit has to find who
// performs them.
std::shared_ptr<Menu> HostApplication::mainMenu() {
    auto submenu = [](const std::string& title, std::vector<std::shared_ptr<MenuItem>> items) {
        auto menu = Menu::make(title);
        for (auto& entry : items)
            menu->addItem(std::move(entry));
        // The title belongs to the submenu; the entry that holds it in the bar stays untitled.
        auto holder = MenuItem::make("");
        holder->setSubmenu(menu);
        return holder;
    };
    auto bar = Menu::make();
    // Quit uses the toolkit's own terminate action, while the status menu's Quit reaches terminate
    // through a handler.
    bar->addItem(submenu("", {item(L10nKey::menuSettings, openSettingsAction, ","), MenuItem::separator(),
                              item(L10nKey::menuQuit, toolkit::StandardAction::terminate, "q")}));
    bar->addItem(
        submenu("Edit", {MenuItem::make("Copy", "copy:", "c"), MenuItem::make("Select All", "selectAll:", "a")}));
    bar->addItem(submenu("Window", {MenuItem::make("Close", toolkit::StandardAction::performClose, "w"),
                                    MenuItem::make("Minimize", toolkit::StandardAction::performMiniaturize, "m")}));
    return bar;
}

} // namespace tessary
