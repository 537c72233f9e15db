/*
 * Defines the host's own failure type, a thin exception around one enumerator that serves as its
 * code, its identity in comparisons and the choice of its text.
 */
#pragma once

#include "core/base/HostError.h"
#include "core/l10n/L10nKey.h"

namespace tessary {

// Host-level failures shown to the user; each is described by its catalogue text.
class HostFailure : public HostError {
public:
    // code() reports these values, from 0 for unsafeDirectory to 6 for socketOccupied, so
    // inserting or reordering cases changes the reported codes.
    enum Case {
        unsafeDirectory,
        alreadyRunning,
        resourcesUnavailable,
        lineTooLong,
        invalidEvent,
        socketPathTooLong,
        socketOccupied,
    };

    HostFailure(Case failure) : case_(failure) {}

    Case failure() const { return case_; }
    static L10nKey catalogueKey(Case failure);

    std::string domain() const override { return "HostCore.HostFailure"; }
    long code() const override { return static_cast<long>(case_); }
    std::string description(HostLanguage language) const override;
    using HostError::description;

    bool operator==(const HostFailure& other) const { return case_ == other.case_; }
    bool operator==(Case other) const { return case_ == other; }

private:
    Case case_;
};

} // namespace tessary

// Hashes just the case, which is also all that equality compares, so equal failures hash alike.
template <> struct std::hash<tessary::HostFailure> {
    std::size_t operator()(const tessary::HostFailure& failure) const noexcept {
        return std::hash<int>()(static_cast<int>(failure.failure()));
    }
};
