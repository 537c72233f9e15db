// Distributed notifications as a datagram from another process of the user carries them (fault-recovery requests and
// replies travel this way): any bytes decode to a notification or to nothing; a notification that decodes encodes to
// a message that decodes to the same notification, within the size bound, and no sender is ever taken from the
// message itself.
#include "FuzzSupport.h"
#include "platform/DistributedNotificationCenter.h"

TESSARY_FUZZ_TARGET {
    using Center = tessary::platform::DistributedNotificationCenter;
    const std::string bytes(tessary::fuzz::bytesOf(data, size));
    const auto notification = Center::decode(bytes);
    if (!notification)
        return 0;
    tessary::fuzz::require(bytes.size() <= Center::maximumMessageSize, "nothing beyond the bound is accepted");
    tessary::fuzz::require(notification->sender.pid == 0 && notification->sender.uid == 0 &&
                               notification->sender.gid == 0,
                           "the sender is the kernel's word, never the message's");
    const auto encoded = Center::encode(notification->name, notification->object, notification->userInfo);
    tessary::fuzz::require(encoded.has_value(), "what was accepted can be sent again");
    tessary::fuzz::require(encoded->size() == bytes.size(), "a message has one encoding of its size");
    const auto again = Center::decode(*encoded);
    tessary::fuzz::require(again && again->name == notification->name && again->object == notification->object &&
                               again->userInfo == notification->userInfo,
                           "a notification decodes to itself after encoding");
    return 0;
}
