#pragma once

#include "toolkit/Alert.h"

#include <functional>
#include <memory>
#include <string>

namespace tessary::Alerts {

// A question with a confirm button and Cancel. With `defaultCancel`, Return (and Escape) choose Cancel, so that a
// reflexive key press never confirms.
std::shared_ptr<toolkit::Alert> confirmation(const std::string& title, const std::string& message,
                                             const std::string& confirm, bool destructive, bool defaultCancel);

// Runs an alert whose second button is Cancel; true when the first button was chosen.
bool runConfirmation(const std::shared_ptr<toolkit::Alert>& alert);

// Tells the person something: an alert with `title`, `text` and an OK button, run modally after bringing the
// application to the front.
void information(const std::string& title, const std::string& text);

// Runs `callback` on the main run loop as soon as the current event and any modal session allow.
void later(std::function<void()> callback);

} // namespace tessary::Alerts
