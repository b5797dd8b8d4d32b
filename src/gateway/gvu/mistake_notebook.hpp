// The mistakes an agent made in conversations and tasks, kept per agent in evolution.db beside
// the version store's tables and fed into the generator's prompt and the mistake-regression
// check. Each operation opens its own connection: the gateway, the dispatcher and the command
// line each build a notebook on the same file and SQLite's WAL arbitrates between them.
#pragma once

#include "gateway/gvu/vocabulary.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::gvu {

inline constexpr std::size_t MAX_OPEN_MISTAKES = 50;
inline constexpr std::int64_t RESOLVED_MISTAKE_RETENTION_SECS = 2'592'000;  // 30 days

class MistakeNotebook {
public:
    // Creates the evolution.db tables when it can; a failure is only logged (later calls report their own).
    explicit MistakeNotebook(std::filesystem::path db_path);

    // Inserts the entry, keeps the agent's newest 50 open mistakes and purges its resolved ones
    // older than 30 days, all in one transaction.
    std::expected<void, std::string> record(const MistakeEntry& entry);
    std::expected<void, std::string> record_hallucination(std::string_view agent_id, std::string_view session_id,
                                                          std::string_view action, std::string_view tool,
                                                          std::string_view response_summary);
    // Open mistakes, safety first, then hallucination, factual, capability, the rest; newest
    // first within a category. Unreadable rows are left out with a warning.
    std::vector<MistakeEntry> query_by_agent(std::string_view agent_id, std::uint32_t limit);

    const std::filesystem::path& db_path() const { return db_path_; }

private:
    std::filesystem::path db_path_;
};

}  // namespace vellomar::gateway::gvu
