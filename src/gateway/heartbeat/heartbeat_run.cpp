// One heartbeat run of one agent: waiting bus messages, the SOUL.md fingerprint, the proactive
// check, under the agent's run limit.
#include "core/async.hpp"
#include "core/bus_file.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "gateway/heartbeat/heartbeat.hpp"
#include "security/audit.hpp"
#include "security/soul_guard.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellomar::gateway::heartbeat {

namespace asio = boost::asio;

bool AgentPermits::try_acquire() {
    auto free = free_.load();
    while (free > 0)
        if (free_.compare_exchange_weak(free, free - 1)) return true;
    return false;
}

struct GlobalPermits::Impl {
    // A full channel has no permit left: taking one sends, giving it back receives, and blocked
    // senders are served in the order they came.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
    Impl(asio::any_io_executor ex, std::size_t n) : slots(std::move(ex), n) {}
};

GlobalPermits::GlobalPermits(asio::any_io_executor ex, std::size_t permits)
    : impl_(std::make_unique<Impl>(std::move(ex), permits)) {}
GlobalPermits::~GlobalPermits() = default;

asio::awaitable<bool> GlobalPermits::acquire() {
    boost::system::error_code ec;
    co_await impl_->slots.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

void GlobalPermits::release() { impl_->slots.try_receive([](boost::system::error_code) {}); }

void GlobalPermits::close() { impl_->slots.close(); }

std::size_t count_pending_bus_messages(const std::filesystem::path& home, std::string_view agent_id) {
    auto text = core::read_bytes(core::bus_file::path_under(home), core::bus_file::MAX_BYTES + (std::size_t{1} << 20));
    if (!text) return 0;
    std::size_t count = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
        const auto v = nlohmann::json::parse(line, nullptr, false);
        if (!v.is_object()) continue;
        const auto type = v.find("type");
        const auto target = v.find("agent_id");
        if (type == v.end() || target == v.end() || !type->is_string() || !target->is_string()) continue;
        if (type->get_ref<const std::string&>() == "agent_message" && target->get_ref<const std::string&>() == agent_id)
            ++count;
    }
    return count;
}

asio::awaitable<void> check_soul_integrity_with_audit(std::filesystem::path home, std::string agent_id) {
    const auto agent_dir = home / "agents" / agent_id;
    std::error_code ec;
    if (!std::filesystem::exists(agent_dir / "SOUL.md", ec)) co_return;
    security::SoulCheckResult result;
    try {
        auto check = [&agent_id, &agent_dir] { return security::check_soul_integrity(agent_id, agent_dir); };
        result = co_await core::on_blocking_pool(check);
    } catch (const std::exception& e) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("SOUL integrity check task panicked: {}", e.what()),
                  {{"agent", agent_id}});
        co_return;
    }
    if (result.intact) {
        log::emit(log::Level::Debug, HEARTBEAT_TARGET, "SOUL.md integrity OK", {{"agent", agent_id}});
        co_return;
    }
    log::emit(log::Level::Warn, HEARTBEAT_TARGET, fmt::format("SOUL.md integrity drift detected: {}", result.message),
              {{"agent", agent_id}, {"current_hash", result.current_hash}, {"expected_hash", result.expected_hash}});
    const auto summary = fmt::format("drift: current={}, expected={}, msg={}", std::string_view(result.current_hash).substr(0, 16),
                                     std::string_view(result.expected_hash).substr(0, 16), result.message);
    auto audit = [&home, &agent_id, &summary] {
        security::append_tool_call(home, agent_id, "_soul_integrity_drift", summary, false);
    };
    co_await core::on_blocking_pool(audit);
}

asio::awaitable<void> execute_heartbeat(std::filesystem::path home, std::string agent_id,
                                        std::shared_ptr<AgentPermits> permits, std::shared_ptr<ProactiveStates> states,
                                        std::shared_ptr<const HeartbeatEnv> env) {
    if (!permits->try_acquire()) {
        log::emit(log::Level::Warn, HEARTBEAT_TARGET, "Heartbeat concurrency limit reached, skipping", {{"agent", agent_id}});
        co_return;
    }
    struct Release {
        AgentPermits& p;
        ~Release() { p.release(); }
    } release{*permits};
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat cycle start", {{"agent", agent_id}});
    auto count = [&home, &agent_id] { return count_pending_bus_messages(home, agent_id); };
    const auto pending = co_await core::on_blocking_pool(count);
    if (pending > 0)
        log::emit(log::Level::Info, HEARTBEAT_TARGET, "Agent has pending bus messages",
                  {{"agent", agent_id}, {"pending", std::to_string(pending)}});
    co_await check_soul_integrity_with_audit(home, agent_id);
    co_await execute_proactive_check(home, agent_id, states, env);
    log::emit(log::Level::Info, HEARTBEAT_TARGET, "Heartbeat cycle complete", {{"agent", agent_id}});
}

}  // namespace vellomar::gateway::heartbeat
