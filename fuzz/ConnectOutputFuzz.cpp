// What the command-line tool prints for the Connect pane, as the pane's model receives it: the answer to
// "preflight --profile NAME" and the text of "skill prompt". A preflight document decodes to a record or is refused
// with DecodingError, and a record re-encodes to a document that decodes to the same record; the model takes the
// profiles only from an answer to the question it asked (schema 1, the profile asked for, every name valid), and
// otherwise reports `output` and forgets the state. A prompt is handed over exactly as written when it is UTF-8
// text, without NUL, that is not blank; anything else is the failure `output`.
//
// The first byte chooses the command and the profile the person chose; the rest is the tool's standard output.
#include "FuzzSupport.h"
#include "core/base/JSONDecoding.h"
#include "core/connect/ConnectAccess.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

namespace {

using namespace tessary;

// Preferences kept in memory: the model reads and writes its choice there.
class MemoryDefaults final : public platform::UserDefaults {
public:
    std::optional<std::string> string(const std::string& key) override {
        const auto found = strings.find(key);
        return found == strings.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<bool> boolean(const std::string&) override { return std::nullopt; }
    std::optional<double> number(const std::string&) override { return std::nullopt; }
    std::optional<std::chrono::system_clock::time_point> date(const std::string&) override { return std::nullopt; }
    void setString(const std::string& key, const std::string& value) override { strings[key] = value; }
    void setBoolean(const std::string&, bool) override {}
    void setNumber(const std::string&, double) override {}
    void setDate(const std::string&, std::chrono::system_clock::time_point) override {}
    void remove(const std::string& key) override { strings.erase(key); }

    std::map<std::string, std::string> strings;
};

nlohmann::json encode(const ConnectPreflight& preflight) {
    nlohmann::json paths = {{"node", preflight.paths.node}, {"cli", preflight.paths.cli}};
    if (preflight.paths.host)
        paths["host"] = *preflight.paths.host;
    if (preflight.paths.packageRoot)
        paths["packageRoot"] = *preflight.paths.packageRoot;
    return {{"schemaVersion", preflight.schemaVersion},
            {"version", preflight.version},
            {"platform", preflight.platform},
            {"paths", paths},
            {"host", {{"state", preflight.hostState}}},
            {"profiles", preflight.profiles},
            {"profile", {{"name", preflight.profile.name}, {"state", toString(preflight.profile.state)}}}};
}

bool same(const ConnectPreflight& a, const ConnectPreflight& b) {
    return a.schemaVersion == b.schemaVersion && a.version == b.version && a.platform == b.platform &&
           a.paths.node == b.paths.node && a.paths.cli == b.paths.cli && a.paths.host == b.paths.host &&
           a.paths.packageRoot == b.paths.packageRoot && a.hostState == b.hostState && a.profiles == b.profiles &&
           a.profile.name == b.profile.name && a.profile.state == b.profile.state;
}

std::optional<ConnectPreflight> decoded(std::string_view output) {
    try {
        return ConnectPreflight::decode(output);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

void checkPreflight(const std::shared_ptr<ConnectAccess>& access, const std::string& output) {
    const auto preflight = decoded(output);
    if (preflight) {
        const std::string again = encode(*preflight).dump();
        const auto reread = decoded(again);
        fuzz::require(reread && same(*reread, *preflight), "a decoded preflight re-encodes to itself");
        fuzz::require(connectProfileState(toString(preflight->profile.state)) == preflight->profile.state,
                      "a profile state is named one way");
    }
    const std::optional<std::string> selected = access->selectedProfile();
    const std::string requested = selected.value_or(std::string(ConnectAccess::defaultProfile));
    const bool answersTheQuestion =
        preflight && preflight->schemaVersion == 1 && preflight->profile.name == requested &&
        std::all_of(preflight->profiles.begin(), preflight->profiles.end(), ConnectAccess::validProfile);

    access->reload();
    fuzz::require(!access->isBusy(), "the run is over once the tool has answered");
    if (!answersTheQuestion) {
        fuzz::require(access->failure() == ConnectFailure(ConnectFailure::output),
                      "an answer to another question is the failure output");
        fuzz::require(!access->profileState(), "no state is kept from an unusable answer");
        return;
    }
    fuzz::require(!access->failure(), "a usable answer is no failure");
    const auto& profiles = access->profiles();
    fuzz::require(std::is_sorted(profiles.begin(), profiles.end()) &&
                      std::adjacent_find(profiles.begin(), profiles.end()) == profiles.end(),
                  "the profiles are listed once each, in order");
    fuzz::require(std::all_of(profiles.begin(), profiles.end(), ConnectAccess::validProfile),
                  "only valid profile names are listed");
    for (const auto& name : preflight->profiles)
        fuzz::require(std::binary_search(profiles.begin(), profiles.end(), name), "every profile is listed");
    if (selected) {
        fuzz::require(std::binary_search(profiles.begin(), profiles.end(), *selected), "the chosen one is listed");
        fuzz::require(access->profileState() == preflight->profile.state, "the state is the tool's word");
    } else {
        fuzz::require(!access->profileState(), "no state without a chosen profile");
    }
}

void checkPrompt(const std::shared_ptr<ConnectAccess>& access, const std::string& output) {
    std::optional<ConnectResult> result;
    access->installationPrompt([&](ConnectResult answer) { result = std::move(answer); });
    fuzz::require(result.has_value(), "the prompt's completion runs once the tool has answered");
    const bool blank = std::all_of(output.begin(), output.end(), [](char byte) {
        return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f';
    });
    const bool usable = platform::text::isValidUTF8(output) && output.find('\0') == std::string::npos && !blank;
    if (usable) {
        fuzz::require(*result == ConnectResult(output), "a usable prompt is handed over exactly as written");
        fuzz::require(!access->failure(), "a usable prompt is no failure");
    } else {
        fuzz::require(*result == ConnectResult(ConnectFailure(ConnectFailure::output)),
                      "an unusable prompt is the failure output");
        fuzz::require(access->failure() == ConnectFailure(ConnectFailure::output), "the model reports it too");
    }
}

} // namespace

TESSARY_FUZZ_TARGET {
    if (size < 1)
        return 0;
    const std::string output(fuzz::bytesOf(data + 1, size - 1));
    auto defaults = std::make_shared<MemoryDefaults>();
    static const char* const choices[] = {nullptr, "default", "work", "a-b_C9"};
    if (const char* choice = choices[(data[0] >> 1) % std::size(choices)])
        defaults->strings[std::string(ConnectAccess::selectedProfileKey)] = choice;
    // The tool answers at once, with the fuzzed output.
    const auto access =
        ConnectAccess::make(HostPaths{"/Applications/Tessary.app/Contents/Resources", "/home/someone"}, defaults,
                            [&](std::vector<std::string>, std::function<void(ConnectResult)> done) { done(output); });
    if (data[0] & 1)
        checkPrompt(access, output);
    else
        checkPreflight(access, output);
    return 0;
}
