/*
 * Gives an agent's directory a lasting random id: the stored one if the file exists, else a new
 * one written there. Reading comes first and creation is exclusive, so concurrent first callers
 * settle on one file. A new id is returned only after its contents were synced, and a malformed
 * file is reported, not replaced.
 */
#include "agent/incarnation.hpp"

#include "core/fs.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vellomar::agent {

namespace {

constexpr std::size_t ID_BYTES = 16;

// Exactly 32 lowercase hex digits, the form fresh_id writes; uppercase is refused.
bool well_formed(std::string_view id) {
    if (id.size() != 2 * ID_BYTES) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string fresh_id() {
    unsigned char bits[ID_BYTES];
    core::random_bytes(bits, sizeof bits);
    std::string hex;
    for (unsigned char b : bits) hex += fmt::format("{:02x}", b);
    return hex;
}

}  // namespace

std::expected<std::string, std::string> agent_incarnation(const std::filesystem::path& agent_dir) {
    const auto file = agent_dir / INCARNATION_FILE;
    // The second round serves only a caller whose create found the file already there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto text = core::read_bytes(file, 256, core::LastLink::Refuse);
        if (text) {
            // Without a line end, find_first_of gives npos and substr takes the whole text.
            const auto id = std::string_view(*text).substr(0, text->find_first_of("\r\n"));
            if (!well_formed(id)) return std::unexpected(fmt::format("{} does not hold an agent id", file.string()));
            return std::string(id);
        }
        // Only a missing file leads on to creation; any other read error returns here, leaving an
        // existing id untouched.
        if (text.error().kind != core::ReadError::Kind::System || text.error().code != std::errc::no_such_file_or_directory)
            return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error().message()));
        // Made exclusively: of two first askers, the one that loses reads the winner's id.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("cannot create {}: {}", file.string(), std::strerror(errno)));
        }
        const auto id = fresh_id();
        const int failed = core::write_all(fd, id + "\n");
        const bool synced = failed == 0 && ::fsync(fd) == 0;
        ::close(fd);
        // A partly written file is removed, since later calls would otherwise find it malformed
        // and keep failing.
        if (!synced) {
            ::unlink(file.c_str());
            return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(failed ? failed : errno)));
        }
        // The file's own fsync covers its contents; the new directory entry needs this one.
        core::fsync_dir(agent_dir);
        return id;
    }
    return std::unexpected(fmt::format("cannot read {}", file.string()));
}

}  // namespace vellomar::agent
