#pragma once

#include <nlohmann/json.hpp>

namespace tessary::desktop {

// One part of the front-end (the tray, the windows) that shows what a snapshot of the model says
// (docs/automation.md). It is handed every snapshot that differs from the one before, and keeps nothing of the
// model's beyond the widgets that show it: what the person does goes back to the model as automation requests.
class SnapshotView {
public:
    virtual ~SnapshotView() = default;
    virtual void show(const nlohmann::json& snapshot) = 0;
};

} // namespace tessary::desktop
