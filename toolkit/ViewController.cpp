/*
 * Makes a controller's view on the first request and keeps the two linked: the controller shares
 * ownership of the view, and the view points back with a raw pointer that setView() and the
 * destructor clear.
 */
#include "toolkit/ViewController.h"

#include <stdexcept>

namespace tessary::toolkit {

std::shared_ptr<View> ViewController::view() {
    if (!view_) {
        if (loading_)
            throw std::logic_error("ViewController::view() called while its view loads");
        loading_ = true;
        struct Done {
            // Cleared on a throw from loadView() too, so a later call can try again.
            bool& flag;
            ~Done() { flag = false; }
        } done{loading_};
        loadView();
        if (!view_)
            setView(View::make());
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() {
    setView(View::make());
}

ViewController::~ViewController() {
    if (view_ && view_->controller_ == this)
        view_->controller_ = nullptr;
}

void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ && view_->controller_ == this)
        view_->controller_ = nullptr;
    view_ = std::move(view);
    if (view_)
        view_->controller_ = this;
}

Responder* ViewController::nextResponder() const {
    return view_ ? view_->responderAfterController() : nullptr;
}

} // namespace tessary::toolkit
