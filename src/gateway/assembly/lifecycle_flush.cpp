#include "gateway/assembly/lifecycle_flush.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace vellomar::gateway::assembly {

FlushPlan decide_flush(const std::vector<FlushCandidate>& candidates, const FlushPolicy& policy) {
    FlushPlan plan;
    plan.archive_pct = policy.archive_pct;
    plan.min_days = policy.min_days_since_access;
    std::vector<FlushCandidate> eligible;
    for (const auto& c : candidates) {
        if (c.days_since_access && *c.days_since_access <= policy.min_days_since_access) plan.keep.push_back(c);
        else eligible.push_back(c);
    }
    std::stable_sort(eligible.begin(), eligible.end(), [](const FlushCandidate& a, const FlushCandidate& b) {
        if (a.access_count != b.access_count) return a.access_count < b.access_count;
        // A page with no known access time is colder than any page with one.
        const auto age = [](const FlushCandidate& c) {
            return c.days_since_access ? static_cast<std::int64_t>(*c.days_since_access) : INT64_MAX;
        };
        return age(a) > age(b);
    });
    // More than every eligible page cannot be archived: a fraction above 1 means all of them.
    const double product = static_cast<double>(eligible.size()) * std::min(policy.archive_pct, 1.0);
    const std::size_t count = (std::isnan(product) || product < 0.0) ? 0 : static_cast<std::size_t>(product);
    plan.archive.assign(eligible.begin(), eligible.begin() + static_cast<std::ptrdiff_t>(count));
    plan.keep.insert(plan.keep.end(), eligible.begin() + static_cast<std::ptrdiff_t>(count), eligible.end());
    return plan;
}

std::string summarize_plan(const FlushPlan& plan) {
    // {} gives the shortest text that reads back as the same double; whole numbers lose ".0".
    return fmt::format("lifecycle_flush: archive={} keep={} archive_pct={} min_days={}", plan.archive.size(),
                       plan.keep.size(), plan.archive_pct, plan.min_days);
}

}  // namespace vellomar::gateway::assembly
