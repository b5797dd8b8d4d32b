#include "inference/model_registry/downloader.hpp"

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vellomar::inference::model_registry {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using DownloadResult = boost::asio::awaitable<InferenceResult<fs::path>>;

constexpr std::string_view DOWNLOADER_TARGET = "vellomar_inference::model_registry::downloader";
constexpr double MIB = 1'048'576.0;

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

InferenceResult<void> check_file_name(std::string_view name, std::string_view shape_message, std::string_view chars_message) {
    const bool bad_shape = name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
                           name.find("..") != std::string_view::npos || name.starts_with('.') || name.size() < 5 ||
                           !name.ends_with(".gguf");
    if (bad_shape) return std::unexpected(InferenceError::config(fmt::format(fmt::runtime(shape_message), name)));
    if (!std::ranges::all_of(name, name_char))
        return std::unexpected(InferenceError::config(fmt::format(fmt::runtime(chars_message), name)));
    return {};
}

void log_refusal(const InferenceError& e) {
    log::emit(log::Level::Warn, DOWNLOADER_TARGET, "Refused a model download name", {{"error", e.to_string()}});
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The total a "bytes a-b/total" Content-Range announces; 0 for "*" or anything unreadable.
std::uint64_t range_total(const net::StreamHead& head) {
    const auto range = head.header("content-range");
    if (!range) return 0;
    const auto slash = range->rfind('/');
    if (slash == std::string_view::npos) return 0;
    return whole_number(range->substr(slash + 1)).value_or(0);
}

// "bytes first-last/total" ("*" for an unknown total, which stays 0).
struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<ContentRange> parse_content_range(std::string_view text) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = whole_number(text.substr(0, dash));
    const auto last = whole_number(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange r{*first, *last, 0};
    if (text.substr(slash + 1) != "*") {
        const auto total = whole_number(text.substr(slash + 1));
        if (!total || *last >= *total) return std::nullopt;
        r.total = *total;
    }
    return r;
}

// The SHA-256 the hub names for the whole file: its X-Linked-Etag, or the ETag of an answer the
// asked address gave itself, when that is a strong tag of 64 hex digits (the hub names large
// files by their SHA-256). A store the hub redirects to tags files its own way, so its ETag, and
// a tag of any other form, is no digest and is not checked.
std::optional<std::string> announced_sha256(const net::StreamHead& head, std::string_view asked_url) {
    for (const auto* name : {"x-linked-etag", "etag"}) {
        if (std::string_view(name) == "etag" && head.url != asked_url) continue;
        auto tag = head.header(name);
        if (!tag) continue;
        std::string_view t = *tag;
        if (t.size() == 66 && t.front() == '"' && t.back() == '"') t = t.substr(1, 64);
        if (t.size() == 64 && std::ranges::all_of(t, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::string(t);
    }
    return std::nullopt;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "<unknown status code>";
    }
}

InferenceError status_error(int status, const std::string& url) {
    return InferenceError::http(fmt::format("Download HTTP {} {}: {}", status, reason_phrase(status), url));
}

std::optional<std::uint64_t> statvfs_free(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The partial file, held open under an exclusive lock for the whole download, so that a second
// download of the same file cannot interleave its bytes with ours.
struct Partial {
    fs::path path;
    int fd = -1;
    bool created = false;
    ~Partial() {
        if (fd >= 0) ::close(fd);
    }
    // A partial this call created and never wrote to goes again, so a failed first attempt
    // leaves nothing behind.
    void drop_if_untouched() const {
        struct stat st {};
        if (created && ::fstat(fd, &st) == 0 && st.st_size == 0) ::unlink(path.c_str());
    }
};

InferenceResult<void> open_partial(Partial& p, const fs::path& final_path) {
    struct stat before {};
    const bool existed = ::lstat(p.path.c_str(), &before) == 0;
    // Never through a symbolic link: the partial must be the file we write, not one it points at.
    // Read as well: a digest check hashes what an earlier attempt left.
    p.fd = ::open(p.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (p.fd < 0) return std::unexpected(InferenceError::io(std::error_code(errno, std::generic_category())));
    struct stat st {};
    if (::fstat(p.fd, &st) != 0) return std::unexpected(InferenceError::io(std::error_code(errno, std::generic_category())));
    if (!S_ISREG(st.st_mode)) return std::unexpected(InferenceError::io(fmt::format("not a regular file: {}", p.path.string())));
    if (::flock(p.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::unexpected(InferenceError::other(fmt::format("Download already in progress: {}", final_path.string())));
        return std::unexpected(InferenceError::io(std::error_code(errno, std::generic_category())));
    }
    // The lock holder may have finished and renamed the file we opened to its final name: the
    // name must still lead to what we locked.
    struct stat now {};
    if (::lstat(p.path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
        return std::unexpected(InferenceError::other(fmt::format("Download already in progress: {}", final_path.string())));
    p.created = !existed;
    return {};
}

InferenceError errno_error() { return InferenceError::io(std::error_code(errno, std::generic_category())); }

InferenceError size_mismatch(std::uint64_t got, std::uint64_t expected) {
    return InferenceError::http(fmt::format("Download size mismatch: got {} bytes, expected {}", got, expected));
}

InferenceError no_space(std::uint64_t need, std::uint64_t available) {
    return InferenceError::io(fmt::format("Not enough disk space: need {}MB, available {}MB", (need + 1'048'575) / 1'048'576,
                                          available / 1'048'576));
}

// The first `size` bytes of the file into the digest.
bool hash_prefix(int fd, std::uint64_t size, core::Sha256& digest) {
    std::string buf(1u << 20, '\0');
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

struct Transfer {
    const std::string& url;
    const Partial& partial;
    const fs::path& dest;
    const ProgressFn* progress;
    const DownloadOptions& options;
    std::uint64_t resume = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    bool head_seen = false;
    bool already_complete = false;
    std::optional<InferenceError> failure;
    Clock::time_point start;
    // What the hub says the whole file hashes to, and the hash of the bytes as they arrive. A
    // resumed file is hashed whole at the end instead, off the I/O threads: its first part may
    // be many gigabytes.
    std::optional<std::string> sha256;
    core::Sha256 digest;
    bool hash_at_end = false;
    // Free space as last measured, and what was written since: the disk is asked again once
    // the estimate comes near the margin, and at least every few MiB.
    std::optional<std::uint64_t> free_seen;
    std::uint64_t written_since_free = 0;

    std::optional<std::uint64_t> free_now() const {
        return options.free_space ? options.free_space(dest) : statvfs_free(dest);
    }

    // A failure from which no later call could resume: the partial goes.
    bool give_up(InferenceError e) {
        ::unlink(partial.path.c_str());
        failure = std::move(e);
        return false;
    }

    // A 206 must continue the partial exactly where it ends and run to the file's last byte;
    // anything else appended would leave a file that is whole in size and wrong in content.
    bool range_continues(const net::StreamHead& head) {
        const auto text = head.header("content-range");
        const auto range = text ? parse_content_range(*text) : std::nullopt;
        const auto length = head.header("content-length") ? whole_number(*head.header("content-length")) : std::nullopt;
        const bool fits = range && range->first == resume && (range->total == 0 || range->last + 1 == range->total) &&
                          (!length || *length == range->last - range->first + 1);
        if (fits) return true;
        log::emit(log::Level::Warn, DOWNLOADER_TARGET, "Refused a partial answer that does not continue the file",
                  {{"content_range", text ? std::string(*text) : std::string("(none)")}, {"resume_from", std::to_string(resume)}});
        failure = InferenceError::http(fmt::format("Download refused: Content-Range \"{}\" does not continue the partial file at {} bytes",
                                                   text ? *text : "", resume));
        return false;
    }

    bool on_head(const net::StreamHead& head) {
        head_seen = true;
        if (head.status == 416) {
            // The partial may already hold the whole file (a stop between the last byte and the
            // rename); anything else the server refuses to continue is no base to resume from.
            const auto announced = range_total(head);
            if (resume > 0 && announced == resume) {
                already_complete = true;
                total = downloaded = resume;
                sha256 = announced_sha256(head, url);
                hash_at_end = true;
                return false;
            }
            ::unlink(partial.path.c_str());
            failure = status_error(head.status, url);
            return false;
        }
        if (!head.ok()) {
            failure = status_error(head.status, url);
            return false;
        }
        bool restart = false;
        if (head.status == 206) {
            if (!range_continues(head)) return false;
            total = range_total(head);
        } else {
            total = head.header("content-length") ? whole_number(*head.header("content-length")).value_or(0) : 0;
            // A server that ignored the Range sends the file from its first byte: appending that
            // to what we hold would corrupt it, so the file starts again.
            restart = resume > 0;
        }
        const std::uint64_t keep = restart ? 0 : resume;
        const std::uint64_t missing = total > keep ? total - keep : 0;
        const auto free_space = free_now();
        if (free_space) {
            const std::uint64_t available = *free_space + (restart ? resume : 0);
            const std::uint64_t need = missing + FREE_SPACE_MARGIN;
            if (available < need) {
                failure = no_space(need, available);
                return false;
            }
            free_seen = available;
        }
        if (restart) {
            log::emit(log::Level::Info, DOWNLOADER_TARGET, "Server ignored the range request, starting the file again",
                      {{"resume_from", std::to_string(resume)}});
            resume = 0;
        }
        if (resume == 0 && ::ftruncate(partial.fd, 0) != 0) {
            failure = errno_error();
            return false;
        }
        if (::lseek(partial.fd, 0, SEEK_END) < 0) {
            failure = errno_error();
            return false;
        }
        downloaded = resume;
        sha256 = announced_sha256(head, url);
        hash_at_end = resume > 0;
        start = Clock::now();
        return true;
    }

    // An answer without a length, or a disk that others fill meanwhile, is stopped before it
    // takes the last of the margin.
    bool room_for(std::size_t bytes) {
        constexpr std::uint64_t RECHECK = 8u << 20;
        written_since_free += bytes;
        if (free_seen && *free_seen > written_since_free + FREE_SPACE_MARGIN + RECHECK) return true;
        const auto now = free_now();
        free_seen = now;
        written_since_free = bytes;
        if (!now || *now >= bytes + FREE_SPACE_MARGIN) return true;
        return give_up(no_space(bytes + FREE_SPACE_MARGIN, *now));
    }

    // Written bytes are handed to the disk as they come, a few MiB at a time, so that the fsync
    // before the rename finds little left to write instead of the whole file.
    std::uint64_t flushed_to = 0;
    void start_writeback() {
#ifdef __linux__
        constexpr std::uint64_t STEP = 8u << 20;
        if (downloaded - std::min(downloaded, flushed_to) < STEP) return;
        const auto from = std::max(flushed_to, resume);
        ::sync_file_range(partial.fd, static_cast<off_t>(from), static_cast<off_t>(downloaded - from), SYNC_FILE_RANGE_WRITE);
        flushed_to = downloaded;
#endif
    }

    bool on_chunk(std::string_view chunk) {
        if (!room_for(chunk.size())) return false;
        if (const int err = core::write_all(partial.fd, chunk); err != 0) {
            InferenceError e = InferenceError::io(std::error_code(err, std::generic_category()));
            // A full disk is no state to resume from: the next attempt would only fill it again.
            if (err == ENOSPC || err == EDQUOT || err == EFBIG) return give_up(std::move(e));
            failure = std::move(e);
            return false;
        }
        if (sha256 && !hash_at_end) digest.update(chunk);
        downloaded += chunk.size();
        start_writeback();
        if (downloaded > options.size_cap) return give_up(InferenceError::http("Download size exceeds 100 GB limit"));
        // A body that runs past the total it announced (a chunked answer has no length to stop
        // it) is wrong already: no need to let it fill the disk before the size check says so.
        if (total > 0 && downloaded > total) return give_up(size_mismatch(downloaded, total));
        if (progress && *progress) {
            DownloadProgress p;
            p.downloaded_bytes = downloaded;
            p.total_bytes = total;
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (elapsed > 0) {
                p.speed_bytes_per_sec = static_cast<double>(downloaded - resume) / elapsed;
                if (p.speed_bytes_per_sec > 0 && downloaded < total)
                    p.eta_secs = static_cast<double>(total - downloaded) / p.speed_bytes_per_sec;
            }
            (*progress)(p);
        }
        return true;
    }
};

}  // namespace

std::string DownloadProgress::display_speed() const { return fmt::format("{:.1f} MB/s", speed_bytes_per_sec / MIB); }

std::string DownloadProgress::display_eta() const {
    std::uint64_t secs = 0;
    if (std::isnan(eta_secs) || eta_secs <= 0) secs = 0;
    else if (eta_secs >= 18446744073709551615.0) secs = std::numeric_limits<std::uint64_t>::max();
    else secs = static_cast<std::uint64_t>(eta_secs);
    if (secs > 3600) return fmt::format("{}h{}m", secs / 3600, secs % 3600 / 60);
    if (secs > 60) return fmt::format("{}m{}s", secs / 60, secs % 60);
    return fmt::format("{}s", secs);
}

InferenceResult<void> validate_repo(std::string_view repo) {
    const auto slash = repo.find('/');
    const bool two_parts = slash != std::string_view::npos && slash > 0 && slash + 1 < repo.size() &&
                           repo.find('/', slash + 1) == std::string_view::npos;
    // "." and ".." are made of allowed characters but would walk the address out of the repository.
    auto dots = [](std::string_view part) { return part == "." || part == ".."; };
    if (two_parts && (dots(repo.substr(0, slash)) || dots(repo.substr(slash + 1))))
        return std::unexpected(InferenceError::config(fmt::format("Invalid repo format: {} (expected owner/name)", repo)));
    if (!two_parts) return std::unexpected(InferenceError::config(fmt::format("Invalid repo format: {} (expected owner/name)", repo)));
    for (char c : repo)
        if (c != '/' && !name_char(c))
            return std::unexpected(InferenceError::config(fmt::format("Repo contains invalid characters: {}", repo)));
    return {};
}

InferenceResult<void> validate_filename(std::string_view filename) {
    return check_file_name(filename, "Invalid model filename: {}", "Filename contains invalid characters: {}");
}

InferenceResult<void> validate_shard_filename(std::string_view filename) {
    return check_file_name(filename, "Invalid shard filename: {}", "Shard filename contains invalid characters: {}");
}

DownloadResult download_with_resume(std::string url, fs::path dest, std::string filename, const ProgressFn* progress,
                                    bool send_token, std::uint64_t expected_size, DownloadOptions options) {
    const fs::path final_path = dest / filename;
    Partial partial;
    partial.path = dest / (filename + ".partial");
    if (auto opened = open_partial(partial, final_path); !opened) co_return std::unexpected(opened.error());

    struct stat st {};
    const std::uint64_t resume = ::fstat(partial.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    net::ClientRequest req("GET", url);
    req.timeout = options.timeout;
    req.max_redirects = 10;  // the hub sends files from elsewhere; the token stays with its origin
    if (send_token)
        if (auto token = hub_token()) req.headers.emplace_back("Authorization", "Bearer " + *token);
    if (resume > 0) {
        req.headers.emplace_back("Range", fmt::format("bytes={}-", resume));
        log::emit(log::Level::Info, DOWNLOADER_TARGET, "Resuming download", {{"resume_from", std::to_string(resume)}});
    }

    Transfer t{url, partial, dest, progress, options};
    t.resume = resume;
    net::StreamHandlers handlers;
    handlers.on_head = [&t](const net::StreamHead& head) { return t.on_head(head); };
    handlers.on_chunk = [&t](std::string_view chunk) { return t.on_chunk(chunk); };
    const net::HttpClient client;
    auto end = co_await client.stream(std::move(req), std::move(handlers));

    auto fail = [&](InferenceError e) -> InferenceResult<fs::path> {
        partial.drop_if_untouched();
        return std::unexpected(std::move(e));
    };
    if (t.failure) co_return fail(std::move(*t.failure));
    if (!end) {
        const auto cause = end.error().to_string();
        co_return fail(InferenceError::http(t.head_seen ? fmt::format("Download stream error: {}", cause)
                                                        : fmt::format("Download request failed: {}", cause)));
    }
    if (!t.already_complete && !end->body_complete) co_return fail(InferenceError::http("Download stream error: the body ended early"));

    // Whole or absent: a file that does not come to what was announced is not a model.
    std::optional<std::uint64_t> expected;
    if (t.total > 0) expected = t.total;
    if (expected_size > 0 && (!expected || *expected == expected_size)) expected = expected_size;
    if (expected && t.downloaded != *expected) {
        ::unlink(partial.path.c_str());
        co_return fail(size_mismatch(t.downloaded, *expected));
    }
    if (expected_size > 0 && t.total > 0 && t.total != expected_size) {
        ::unlink(partial.path.c_str());
        co_return fail(size_mismatch(t.downloaded, expected_size));
    }
    if (t.sha256) {
        std::string got;
        if (t.hash_at_end) {
            const bool read = co_await core::on_blocking_pool([&] { return hash_prefix(partial.fd, t.downloaded, t.digest); });
            if (!read) co_return fail(errno_error());
        }
        got = t.digest.finish_hex();
        if (got != *t.sha256) {
            log::emit(log::Level::Warn, DOWNLOADER_TARGET, "Downloaded file does not match the hub's digest",
                      {{"expected", *t.sha256}, {"got", got}, {"path", final_path.string()}});
            ::unlink(partial.path.c_str());
            co_return fail(InferenceError::http(fmt::format("Download digest mismatch: expected sha256 {}, got {}", *t.sha256, got)));
        }
    }
    if (::fsync(partial.fd) != 0) co_return fail(errno_error());
    if (::rename(partial.path.c_str(), final_path.c_str()) != 0) co_return fail(errno_error());
    core::fsync_dir(dest);
    log::emit(log::Level::Info, DOWNLOADER_TARGET, "Model download complete",
              {{"path", final_path.string()}, {"size_mb", std::to_string(t.downloaded / 1'048'576)}});
    co_return final_path;
}

namespace {

boost::asio::awaitable<InferenceResult<fs::path>> hub_then_mirror(const std::string& hub_url, const std::string& mirror_url,
                                                                  const fs::path& dir, const std::string& filename,
                                                                  const ProgressFn* progress, std::uint64_t expected_size,
                                                                  const DownloadOptions& options,
                                                                  std::optional<std::pair<std::size_t, std::size_t>> shard) {
    auto first = co_await download_with_resume(hub_url, dir, filename, progress, true, expected_size, options);
    if (first || mirror_url.empty() || mirror_url == hub_url) co_return first;
    if (shard)
        log::emit(log::Level::Warn, DOWNLOADER_TARGET, "Primary download failed for shard, trying mirror",
                  {{"error", first.error().to_string()}, {"shard", std::to_string(shard->first)}});
    else
        log::emit(log::Level::Warn, DOWNLOADER_TARGET, "Primary download failed, trying mirror", {{"error", first.error().to_string()}});
    // The hub's token is the hub's: the mirror never sees it.
    co_return co_await download_with_resume(mirror_url, dir, filename, progress, false, expected_size, options);
}

InferenceResult<void> make_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(InferenceError::io(ec));
    return {};
}

}  // namespace

DownloadResult download_model(std::string hub_url, std::string mirror_url, fs::path models_dir, std::string filename,
                              ProgressFn progress, std::uint64_t expected_size, DownloadOptions options) {
    if (auto ok = validate_filename(filename); !ok) {
        log_refusal(ok.error());
        co_return std::unexpected(ok.error());
    }
    const auto path = models_dir / filename;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        log::emit(log::Level::Info, DOWNLOADER_TARGET, "Model already exists, skipping download", {{"path", path.string()}});
        co_return path;
    }
    if (auto made = make_dir(models_dir); !made) co_return std::unexpected(made.error());
    co_return co_await hub_then_mirror(hub_url, mirror_url, models_dir, filename, &progress, expected_size, options, std::nullopt);
}

DownloadResult download_model(const RegistryEntry& entry, fs::path models_dir, ProgressFn progress, DownloadOptions options) {
    if (auto ok = validate_repo(entry.repo); !ok) {
        log_refusal(ok.error());
        co_return std::unexpected(ok.error());
    }
    if (auto ok = validate_filename(entry.filename); !ok) {
        log_refusal(ok.error());
        co_return std::unexpected(ok.error());
    }
    // size_bytes is the whole model's; only a single file's can be checked against it.
    const std::uint64_t expected = entry.shards.empty() ? entry.size_bytes : 0;
    co_return co_await download_model(entry.download_url(), entry.mirror_url(), std::move(models_dir), entry.filename,
                                      std::move(progress), expected, std::move(options));
}

DownloadResult download_model_shards(std::vector<ShardUrl> shards, fs::path models_dir, ProgressFn progress,
                                     DownloadOptions options) {
    if (shards.empty()) co_return std::unexpected(InferenceError::config("No shards to download"));
    if (auto made = make_dir(models_dir); !made) co_return std::unexpected(made.error());
    const auto total = shards.size();
    for (std::size_t i = 0; i < total; ++i) {
        const auto& shard = shards[i];
        if (auto ok = validate_shard_filename(shard.local_name); !ok) {
            log_refusal(ok.error());
            co_return std::unexpected(ok.error());
        }
        const auto path = models_dir / shard.local_name;
        std::error_code ec;
        if (fs::exists(path, ec)) {
            log::emit(log::Level::Info, DOWNLOADER_TARGET, "Shard already exists, skipping",
                      {{"shard", std::to_string(i + 1)}, {"total", std::to_string(total)}, {"path", path.string()}});
            continue;
        }
        log::emit(log::Level::Info, DOWNLOADER_TARGET, "Downloading shard",
                  {{"shard", std::to_string(i + 1)}, {"total", std::to_string(total)}, {"filename", shard.local_name}});
        auto done = co_await hub_then_mirror(shard.hub, shard.mirror, models_dir, shard.local_name, &progress, 0, options,
                                             std::pair{i + 1, total});
        if (!done) co_return std::unexpected(done.error());
    }
    co_return models_dir / shards.front().local_name;
}

}  // namespace vellomar::inference::model_registry
