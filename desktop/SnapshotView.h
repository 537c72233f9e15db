#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tessary::desktop {

// Reading a snapshot: a member of the wrong type is as good as a missing one.
inline std::string textOf(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline double numberOf(const nlohmann::json& object, const char* name, double fallback = 0) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

inline bool flagOf(const nlohmann::json& object, const char* name, bool fallback = false) {
    const auto it = object.find(name);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// `request` naming the snapshot's `element` as requests name elements: by its identifier, else by its path in the
// snapshot it came from.
inline nlohmann::json naming(const nlohmann::json& element, nlohmann::json request) {
    const std::string identifier = textOf(element, "identifier");
    if (!identifier.empty())
        request["identifier"] = identifier;
    else
        request["path"] = textOf(element, "path");
    return request;
}

// One part of the front-end (the tray, the windows) that shows what a snapshot of the model says
// (docs/automation.md). It is handed every snapshot that differs from the one before, and keeps nothing of the
// model's beyond the widgets that show it: what the person does goes back to the model as automation requests.
class SnapshotView {
public:
    virtual ~SnapshotView() = default;
    virtual void show(const nlohmann::json& snapshot) = 0;
};

} // namespace tessary::desktop
