/*
 * Keeps the channel adapters in rows, in the order their names were first added, and drives their
 * routes, start and stop. The mutex guards the started flags and the start order, but the rows
 * themselves are also read without it, and start and stop hold a pointer to a row while suspended.
 * Adapters therefore have to be added before channels start, since a growing vector would move the
 * rows.
 */
#include "gateway/bots/registry.hpp"

#include "core/chat_services.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <iterator>

namespace vellomar::gateway::bots {

namespace {

constexpr std::string_view CHANNELS_TARGET = "vellomar_gateway::channels";

}  // namespace

std::string_view to_string(ChannelState state) {
    switch (state) {
    case ChannelState::Absent: return "absent";
    case ChannelState::Off: return "off";
    case ChannelState::Running: return "running";
    case ChannelState::Failed: return "failed";
    }
    return "off";
}

// Leaves the context and the route handle untouched; the co_return is what makes this a coroutine.
boost::asio::awaitable<void> AbsentChannel::start(ChannelContext&, RouteHandle&) {
    log::debug(CHANNELS_TARGET, "{} is not part of this build; the gateway runs without it", name_);
    co_return;
}

ChannelRegistry::Row* ChannelRegistry::find(std::string_view name) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.adapter->name() == name; });
    return it == rows_.end() ? nullptr : &*it;
}

void ChannelRegistry::add(std::shared_ptr<ChannelAdapter> adapter) {
    auto handle = std::make_shared<RouteHandle>(std::string(adapter->name()));
    if (auto* row = find(adapter->name())) {
        // The row keeps its place but gets a new handle, and routes built earlier were given the
        // previous one. A replacement therefore has to come before routes_of.
        row->adapter = std::move(adapter);
        row->handle = std::move(handle);
        return;
    }
    rows_.push_back({std::move(adapter), std::move(handle), false});
}

std::optional<net::Router> ChannelRegistry::routes_of(std::string_view name) {
    auto* row = find(name);
    if (row == nullptr) return std::nullopt;
    const auto declared = row->adapter->routes();
    if (declared.empty()) return std::nullopt;
    return forwarding_routes(row->handle, declared);
}

std::vector<net::Router> ChannelRegistry::routes() {
    std::vector<net::Router> out;
    for (const auto& row : rows_)
        if (auto routes = routes_of(row.adapter->name())) out.push_back(std::move(*routes));
    return out;
}

boost::asio::awaitable<void> ChannelRegistry::start(std::string_view name, ChannelContext& ctx) {
    Row* row = nullptr;
    {
        std::lock_guard lock(*mu_);
        row = find(name);
        if (row == nullptr || row->started) co_return;
        // Marked first: a start that throws part-way still gets its stop.
        row->started = true;
        started_order_.emplace_back(name);
    }
    // Awaited after the lock is released. An exception goes to the caller with the row still
    // marked as started.
    co_await row->adapter->start(ctx, *row->handle);
}

boost::asio::awaitable<void> ChannelRegistry::stop_row(Row& row) {
    {
        std::lock_guard lock(*mu_);
        // Cleared before the first suspension, so a stop arriving while the adapter shuts down
        // finds nothing to do. Erasing the name is also what moves stop_all on to the next
        // channel.
        row.started = false;
        std::erase(started_order_, std::string(row.adapter->name()));
    }
    // The routes are detached before the adapter shuts down, so that requests are not forwarded to
    // a channel being torn down.
    row.handle->clear();
    try {
        co_await row.adapter->stop();
    } catch (const std::exception& e) {
        log::warn(CHANNELS_TARGET, "{} did not stop cleanly: {}", row.adapter->name(), e.what());
    }
}

boost::asio::awaitable<void> ChannelRegistry::stop(std::string_view name) {
    Row* row = nullptr;
    {
        std::lock_guard lock(*mu_);
        row = find(name);
        if (row == nullptr || !row->started) co_return;
    }
    co_await stop_row(*row);
}

boost::asio::awaitable<void> ChannelRegistry::stop_all() {
    for (;;) {
        Row* row = nullptr;
        {
            std::lock_guard lock(*mu_);
            if (started_order_.empty()) co_return;
            // Read afresh each round: channels started as A, B, C stop as C, B, A.
            row = find(started_order_.back());
            if (row == nullptr) {
                // Without this, a name that has no row would keep the loop from ending.
                started_order_.pop_back();
                continue;
            }
        }
        co_await stop_row(*row);
    }
}

std::shared_ptr<ChannelAdapter> ChannelRegistry::adapter(std::string_view name) const {
    for (const auto& row : rows_)
        if (row.adapter->name() == name) return row.adapter;
    return nullptr;
}

std::shared_ptr<ChannelAdapter> ChannelRegistry::adapter_for_service(std::string_view type) const {
    for (const auto& row : rows_)
        if (!type.empty() && row.adapter->service_type() == type) return row.adapter;
    return nullptr;
}

std::vector<ChannelStatus> ChannelRegistry::statuses() const {
    std::vector<ChannelStatus> out;
    out.reserve(rows_.size());
    for (const auto& row : rows_) out.push_back(row.adapter->status());
    return out;
}

std::vector<std::string> ChannelRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& row : rows_) out.emplace_back(row.adapter->name());
    return out;
}

namespace {

constexpr std::string_view STAND_INS[] = {TELEGRAM, DISCORD, LINE};

// One stand-in, "<label> channel", for each chat service with a bot of its own (the in-process
// web chat's is the server's).
static_assert(
    [] {
        std::size_t bots = 0;
        for (const auto& service : core::CHAT_SERVICES) {
            if (!service.has_bot || service.in_process) continue;
            ++bots;
            bool stood_in = false;
            for (const auto name : STAND_INS)
                stood_in = stood_in || (name.starts_with(service.label) && name.substr(service.label.size()) == " channel");
            if (!stood_in) return false;
        }
        return bots == std::size(STAND_INS);
    }(),
    "the bots' stand-ins and the chat services disagree");

}  // namespace

ChannelRegistry ChannelRegistry::this_build() {
    ChannelRegistry registry;
    for (const auto name : STAND_INS) registry.add(std::make_shared<AbsentChannel>(std::string(name)));
    return registry;
}

}  // namespace vellomar::gateway::bots
