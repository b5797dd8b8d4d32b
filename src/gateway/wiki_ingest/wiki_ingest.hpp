// Wiki ingest: after a chat reply, the finished turn becomes pages of the replying agent's wiki.
// A trivial turn is skipped; others are turned into a conversation page and entity pages by
// fixed rules, or, for analytic turns with long answers, into the page updates a small model
// proposes. Every batch passes the wiki proposal verifier before the agent's wiki store writes it.
#pragma once

#include "core/time.hpp"
#include "gateway/model/call_options.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory::wiki {
struct WikiProposal;
}

namespace vellomar::gateway::wiki_ingest {

enum class IngestClass : std::uint8_t { Skip = 0, Local = 1, Cloud = 2 };

struct EntityCandidate {
    std::string name;
    std::string kind;  // "customer" or "product"
    friend bool operator==(const EntityCandidate&, const EntityCandidate&) = default;
};

inline constexpr std::string_view INGEST_MODEL = "claude-haiku-4-5";
inline constexpr std::size_t MAX_CLOUD_PROPOSALS = 50;

// What a run reaches outside itself; the defaults are the real ones.
struct IngestOptions {
    model::CallOptions run;
};

// Started detached after a reply; never fails towards the caller, every outcome is logged.
boost::asio::awaitable<void> run_ingest(std::string user_message, std::string reply, std::string agent_id, std::string session_id,
                                        std::filesystem::path home, IngestOptions options = {});

IngestClass classify_for_ingest(std::string_view user_message, std::string_view reply);

// Customer names before a Chinese honorific, product names after "product"/"item" or before
// 產品/商品, in that order; the same name may come more than once.
std::vector<EntityCandidate> extract_entity_candidates(std::string_view user_message);

// The conversation page first, then one entity page per candidate, all stamped with `now`.
std::vector<memory::wiki::WikiProposal> generate_local_proposals(std::string_view user_message, std::string_view reply,
                                                                 std::string_view agent_id, std::string_view session_id,
                                                                 core::Timestamp now = core::now_utc());

std::string build_cloud_ingest_prompt(std::string_view user_message, std::string_view reply, std::string_view wiki_index);

// At most MAX_CLOUD_PROPOSALS proposals from a fenced or bare JSON object's "wiki_proposals";
// empty on any failure.
std::vector<memory::wiki::WikiProposal> parse_cloud_ingest_response(std::string_view answer);

// Vets the batch and writes it to <home>/agents/<agent_id>/wiki on the blocking pool. Deletes
// are never applied, and pages claiming the identity or core layer are written as context.
boost::asio::awaitable<void> apply_proposals(std::string agent_id, std::filesystem::path home,
                                             std::vector<memory::wiki::WikiProposal> proposals);

std::string truncate_text(std::string_view text, std::size_t max_chars);
std::string sanitize_filename(std::string_view text);
std::string sanitize_yaml_value(std::string_view text);

}  // namespace vellomar::gateway::wiki_ingest
