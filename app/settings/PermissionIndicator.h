#pragma once

#include "toolkit/Controls.h"
#include "toolkit/StackView.h"

#include <memory>

namespace tessary {

// Whether one system permission is granted: a green check and "Allowed", or a red cross and "Not allowed".
class PermissionIndicator : public toolkit::StackView {
public:
    static std::shared_ptr<PermissionIndicator> make();

    void set(bool granted);

    const std::shared_ptr<toolkit::ImageView>& icon() const { return icon_; }
    const std::shared_ptr<toolkit::Label>& text() const { return text_; }

private:
    std::shared_ptr<toolkit::ImageView> icon_;
    std::shared_ptr<toolkit::Label> text_;
};

} // namespace tessary
