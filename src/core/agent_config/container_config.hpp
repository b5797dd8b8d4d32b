// The [container] section of agent.toml: how an agent's delegated work is isolated (container
// limits and mounts, the one-shot sandbox, git worktrees). Also what ContainerRuntime::create takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellomar::core {

struct MountConfig {
    std::string host;
    std::string container;
    bool readonly = false;

    friend bool operator==(const MountConfig&, const MountConfig&) = default;
};

struct ContainerConfig {
    std::uint64_t timeout_ms = 0;
    std::uint32_t max_concurrent = 0;
    bool readonly_project = false;
    std::vector<MountConfig> additional_mounts;
    bool sandbox_enabled = false;
    bool network_access = false;
    bool worktree_enabled = false;
    bool worktree_auto_merge = true;
    bool worktree_cleanup_on_exit = true;
    std::vector<std::string> worktree_copy_files;  // relative to the project

    friend bool operator==(const ContainerConfig&, const ContainerConfig&) = default;
};

}  // namespace vellomar::core
