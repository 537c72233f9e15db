#pragma once

// What the presenter tests share: the one Qt front-end of the run, on Qt's offscreen platform, on the real model.

#include "desktop/QtFrontEnd.h"
#include "platform/RunLoop.h"
#include "toolkit/Application.h"

#include <QString>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessary::desktop::test {

inline QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// One front-end for the whole run: Qt allows one application object per process. Never destroyed, like the model's
// own application object.
inline QtFrontEnd& frontEnd() {
    static QtFrontEnd* instance = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string problem;
        auto made = QtFrontEnd::make(platform::DisplayServer{}, problem);
        if (!made)
            throw std::runtime_error("the front-end did not start: " + problem);
        made->start();
        return made.release();
    }();
    return *instance;
}

// The real front-end on the real model: the shared application with a clean slate, shown through Qt's offscreen
// platform, its events dispatched by the main run loop.
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        toolkit::Application::shared().reset();
        platform::RunLoop::main().setEventSource(&frontEnd().events());
        toolkit::Application::shared().setFrontEnd(
            std::shared_ptr<toolkit::FrontEnd>(&frontEnd(), [](toolkit::FrontEnd*) {}));
    }
    void TearDown() override {
        toolkit::Application::shared().reset();
        platform::RunLoop::main().dispatch([] { platform::RunLoop::main().stop(); });
        platform::RunLoop::main().run();
        platform::RunLoop::main().setEventSource(nullptr);
    }
};

} // namespace tessary::desktop::test
