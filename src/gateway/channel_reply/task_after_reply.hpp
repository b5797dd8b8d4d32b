// Background tasks a finished reply leaves behind: key facts for later prompts, the session's
// pinned task instructions, the session's compression once it grows too long, and the learning
// record of the conversation. Each is a task body of its own with its inputs by value; nobody
// awaits them, and every failure ends inside them as a log line.
#pragma once

#include "agent/call_outcome.hpp"
#include "core/log.hpp"
#include "gateway/model/call_options.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::memory {
class SqliteMemoryEngine;
}
namespace vellomar::gateway::chat {
class SessionManager;
}

namespace vellomar::gateway::channel_reply {

class MemoryEngines;

// A background run's failure is said once per cause in a process (its error names the fix), and
// not as a warning at all when the gateway's stop cut it short.
inline log::Level background_failure_level(std::string_view what, const agent::ModelError& error) {
    if (error.outcome == agent::CallOutcome::Stopped) return log::Level::Debug;
    return log::once_per_cause(log::Level::Warn, what, agent::debug_name(error.outcome));
}

// Replies go to the key-fact model cut to this many bytes.
inline constexpr std::size_t KEY_FACT_REPLY_LIMIT = 500;
// A session whose token total is above this is summarised.
inline constexpr std::uint32_t SESSION_COMPRESS_THRESHOLD = 50000;
// The model a learning record names when the turn had no agent.
inline constexpr std::string_view TRAJECTORY_DEFAULT_MODEL = "claude-sonnet-4-20250514";

struct KeyFactTaskInput {
    std::string agent_id;
    std::string user_content;
    std::string reply;  // already cut to KEY_FACT_REPLY_LIMIT bytes
    std::filesystem::path home_dir;
    std::filesystem::path memory_db;
    std::string channel;
    std::string chat_id;
    std::string session_id;
    std::shared_ptr<MemoryEngines> memory_engines;  // none: memory_db is opened for the storing
};

struct PinnedTaskInput {
    std::shared_ptr<chat::SessionManager> sessions;
    std::string session_id;
    std::string user_content;
    std::filesystem::path home_dir;
};

struct CompressionTaskInput {
    std::shared_ptr<chat::SessionManager> sessions;
    std::string session_id;
    std::filesystem::path home_dir;
};

struct TrajectoryTaskInput {
    std::string session_id;
    std::filesystem::path home_dir;
    std::string agent_id;  // empty when the turn had no agent
    std::string model_id;
    std::shared_ptr<chat::SessionManager> sessions;
};

std::string key_fact_prompt(std::string_view user_content, std::string_view reply);
// Asks the small model for two to four facts of the exchange and stores the new ones.
boost::asio::awaitable<void> run_key_fact_extraction(KeyFactTaskInput input, model::CallOptions options = {});
// Blocking: one fact per answer line, list marks stripped, lines under 10 bytes skipped; a line
// that nearly repeats the best-matching known fact of the same chat (word similarity above 0.8)
// only counts as another use of it.
void store_key_facts(memory::SqliteMemoryEngine& engine, std::string_view agent_id, std::string_view answer,
                     std::string_view channel, std::string_view chat_id, std::string_view session_id);

std::string pinned_instruction_prompt(std::string_view user_content);
// Distils the first message's task requirements into the session's pinned instructions.
boost::asio::awaitable<void> run_pinned_instruction_extraction(PinnedTaskInput input, model::CallOptions options = {});

// "[role] first 300 bytes" per message, one a line.
std::string compression_transcript_line(std::string_view role, std::string_view content);
// Summarises a session past SESSION_COMPRESS_THRESHOLD tokens into one system message. Only the
// messages the summary was written from are replaced; a session whose messages cannot be read
// is left alone.
boost::asio::awaitable<void> run_session_compression(CompressionTaskInput input, model::CallOptions options = {});

// Records the whole conversation of the session, reply included, as one scored learning record.
boost::asio::awaitable<void> spawn_trajectory_collection(TrajectoryTaskInput input);

}  // namespace vellomar::gateway::channel_reply
