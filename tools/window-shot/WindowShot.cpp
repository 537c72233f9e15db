// tessary-window-shot: writes a picture of a real window on an X display, as the person sees it, for the README's
// pictures of the desktop front-end (scripts/screenshots --desktop).
//
//   tessary-window-shot --title TITLE --output FILE.png [--wait SECONDS]
//   tessary-window-shot --popup --output FILE.png [--wait SECONDS]
//
// The window is the viewable top-level window whose title is exactly TITLE, or with --popup the first viewable
// pop-up (a menu: a window the window manager does not manage), waited for up to SECONDS, 10 by default. The picture is written beside FILE and renamed into place, so a reader never sees half of it.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <xcb/xcb.h>

namespace {

std::string propertyText(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
    std::string text;
    if (reply != nullptr) {
        text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
    return text;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

// Top-level windows are the root's children, or one level below them where a window manager reparents them. An
// empty title finds a pop-up.
std::optional<xcb_window_t> findWindow(xcb_connection_t* connection, xcb_window_t parent, const std::string& title,
                                       int depth) {
    auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr);
    if (tree == nullptr)
        return std::nullopt;
    const xcb_atom_t netName = atom(connection, "_NET_WM_NAME");
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int index = 0; index < xcb_query_tree_children_length(tree) && !found; ++index) {
        const xcb_window_t child = children[index];
        auto* attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, child), nullptr);
        const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        const bool overrideRedirect = attributes != nullptr && attributes->override_redirect;
        std::free(attributes);
        if (!viewable)
            continue;
        if (title.empty() ? overrideRedirect
                          : propertyText(connection, child, netName) == title ||
                                propertyText(connection, child, XCB_ATOM_WM_NAME) == title)
            found = child;
        else if (depth > 0)
            found = findWindow(connection, child, title, depth - 1);
    }
    std::free(tree);
    return found;
}

int usage() {
    std::fprintf(stderr, "usage: tessary-window-shot (--title TITLE | --popup) --output FILE.png [--wait SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string title;
    std::string output;
    double wait = 10;
    bool popup = false;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--popup") {
            popup = true;
            continue;
        }
        if (index + 1 >= argc)
            return usage();
        const std::string value = argv[++index];
        if (option == "--title")
            title = value;
        else if (option == "--output")
            output = value;
        else if (option == "--wait")
            wait = std::atof(value.c_str());
        else
            return usage();
    }
    if (title.empty() == !popup || output.empty())
        return usage();

    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication application(argc, argv);
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "tessary-window-shot: no X display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    std::optional<xcb_window_t> window;
    while (!(window = findWindow(connection, root, title, 1)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    xcb_disconnect(connection);
    if (!window) {
        if (popup)
            std::fprintf(stderr, "tessary-window-shot: no pop-up is on the screen\n");
        else
            std::fprintf(stderr, "tessary-window-shot: no window titled \"%s\" is on the screen\n", title.c_str());
        return 1;
    }
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(*window);
    const QString temporary = QString::fromStdString(output + ".partial");
    if (picture.isNull() || !picture.save(temporary, "PNG") ||
        std::rename(temporary.toStdString().c_str(), output.c_str()) != 0) {
        std::remove(temporary.toStdString().c_str());
        std::fprintf(stderr, "tessary-window-shot: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
