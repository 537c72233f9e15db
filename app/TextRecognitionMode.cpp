#include "app/NativeHelperMode.h"

namespace tessary::NativeHelperMode {

// Text recognition is being built; until then the mode fails without output.
std::int32_t recognizeText() { return 1; }

} // namespace tessary::NativeHelperMode
