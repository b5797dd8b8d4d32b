// Which wiki pages go cold: a pure decision over pages and their access data, so the wiki index
// injected into prompts stops growing. The command gathers the pages and moves the chosen ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::assembly {

struct FlushCandidate {
    std::string path;  // relative to its wiki directory
    std::optional<std::uint32_t> days_since_access;
    std::uint32_t access_count = 0;

    friend bool operator==(const FlushCandidate&, const FlushCandidate&) = default;
};

struct FlushPolicy {
    double archive_pct = 0.3;  // meant to lie in 0..1; above 1 counts as 1
    std::uint32_t min_days_since_access = 14;
};

struct FlushPlan {
    std::vector<FlushCandidate> archive;  // coldest first
    std::vector<FlushCandidate> keep;     // protected pages in input order, then the rest
    double archive_pct = 0.0;
    std::uint32_t min_days = 0;
};

FlushPlan decide_flush(const std::vector<FlushCandidate>& candidates, const FlushPolicy& policy);

// "lifecycle_flush: archive={} keep={} archive_pct={} min_days={}", the fraction in its shortest
// round-trip form (0.3, 1).
std::string summarize_plan(const FlushPlan& plan);

}  // namespace vellomar::gateway::assembly
