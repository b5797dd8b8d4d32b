#include "redaction/audit.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::redaction::audit {

namespace {

constexpr std::string_view TARGET = "vellomar_redaction::audit";

// Sorted keys at every depth: nlohmann::json keeps objects in a std::map.
nlohmann::json fields_of(const ForceOnOverride& e) {
    return {{"event", "force_on_override"}, {"operator", e.operator_name}, {"channel", e.channel}, {"severity", e.severity}};
}

std::filesystem::path rotated_path(const std::filesystem::path& path) {
    auto ext = path.extension().string();
    auto rotated = path;
    rotated.replace_extension(ext.empty() ? std::string(".jsonl.1") : ext + ".1");
    return rotated;
}

// The whole line in one write() on an O_APPEND descriptor, so another process appending to the
// same file never splits it; then fsync, since an audit line must survive a crash.
std::optional<std::string> append_synced(const std::filesystem::path& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("cannot open {}: {}", path.string(), std::strerror(errno));
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    std::optional<std::string> err;
    if (n < 0) err = fmt::format("cannot append to {}: {}", path.string(), std::strerror(errno));
    else if (static_cast<size_t>(n) != line.size()) err = fmt::format("short append to {}", path.string());
    else if (::fsync(fd) != 0) err = fmt::format("cannot sync {}: {}", path.string(), std::strerror(errno));
    ::close(fd);
    return err;
}

}  // namespace

std::string to_record(const AuditEvent& event) {
    auto record = std::visit([](const auto& e) { return fields_of(e); }, event);
    record["ts"] = core::to_rfc3339(core::now_utc());
    return record.dump();
}

void JsonlAuditSink::emit(AuditEvent event) {
    const std::string text = to_record(event);
    log::emit(log::Level::Info, TARGET, "redaction audit event", {{"record", text}});

    std::lock_guard guard(lock_);
    auto fail = [](const std::string& error) {
        log::emit(log::Level::Error, TARGET, "failed to write audit line", {{"error", error}});
    };
    // The directory also holds the vault and its keys: owner only.
    if (auto made = core::create_dirs(path_.parent_path(), 0700); !made) return fail(made.error().to_string());
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    if (!ec && size >= max_bytes_) std::filesystem::rename(path_, rotated_path(path_), ec);  // failure: keep appending
    if (auto err = append_synced(path_, text + '\n')) fail(*err);
}

}  // namespace vellomar::redaction::audit
