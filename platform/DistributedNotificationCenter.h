#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tessary::platform {

// Notifications between the processes of one user: a name, an object string and a dictionary of strings, posted
// by one process and delivered to every observer of that name (and object) in the user's other processes.
// Each observer owns a datagram socket in a private per-user directory; a post sends to every live socket there.
// The directory and the message format are described in docs/notifications.md.
class DistributedNotificationCenter {
public:
    // Who sent a notification, as the kernel reports it (SCM_CREDENTIALS), not as the message claims.
    struct Sender {
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    struct Notification {
        std::string name;
        std::string object;
        std::map<std::string, std::string> userInfo;
        Sender sender;
    };
    using Handler = std::function<void(const Notification&)>;

    // The largest encoded notification (name, object and user info with their length fields) that is sent or
    // accepted. A fault-recovery reply carries a request of up to 16 KiB plus its result, well within it.
    static constexpr std::size_t maximumMessageSize = 64 * 1024;

    // One registration; delivering stops once it is removed or destroyed.
    class Observation;

    // The center of this user (its directory: PrivateDirectory::location("tessary") / "notifications").
    static DistributedNotificationCenter& defaultCenter();
    // A center in the given private directory (for tests); the directory is created when missing, its parent
    // must exist.
    explicit DistributedNotificationCenter(std::filesystem::path directory);
    // Stops every observation of this center and joins its receiving thread.
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // Observes `name`, and only notifications with this `object` when one is given. The handler runs on the main
    // RunLoop (in every mode). Throws std::system_error when the directory is not private or the socket cannot be
    // made.
    std::shared_ptr<Observation> addObserver(const std::string& name, const std::optional<std::string>& object,
                                             Handler handler);
    // Once it returns, the handler is not called again (when called on the main thread, not even for notifications
    // already received and waiting on the RunLoop). A null or already removed observation is ignored.
    void removeObserver(const std::shared_ptr<Observation>& observation);

    // Delivers to every observer that listens now, this process's own included. Undeliverable sockets (their
    // owner died) are skipped and cleaned up; an observer whose queue stays full is skipped. Throws
    // std::system_error when the directory cannot be used, and with EMSGSIZE when the encoded notification is
    // larger than maximumMessageSize.
    void post(const std::string& name, const std::string& object, const std::map<std::string, std::string>& userInfo);

    // The message format, exposed for tests: encode gives nothing when the result would exceed
    // maximumMessageSize; decode gives nothing for anything malformed (the sender is left empty).
    static std::optional<std::string> encode(const std::string& name, const std::string& object,
                                             const std::map<std::string, std::string>& userInfo);
    static std::optional<Notification> decode(const std::string& bytes);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace tessary::platform
