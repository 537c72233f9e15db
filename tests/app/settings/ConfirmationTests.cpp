// The questions that the panes and the update controller ask before they act, answered with the keyboard in each
// language of the catalogue.

#include "app/host/Alerts.h"
#include "app/settings/ClientsPane.h"
#include "app/updates/UpdateController.h"
#include "core/l10n/HostLanguage.h"
#include "core/l10n/L10n.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"
#include "toolkit/Application.h"
#include "toolkit/Event.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using platform::RunLoop;
using toolkit::Application;
using toolkit::Event;

// The application object and the current language are shared by all tests in the process, so each
// test starts from a fresh application and puts back the language it found. Without this, a
// language left by the loop below would leak into later tests.
class Confirmation : public ::testing::Test {
protected:
    Confirmation() : savedLanguage_(HostLanguage::current()) { Application::shared().reset(); }
    ~Confirmation() override {
        Application::shared().reset();
        HostLanguage::setCurrent(savedLanguage_);
    }

private:
    HostLanguage savedLanguage_;
};

TEST_F(Confirmation, EscapeChoosesCancelInEveryLanguage) {
    const ClientRecord client("c1", "Agent", std::vector<std::string>{"com.a"}, false, false, false,
                              std::vector<std::string>{"p"});
    struct Case {
        const char* what;
        // True means the confirm button was chosen, false means cancel. The call blocks until the
        // question is answered.
        std::function<bool()> ask;
    };
    const Case cases[] = {
        {"revoking a client", [&] { return ClientsPane::defaultConfirmRevoke(client); }},
        {"installing an update",
         [] { return UpdateController::Services::system().confirm("Install Tessary 2.0?", "It restarts."); }},
        {"installing the command-line tool",
         [] {
             return Alerts::runConfirmation(Alerts::confirmation(tr(L10nKey::cliTitle), "~/.local/bin/tessary",
                                                                 tr(L10nKey::cliInstall), false, false));
         }},
        {"a question that cancels on Return",
         [] { return Alerts::runConfirmation(Alerts::confirmation("Quit?", "", "Quit", true, true)); }},
    };
    for (const HostLanguage language : HostLanguage::allCases) {
        // Set before asking, because the titles are read from the catalogue when the question is
        // built.
        HostLanguage::setCurrent(language);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in " + language.rawValue());
            std::string cancelTitle;
            bool handled = false;
            // Queued before ask(), which does not return until there is an answer. The block is
            // tied to modalPanelMode so that it runs inside the question's own loop. It may write
            // to these locals by reference, since they outlive ask().
            RunLoop::main().after(
                0,
                [&] {
                    auto alert = Application::shared().currentAlert();
                    ASSERT_TRUE(alert);
                    // Button 0 confirms and button 1 cancels; at() throws if the second is
                    // missing.
                    cancelTitle = alert->buttons().at(1)->title;
                    handled = Application::shared().sendEvent(Event::escapeKey());
                    // Unanswered, the question would wait for ever: the confirm button ends it, and the test fails.
                    if (Application::shared().currentAlert() == alert)
                        alert->buttons().at(0)->performClick();
                },
                RunLoop::modalPanelMode);
            EXPECT_FALSE(c.ask());
            EXPECT_TRUE(handled);
            // Looked up by explicit language, so a title left over from the previous language
            // fails here.
            EXPECT_EQ(cancelTitle, L10n::text(L10nKey::commonCancel, language));
        }
    }
}

} // namespace
} // namespace tessary
