// The awaitable face of the memory component: each operation runs its blocking form on the
// blocking pool, so no SQLite call ever runs on an I/O thread.
//
// The work captures by reference: the arguments and the engine handle live in this coroutine's
// frame, which stays put until the work is done. A closure temporary that owns strings, written
// inside the co_await expression, is miscompiled by g++ 12 (its strings are freed from the
// coroutine frame they were moved out of).
#include "core/runtime.hpp"
#include "memory/decay.hpp"
#include "memory/import.hpp"
#include "memory/sqlite_memory_engine.hpp"

namespace vellomar::memory {

using core::on_blocking_pool;
// An Asio awaitable starts only when it is awaited or spawned. Calling a function below does no
// work by itself, and a member function's engine must still be alive when its coroutine first
// runs.
template <class T>
using awaitable = boost::asio::awaitable<T>;

awaitable<Result<void>> SqliteMemoryEngine::store(std::string agent_id, MemoryEntry entry) {
    // Holds the engine for as long as the work runs, even if the caller drops its own handle
    // meanwhile. The engine must be owned by a shared_ptr, otherwise this throws
    // std::bad_weak_ptr.
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->store_blocking(agent_id, entry); });
}

// Agent id and query are taken by value, so the caller's strings may go away while the search is
// still waiting for a pool thread.
awaitable<Result<std::vector<MemoryEntry>>> SqliteMemoryEngine::search(std::string agent_id, std::string query,
                                                                       std::size_t limit) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->search_blocking(agent_id, query, limit); });
}

// Takes no query, so the limit alone bounds what is asked of the blocking form.
awaitable<Result<std::vector<MemoryEntry>>> SqliteMemoryEngine::list_recent(std::string agent_id, std::size_t limit) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->list_recent_blocking(agent_id, limit); });
}

// The two layers of the result answer different questions: the outer Result tells whether the
// lookup failed, the inner optional whether it gave an entry. Check them in that order.
awaitable<Result<std::optional<MemoryEntry>>> SqliteMemoryEngine::get_by_id(std::string agent_id, std::string id) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->get_by_id_blocking(agent_id, id); });
}

awaitable<Result<std::vector<MemoryEntry>>> SqliteMemoryEngine::search_layer(std::string agent_id, std::string query,
                                                                             MemoryLayer layer, std::size_t limit) {
    auto self = shared_from_this();
    // The layer and limit are captured by reference too. The coroutine is suspended while the pool
    // thread reads them, so nothing changes them underneath it.
    co_return co_await on_blocking_pool([&] { return self->search_layer_blocking(agent_id, query, layer, limit); });
}

// The bare double leaves no place for an error value, unlike the Result of the searches.
awaitable<double> SqliteMemoryEngine::episodic_pressure(std::string agent_id, core::Timestamp since) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->episodic_pressure_blocking(agent_id, since); });
}

// Like the pressure, a plain number without a Result around it.
awaitable<std::uint32_t> SqliteMemoryEngine::semantic_conflict_count(std::string agent_id) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->semantic_conflict_count_blocking(agent_id); });
}

// The returned strings own their text, so they stay valid after this frame and its arguments are
// gone.
awaitable<Result<std::vector<std::string>>> SqliteMemoryEngine::search_successful_conversations(std::string agent_id,
                                                                                                std::string topic,
                                                                                                std::size_t limit) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool(
        [&] { return self->search_successful_conversations_blocking(agent_id, topic, limit); });
}

// All five parameters are strings, so the compiler accepts a swapped pair. Keep their order the
// same here and in the inner call.
awaitable<Result<std::string>> SqliteMemoryEngine::store_fact(std::string agent_id, std::string fact,
                                                              std::string channel, std::string chat_id,
                                                              std::string source_session) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool(
        [&] { return self->store_fact_blocking(agent_id, fact, channel, chat_id, source_session); });
}

// The limit has 32 bits here, while the memory searches take a size_t. A wider value is cut
// without an error: 4294967297 would arrive as 1.
awaitable<Result<std::vector<KeyFact>>> SqliteMemoryEngine::search_facts(std::string agent_id, std::string query,
                                                                         std::uint32_t limit) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->search_facts_blocking(agent_id, query, limit); });
}

awaitable<Result<std::vector<KeyFact>>> SqliteMemoryEngine::get_recent_facts(std::string agent_id,
                                                                             std::uint32_t limit) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->get_recent_facts_blocking(agent_id, limit); });
}

// The fact is named by its id alone; no agent id is passed along.
awaitable<Result<void>> SqliteMemoryEngine::bump_fact_access(std::string fact_id) {
    auto self = shared_from_this();
    co_return co_await on_blocking_pool([&] { return self->bump_fact_access_blocking(fact_id); });
}

// A free function has no shared_from_this, so the shared_ptr parameter, copied into the frame,
// keeps the engine alive. It is dereferenced without a check and must not be null.
awaitable<DecayResult> run_decay(std::shared_ptr<SqliteMemoryEngine> engine, DecayConfig config) {
    co_return co_await on_blocking_pool([&] { return run_decay_blocking(*engine, config); });
}

// The path is copied into the frame like the strings, and the file work happens on the pool thread
// with the SQLite calls. The imports share the non-null rule for the engine.
awaitable<Result<std::size_t>> import_csv(std::shared_ptr<SqliteMemoryEngine> engine, std::filesystem::path path,
                                          std::string agent_id, std::string category) {
    co_return co_await on_blocking_pool([&] { return import_csv_blocking(*engine, path, agent_id, category); });
}

// Unlike the CSV import, this takes no category.
awaitable<Result<std::size_t>> import_json(std::shared_ptr<SqliteMemoryEngine> engine, std::filesystem::path path,
                                           std::string agent_id) {
    co_return co_await on_blocking_pool([&] { return import_json_blocking(*engine, path, agent_id); });
}

// Same contract as the JSON import, but handed to the line-wise blocking form.
awaitable<Result<std::size_t>> import_jsonl(std::shared_ptr<SqliteMemoryEngine> engine, std::filesystem::path path,
                                            std::string agent_id) {
    co_return co_await on_blocking_pool([&] { return import_jsonl_blocking(*engine, path, agent_id); });
}

}  // namespace vellomar::memory
