#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace tessary {

// Counts the foreground-control periods the runtime has open per process, so that the system hears about a
// process exactly once when its first period begins and once when its last one ends.
class ControlLease {
public:
    ControlLease() = default;

    // True when this opened the first period of `pid`.
    bool begin(std::int64_t pid);
    // True when this closed the last open period of `pid`; false, changing nothing, when none was open.
    bool end(std::int64_t pid);
    // The processes that had open periods, in no particular order; the lease is empty afterwards.
    std::vector<std::int64_t> endAll();

    // Open periods per process; a process without one has no entry.
    const std::map<std::int64_t, std::int64_t>& counts() const { return counts_; }

    bool operator==(const ControlLease&) const = default;

private:
    std::map<std::int64_t, std::int64_t> counts_;
};

} // namespace tessary
