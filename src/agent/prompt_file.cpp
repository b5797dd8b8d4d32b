#include "agent/prompt_file.hpp"

#include "core/fs.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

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
    std::string name = (base / "vellomar-prompt-XXXXXX").string();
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

PromptFile::PromptFile(PromptFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PromptFile::~PromptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vellomar::agent
