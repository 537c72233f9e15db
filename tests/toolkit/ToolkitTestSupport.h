#pragma once

#include "toolkit/Application.h"
#include "toolkit/StatusBar.h"

#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace tessary::toolkit::test {

// The application object is process-wide; every toolkit test starts and ends with a clean one.
class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        Application::shared().reset();
        StatusBar::system().reset();
    }
    void TearDown() override {
        Application::shared().reset();
        StatusBar::system().reset();
        // Leave nothing posted behind for the next test.
        platform::RunLoop::main().dispatch([] { platform::RunLoop::main().stop(); });
        platform::RunLoop::main().run();
    }
};

} // namespace tessary::toolkit::test

namespace tessary::toolkit {
inline void PrintTo(const Size& size, std::ostream* out) { *out << "{" << size.width << ", " << size.height << "}"; }
inline void PrintTo(const Point& point, std::ostream* out) { *out << "(" << point.x << ", " << point.y << ")"; }
inline void PrintTo(const Rect& rect, std::ostream* out) {
    *out << "[(" << rect.origin.x << ", " << rect.origin.y << ") " << rect.size.width << "×" << rect.size.height << "]";
}
} // namespace tessary::toolkit
