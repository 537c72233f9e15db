#pragma once

// What the presenter tests share: the one Qt front-end of the run, on Qt's offscreen platform.

#include "desktop/QtFrontEnd.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tessary::desktop::test {

// One front-end for the whole run: Qt allows one application object per process. Never destroyed, like the model's
// own application object.
inline QtFrontEnd& frontEnd() {
    static QtFrontEnd* instance = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string problem;
        auto made = QtFrontEnd::make(platform::DisplayServer{}, problem);
        if (!made)
            throw std::runtime_error("the front-end did not start: " + problem);
        return made.release();
    }();
    return *instance;
}

} // namespace tessary::desktop::test
