#include "tools/standins/X11Desktop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <png.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace tessary::standins {
namespace {

// Frees what xcb hands out with malloc.
template <typename T> struct Reply {
    T* value = nullptr;
    explicit Reply(T* reply) : value(reply) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

constexpr std::uint32_t keysymShiftL = 0xffe1;
constexpr std::uint32_t keysymReturn = 0xff0d;
constexpr std::uint32_t keysymTab = 0xff09;

// Keysyms of the keys a caller names, beyond single characters.
const std::map<std::string, std::uint32_t>& namedKeysyms() {
    static const std::map<std::string, std::uint32_t> names{
        {"Return", keysymReturn}, {"Enter", keysymReturn}, {"Escape", 0xff1b},    {"Tab", keysymTab},
        {"BackSpace", 0xff08},    {"Delete", 0xffff},      {"Home", 0xff50},      {"End", 0xff57},
        {"Left", 0xff51},         {"Up", 0xff52},          {"Right", 0xff53},     {"Down", 0xff54},
        {"Page_Up", 0xff55},      {"Page_Down", 0xff56},   {"Insert", 0xff63},    {"space", 0x20},
        {"F1", 0xffbe},           {"F2", 0xffbf},          {"F3", 0xffc0},        {"F4", 0xffc1},
        {"F5", 0xffc2},           {"F6", 0xffc3},          {"F7", 0xffc4},        {"F8", 0xffc5},
        {"F9", 0xffc6},           {"F10", 0xffc7},         {"F11", 0xffc8},       {"F12", 0xffc9}};
    return names;
}

const std::map<std::string, std::uint32_t>& modifierKeysyms() {
    static const std::map<std::string, std::uint32_t> names{
        {"shift", keysymShiftL}, {"control", 0xffe3}, {"alt", 0xffe9}, {"super", 0xffeb}};
    return names;
}

// The keysym of one Unicode character: Latin-1 as itself, the rest in the Unicode range of keysyms.
std::uint32_t keysymOf(char32_t character) {
    if (character == U'\n')
        return keysymReturn;
    if (character == U'\t')
        return keysymTab;
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
        return std::uint32_t(character);
    return 0x01000000u + std::uint32_t(character);
}

// Decodes UTF-8; false at the first malformed sequence.
bool decodeUtf8(const std::string& text, std::u32string& characters) {
    for (std::size_t index = 0; index < text.size();) {
        const auto lead = static_cast<unsigned char>(text[index]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || index + std::size_t(length) > text.size())
            return false;
        char32_t value = length == 1 ? lead : lead & (0x7f >> length);
        for (int next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(text[index + std::size_t(next)]);
            if ((byte & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (byte & 0x3f);
        }
        if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
        characters.push_back(value);
        index += std::size_t(length);
    }
    return true;
}

int shiftOf(std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

// The server's keyboard mapping, and the keys it leaves free for characters it lacks.
struct X11Desktop::Keyboard {
    std::uint8_t minimum = 0;
    std::uint8_t maximum = 0;
    int perKeycode = 0;
    std::vector<std::uint32_t> keysyms; // (maximum - minimum + 1) × perKeycode
    std::vector<std::pair<std::uint8_t, std::uint32_t>> lent; // keys lent to characters, oldest first

    std::uint32_t at(std::uint8_t keycode, int column) const {
        return keysyms[std::size_t(keycode - minimum) * std::size_t(perKeycode) + std::size_t(column)];
    }
    // The key and whether Shift is needed for `keysym`; nothing when no key has it in its first two columns.
    std::optional<std::pair<std::uint8_t, bool>> find(std::uint32_t keysym) const {
        for (int column = 0; column < std::min(perKeycode, 2); ++column)
            for (int keycode = minimum; keycode <= maximum; ++keycode)
                if (at(std::uint8_t(keycode), column) == keysym)
                    return std::pair{std::uint8_t(keycode), column == 1};
        return std::nullopt;
    }
    void set(std::uint8_t keycode, const std::vector<std::uint32_t>& symbols) {
        std::copy(symbols.begin(), symbols.end(),
                  keysyms.begin() + std::ptrdiff_t(std::size_t(keycode - minimum) * std::size_t(perKeycode)));
    }
    bool isLent(std::uint32_t keysym) const {
        return std::any_of(lent.begin(), lent.end(), [&](const auto& entry) { return entry.second == keysym; });
    }
    // How many keys characters may have at once: the free ones and those lent already.
    std::size_t lendable() const {
        std::size_t count = lent.size();
        for (int keycode = minimum; keycode <= maximum; ++keycode)
            if (std::all_of(keysyms.begin() + std::ptrdiff_t(std::size_t(keycode - minimum) * std::size_t(perKeycode)),
                            keysyms.begin() + std::ptrdiff_t(std::size_t(keycode - minimum + 1) * std::size_t(perKeycode)),
                            [](std::uint32_t keysym) { return keysym == 0; }))
                ++count;
        return count;
    }
    // A key with no symbol at all, which may be lent to a character.
    std::optional<std::uint8_t> spare() const {
        for (int keycode = maximum; keycode >= minimum; --keycode) {
            bool empty = true;
            for (int column = 0; column < perKeycode && empty; ++column)
                empty = at(std::uint8_t(keycode), column) == 0;
            if (empty)
                return std::uint8_t(keycode);
        }
        return std::nullopt;
    }
};

std::unique_ptr<X11Desktop> X11Desktop::connect(std::string& problem) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        problem = "not supported on this display: no X display (DISPLAY is not set)";
        return nullptr;
    }
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        problem = std::string("not supported on this display: the X server at DISPLAY=") + display +
                  " does not accept a connection";
        return nullptr;
    }
    std::unique_ptr<X11Desktop> desktop(new X11Desktop());
    desktop->connection_ = connection;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; index < screenNumber && screens.rem > 0; ++index)
        xcb_screen_next(&screens);
    desktop->root_ = screens.data->root;
    desktop->screenWidth_ = screens.data->width_in_pixels;
    desktop->screenHeight_ = screens.data->height_in_pixels;
    desktop->rootDepth_ = screens.data->root_depth;
    desktop->rootVisual_ = screens.data->root_visual;

    Reply<xcb_test_get_version_reply_t> test(
        xcb_test_get_version_reply(connection, xcb_test_get_version(connection, 2, 1), nullptr));
    if (!test) {
        problem = "not supported on this display: the X server has no XTEST extension for input";
        return nullptr;
    }
    Reply<xcb_res_query_version_reply_t> res(
        xcb_res_query_version_reply(connection, xcb_res_query_version(connection, 1, 2), nullptr));
    desktop->resExtension_ = res && (res->server_major > 1 || res->server_minor >= 2);

    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto keyboard = std::make_unique<Keyboard>();
    keyboard->minimum = setup->min_keycode;
    keyboard->maximum = setup->max_keycode;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        connection,
        xcb_get_keyboard_mapping(connection, keyboard->minimum,
                                 std::uint8_t(keyboard->maximum - keyboard->minimum + 1)),
        nullptr));
    if (!mapping) {
        problem = "not supported on this display: the keyboard mapping cannot be read";
        return nullptr;
    }
    keyboard->perKeycode = mapping->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.value);
    keyboard->keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.value));
    desktop->keyboard_ = std::move(keyboard);
    return desktop;
}

X11Desktop::~X11Desktop() {
    if (connection_ == nullptr)
        return;
    // The keys lent to characters are free again, as they were found.
    if (keyboard_) {
        std::vector<xcb_keysym_t> none(std::size_t(keyboard_->perKeycode), 0);
        for (const auto& lent : keyboard_->lent)
            xcb_change_keyboard_mapping(connection_, 1, lent.first, std::uint8_t(none.size()), none.data());
        xcb_flush(connection_);
    }
    xcb_disconnect(connection_);
}

std::uint32_t X11Desktop::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 1, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : std::uint32_t(XCB_ATOM_NONE);
}

bool X11Desktop::broken() const {
    return xcb_connection_has_error(connection_) != 0;
}

bool X11Desktop::internListingAtoms() {
    if (listingAtoms_.interned)
        return true;
    // Created when missing (not only looked up): a name interned by nobody yet would otherwise stay unknown to this
    // connection after a window manager or client interns it. Atoms outlive every connection of the server, so the
    // numbers stay right for this one's life.
    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "_NET_WM_PID"};
    std::uint32_t* slots[] = {&listingAtoms_.clientList, &listingAtoms_.name, &listingAtoms_.pid};
    xcb_intern_atom_cookie_t cookies[3];
    for (std::size_t index = 0; index < 3; ++index)
        cookies[index] = xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(names[index])), names[index]);
    bool all = true;
    for (std::size_t index = 0; index < 3; ++index) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookies[index], nullptr));
        *slots[index] = reply ? reply->atom : std::uint32_t(XCB_ATOM_NONE);
        all = all && reply && reply->atom != XCB_ATOM_NONE;
    }
    listingAtoms_.interned = all;
    return all;
}

namespace {

// The text of a property whose reply is `reply` (8-bit data), else empty.
std::string listedText(const Reply<xcb_get_property_reply_t>& reply) {
    if (!reply || reply->format != 8)
        return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.value)),
                       std::size_t(xcb_get_property_value_length(reply.value)));
}

// Asks for a text property; without the property's atom there is nothing to ask.
std::optional<xcb_get_property_cookie_t> askText(xcb_connection_t* connection, std::uint32_t window,
                                                 std::uint32_t property) {
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    return xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
}

Reply<xcb_get_property_reply_t> propertyReply(xcb_connection_t* connection,
                                              const std::optional<xcb_get_property_cookie_t>& cookie) {
    return Reply<xcb_get_property_reply_t>(cookie ? xcb_get_property_reply(connection, *cookie, nullptr) : nullptr);
}

// What a window's requests of the listing's second stage are waiting on.
struct PendingWindow {
    std::uint32_t id = 0;
    xcb_get_window_attributes_cookie_t attributes{};
    std::optional<xcb_get_property_cookie_t> netName;
    std::optional<xcb_get_property_cookie_t> name;
    std::optional<xcb_get_property_cookie_t> wmClass;
    std::optional<xcb_get_property_cookie_t> pid;
    std::optional<xcb_res_query_client_ids_cookie_t> client;
    xcb_get_geometry_cookie_t geometry{};
    xcb_translate_coordinates_cookie_t origin{};
};

// Drops the replies of a window left out before they were read, so that none stays queued on the connection.
void discardReplies(xcb_connection_t* connection, const PendingWindow& asked) {
    const auto drop = [&](unsigned int sequence) { xcb_discard_reply(connection, sequence); };
    drop(asked.attributes.sequence);
    for (const auto* text : {&asked.netName, &asked.name, &asked.wmClass, &asked.pid})
        if (*text)
            drop((*text)->sequence);
    if (asked.client)
        drop(asked.client->sequence);
    drop(asked.geometry.sequence);
    drop(asked.origin.sequence);
}

// The events of a window that change what a listing says of it: its properties (names, class, process), its
// geometry, mapping and parent, and the focus entering or leaving it or a window inside it.
constexpr std::uint32_t watchedWindowEvents =
    XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE;

// Asks for the events of the candidates not watched yet. Only the listing after this one is sure to see what they say
// of themselves: a change made between this listing's questions and this request raised no event of ours.
void watchWindows(xcb_connection_t* connection, const std::vector<std::uint32_t>& candidates,
                  std::set<std::uint32_t>& watched, bool& newlyWatched) {
    std::set<std::uint32_t> now(candidates.begin(), candidates.end());
    for (const std::uint32_t id : now)
        if (!watched.contains(id)) {
            // Unchecked: a window that is gone by now answers with an error, read and dropped with the events.
            xcb_change_window_attributes(connection, id, XCB_CW_EVENT_MASK, &watchedWindowEvents);
            newlyWatched = true;
        }
    // A window that left the list and comes back is asked for again, which costs nothing.
    watched = std::move(now);
    xcb_flush(connection);
}

} // namespace

void X11Desktop::watch() {
    if (watching_)
        return;
    internListingAtoms();
    // The root tells of its children (top-level windows and window manager frames) coming, going, moving and
    // restacking, of the window manager's client list, and of the focus moving to it or to nothing.
    const std::uint32_t rootEvents =
        XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &rootEvents);
    xcb_flush(connection_);
    watching_ = true;
    newlyWatched_ = true;
}

int X11Desktop::descriptor() const {
    return xcb_get_file_descriptor(connection_);
}

bool X11Desktop::takeChanges() {
    bool changed = std::exchange(newlyWatched_, false);
    const ListingAtoms& atoms = listingAtoms_;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const std::uint32_t atom = reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom;
            changed = changed || atom == XCB_ATOM_WM_NAME || atom == XCB_ATOM_WM_CLASS || atom == atoms.name ||
                      atom == atoms.pid || atom == atoms.clientList;
            break;
        }
        case XCB_DESTROY_NOTIFY:
            watched_.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
            changed = true;
            break;
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_CONFIGURE_NOTIFY:
        case XCB_REPARENT_NOTIFY:
        case XCB_GRAVITY_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
            changed = true;
            break;
        default:
            // Errors of requests about windows that were gone (a listing reads its own replies; these come from
            // the requests that ask for events), and events no listing shows.
            break;
        }
        std::free(event);
    }
    return changed && watching_;
}

// Every request of a stage goes out for all windows before the first reply is awaited, so that a listing costs one
// round trip to the server, two when windows are new (and the focus walk's), rather than several per window. Every
// reply asked for is read or discarded, even of a window then left out, so that none stays queued on the
// connection. A window that goes away during a listing is simply not listed: its replies are errors.
std::vector<X11Desktop::Window> X11Desktop::windows() {
    internListingAtoms();
    const ListingAtoms atoms = listingAtoms_;

    // What every candidate is: all asked at once.
    const auto ask = [&](std::uint32_t id) {
        PendingWindow asked;
        asked.id = id;
        asked.attributes = xcb_get_window_attributes(connection_, id);
        asked.netName = askText(connection_, id, atoms.name);
        asked.name = askText(connection_, id, XCB_ATOM_WM_NAME);
        asked.wmClass = askText(connection_, id, XCB_ATOM_WM_CLASS);
        asked.geometry = xcb_get_geometry(connection_, id);
        asked.origin = xcb_translate_coordinates(connection_, id, root_, 0, 0);
        if (atoms.pid != XCB_ATOM_NONE)
            asked.pid = xcb_get_property(connection_, 0, id, atoms.pid, XCB_ATOM_CARDINAL, 0, 1);
        // Many toolkits set no _NET_WM_PID, and the server knows the process of a local client. It is asked along
        // with the rest, whether or not the property turns out to be there, which saves the listing a round trip.
        if (resExtension_) {
            const xcb_res_client_id_spec_t wanted{id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            asked.client = xcb_res_query_client_ids(connection_, 1, &wanted);
        }
        return asked;
    };

    // Stage 1: the window manager's client list, the root's children in case there is none, and the focus.
    std::optional<xcb_get_property_cookie_t> clientsAsked;
    if (atoms.clientList != XCB_ATOM_NONE)
        clientsAsked = xcb_get_property(connection_, 0, root_, atoms.clientList, XCB_ATOM_WINDOW, 0, 4096);
    const xcb_query_tree_cookie_t treeAsked = xcb_query_tree(connection_, root_);
    const xcb_get_input_focus_cookie_t focusAsked = xcb_get_input_focus(connection_);
    // The windows of the last listing are mostly those of this one: asked about in the same round trip as the list
    // itself, after it, so that what is learnt of them is no older than the list. Those no longer on it are
    // discarded; new ones are asked about once the list is known.
    std::multimap<std::uint32_t, PendingWindow> prefetched;
    for (const std::uint32_t id : lastCandidates_)
        prefetched.emplace(id, ask(id));

    std::vector<std::uint32_t> candidates;
    bool managed = false;
    const Reply<xcb_get_property_reply_t> clients = propertyReply(connection_, clientsAsked);
    if (clients && clients->format == 32 && xcb_get_property_value_length(clients.value) > 0) {
        const auto* ids = static_cast<const std::uint32_t*>(xcb_get_property_value(clients.value));
        candidates.assign(ids, ids + xcb_get_property_value_length(clients.value) / 4);
        managed = true;
        xcb_discard_reply(connection_, treeAsked.sequence);
    } else {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, treeAsked, nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.value);
            candidates.assign(children, children + xcb_query_tree_children_length(tree.value));
        }
    }
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(connection_, focusAsked, nullptr));
    std::uint32_t focused = focus ? focus->focus : 0;

    // Stage 2: what the windows that were not asked about yet are.
    std::vector<PendingWindow> pending;
    pending.reserve(candidates.size());
    for (const std::uint32_t id : candidates) {
        const auto early = prefetched.find(id);
        if (early != prefetched.end()) {
            pending.push_back(early->second);
            prefetched.erase(early);
        } else {
            pending.push_back(ask(id));
        }
    }
    for (const auto& [id, asked] : prefetched)
        discardReplies(connection_, asked);
    lastCandidates_ = candidates;
    if (watching_)
        watchWindows(connection_, candidates, watched_, newlyWatched_);
    std::vector<Window> found;
    for (const PendingWindow& asked : pending) {
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, asked.attributes, nullptr));
        const Reply<xcb_get_property_reply_t> netName = propertyReply(connection_, asked.netName);
        const Reply<xcb_get_property_reply_t> name = propertyReply(connection_, asked.name);
        const Reply<xcb_get_property_reply_t> wmClassReply = propertyReply(connection_, asked.wmClass);
        const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection_, asked.geometry, nullptr));
        const Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(connection_, asked.origin, nullptr));
        const Reply<xcb_get_property_reply_t> pid = propertyReply(connection_, asked.pid);
        const Reply<xcb_res_query_client_ids_reply_t> client(
            asked.client ? xcb_res_query_client_ids_reply(connection_, *asked.client, nullptr) : nullptr);

        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            (!managed && attributes->override_redirect))
            continue;
        Window window;
        window.id = asked.id;
        window.title = listedText(netName);
        if (window.title.empty())
            window.title = listedText(name);
        const std::string wmClass = listedText(wmClassReply);
        const auto split = wmClass.find('\0');
        window.application = split == std::string::npos ? wmClass : wmClass.substr(split + 1);
        if (!window.application.empty() && window.application.back() == '\0')
            window.application.pop_back();
        if (window.application.empty() && split != std::string::npos)
            window.application = wmClass.substr(0, split);
        if (!managed && window.title.empty() && window.application.empty())
            continue;
        if (!geometry || !origin)
            continue;
        window.x = origin->dst_x;
        window.y = origin->dst_y;
        window.width = geometry->width;
        window.height = geometry->height;
        if (pid && pid->format == 32 && xcb_get_property_value_length(pid.value) == 4)
            window.pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.value));
        else if (client)
            for (auto it = xcb_res_query_client_ids_ids_iterator(client.value); it.rem > 0;
                 xcb_res_client_id_value_next(&it)) {
                // Each value begins with the question it answers (its first member), whose mask says what it holds.
                const auto& answered = *reinterpret_cast<const xcb_res_client_id_spec_t*>(it.data);
                if ((answered.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                    xcb_res_client_id_value_value_length(it.data) == 1) {
                    window.pid = *xcb_res_client_id_value_value(it.data);
                    break;
                }
            }
        found.push_back(std::move(window));
    }

    // The focus may sit on a child of a top-level window (or on its frame's child): walk up to a listed one.
    for (int depth = 0; depth < 8 && focused > 1 && focused != root_; ++depth) {
        const auto listed = std::find_if(found.begin(), found.end(), [&](const Window& w) { return w.id == focused; });
        if (listed != found.end()) {
            listed->focused = true;
            break;
        }
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, focused), nullptr));
        if (!tree)
            break;
        focused = tree->parent;
    }
    return found;
}

std::optional<X11Desktop::Window> X11Desktop::window(std::uint32_t id) {
    for (Window& window : windows())
        if (window.id == id)
            return std::move(window);
    return std::nullopt;
}

std::optional<X11Desktop::Image> X11Desktop::capture(std::optional<std::uint32_t> windowId, std::string& problem) {
    int x = 0;
    int y = 0;
    int width = screenWidth_;
    int height = screenHeight_;
    if (windowId) {
        const auto shown = window(*windowId);
        if (!shown) {
            problem = "no such window on the screen";
            return std::nullopt;
        }
        // What the person sees of it: the part inside the screen.
        x = std::max(shown->x, 0);
        y = std::max(shown->y, 0);
        width = std::min(shown->x + shown->width, screenWidth_) - x;
        height = std::min(shown->y + shown->height, screenHeight_) - y;
        if (width <= 0 || height <= 0) {
            problem = "the window is outside the screen";
            return std::nullopt;
        }
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(xcb_setup_roots_iterator(xcb_get_setup(connection_)).data);
         depths.rem > 0 && visual == nullptr; xcb_depth_next(&depths))
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals))
            if (visuals.data->visual_id == rootVisual_) {
                visual = visuals.data;
                break;
            }
    if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || rootDepth_ < 24) {
        problem = "the screen is not a true-colour screen of 24 bits or more";
        return std::nullopt;
    }
    Image image;
    image.width = width;
    image.height = height;
    image.rgb.resize(std::size_t(width) * std::size_t(height) * 3);
    // In bands, so that no single reply exceeds what the server may send.
    const int band = std::max(1, (1 << 20) / std::max(1, width * 4));
    for (int top = 0; top < height; top += band) {
        const int rows = std::min(band, height - top);
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x), std::int16_t(y + top),
                          std::uint16_t(width), std::uint16_t(rows), ~0u),
            nullptr));
        const int length = reply ? xcb_get_image_data_length(reply.value) : 0;
        if (!reply || length < width * rows * 4) {
            problem = "the screen's pixels cannot be read";
            return std::nullopt;
        }
        const std::uint8_t* data = xcb_get_image_data(reply.value);
        const int stride = length / rows;
        const int red = shiftOf(visual->red_mask);
        const int green = shiftOf(visual->green_mask);
        const int blue = shiftOf(visual->blue_mask);
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < width; ++column) {
                std::uint32_t pixel = 0;
                std::memcpy(&pixel, data + row * stride + column * 4, 4);
                std::uint8_t* out = &image.rgb[(std::size_t(top + row) * std::size_t(width) + std::size_t(column)) * 3];
                out[0] = std::uint8_t((pixel & visual->red_mask) >> red);
                out[1] = std::uint8_t((pixel & visual->green_mask) >> green);
                out[2] = std::uint8_t((pixel & visual->blue_mask) >> blue);
            }
    }
    return image;
}

bool X11Desktop::movePointer(int x, int y) {
    return xcb_request_check(connection_, xcb_test_fake_input_checked(connection_, XCB_MOTION_NOTIFY, 0,
                                                                      XCB_CURRENT_TIME, root_, std::int16_t(x),
                                                                      std::int16_t(y), 0)) == nullptr;
}

bool X11Desktop::fakeButton(int button, bool press) {
    return xcb_request_check(connection_,
                             xcb_test_fake_input_checked(connection_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                                                         std::uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                                         0)) == nullptr;
}

bool X11Desktop::fakeKey(std::uint8_t keycode, bool press) {
    return xcb_request_check(connection_,
                             xcb_test_fake_input_checked(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                                                         XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0)) == nullptr;
}

bool X11Desktop::click(int x, int y, Button button, int count, std::string& problem) {
    if (x < 0 || y < 0 || x >= screenWidth_ || y >= screenHeight_) {
        problem = "the point is outside the screen";
        return false;
    }
    bool done = movePointer(x, y);
    for (int index = 0; index < count && done; ++index)
        done = fakeButton(int(button), true) && fakeButton(int(button), false);
    if (!done)
        problem = "the X server refused the input";
    return done;
}

bool X11Desktop::scroll(int x, int y, int dx, int dy, std::string& problem) {
    if (x < 0 || y < 0 || x >= screenWidth_ || y >= screenHeight_) {
        problem = "the point is outside the screen";
        return false;
    }
    bool done = movePointer(x, y);
    // The wheel is buttons 4 and 5 (up, down) and 6 and 7 (left, right), one press per step.
    const auto steps = [&](int count, int negative, int positive) {
        for (int index = 0; index < std::abs(count) && done; ++index) {
            const int button = count < 0 ? negative : positive;
            done = fakeButton(button, true) && fakeButton(button, false);
        }
    };
    steps(dy, 4, 5);
    steps(dx, 6, 7);
    if (!done)
        problem = "the X server refused the input";
    return done;
}

bool X11Desktop::tapKeysym(std::uint32_t keysym, std::string& problem) {
    if (const auto key = keyboard_->find(keysym)) {
        const auto shift = keyboard_->find(keysymShiftL);
        if (key->second && !shift) {
            problem = "the keyboard has no Shift key";
            return false;
        }
        bool done = true;
        if (key->second)
            done = fakeKey(shift->first, true);
        done = done && fakeKey(key->first, true) && fakeKey(key->first, false);
        if (key->second)
            done = fakeKey(shift->first, false) && done;
        if (!done)
            problem = "the X server refused the input";
        return done;
    }
    const auto borrowed = borrowKey(keysym, {}, problem);
    if (!borrowed)
        return false;
    if (!fakeKey(*borrowed, true) || !fakeKey(*borrowed, false)) {
        problem = "the X server refused the input";
        return false;
    }
    return true;
}

// A character the keyboard lacks goes through a free key given its symbol. The key keeps it until the driver ends:
// a client reads the mapping again only when it next looks a key up, which may be after any quick change back, and
// would then see nothing. With every free key lent, the one lent longest ago is lent again.
std::optional<std::uint8_t> X11Desktop::borrowKey(std::uint32_t keysym, const std::vector<std::uint32_t>& keep,
                                                  std::string& problem) {
    for (auto& lent : keyboard_->lent)
        if (lent.second == keysym)
            return lent.first;
    std::optional<std::uint8_t> keycode = keyboard_->spare();
    if (!keycode) {
        const auto oldest = std::find_if(keyboard_->lent.begin(), keyboard_->lent.end(), [&](const auto& lent) {
            return std::find(keep.begin(), keep.end(), lent.second) == keep.end();
        });
        if (oldest != keyboard_->lent.end()) {
            keycode = oldest->first;
            keyboard_->lent.erase(oldest);
        }
    }
    if (!keycode) {
        problem = "the keyboard has no free key for a character it lacks";
        return std::nullopt;
    }
    std::vector<xcb_keysym_t> symbols(std::size_t(keyboard_->perKeycode), 0);
    symbols[0] = keysym;
    if (symbols.size() > 1)
        symbols[1] = keysym;
    if (xcb_request_check(connection_, xcb_change_keyboard_mapping_checked(connection_, 1, *keycode,
                                                                           std::uint8_t(symbols.size()),
                                                                           symbols.data())) != nullptr) {
        problem = "the X server refused to change the keyboard mapping";
        return std::nullopt;
    }
    keyboard_->set(*keycode, symbols);
    keyboard_->lent.emplace_back(*keycode, keysym);
    return keycode;
}

bool X11Desktop::typeText(const std::string& text, std::string& problem) {
    std::u32string characters;
    if (!decodeUtf8(text, characters)) {
        problem = "the text is not UTF-8";
        return false;
    }
    // The keys a stretch of text lacks are lent before its first key press: a client reads a changed mapping once,
    // at its next look-up, and a change made between two presses may come after that read. A text that lacks more
    // characters than there are keys to lend goes in stretches that each fit.
    const std::size_t lendable = keyboard_->lendable();
    std::size_t begin = 0;
    while (begin < characters.size()) {
        // What the stretch needs of the lendable keys: those it must lend, and those lent before that it uses.
        std::vector<std::uint32_t> lacking;
        std::vector<std::uint32_t> kept;
        std::size_t end = begin;
        for (; end < characters.size(); ++end) {
            const std::uint32_t keysym = keysymOf(characters[end]);
            const bool lentBefore = keyboard_->isLent(keysym);
            if ((keyboard_->find(keysym) && !lentBefore) ||
                std::find(lacking.begin(), lacking.end(), keysym) != lacking.end() ||
                std::find(kept.begin(), kept.end(), keysym) != kept.end())
                continue;
            if (lacking.size() + kept.size() == lendable)
                break;
            (lentBefore ? kept : lacking).push_back(keysym);
        }
        if (end == begin) {
            problem = "the keyboard has no free key for a character it lacks";
            return false;
        }
        for (const std::uint32_t keysym : lacking)
            if (!borrowKey(keysym, kept, problem))
                return false;
        // Clients learn of a new mapping from a notification and read it when they next look a key up; one that is
        // still busy with the keys of an earlier stretch would read this mapping for them unless it gets a moment
        // first. A busy client may need longer: text that lacks more characters than the keyboard has free keys
        // (about 50 on a usual keymap) is best typed in several requests.
        if (!lacking.empty() && begin > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        else if (!lacking.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (std::size_t index = begin; index < end; ++index)
            if (!tapKeysym(keysymOf(characters[index]), problem))
                return false;
        begin = end;
    }
    return true;
}

bool X11Desktop::pressKey(const std::string& name, const std::vector<std::string>& modifiers, std::string& problem) {
    std::uint32_t keysym = 0;
    std::u32string single;
    if (const auto named = namedKeysyms().find(name); named != namedKeysyms().end())
        keysym = named->second;
    else if (decodeUtf8(name, single) && single.size() == 1)
        keysym = keysymOf(single[0]);
    else {
        problem = "unknown key \"" + name + "\"";
        return false;
    }
    std::vector<std::uint8_t> held;
    for (const std::string& modifier : modifiers) {
        const auto known = modifierKeysyms().find(modifier);
        const auto key = known != modifierKeysyms().end() ? keyboard_->find(known->second) : std::nullopt;
        if (!key) {
            problem = "unknown or missing modifier \"" + modifier + "\"";
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                fakeKey(*it, false);
            return false;
        }
        if (!fakeKey(key->first, true)) {
            problem = "the X server refused the input";
            return false;
        }
        held.push_back(key->first);
    }
    const bool done = tapKeysym(keysym, problem);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        fakeKey(*it, false);
    return done;
}

bool X11Desktop::focus(std::uint32_t windowId, std::string& problem) {
    if (!window(windowId)) {
        problem = "no such window on the screen";
        return false;
    }
    const std::uint32_t active = atom("_NET_ACTIVE_WINDOW");
    Reply<xcb_get_property_reply_t> supported(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 1024),
        nullptr));
    bool managed = false;
    if (supported && supported->format == 32) {
        const auto* atoms = static_cast<const std::uint32_t*>(xcb_get_property_value(supported.value));
        managed = std::find(atoms, atoms + xcb_get_property_value_length(supported.value) / 4, active) !=
                  atoms + xcb_get_property_value_length(supported.value) / 4;
    }
    if (managed) {
        // The window manager decides about focus where there is one: ask it as a pager would.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = windowId;
        message.type = active;
        message.data.data32[0] = 2;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    } else {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_, windowId, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, windowId, XCB_CURRENT_TIME);
    }
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (!sync) {
        problem = "the X server closed the connection";
        return false;
    }
    return true;
}

std::string encodePng(const X11Desktop::Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != std::size_t(image.width) * std::size_t(image.height) * 3)
        return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // On the heap, so that a long jump back out of libpng finds it as it was left, not in a register's stale copy.
    const auto bytes = std::make_unique<std::string>();
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, bytes.get(),
        [](png_structp self, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(self))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Screens are mostly flat colour: fast compression keeps a picture quick without making it much larger.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int row = 0; row < image.height; ++row)
        png_write_row(png, image.rgb.data() + std::size_t(row) * std::size_t(image.width) * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(*bytes);
}

} // namespace tessary::standins
