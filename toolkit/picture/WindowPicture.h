#pragma once

#include "toolkit/picture/Canvas.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tessary::toolkit::picture {

// Pictures of windows, drawn from what the automation snapshot reports (docs/automation.md): every element at the
// frame the application laid it out in, texts wrapped as the layout wrapped them, controls as simple boxes with
// their state. So a picture never disagrees with what tests and the panel read, and needs nothing but a snapshot.
// Legible and honest, not pretty (docs/toolkit-pictures.md).

// Draws `window`, one member of a snapshot's "windows", at `scale` pixels per point (1 to 4). Throws
// std::runtime_error for a window that cannot be drawn (no frame, a scale out of range, missing fonts).
std::unique_ptr<Canvas> drawWindow(const nlohmann::json& window, double scale = 1);

// The same picture as a PNG file's bytes.
std::string windowPNG(const nlohmann::json& window, double scale = 1);

// The window of `snapshot` that a person sees in front: the one titled `title` when given, else the key window,
// else the first visible one. Null when there is none.
const nlohmann::json* frontWindow(const nlohmann::json& snapshot, const std::string& title = {});

} // namespace tessary::toolkit::picture
