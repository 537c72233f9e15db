#pragma once

#include "core/l10n/L10nKey.h"

#include <array>
#include <cstddef>

namespace tessary {

// The buttons of every approval alert, in the order the alert shows them. Deny comes first, so that it is the
// default button and Return denies. The host and anything that tells a person which button does what (the terminal
// panel) read the order from here.
inline constexpr std::array<L10nKey, 2> approvalButtons{L10nKey::approvalDeny, L10nKey::approvalAllow};

// The position of the one button that allows; every other answer denies.
inline constexpr std::size_t approvalAllowButton = 1;
static_assert(approvalButtons[approvalAllowButton] == L10nKey::approvalAllow);

} // namespace tessary
