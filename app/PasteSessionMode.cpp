#include "app/NativeHelperMode.h"

namespace tessary::NativeHelperMode {

// The paste session is being built; until then the mode fails without output.
std::int32_t pasteSession() { return 1; }

} // namespace tessary::NativeHelperMode
