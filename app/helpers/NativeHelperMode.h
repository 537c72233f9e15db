#pragma once

#include <cstdint>

namespace tessary::NativeHelperMode {

// The two short-lived helper modes run for callers outside the host. Each returns the process's exit status.
std::int32_t pasteSession();
std::int32_t recognizeText();

} // namespace tessary::NativeHelperMode
