#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessary::platform {

// Small per-user preferences of one application, kept as a binary property list that is replaced atomically on
// every change. Every read goes to the file, so values written by one process (or another instance) are seen at
// once. Changes are read-modify-write under a lock file, so two processes never lose each other's keys.
class UserDefaults {
public:
    // The defaults of `domain` (a bundle identifier), stored in $XDG_CONFIG_HOME (or ~/.config) as
    // "<domain>.plist". Throws std::invalid_argument for a domain that is not a plain file name.
    static std::shared_ptr<UserDefaults> forDomain(const std::string& domain);
    // The same, stored in `file` (for tests).
    static std::shared_ptr<UserDefaults> atPath(std::filesystem::path file);

    virtual ~UserDefaults() = default;

    // Each getter answers nothing when the key is missing or holds another type, and when the file cannot be read
    // or parsed. `number` reads integers and reals.
    virtual std::optional<std::string> string(const std::string& key) = 0;
    virtual std::optional<bool> boolean(const std::string& key) = 0;
    virtual std::optional<double> number(const std::string& key) = 0;
    virtual std::optional<std::chrono::system_clock::time_point> date(const std::string& key) = 0;

    // Setters write through at once; they throw std::system_error when the file cannot be replaced. Dates keep
    // their microseconds (from 1933 to 2069). Keys of other types that the file holds are kept as they are; a file
    // that cannot be parsed is kept beside the new one as "<name>.damaged" rather than overwritten.
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setBoolean(const std::string& key, bool value) = 0;
    virtual void setNumber(const std::string& key, double value) = 0;
    virtual void setDate(const std::string& key, std::chrono::system_clock::time_point value) = 0;
    virtual void remove(const std::string& key) = 0;
};

} // namespace tessary::platform
