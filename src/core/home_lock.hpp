// One gateway per home: <home>/gateway.lock, locked (flock) by a gateway for its whole life, so a
// second start of the same home is refused, and the holder of the lock is the one gateway that
// serves the home (how `vellomar status` and the doctor tell a live record from a stale one).
// The kernel lets go of the lock however the gateway ends, `kill -9` included.
#pragma once

#include "core/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

inline constexpr std::string_view HOME_LOCK_FILE = "gateway.lock";

// What a gateway's GET /health carries beside its "ok": the process's own random id (its record
// in the home names the same), and how its children are held (core/subprocess_guard.hpp's
// containment(): "none" when no child guard runs).
inline constexpr std::string_view HEALTH_INSTANCE_HEADER = "X-Vellomar-Instance";
inline constexpr std::string_view HEALTH_GUARD_HEADER = "X-Vellomar-Child-Guard";

// Who holds a home's lock: its process id and the address it wrote ("http://127.0.0.1:18789").
struct HomeLockHolder {
    long pid = 0;
    std::string address;
};

struct HomeLockRefusal {
    std::optional<HomeLockHolder> holder;  // set when another process holds it
    std::string error;                     // why the lock could not be taken otherwise
};

// Takes the lock for this process's life (the descriptor is close-on-exec and never handed to a
// child) and writes this process's id and `address` into the file. Creates the home when it is
// not there yet: a home that is not there has no gateway to be refused by.
std::expected<UniqueFd, HomeLockRefusal> take_home_lock(const std::filesystem::path& home, std::string_view address);

// The process that holds the home's lock now, from the kernel's list of locks; none when no
// process holds it (no gateway serves the home). Takes nothing itself, but where the list passes
// the lock over (it changes while it is read) a shared lock for an instant, to ask the kernel.
std::optional<HomeLockHolder> home_lock_holder(const std::filesystem::path& home);

}  // namespace vellomar::core
