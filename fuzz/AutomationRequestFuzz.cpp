// Automation requests against a small interface: every line is answered exactly once with one JSON object saying
// "ok" true or false, and the application survives whatever the request asks for.
#include "FuzzSupport.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "toolkit/Application.h"
#include "toolkit/Automation.h"
#include "toolkit/Controls.h"
#include "toolkit/StackView.h"
#include "toolkit/Window.h"

#include <nlohmann/json.hpp>

namespace {

using namespace tessary::toolkit;

void buildInterface() {
    Application::shared().reset();
    auto field = SearchField::make();
    field->identifier = "name";
    auto combo = ComboBox::make();
    combo->identifier = "profile";
    auto button = Button::make("Go", [](Button&) {});
    button->identifier = "go";
    auto page = StackView::make(UserInterfaceLayoutOrientation::vertical, {field, combo, button});
    auto window = Window::make({300, 120});
    window->title = "Fuzz";
    window->setContentView(page);
    window->makeKeyAndOrderFront();
}

} // namespace

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    static const bool built = (buildInterface(), true);
    (void)built;
    auto& loop = platform::RunLoop::main();
    int replies = 0;
    std::string reply;
    Automation::handle(std::string(fuzz::bytesOf(data, size)), [&](const std::string& json) {
        ++replies;
        reply = json;
        loop.stop();
    });
    // An action answers once it has run; a modal session it opened is answered, then ended here.
    if (replies == 0)
        loop.runUntil(platform::uptime() + 5);
    while (Application::shared().modalDepth() > 0) {
        Application::shared().abortModal();
        loop.runUntil(platform::uptime() + 1);
    }
    fuzz::require(replies == 1, "every request is answered exactly once");
    const auto object = nlohmann::json::parse(reply);
    fuzz::require(object.is_object() && object.contains("ok") && object.at("ok").is_boolean(),
                  "a reply is an object that says whether it went well");
    return 0;
}
