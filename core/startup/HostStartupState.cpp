/*
 * Converts the host's startup record between its in-memory form and JSON text and checks that its
 * fields agree. Decoding checks only that fields are present, have the right type and use known
 * names; the rules between fields are left to a separate validation call. A caller that reads a
 * record therefore decodes first and validates next, and one that writes validates before
 * encoding, because encoding does not check those rules either. Phases and block reasons travel as
 * strings, so those strings are part of the stored format.
 */
#include "core/startup/HostStartupState.h"

#include "core/startup/StartupFailure.h"

#include <array>
#include <utility>

namespace tessary {
namespace {

// One table serves both directions, so a phase is read back by the same string it was written
// with. Changing a string makes records that already hold the old one fail to decode.
constexpr std::array<std::pair<StartupPhase, std::string_view>, 7> phaseNames{{
    {StartupPhase::starting, "starting"},
    {StartupPhase::ready, "ready"},
    {StartupPhase::paused, "paused"},
    {StartupPhase::stopped, "stopped"},
    {StartupPhase::failed, "failed"},
    {StartupPhase::permissionsRequired, "permissions_required"},
    {StartupPhase::exited, "exited"},
}};

constexpr std::array<std::pair<StartupBlock, std::string_view>, 2> blockNames{{
    {StartupBlock::paused, "paused"},
    {StartupBlock::stopped, "stopped"},
}};

// The path must be absolute and the start time nonzero, so a default or half-filled identity does
// not pass. The uid is compared by the callers, since the right value depends on whose record it
// is.
bool validIdentity(const HostProcessIdentity& identity) {
    return identity.pid >= 1 && identity.startTimeMicroseconds != 0 && !identity.executable.empty() &&
           identity.executable.front() == '/';
}

} // namespace

std::string_view rawValue(StartupPhase phase) {
    for (const auto& [value, name] : phaseNames)
        if (value == phase)
            return name;
    // Only a phase without a row in the table gets here; it would be stored as "starting" and read
    // back as that phase.
    return "starting";
}

// This does not use blockNames, so a new block reason has to be added both here and there. With
// only the table changed, it would be written as "stopped".
std::string_view rawValue(StartupBlock block) {
    return block == StartupBlock::paused ? "paused" : "stopped";
}

std::optional<StartupPhase> startupPhaseFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : phaseNames)
        if (name == raw)
            return value;
    return std::nullopt;
}

std::optional<StartupBlock> startupBlockFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : blockNames)
        if (name == raw)
            return value;
    return std::nullopt;
}

// autoStartBlocked is derived from the reason, so a newly built record has the two in agreement.
HostStartupState::HostStartupState(HostProcessIdentity processIdentity, std::uint32_t session, StartupPhase phase,
                                   std::optional<StartupBlock> reason)
    : process(std::move(processIdentity)), sessionID(session), state(phase), autoStartBlocked(reason.has_value()),
      blockedReason(reason) {}

void HostStartupState::validate() const {
    // The flag and the reason must be both set or both absent: blocked with no reason fails, and
    // so does a reason with the flag false.
    bool valid = schemaVersion == currentSchemaVersion && validIdentity(process) &&
                 autoStartBlocked == blockedReason.has_value();
    if (valid && workers) {
        // An absent list and an empty one both pass. Each worker must be a full identity and run
        // under the host's own uid.
        valid = workers->size() <= maxWorkers;
        for (const auto& worker : *workers)
            valid = valid && validIdentity(worker) && worker.uid == process.uid;
    }
    if (!valid)
        throw StartupFailure(StartupFailure::invalidState);
}

std::string HostStartupState::encode() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["schemaVersion"] = schemaVersion;
    object["process"] = process.toJSON();
    object["sessionID"] = sessionID;
    object["state"] = rawValue(state);
    object["autoStartBlocked"] = autoStartBlocked;
    if (blockedReason)
        object["blockedReason"] = rawValue(*blockedReason);
    if (workers) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& worker : *workers)
            list.push_back(worker.toJSON());
        object["workers"] = std::move(list);
    }
    try {
        return object.dump();
    } catch (const nlohmann::ordered_json::type_error&) {
        // Only an executable path that is not UTF-8 can get here; such a record cannot be written faithfully.
        throw StartupFailure(StartupFailure::invalidState);
    }
}

HostStartupState HostStartupState::decode(std::string_view bytes) {
    const json::Json document = json::parse(bytes);
    const json::ObjectReader reader(document);
    const auto schemaVersion = reader.requiredInteger<std::int64_t>("schemaVersion");
    auto process = HostProcessIdentity::fromJSON(reader.required("process"), "process");
    const auto sessionID = reader.requiredInteger<std::uint32_t>("sessionID");
    const std::string phaseName = reader.requiredString("state");
    const auto phase = startupPhaseFromRawValue(phaseName);
    if (!phase)
        throw DecodingError(DecodingError::dataCorrupted, "state: unknown phase \"" + phaseName + "\"");
    const bool blocked = reader.requiredBool("autoStartBlocked");
    std::optional<StartupBlock> reason;
    if (const auto reasonName = reader.optionalString("blockedReason")) {
        reason = startupBlockFromRawValue(*reasonName);
        if (!reason)
            throw DecodingError(DecodingError::dataCorrupted, "blockedReason: unknown block \"" + *reasonName + "\"");
    }

    // The constructor fills in the current schema version and derives the flag from the reason.
    // Both are then overwritten with what the text said, so that validate can still see a wrong
    // version, or a flag of true without a reason.
    HostStartupState state(std::move(process), sessionID, *phase, reason);
    state.schemaVersion = schemaVersion;
    state.autoStartBlocked = blocked;
    if (const json::Json* list = reader.optionalArray("workers")) {
        std::vector<HostProcessIdentity> workers;
        workers.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i)
            workers.push_back(HostProcessIdentity::fromJSON((*list)[i], "workers[" + std::to_string(i) + "]"));
        state.workers = std::move(workers);
    }
    return state;
}

} // namespace tessary
