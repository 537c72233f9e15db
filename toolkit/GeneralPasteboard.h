#pragma once

#include <memory>
#include <string>

namespace tessary::platform {
class Pasteboard;
}

namespace tessary::toolkit {

// The pasteboard that the interface copies to: the user's general pasteboard, unless a test has put another one in
// its place. Main thread only.
std::shared_ptr<platform::Pasteboard> generalPasteboard();
// Replaces the pasteboard the interface uses; nothing puts the user's general one back.
void setGeneralPasteboard(std::shared_ptr<platform::Pasteboard> pasteboard);
// Clears the pasteboard and puts `text` on it as plain text, as one change. False when the pasteboard cannot be
// reached or written.
bool copyStringToPasteboard(const std::string& text);

} // namespace tessary::toolkit
