#pragma once

#include "toolkit/Responder.h"
#include "toolkit/View.h"

#include <memory>
#include <string>

namespace tessary::toolkit {

// Owns a view that it makes on first use: `view()` calls loadView() and then viewDidLoad() exactly once.
class ViewController : public Responder, public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    std::string title;
    Size preferredContentSize;

    std::shared_ptr<View> view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<View> view);

    // In the responder chain a controller follows its view: the view's superview, or its window, comes next.
    Responder* nextResponder() const override;

protected:
    // Makes the view; the default is a plain, empty view. An override must call setView().
    virtual void loadView();
    virtual void viewDidLoad() {}

private:
    std::shared_ptr<View> view_;
    bool loading_ = false;
};

} // namespace tessary::toolkit
