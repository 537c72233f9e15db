/*
 * Gives the command families their paths, platform name, option parsing and a JSON line connection
 * to a socket. Failures a command cannot work around are thrown as StandinError, while the
 * resource path and platform name fall back to an empty string and "linux". The option helpers
 * remove what they recognise from the caller's vector, so a caller takes its known options first
 * and can treat whatever is left as unexpected.
 */
#include "tools/standins/cli/CliSupport.h"

#include "tools/standins/StandinSupport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace tessary::standins {

std::string dataDirectory() {
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/')
        home = variable;
    else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        home = entry->pw_dir;
    if (home.empty())
        throw StandinError("there is no home directory to find Tessary's data in");
    // Trailing slashes are dropped so that "/home/ann/" and "/home/ann" give the same path; the
    // size test keeps a lone "/" from becoming empty.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home + "/Library/Application Support/Tessary";
}

std::string packageResources() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    std::string executable(path, std::size_t(length));
    // Resources/bin/node → Resources
    for (int step = 0; step < 2; ++step) {
        const auto slash = executable.rfind('/');
        if (slash == std::string::npos)
            return {};
        executable.resize(slash);
    }
    return executable;
}

std::string platformName() {
    utsname names{};
    if (::uname(&names) != 0)
        return "linux";
    return std::string("linux-") + names.machine;
}

RuntimeConnection::RuntimeConnection(const std::string& path) {
    descriptor_ = connectTo(path);
    if (descriptor_ < 0)
        throw StandinError("cannot reach the Tessary runtime at " + path + " (" + std::strerror(errno) +
                           "); is the Tessary host running?");
}

RuntimeConnection::~RuntimeConnection() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void RuntimeConnection::send(const nlohmann::json& request) {
    if (!writeFully(descriptor_, request.dump() + "\n"))
        throw StandinError("the Tessary runtime closed the connection");
}

nlohmann::json RuntimeConnection::receive(std::optional<double> timeoutSeconds) {
    // The deadline is fixed once, before the loop, so interrupted polls and replies arriving in
    // pieces do not extend the wait.
    const std::optional<Clock::time_point> deadline =
        timeoutSeconds ? std::optional(after(*timeoutSeconds)) : std::nullopt;
    while (true) {
        // Buffered bytes are checked before the socket, because one read may bring several
        // replies. After `{"a":1}\n{"b"` the first object is returned and `{"b"` stays in buffer_
        // for the next call.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            // With exceptions turned off, malformed text parses to a discarded value, which is not
            // an object, so it meets the same error as a valid array or number.
            nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
            if (!reply.is_object())
                throw StandinError("the Tessary runtime answered something that is not a JSON object");
            return reply;
        }
        pollfd entry{descriptor_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            throw StandinError("the Tessary runtime did not answer in time");
        char chunk[65536];
        // A failed poll is treated like a failed read, so both end in the error below, as does a
        // count of 0, the end of the stream.
        const ssize_t count = ready < 0 ? -1 : ::read(descriptor_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw StandinError("the Tessary runtime closed the connection (did the host stop?)");
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

std::vector<std::string> takeOptionValues(std::vector<std::string>& arguments, const std::string& name) {
    std::vector<std::string> values;
    for (auto it = arguments.begin(); it != arguments.end();) {
        if (*it != name) {
            ++it;
            continue;
        }
        // The word after the name is taken as its value whatever it looks like, even another
        // option; only the end of the list counts as missing.
        if (it + 1 == arguments.end())
            throw StandinError(name + " needs a value");
        values.push_back(*(it + 1));
        // erase returns the position after the removed pair, so the scan goes on without skipping.
        // From `--profile a x --profile b` the values are a and b, and x remains.
        it = arguments.erase(it, it + 2);
    }
    return values;
}

std::optional<std::string> takeOption(std::vector<std::string>& arguments, const std::string& name) {
    auto values = takeOptionValues(arguments, name);
    if (values.size() > 1)
        throw StandinError(name + " may be given once");
    return values.empty() ? std::nullopt : std::optional(values.front());
}

bool takeFlag(std::vector<std::string>& arguments, const std::string& name) {
    const auto before = arguments.size();
    arguments.erase(std::remove(arguments.begin(), arguments.end(), name), arguments.end());
    return arguments.size() != before;
}

} // namespace tessary::standins
