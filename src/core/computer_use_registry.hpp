// The process-wide table of running computer-use sessions: each entry is the session's control
// flags, shared with the loop that drives it. The chat pipeline registers a session for the life
// of its loop; the emergency stop, the chat commands and the MCP tools reach sessions only here.
// The lock is held for one map operation and never across a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core::computer_use {

inline constexpr std::size_t MAX_CONCURRENT_SESSIONS = 5;

// Shared by the loop and every holder of the handle; the loop reads them between steps.
struct SessionControl {
    std::atomic<std::uint32_t> consecutive_failures{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> stopped{false};
};

using ControlHandle = std::shared_ptr<SessionControl>;

class SessionRegistry {
public:
    // Fails with "Maximum concurrent sessions (5) reached" when full; an entry under the same
    // key is replaced. `chat` is the conversation the session reports to ("telegram:7"), so a
    // chat's own commands find the sessions it started and no other chat's.
    std::expected<void, std::string> register_session(std::string key, ControlHandle control, std::string chat = {});
    void unregister_session(std::string_view key);
    std::vector<std::string> list_sessions() const;
    ControlHandle get_session_control(std::string_view key) const;
    // The controls of the sessions started from this chat.
    std::vector<ControlHandle> sessions_of_chat(std::string_view chat) const;
    std::size_t size() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

// SESSION_REGISTRY: created on first use, never destroyed.
SessionRegistry& session_registry();

// The chat updates being answered right now, by the reply session each is answered in. A turn
// that is about to drive a desktop records that against its update first, so that a gateway
// killed during the session answers the update after its restart with a notice, rather than
// running the desktop actions again from the first step.
struct UpdateOrigin {
    // A session began for this update in an earlier run of the gateway, which ended before
    // answering it.
    bool desktop_began_before = false;
    // Records durably that a session begins now; blocking. Empty: nothing to record it in.
    std::function<std::expected<void, std::string>()> mark_desktop_began;
};

class UpdateOrigins {
public:
    // The origin stays bound while the returned handle lives (the update's turn).
    std::shared_ptr<void> bind(std::string session, UpdateOrigin origin);
    // The latest origin bound under the session.
    std::optional<UpdateOrigin> find(std::string_view session) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

// Created on first use, never destroyed.
UpdateOrigins& update_origins();

}  // namespace vellomar::core::computer_use
