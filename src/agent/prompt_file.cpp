#include "agent/prompt_file.hpp"

#include "core/fs.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace vellomar::agent {

std::optional<PromptFile> PromptFile::create(const std::filesystem::path& dir, std::string_view text, std::string& error,
                                             Step* failed_at) {
    if (failed_at) *failed_at = Step::Create;
    std::error_code ec;
    auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    // mkstemp creates the file 0600 and exclusively, before any byte is written: nobody else can
    // read or swap it. It lives for one run, so it is not synced to disk.
    std::string name = (base / (prefix_of(::getpid()) + "XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    PromptFile file{std::filesystem::path(name)};
    if (failed_at) *failed_at = Step::Write;
    if (const int err = core::write_all(fd, text); err != 0) {
        error = std::strerror(err);
        ::close(fd);
        return std::nullopt;
    }
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return file;
}

std::string PromptFile::prefix_of(long pid) { return fmt::format("vellomar-prompt-{}-", pid); }

void remove_dead_runs_prompt_files(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    if (ec) return;
    constexpr std::string_view START = "vellomar-prompt-";
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(START)) continue;
        const auto digits = std::string_view(name).substr(START.size());
        const auto dash = digits.find('-');
        // mkstemp's six characters follow the owner's id.
        if (dash == 0 || dash == std::string_view::npos || digits.size() != dash + 7 ||
            digits.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const long pid = std::strtol(std::string(digits.substr(0, dash)).c_str(), nullptr, 10);
        if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        // A regular file only: what a stranger put there under such a name is not ours to follow.
        std::error_code st_ec;
        if (std::filesystem::is_regular_file(it->symlink_status(st_ec)) && !st_ec) ::unlink(it->path().c_str());
    }
}

PromptFile::PromptFile(PromptFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PromptFile::~PromptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vellomar::agent
