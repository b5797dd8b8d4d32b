#include "gateway/handlers/agent_snapshots.hpp"

#include "core/async.hpp"
#include "core/file_stamp.hpp"
#include "core/log.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/app_state.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::handlers {

namespace {

// The agents directory's own stamp and each agent.toml's beneath it, folded into one number:
// a directory made, removed or renamed, or a file edited, changes it.
std::uint64_t agents_stamp(const std::filesystem::path& agents_dir) {
    std::uint64_t h = 1469598103934665603ULL;
    auto fold = [&h](std::uint64_t v) {
        h ^= v;
        h *= 1099511628211ULL;
    };
    auto fold_stamp = [&](const core::FileStamp& s) {
        fold(s.exists);
        fold(s.inode);
        fold(static_cast<std::uint64_t>(s.size));
        fold(static_cast<std::uint64_t>(s.mtime_ns));
    };
    fold_stamp(core::FileStamp::of(agents_dir));
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(agents_dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        for (char c : name) fold(static_cast<unsigned char>(c));
        fold_stamp(core::FileStamp::of(agents_dir / name / "agent.toml"));
    }
    return h == 0 ? 1 : h;
}

}  // namespace

AgentSnapshots::AgentSnapshots(std::filesystem::path agents_dir, std::shared_ptr<const agent::AgentRegistry> initial)
    : agents_dir_(std::move(agents_dir)),
      current_(initial ? std::move(initial) : std::make_shared<const agent::AgentRegistry>(agents_dir_)) {}

std::shared_ptr<const agent::AgentRegistry> AgentSnapshots::current() const {
    std::lock_guard lock(mu_);
    return current_;
}

std::shared_ptr<const agent::AgentRegistry> AgentSnapshots::rescan_blocking() {
    std::unique_lock lock(mu_);
    // A scan already running may have read the directory before this call's change: only one
    // that starts from now on will do. Everyone arriving while it runs shares that next scan.
    const std::uint64_t wanted = started_ + 1;
    for (;;) {
        if (completed_ >= wanted) return current_;
        if (!running_) {
            running_ = true;
            const std::uint64_t mine = ++started_;
            lock.unlock();
            const auto stamp = agents_stamp(agents_dir_);
            auto fresh = std::make_shared<agent::AgentRegistry>(agents_dir_);
            // No agents directory yet is an installation without agents, not a failure.
            std::error_code ec;
            const bool none_yet = !std::filesystem::exists(agents_dir_, ec) && !ec;
            auto scanned = none_yet ? core::Result<void>{} : fresh->scan();
            if (!scanned)
                log::warn("vellomar_gateway::handlers", "Agent registry rescan failed: {}", scanned.error().to_string());
            lock.lock();
            std::shared_ptr<const agent::AgentRegistry> old;
            if (scanned) {
                old = std::exchange(current_, std::move(fresh));
                stamp_ = stamp;
            }
            completed_ = mine;
            running_ = false;
            done_.notify_all();
            // The snapshot it replaced (when no reader holds it) is freed outside the lock.
            lock.unlock();
            old.reset();
            lock.lock();
            continue;
        }
        done_.wait(lock);
    }
}

boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> AgentSnapshots::rescan() {
    auto work = [this] { return rescan_blocking(); };
    co_return co_await core::on_blocking_pool(std::move(work));
}

std::shared_ptr<const agent::AgentRegistry> AgentSnapshots::fresh_blocking() {
    const auto now = agents_stamp(agents_dir_);
    {
        std::lock_guard lock(mu_);
        if (now == stamp_ && !running_) return current_;
    }
    return rescan_blocking();
}

boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> AgentSnapshots::fresh() {
    auto work = [this] { return fresh_blocking(); };
    co_return co_await core::on_blocking_pool(std::move(work));
}

AgentSnapshots& agent_snapshots(server::AppState& app) { return agent_snapshots(app.families); }

AgentSnapshots& agent_snapshots(const server::FamilyRecords& records) { return records.get<AgentSnapshots>(); }

}  // namespace vellomar::gateway::handlers
