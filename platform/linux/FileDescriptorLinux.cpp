#include "platform/FileDescriptor.h"

#include <unistd.h>

namespace tessary::platform {

void FileDescriptor::reset(int descriptor) {
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = descriptor;
}

} // namespace tessary::platform
