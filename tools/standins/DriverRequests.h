#pragma once

// What the desktop driver answers on its socket: one JSON request per line, one JSON reply per line
// (docs/standins.md, "The driver's requests"). The desktop is reached on first use, so that a driver nobody asks
// anything starts as fast as the host expects, and a session without an X display gets a clear refusal per request.

#include "tools/standins/X11Desktop.h"

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tessary::standins {

class DriverRequests {
public:
    // `recognizer` is the executable whose --recognize-text mode reads the text of a picture (the package's host).
    explicit DriverRequests(std::filesystem::path recognizer) : recognizer_(std::move(recognizer)) {}

    // The reply to one request line of the connection `client`; never throws. `{"op":"watch_windows"}` is answered
    // like `{"op":"windows"}` and makes the connection a watcher: it hears of every later change of the listing.
    nlohmann::json answer(const std::string& line, int client = -1);

    // Watchers: a connection that closed is forgotten.
    void forget(int client);
    // The descriptor to poll for the desktop's events while some connection watches, else -1.
    int eventDescriptor() const;
    // Once per turn of the loop, after the requests: the lines to send to watchers, one per watcher whose listing
    // changed ({"event":"windows","windows":[…]}), or an error event to each once the X server is gone (they then
    // watch no more). Events that arrived meanwhile are read, so that none waits unseen in the connection's queue.
    std::vector<std::pair<int, std::string>> watchedChanges();
    // Changes came in faster than one turn lists them, or watchers are yet to hear that the server is gone (which
    // reading its events may find at any point of a turn): the loop should turn again without waiting.
    bool changesPending() const {
        return changesPending_ || !lostWatchers_.empty() || (!watchers_.empty() && desktop_ && desktop_->broken());
    }

private:
    nlohmann::json perform(const nlohmann::json& request);
    nlohmann::json listing();
    X11Desktop& desktop();

    std::filesystem::path recognizer_;
    std::unique_ptr<X11Desktop> desktop_;
    std::map<int, nlohmann::json> watchers_; // each watcher's connection and the windows it last heard of
    std::vector<int> lostWatchers_; // watchers of a desktop whose server ended, yet to hear so
    bool changesPending_ = false;
};

// The package's host executable for a driver at Contents/Resources/bin/cua-driver.
std::filesystem::path packagedHost();

// Standard base64 of `bytes`.
std::string base64(const std::string& bytes);

} // namespace tessary::standins
