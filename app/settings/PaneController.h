#pragma once

#include "app/host/HostContext.h"
#include "app/settings/SettingsPane.h"
#include "toolkit/ViewController.h"

namespace tessary {

// The base of every Settings pane: a view controller that reaches the supervisor only through its context, fixed at
// creation. The supervisor keeps the window, and so every pane, for the rest of the application's life, so the
// context outlives the pane. A pane builds its view in code when it is first shown.
class PaneController : public toolkit::ViewController, public SettingsPaneView {
public:
    explicit PaneController(HostContext& context) : context_(context) {}

protected:
    HostContext& context() const { return context_; }

private:
    HostContext& context_;
};

} // namespace tessary
