#pragma once

// What the desktop driver answers on its socket: one JSON request per line, one JSON reply per line
// (docs/standins.md, "The driver's requests"). The desktop is reached on first use, so that a driver nobody asks
// anything starts as fast as the host expects, and a session without an X display gets a clear refusal per request.

#include "tools/standins/X11Desktop.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tessary::standins {

class DriverRequests {
public:
    // `recognizer` is the executable whose --recognize-text mode reads the text of a picture (the package's host).
    explicit DriverRequests(std::filesystem::path recognizer) : recognizer_(std::move(recognizer)) {}

    // The reply to one request line; never throws.
    nlohmann::json answer(const std::string& line);

private:
    nlohmann::json perform(const nlohmann::json& request);
    X11Desktop& desktop();

    std::filesystem::path recognizer_;
    std::unique_ptr<X11Desktop> desktop_;
};

// The package's host executable for a driver at Contents/Resources/bin/cua-driver.
std::filesystem::path packagedHost();

// Standard base64 of `bytes`.
std::string base64(const std::string& bytes);

} // namespace tessary::standins
