#pragma once

#include "desktop/SnapshotView.h"
#include "toolkit/FrontEnd.h"

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

class QToolBar;

namespace tessary::desktop {

class ModelWindow;

// The model's windows as top-level Qt windows. Every element of a visible window is a widget placed at the frame the
// model's layout gave it inside its superview, so the window looks as the model laid it out; a new snapshot updates
// the widgets in place (matched by path and role), so focus, the cursor and a text being typed survive it. What the
// person does goes back as the automation socket's requests: clicks as `press`, typing as `setText`, a tab as
// `selectTab`, the close button as `closeWindow`, keys the window does not use as `key`.
class WindowPresenter final : public SnapshotView {
public:
    explicit WindowPresenter(toolkit::ModelAccess& model);
    ~WindowPresenter() override;

    void show(const nlohmann::json& snapshot) override;

    // The top-level window showing the model window titled `title`; null when there is none.
    QWidget* window(const std::string& title) const;
    // The widget showing the element at `path` of the latest snapshot ("w0/2/1"); null when there is none.
    QWidget* element(const std::string& path) const;
    // The toolbar that carries the tabs of the window titled `title`; null when it has none.
    QToolBar* toolbar(const std::string& title) const;

    // Sends one automation request; a refusal is reported on standard error, since the person's input had no effect.
    void perform(const nlohmann::json& request);

    struct Element;
    struct Window;

private:
    void showWindow(Window& window, const nlohmann::json& model, std::size_t index);
    void showElement(Window& window, const nlohmann::json& model, QWidget* parent, const std::string& key,
                     int shiftDown);
    void showTabs(Window& window, const nlohmann::json* tabView);
    void connectInput(QWidget& widget);

    toolkit::ModelAccess& model_;
    // By title (and, for windows with the same title, their order): a window's index shifts when an earlier one is
    // released, its title does not.
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::unique_ptr<QObject> focusFilter_;
};

} // namespace tessary::desktop
