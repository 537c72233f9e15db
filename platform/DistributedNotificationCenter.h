#pragma once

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

    // One registration; delivering stops once it is removed or destroyed.
    class Observation;

    // The center of this user (its directory: PrivateDirectory::location("tessary") / "notifications").
    static DistributedNotificationCenter& defaultCenter();
    // A center in the given private directory (for tests).
    explicit DistributedNotificationCenter(std::filesystem::path directory);
    ~DistributedNotificationCenter();

    // Observes `name`, and only notifications with this `object` when one is given. The handler runs on the main
    // RunLoop (in every mode). Throws std::system_error when the socket cannot be made.
    std::shared_ptr<Observation> addObserver(const std::string& name, const std::optional<std::string>& object,
                                             Handler handler);
    void removeObserver(const std::shared_ptr<Observation>& observation);

    // Delivers to every observer that listens now, this process's own included. Undeliverable sockets (their
    // owner died) are skipped and cleaned up. Throws std::system_error only when the directory cannot be used.
    void post(const std::string& name, const std::string& object, const std::map<std::string, std::string>& userInfo);
};

} // namespace tessary::platform
