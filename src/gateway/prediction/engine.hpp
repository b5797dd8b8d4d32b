// The prediction engine: one model per (user, agent) pair, the turn's prediction error scored,
// logged to <home>/prediction.db and counted in metacognition, and the router's exploration
// state. Shared by every reply task; each piece of state has its own lock, held only for
// in-memory work. Database writes run on the blocking pool and are tracked, so `flush_all`
// returns only once every pending write is on disk.
#pragma once

#include "core/lru_map.hpp"
#include "core/time.hpp"
#include "gateway/learning/interfaces.hpp"
#include "gateway/prediction/metacognition.hpp"
#include "gateway/prediction/router.hpp"
#include "gateway/prediction/user_model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {
class Db;
}

namespace vellomar::gateway::prediction {

// Turns a text into an embedding vector; an error scores the turn as if there were none.
class EmbeddingProvider {
public:
    virtual ~EmbeddingProvider() = default;
    virtual boost::asio::awaitable<std::optional<std::vector<float>>> embed(const std::string& text) = 0;
};

inline constexpr std::size_t DEFAULT_MAX_CACHED_MODELS = core::DEFAULT_MAX_CHAT_STATES;

struct EngineOptions {
    std::filesystem::path db_path;
    std::optional<std::filesystem::path> metacognition_path;
    std::shared_ptr<EmbeddingProvider> embedding;  // none: vocabulary novelty
    std::size_t max_embedding_history = 100;
    // Least recently used models beyond this are saved and dropped, and reloaded on their next turn.
    std::size_t max_cached_models = DEFAULT_MAX_CACHED_MODELS;
    std::function<core::Timestamp()> clock;  // default: the system clock
    std::uint64_t router_seed = 0;
};

double keyword_topic_surprise(const std::optional<std::string>& expected_topic, const std::vector<std::string>& keywords);
double compute_embedding_surprise(const std::vector<float>& embedding, const EmbeddingHistory& history,
                                  core::Timestamp now);
double compute_vocabulary_novelty(std::string_view text, const BigramVocabulary& vocabulary);

// The schema of prediction.db.
extern const std::string_view PREDICTION_SCHEMA;

// What an agent's logged turns since a moment add up to, for judging a change made then.
struct TurnTally {
    std::int64_t turns = 0;
    double mean_error = 0.0;     // of composite_error, 0 without turns
    std::int64_t corrections = 0;  // turns scored Significant or Critical
};
// Over an open prediction.db, so a caller judging many changes opens it once. The error reads
// "query prediction_log: ...".
std::expected<TurnTally, std::string> tally_turns_since(core::Db& db, std::string_view agent_id, core::Timestamp since);

class Engine final : public learning::PredictionEngine {
public:
    // Blocking (schema, metacognition start-up, model preload); never fails: a database that
    // cannot be opened leaves the engine working from memory.
    static std::shared_ptr<Engine> open(EngineOptions options);
    ~Engine() override;

    std::optional<learning::UserModelView> user_model(std::string_view user_id,
                                                                     std::string_view agent_id) override;
    ConversationMetrics extract_metrics(std::string_view session_id, std::string_view agent_id, std::string_view user_id,
                                        const std::vector<learning::ConversationMessage>& messages) override;
    boost::asio::awaitable<learning::ScoredTurn> calculate_error(const Prediction& prediction,
                                                                 const ConversationMetrics& metrics,
                                                                 const std::string& user_text) override;
    void log_evolution_event(std::string_view event_type, std::string_view agent_id, std::optional<double> composite_error,
                             std::optional<std::string_view> category, std::optional<std::string> trigger_context) override;
    void update_user_model(std::string_view user_id, std::string_view agent_id,
                           const ConversationMetrics& metrics,
                           const std::optional<std::vector<float>>& embedding) override;
    std::uint32_t count_update(std::string_view user_id, std::string_view agent_id) override;
    void reset_update_count(std::string_view user_id, std::string_view agent_id) override;
    boost::asio::awaitable<void> save_model(const std::string& user_id, const std::string& agent_id) override;
    std::optional<ConversationOutcome> extract_outcome(
        std::string_view session_id, std::string_view agent_id,
        const std::vector<learning::ConversationMessage>& messages) override;
    void apply_outcome(PredictionError& error, const ConversationOutcome& outcome) override;
    std::uint64_t total_predictions() override;
    learning::MetaCognitionSnapshot metacognition() override;
    void record_outcome(learning::ErrorCategory category, bool effective) override;
    std::vector<learning::ErrorCategory> category_window(std::string_view agent_id) override;
    learning::EvolutionAction route(const PredictionError& error,
                                                   std::uint32_t significant_run) override;

    // Saves every cached model and waits until every pending write is done.
    boost::asio::awaitable<void> flush_all();
    boost::asio::awaitable<void> persist_metacognition(const std::filesystem::path& path);
    // Blocking: waits for the writes already scheduled.
    void wait_for_writes();

    MetaCognition metacognition_copy();
    std::size_t cached_models();
    std::optional<UserModel> cached_model(std::string_view user_id, std::string_view agent_id);

    struct State;

private:
    explicit Engine(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vellomar::gateway::prediction
