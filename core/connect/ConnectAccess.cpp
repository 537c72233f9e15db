/*
 * Keeps the state behind the profile choice and lets one tool run happen at a time. Both kinds of
 * request, preflight and installation prompt, go through perform(), which raises the busy flag,
 * calls the runner and, when the result comes back, records a failure, hands the result to the
 * request's own handler and then notifies. The selection is stored in user defaults and cannot
 * change during a run, so an answer can be matched to the profile it was asked for. The static
 * helpers build the texts for pairing and configuring an agent.
 */
#include "core/connect/ConnectAccess.h"

#include "core/base/JSONDecoding.h"
#include "core/connect/ConnectCommand.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utf8proc.h>

namespace tessary {

namespace {

bool isWhiteSpaceOrLineEnd(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f';
}

// Strict UTF-8 as utf8proc reads it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codePoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codePoint);
        // An error comes back as a negative length. Refusing zero as well guarantees that each
        // pass moves forward and the loop ends.
        if (length <= 0)
            return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

// Only the ASCII line ends and spaces count as blank; a prompt of nothing but other blank characters is odd but
// still text the tool meant.
bool isBlank(std::string_view text) {
    // Empty text counts as blank too, since all_of holds for an empty range.
    return std::all_of(text.begin(), text.end(), [](char byte) { return isWhiteSpaceOrLineEnd(byte); });
}

} // namespace

std::shared_ptr<ConnectAccess> ConnectAccess::make(HostPaths paths, std::shared_ptr<platform::UserDefaults> defaults,
                                                   Runner runner) {
    if (!defaults)
        defaults = platform::UserDefaults::forDomain(std::string(HostPaths::bundleID));
    // The object must be owned by a shared_ptr, because weak_from_this() in the run methods gives
    // an empty pointer otherwise and the results would be dropped.
    return std::shared_ptr<ConnectAccess>(new ConnectAccess(std::move(paths), std::move(defaults), std::move(runner)));
}

ConnectAccess::ConnectAccess(HostPaths paths, std::shared_ptr<platform::UserDefaults> defaults, Runner runner)
    : paths_(std::move(paths)), defaults_(std::move(defaults)), runner_(std::move(runner)) {
    if (!runner_) {
        // Captures a copy of the paths rather than `this`, so the runner does not depend on the
        // object's lifetime.
        runner_ = [paths = paths_](std::vector<std::string> arguments, std::function<void(ConnectResult)> done) {
            ConnectCommand::run(paths, std::move(arguments), ConnectCommand::defaultTimeout,
                                ConnectCommand::defaultOutputLimit, std::move(done));
        };
    }
    // A stored name that is no longer a valid one (edited by hand, written by another version) is not used.
    if (auto stored = defaults_->string(std::string(selectedProfileKey)); stored && validProfile(*stored))
        selectedProfile_ = std::move(stored);
}

void ConnectAccess::changed() {
    if (onChange) {
        // A copy: the callback may replace itself.
        const auto callback = onChange;
        callback();
    }
}

// A call during a run is dropped without calling `completion`. The old failure is cleared and the
// busy flag set before the runner starts, so observers see the new run first and a runner that
// answers at once still ends with busy_ false.
void ConnectAccess::perform(std::vector<std::string> arguments, std::function<void(ConnectResult)> completion) {
    if (busy_)
        return;
    failure_.reset();
    busy_ = true;
    changed();
    std::weak_ptr<ConnectAccess> weak = weak_from_this();
    // Holds only a weak reference: a run that outlasts the object neither keeps it alive nor calls
    // the completion.
    runner_(std::move(arguments), [weak, completion = std::move(completion)](ConnectResult result) {
        const auto self = weak.lock();
        if (!self)
            return;
        self->busy_ = false;
        if (const auto* failure = std::get_if<ConnectFailure>(&result))
            self->failure_ = *failure;
        // The failure is copied above because the result is moved away here. The completion runs
        // before the notification, so whatever it changes, such as the state set by
        // acceptPreflight(), is already in place when onChange is called.
        if (completion)
            completion(std::move(result));
        self->changed();
    });
}

std::vector<std::string> ConnectAccess::preflightArguments(const std::optional<std::string>& profile) {
    return {"preflight", "--profile", profile.value_or(std::string(defaultProfile))};
}

std::vector<std::string> ConnectAccess::promptArguments(const std::optional<std::string>& profile) {
    std::vector<std::string> arguments{"skill", "prompt"};
    if (profile) {
        arguments.emplace_back("--profile");
        arguments.push_back(*profile);
    }
    return arguments;
}

void ConnectAccess::loadIfNeeded() {
    if (loaded_ || busy_)
        return;
    // Set before the answer is known, so a failed first preflight is not repeated by later calls;
    // only reload() asks again.
    loaded_ = true;
    runPreflight();
}

void ConnectAccess::reload() {
    if (busy_)
        return;
    loaded_ = true;
    runPreflight();
}

void ConnectAccess::runPreflight() {
    const std::string requested = selectedProfile_.value_or(std::string(defaultProfile));
    std::weak_ptr<ConnectAccess> weak = weak_from_this();
    perform(preflightArguments(selectedProfile_), [weak, requested](ConnectResult result) {
        if (const auto self = weak.lock())
            self->acceptPreflight(result, requested);
    });
}

void ConnectAccess::acceptPreflight(const ConnectResult& result, const std::string& requested) {
    const auto* output = std::get_if<std::string>(&result);
    if (output == nullptr) {
        // perform() has already recorded the failure. The profile list from the last accepted
        // answer is kept.
        profileState_.reset();
        return;
    }
    std::optional<ConnectPreflight> preflight;
    try {
        preflight = ConnectPreflight::decode(*output);
    } catch (const DecodingError&) {
    }
    // The selection cannot change while the run is in progress, so `requested` is still the selected profile.
    const bool accepted = preflight && preflight->schemaVersion == 1 && preflight->profile.name == requested &&
                          std::all_of(preflight->profiles.begin(), preflight->profiles.end(),
                                      [](const std::string& name) { return validProfile(name); });
    if (!accepted) {
        profileState_.reset();
        failure_ = ConnectFailure(ConnectFailure::output);
        return;
    }
    // The set sorts and removes duplicates, and the selected profile is added even if the tool
    // does not list it: "work", "home", "work" with "lab" selected becomes "home", "lab", "work".
    std::set<std::string> names(preflight->profiles.begin(), preflight->profiles.end());
    if (selectedProfile_)
        names.insert(*selectedProfile_);
    profiles_.assign(names.begin(), names.end());
    // With nothing selected the tool was asked about the default profile, and its state must not
    // pass for that of a selection.
    if (selectedProfile_)
        profileState_ = preflight->profile.state;
    else
        profileState_.reset();
}

bool ConnectAccess::select(const std::optional<std::string>& profile) {
    if (busy_)
        return false;
    // Choosing the current profile again succeeds without a write or a notification.
    if (profile == selectedProfile_)
        return true;
    if (profile && !validProfile(*profile))
        return false;
    selectedProfile_ = profile;
    // State and failure belonged to the previous choice. No new preflight starts here; the state
    // stays absent until one is accepted.
    profileState_.reset();
    failure_.reset();
    const std::string key(selectedProfileKey);
    try {
        if (profile)
            defaults_->setString(key, *profile);
        else
            defaults_->remove(key);
    } catch (const std::exception&) {
        // The choice holds for this run; only remembering it failed, and the next change tries again.
    }
    changed();
    return true;
}

void ConnectAccess::installationPrompt(std::function<void(ConnectResult)> completion) {
    std::weak_ptr<ConnectAccess> weak = weak_from_this();
    perform(promptArguments(selectedProfile_), [weak, completion = std::move(completion)](ConnectResult result) {
        if (const auto* text = std::get_if<std::string>(&result)) {
            // Text that cannot be shown or pasted as a prompt is turned into an output failure.
            // perform() saw a successful run and recorded nothing, so failure_ is set here, ahead
            // of its notification.
            if (!isUTF8(*text) || text->find('\0') != std::string::npos || isBlank(*text)) {
                result = ConnectFailure(ConnectFailure::output);
                if (const auto self = weak.lock())
                    self->failure_ = ConnectFailure(ConnectFailure::output);
            }
        }
        if (completion)
            completion(std::move(result));
    });
}

bool ConnectAccess::validProfile(std::string_view name) {
    if (name.empty() || name.size() > maxProfileBytes)
        return false;
    return std::all_of(name.begin(), name.end(), [](char byte) {
        return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
               byte == '_' || byte == '-';
    });
}

// For example, it's becomes 'it'\''s', and an empty word becomes '' so that it still counts as an
// argument.
std::string ConnectAccess::shellQuoted(std::string_view word) {
    std::string quoted = "'";
    for (const char byte : word) {
        if (byte == '\'')
            quoted += "'\\''";
        else
            quoted += byte;
    }
    quoted += '\'';
    return quoted;
}

std::string ConnectAccess::pairCommand(const HostPaths& paths, const std::string& profile) {
    const std::string words[] = {
        paths.node().string(), paths.cliScript().string(), "connect", "--name", "My Agent", "--profile", profile};
    std::string command;
    for (const auto& word : words) {
        // Every quoted word has at least its two quotes, so the command is empty only before the
        // first word.
        if (!command.empty())
            command += ' ';
        command += shellQuoted(word);
    }
    return command;
}

std::optional<std::string> ConnectAccess::configuration(const HostPaths& paths, const std::string& profile) {
    // nlohmann's objects keep their keys sorted and never escape "/".
    const json::Json document = {
        {"mcpServers",
         {{"tessary",
           {{"command", paths.node().string()},
            {"args", json::Json::array({paths.cliScript().string(), "mcp", "stdio", "--profile", profile})}}}}}};
    try {
        // dump() throws on a string that is not valid UTF-8, which a file path may be.
        return document.dump(2);
    } catch (const json::Json::exception&) {
        return std::nullopt;
    }
}

} // namespace tessary
