/*
 * Keeps one map entry per process with open periods, erased rather than left at zero.
 */
#include "core/events/ControlLease.h"

namespace tessary {

bool ControlLease::begin(std::int64_t pid) {
    // A missing entry starts at 0: the first call returns true and stores 1, the second returns
    // false.
    return counts_[pid]++ == 0;
}

bool ControlLease::end(std::int64_t pid) {
    const auto found = counts_.find(pid);
    if (found == counts_.end())
        return false;
    if (found->second <= 1) {
        counts_.erase(found);
        return true;
    }
    --found->second;
    return false;
}

std::vector<std::int64_t> ControlLease::endAll() {
    std::vector<std::int64_t> pids;
    pids.reserve(counts_.size());
    for (const auto& [pid, count] : counts_)
        pids.push_back(pid);
    counts_.clear();
    return pids;
}

} // namespace tessary
