/*
 * Finds the newest published release, decides whether it beats the running version, and replaces
 * the running executable with it. Data flows in one line: the release JSON becomes an UpdateInfo,
 * whose addresses are fetched, hashed, unpacked, written beside the executable, test-run and
 * renamed into place. Two callers drive this: a periodic loop that reports or installs on its own,
 * and a pair of dashboard actions where apply works on what the last check stored. A process-wide
 * flag admits one installation at a time. Network waits are awaited, while hashing, unpacking and
 * the file writes and renames go to the blocking pool.
 */
#include "gateway/updater/updater.hpp"

#include "core/config_file.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/async.hpp"
#include "core/toml.hpp"
#include "core/fs.hpp"
#include "core/digest.hpp"
#include "core/platform.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway/server/update_actions.hpp"
#include "gateway/server/protocol.hpp"
#include "net/http_client.hpp"
#include "security/audit.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::gateway::updater {

namespace {

constexpr std::string_view UPDATER_TARGET = "vellomar_gateway::updater";
// Redirects followed before giving up, so one fetch makes at most eleven requests.
constexpr int MAX_REDIRECTS = 10;

// An unsigned 32-bit decimal with an optional "+"; anything else, or a larger value, reads 0.
std::uint64_t version_part(std::string_view part) {
    // The cut at "-" drops a pre-release suffix, so "3-rc1" reads 3.
    part = part.substr(0, part.find('-'));
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint32_t value = 0;
    // The digit test comes after the "+" is gone, so "", "+" and "++1" all read 0 before any
    // parsing.
    if (part.empty() || part.front() < '0' || part.front() > '9') return 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Both conditions matter: a value above 4294967295 sets an error code, and trailing text such
    // as "3x" stops the parse short of the end. Either way the part counts as 0.
    return (ec == std::errc() && ptr == part.data() + part.size()) ? value : 0;
}

// Takes the first three dotted parts as numbers, after one leading "v". Missing parts stay 0, so
// "v1.2" gives {1, 2, 0}, and a fourth part is ignored.
std::array<std::uint64_t, 3> version_triple(std::string_view v) {
    std::array<std::uint64_t, 3> out{};
    if (v.starts_with('v')) v.remove_prefix(1);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = v.find('.');
        out[i] = version_part(v.substr(0, dot));
        // Without a further dot this was the last part. Leaving here keeps the zeros already in
        // place and avoids cutting at npos + 1.
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

// The slash must directly follow the origin, since a plain prefix test would also accept a longer
// host name that merely begins with the same text. The bare origin without a path is refused too.
bool starts_with_origin(std::string_view url, std::string_view origin) {
    return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

// A fixed table for error messages; an empty result tells status_text to print the number alone.
std::string reason_phrase(int status) {
    switch (status) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

// "404 Not Found", or the bare code when we know no phrase for it.
std::string status_text(int status) {
    const auto reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// GETs the address, following redirects one at a time so that each target is checked before it
// is contacted; `timeout` bounds the whole chain. The error is the cause, for the caller to word.
boost::asio::awaitable<std::expected<net::ClientResponse, std::string>> get_following_redirects(
    const net::HttpClient& client, std::string url, std::chrono::milliseconds timeout,
    std::function<bool(std::string_view)> allowed, std::string_view refusal) {
    using Fail = std::unexpected<std::string>;
    // One fixed deadline, from which every hop takes what is left. With a 30 s limit and 12 s
    // spent on the first hop, the second may use 18 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int hop = 0;; ++hop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) co_return Fail("operation timed out");
        net::ClientRequest request("GET", url);
        request.timeout = left;
        // Connecting may not take longer than the time left for the chain, so a client default
        // above that is lowered.
        request.connect_timeout = std::min(request.connect_timeout, left);
        auto got = co_await client.request(std::move(request));
        if (!got) co_return Fail(got.error().detail());
        // Statuses outside 300 to 399 end the chain, errors such as 404 included. The caller has
        // to test ok() itself, because a response here means only that the server answered.
        if (got->status < 300 || got->status >= 400) co_return std::move(*got);
        const auto location = got->header("location");
        // A 3xx without a location, such as 304, has nowhere to lead and is handed back as it is.
        if (!location) co_return std::move(*got);
        std::string target(*location);
        // The target is tested as raw text, so a relative location is refused unless it happens to
        // satisfy the predicate. The first address never passes through here: callers must build
        // or check it themselves. `refusal` is a run-time format string that may use one
        // placeholder, for the target.
        if (!allowed(target)) co_return Fail(fmt::format(fmt::runtime(refusal), target));
        // Hop counts from 0, so ten redirects are followed and an eleventh ends here.
        if (hop >= MAX_REDIRECTS) co_return Fail("too many redirects");
        url = std::move(target);
    }
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    // Steps from lead byte to lead byte, reading the length of each character from its first byte.
    // For "aéb" and n = 2 the index goes 0, 1, 3, and the result is the three bytes of "aé". Text
    // that is not valid UTF-8 would throw the steps off, which is why the caller checks it first.
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Missing and wrongly typed fields give different messages, and neither throws; check_update puts
// its own parse prefix in front.
std::expected<std::string, std::string> required_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
    return it->get<std::string>();
}

// For fields a release can do without: absent, null or of another type all read as empty.
std::string optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

void audit(const std::filesystem::path& home, std::string type, security::Severity severity,
           const nlohmann::json& details) {
    security::append_audit_event(home, security::AuditEvent::make(std::move(type), "system", severity, details));
}

}  // namespace

// These words go out in the dashboard event and the check reply, so changing one changes what
// clients receive. The switch has no default, which lets a compiler warn when a new enumerator is
// not handled.
std::string_view install_method_json(InstallMethod method) {
    switch (method) {
        case InstallMethod::Homebrew: return "homebrew";
        case InstallMethod::Standalone: return "standalone";
        case InstallMethod::Source: return "source";
        case InstallMethod::Unknown: break;
    }
    return "unknown";
}

// On Linux this link leads to the executable of the running process, however it was started.
InstallMethod detect_install_method() { return detect_install_method("/proc/self/exe"); }

InstallMethod detect_install_method(const std::filesystem::path& executable) {
    std::error_code ec;
    // Links are resolved first, because a package manager's link in a bin directory says nothing
    // about where the file really lives. A path that cannot be resolved gives Unknown.
    const auto exe = std::filesystem::canonical(executable, ec).string();
    if (ec || exe.empty()) return InstallMethod::Unknown;
    const auto has = [&exe](std::string_view part) { return exe.find(part) != std::string::npos; };
    // The order decides when several patterns match. A Homebrew path wins over the rest, and an
    // installed copy below a build tree, as in "/build/release/home/.vellomar/bin/", still counts
    // as Standalone.
    if (has("/Cellar/vellomar/") || has("/homebrew/") || has("/linuxbrew/")) return InstallMethod::Homebrew;
    if (has("/.vellomar/bin/")) return InstallMethod::Standalone;
    // Build outputs: ours (make's build directories) and the release layout's.
    if (has("/build/release/") || has("/build/test/") || has("/target/release/") || has("/target/debug/"))
        return InstallMethod::Source;
    // A path with no known mark is taken as a plain installed file, which apply_update will
    // replace.
    return InstallMethod::Standalone;
}

// Arrays compare part by part as numbers, so 1.10.0 is newer than 1.9.9. A pre-release equals its
// final version, so going from 1.2.0-rc1 to 1.2.0 is not an update, and a tag with no readable
// number becomes 0.0.0, which is newer than nothing.
bool is_newer(std::string_view current, std::string_view latest) {
    return version_triple(latest) > version_triple(current);
}

boost::asio::awaitable<std::expected<UpdateInfo, std::string>> check_update(CheckOptions options) {
    using Fail = std::unexpected<std::string>;
    net::HttpClientOptions client_options;
    client_options.user_agent = fmt::format("vellomar/{}", options.current_version);
    const net::HttpClient client(client_options);
    // The predicate below holds this reference across suspensions. That works because `options` is
    // a by-value parameter and so lives in the coroutine frame until the end.
    const auto& origins = options.origins;
    std::function<bool(std::string_view)> allowed = [&origins](std::string_view target) {
        return starts_with_origin(target, origins.api) || starts_with_origin(target, origins.web);
    };
    auto url = fmt::format("{}/repos/{}/releases/latest", origins.api, origins.repository);
    auto got = co_await get_following_redirects(client, std::move(url), options.timeout, std::move(allowed),
                                                "Redirect blocked in check_update: {}");
    if (!got) co_return Fail(fmt::format("Failed to fetch release info: {}", got.error()));
    const auto& response = *got;
    if (!response.ok()) co_return Fail(fmt::format("GitHub API returned {}", status_text(response.status)));

    auto parse_failure = [](const std::string& why) { return Fail(fmt::format("Failed to parse release JSON: {}", why)); };
    // Exceptions are switched off for the parse: malformed text comes back as a discarded value
    // and is reported like any other bad reply.
    const auto release = nlohmann::json::parse(response.body, nullptr, false);
    if (release.is_discarded() || !release.is_object()) co_return parse_failure("not a JSON object");
    auto tag = required_text(release, "tag_name");
    if (!tag) co_return parse_failure(tag.error());
    auto assets = release.find("assets");
    if (assets == release.end()) co_return parse_failure("missing field `assets`");
    if (!assets->is_array()) co_return parse_failure("invalid type for field `assets`: expected a list");

    UpdateInfo info;
    info.current_version = options.current_version;
    // Stored without the "v"; the log lines of the checker loop put it back.
    info.latest_version = tag->starts_with('v') ? tag->substr(1) : *tag;
    info.available = is_newer(info.current_version, info.latest_version);
    info.install_method = detect_install_method();
    for (const auto& asset : *assets) {
        if (!asset.is_object()) co_return parse_failure("invalid type for an asset: expected an object");
        auto name = required_text(asset, "name");
        if (!name) co_return parse_failure(name.error());
        auto link = required_text(asset, "browser_download_url");
        if (!link) co_return parse_failure(link.error());
        // The first asset with this platform's suffix wins and ends the walk. A malformed asset
        // before it fails the whole check, while those after it are not looked at. With no match
        // the check still succeeds with an empty address, and apply_update is where that is
        // refused.
        if (info.download_url.empty() && name->ends_with(PLATFORM_ASSET_SUFFIX)) {
            info.download_url = *link;
            break;
        }
    }
    // The checksum's address is derived by name and not looked up among the assets; a release
    // without that file fails later, when it is fetched.
    if (!info.download_url.empty()) info.checksum_url = info.download_url + ".sha256";
    const auto body = optional_text(release, "body");
    // Notes are cut by characters and not bytes, so the cut cannot split one. Invalid UTF-8 gives
    // empty notes and does not fail the check.
    info.release_notes = core::is_valid_utf8(body) ? first_chars(body, 8192) : std::string();
    info.published_at = optional_text(release, "published_at");
    co_return info;
}

// The prefix pins host, repository and the download directory. The ".." test is needed because a
// path can begin with that prefix and still resolve to somewhere else, and the length limit allows
// at most 511 bytes.
bool is_valid_download_url(std::string_view url, const ReleaseOrigins& origins) {
    const auto prefix = fmt::format("{}/{}/releases/download/", origins.web, origins.repository);
    return url.starts_with(prefix) && url.find("..") == std::string_view::npos && url.size() < 512;
}

namespace {

std::atomic<bool> UPDATE_IN_PROGRESS{false};

// Held by the one installation that claimed the flag; frees it however that installation ends,
// including when its caller abandons the coroutine at a suspension point.
class UpdateGuard {
public:
    // Constructing the guard does not claim the flag. Make one only after winning the exchange in
    // apply_update; otherwise its destructor would free another installation's claim.
    UpdateGuard() = default;
    ~UpdateGuard() { UPDATE_IN_PROGRESS.exchange(false); }
    // A copy would clear the flag a second time, possibly while the next installation holds it.
    UpdateGuard(const UpdateGuard&) = delete;
    UpdateGuard& operator=(const UpdateGuard&) = delete;
};

// Removes the new file when the caller abandons the installation between its write and the end
// of the swap; the normal paths deal with it themselves.
struct PendingTempFile {
    std::filesystem::path path;
    // An empty path means there is nothing to remove, which is how the normal path disarms it.
    ~PendingTempFile() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove(path, ignored);
    }
};

// Takes the saved number and does not read errno itself, since a call made in between may have
// overwritten it.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The new executable beside the old one, created by us alone: an existing name or a planted link
// is refused rather than written through. A failed write leaves no partial file.
std::expected<std::filesystem::path, std::string> write_temp_binary(const std::filesystem::path& dir,
                                                                     const std::string& content) {
    // Same directory as the executable, so the later rename stays within one file system and can
    // replace it in a single step. The random part keeps the name clear of leftovers from earlier
    // runs.
    auto path = dir / fmt::format(".vellomar-update-{}.tmp", core::uuid_v4());
    // Close-on-exec matters beyond tidiness: a child started meanwhile would otherwise inherit the
    // writable descriptor, and Linux refuses to execute a file that is open for writing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return std::unexpected(errno_text(errno));
    int err = core::write_all(fd, content);
    // The data is flushed before the file can be renamed, so a crash should not leave the
    // executable's name on missing content. The first error is the one kept, and close runs in
    // every case.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        return std::unexpected(errno_text(err));
    }
    return path;
}

// The swap: make the new file executable, run it once, then put it in place with one rename. The
// old executable stays reachable at the backup path until the new one is in place; when the
// rename fails the backup is moved back.
boost::asio::awaitable<std::expected<ApplyResult, std::string>> apply_update_inner(std::filesystem::path tmp,
                                                                                   std::filesystem::path exe,
                                                                                   std::chrono::seconds limit) {
    using Fail = std::unexpected<std::string>;
    if (const auto ec = core::platform::set_executable(tmp))
        co_return Fail(fmt::format("Failed to set permissions: {}", ec.message()));

    core::Command probe(tmp.string());
    probe.arg("version");
    probe.time_limit(limit);
    // Holds an error until the run assigns it, so that the value exists outside the try block.
    Result<core::ProcessOutput> ran = std::unexpected(core::Error::io("not run"));
    try {
        ran = co_await core::async_run_process(std::move(probe));
    } catch (const std::exception& e) {
        co_return Fail(fmt::format("Verification task panicked: {}", e.what()));
    }
    if (!ran) co_return Fail(fmt::format("Cannot execute new binary: {}", ran.error().detail()));
    // Tested ahead of the exit status, so that a run stopped by the limit gets its own message.
    if (ran->status.timed_out) co_return Fail(fmt::format("Binary verification timed out after {}s", limit.count()));
    if (!ran->status.success())
        co_return Fail(fmt::format("New binary verification failed: {}", core::utf8_lossy(ran->stderr_text)));
    log::emit(log::Level::Info, UPDATER_TARGET, "New binary verified",
              {{"version", std::string(core::utf8::trim(core::utf8_lossy(ran->stdout_text)))}});

    // Works on its own copies of both paths, since it runs on a pool thread and should not depend
    // on the coroutine's frame.
    auto swap = [tmp, exe]() -> std::expected<void, std::string> {
        std::filesystem::path backup = exe;
        // Appends to the whole name, so "vellomar" becomes "vellomar.bak".
        backup += ".bak";
        std::error_code ignored;
        // A backup left by an earlier run must go first: link fails on an existing name, and the
        // fallback would then move the executable away needlessly.
        std::filesystem::remove(backup, ignored);
        // A second name for the old file keeps the executable path filled during the swap; a
        // file system without hard links gets the plain move.
        if (::link(exe.c_str(), backup.c_str()) != 0 && ::rename(exe.c_str(), backup.c_str()) != 0)
            return std::unexpected(fmt::format("Failed to backup current binary: {}", errno_text(errno)));
        // Rename replaces the target in one step, so the executable's name leads to either the old
        // file or the new one.
        if (::rename(tmp.c_str(), exe.c_str()) != 0) {
            const auto swap_error = errno_text(errno);
            log::warn(UPDATER_TARGET, "Failed to install new binary, rolling back: {}", swap_error);
            // After the hard link, both names may still be the same file. Rename then succeeds
            // without changing anything, the executable is already the old one, and the spare name
            // is cleared by the next attempt. After the plain move, this really brings the file
            // back.
            if (::rename(backup.c_str(), exe.c_str()) == 0)
                return std::unexpected(fmt::format("Failed to install new binary (rolled back successfully): {}", swap_error));
            const auto rollback_error = errno_text(errno);
            log::emit(log::Level::Error, UPDATER_TARGET,
                      "CRITICAL: rollback failed — binary is at backup path, manual recovery needed",
                      {{"backup", backup.string()}, {"target", exe.string()}, {"rollback_error", rollback_error}});
            return std::unexpected(fmt::format(
                "Failed to install AND rollback failed: {}. Binary is at: {}. Manual recovery required: {}", swap_error,
                backup.string(), rollback_error));
        }
        // The directory is flushed before the backup's name is removed, so the old file keeps a
        // name until then.
        core::fsync_dir(exe.parent_path());
        std::filesystem::remove(backup, ignored);
        return {};
    };
    auto swapped = co_await core::on_blocking_pool(std::move(swap));
    if (!swapped) co_return Fail(std::move(swapped.error()));
    log::info(UPDATER_TARGET, "Update installed successfully, restart required");
    co_return ApplyResult{true, true, "Update installed. The service will restart automatically."};
}

}  // namespace

boost::asio::awaitable<std::expected<ApplyResult, std::string>> apply_update(UpdateInfo info, ApplyOptions options) {
    using Fail = std::unexpected<std::string>;
    bool idle = false;
    // The loser returns before a guard exists, so it leaves the winner's claim untouched.
    if (!UPDATE_IN_PROGRESS.compare_exchange_strong(idle, true)) co_return Fail("Another update is already in progress");
    const UpdateGuard guard;

    // A result and not an error: nothing is installed, and the message tells the user what to run.
    // Callers must therefore look at `installed` as well as at success.
    if (detect_install_method(options.executable) == InstallMethod::Homebrew)
        co_return ApplyResult{false, false, fmt::format("Homebrew installation detected. Please run: brew upgrade {}", "vellomar")};
    const auto& origins = options.origins;
    if (info.download_url.empty()) co_return Fail("No download URL available for this platform");
    if (!is_valid_download_url(info.download_url, origins))
        co_return Fail(fmt::format("Rejected unsafe download URL: {}", info.download_url));
    if (info.checksum_url.empty())
        co_return Fail("No checksum URL provided — refusing update without integrity verification");
    // Both addresses are checked here again, whatever the caller passed in. As the checksum's
    // address is seven characters longer, a download address of 505 passes its own test but its
    // derived checksum address, at 512, does not.
    if (!is_valid_download_url(info.checksum_url, origins))
        co_return Fail(fmt::format("Rejected unsafe checksum URL: {}", info.checksum_url));

    // The file behind the link, so that the swap replaces the executable and not a link to it.
    std::error_code ec;
    const auto exe = std::filesystem::canonical(options.executable, ec);
    if (ec) co_return Fail(fmt::format("Cannot determine current binary path: {}", ec.message()));
    const auto dir = exe.parent_path();
    // An absolute path equals its own parent only at the root, where there is no file to replace.
    if (dir.empty() || dir == exe) co_return Fail("Cannot determine binary directory");
    // The new file is written, run and renamed by name in this directory, so nobody else may be
    // able to change names in it between those steps.
    if (core::platform::is_world_writable(dir))
        co_return Fail("Binary directory is world/group writable — refusing update for safety");

    log::emit(log::Level::Info, UPDATER_TARGET, "Downloading update...", {{"url", info.download_url}});
    // An optional, so that construction can sit inside the try block while the client outlives it.
    std::optional<net::HttpClient> client;
    try {
        net::HttpClientOptions client_options;
        client_options.user_agent = fmt::format("vellomar/{}", options.current_version);
        // The client refuses an announced length above the cap before reading, and stops reading
        // at the cap when none is announced.
        client_options.max_body_bytes = MAX_UPDATE_BYTES;
        client.emplace(std::move(client_options));
    } catch (const std::exception& e) {
        co_return Fail(fmt::format("HTTP client error: {}", e.what()));
    }
    // Release downloads hop from the repository's address to the asset host; nowhere else.
    std::function<bool(std::string_view)> allowed = [&origins](std::string_view target) {
        // Wider than is_valid_download_url on the repository side, where any path below the
        // repository will do, and it adds the asset host. The API origin is not accepted here.
        return starts_with_origin(target, origins.assets) ||
               target.starts_with(fmt::format("{}/{}/", origins.web, origins.repository));
    };
    constexpr std::string_view refusal = "Redirect to non-whitelisted URL blocked: {}";

    auto archive_url = info.download_url;
    // The archive and the checksum are fetched one after the other, each with the full request
    // timeout, so together they may take twice that long.
    auto downloaded = co_await get_following_redirects(*client, std::move(archive_url), options.request_timeout, allowed, refusal);
    if (!downloaded) co_return Fail(fmt::format("Download failed: {}", downloaded.error()));
    if (!downloaded->ok()) co_return Fail(fmt::format("Download returned HTTP {}", status_text(downloaded->status)));
    std::string archive = std::move(downloaded->body);
    log::emit(log::Level::Info, UPDATER_TARGET, "Download complete", {{"size", std::to_string(archive.size())}});

    log::info(UPDATER_TARGET, "Verifying SHA-256 checksum...");
    auto checksum_url = info.checksum_url;
    auto sums = co_await get_following_redirects(*client, std::move(checksum_url), options.request_timeout, allowed, refusal);
    if (!sums) co_return Fail(fmt::format("Failed to fetch checksum file: {}", sums.error()));
    if (!sums->ok())
        co_return Fail(fmt::format("Checksum file unavailable (HTTP {}) — refusing update without integrity verification",
                                   status_text(sums->status)));
    // The first token, so that both a bare digest and "<digest>  <file name>" lines are read.
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // A view into the response body, which must stay alive until `expected` has been copied out.
    const std::string_view sum_text = sums->body;
    const auto token_start = std::ranges::find_if_not(sum_text, is_space);
    // The comparison further down is on exact text, so letter case is folded here. An empty or
    // blank file gives an empty token and is refused with "got 0 chars".
    const std::string expected = core::utf8::ascii_lower(std::string_view(token_start, std::find_if(token_start, sum_text.end(), is_space)));
    // SHA-256 gives 32 bytes, or 64 hex digits. A longer token passes this test but cannot equal
    // the computed digest.
    if (expected.size() < 64) co_return Fail(fmt::format("Checksum file has invalid format (got {} chars)", expected.size()));

    // Hashing and inflating up to 200 MiB would hold an event-loop thread for a while.
    auto verify_and_extract = [archive = std::move(archive), expected]() -> std::expected<std::string, std::string> {
        // The hash covers the archive as downloaded and is compared before anything is inflated,
        // so the decoder sees just the bytes the checksum vouches for.
        const auto computed = core::sha256_hex(archive);
        if (computed != expected)
            return std::unexpected(fmt::format("SHA-256 checksum mismatch!\n  Expected: {}\n  Computed: {}", expected, computed));
        log::info(UPDATER_TARGET, "SHA-256 checksum verified");
        log::info(UPDATER_TARGET, "Extracting binary...");
        return extract_binary_from_archive(archive);
    };
    auto binary = co_await core::on_blocking_pool(std::move(verify_and_extract));
    if (!binary) co_return Fail(std::move(binary.error()));

    auto write = [dir, content = std::move(*binary)] { return write_temp_binary(dir, content); };
    auto tmp = co_await core::on_blocking_pool(std::move(write));
    if (!tmp) co_return Fail(fmt::format("Failed to write temp binary: {}", tmp.error()));

    // Armed once the file exists and before the next suspension, so abandoning the test run or the
    // swap still removes it.
    PendingTempFile pending{*tmp};
    auto installed = co_await apply_update_inner(*tmp, exe, options.test_run_timeout);
    // After a success the temporary name is gone, having been renamed onto the executable, so
    // removal is needed on failure alone.
    if (!installed) {
        auto discard = [path = *tmp] {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            return 0;
        };
        co_await core::on_blocking_pool(std::move(discard));
    }
    // Disarmed after the removal above has been awaited; clearing it earlier would leave the file
    // behind if the caller gave up during that wait.
    pending.path.clear();
    co_return installed;
}

bool auto_update_enabled(const core::tree::Node& config) {
    // The variable decides alone when set: exactly "true", "yes" or "1" switch it on.
    if (const char* v = std::getenv("VELLOMAR_AUTO_UPDATE"); v && core::is_valid_utf8(v)) {
        const std::string_view s(v);
        return s == "1" || s == "true" || s == "yes";
    }
    // With no such setting in the configuration, automatic updates are off.
    return core::config_bool(config, "gateway", "auto_update").value_or(false);
}

bool auto_update_enabled(const std::filesystem::path& home) { return auto_update_enabled(core::read_config_file(home)); }

boost::asio::awaitable<void> update_checker_loop(UpdateChecker c, std::stop_token stop) {
    auto send = [&](std::string name, nlohmann::json payload) {
        // Without an event channel, events are dropped and the loop carries on with its checks and
        // installs.
        if (c.event_tx) c.event_tx->publish(server::WsFrame::event(std::move(name), std::move(payload)).encode());
    };
    co_await core::sleep_for(c.timing.first_delay, stop);
    // Stop is tested after each wait, so a stop during the first delay ends the loop without a
    // check.
    while (!stop.stop_requested()) {
        auto checked = co_await c.check();
        if (!checked) {
            log::emit(log::Level::Debug, UPDATER_TARGET, "Periodic update check failed (will retry)",
                      {{"error", checked.error()}});
        } else if (checked->available) {
            const auto& info = *checked;
            // Sent on every round that finds an update, so clients see it again each period until
            // the version is no longer newer.
            send("system.update_available", {{"auto_update", c.auto_update},
                                             {"available", true},
                                             {"current_version", info.current_version},
                                             {"install_method", install_method_json(info.install_method)},
                                             {"latest_version", info.latest_version},
                                             {"published_at", info.published_at},
                                             {"release_notes", info.release_notes}});
            if (!c.auto_update) {
                log::emit(log::Level::Info, UPDATER_TARGET, "New version available — notified dashboard clients",
                          {{"latest", info.latest_version}});
            } else {
                log::emit(log::Level::Info, UPDATER_TARGET, fmt::format("Auto-update: downloading v{}...", info.latest_version),
                          {{"latest", info.latest_version}});
                // Written before the installation starts, so an attempt that never returns still
                // leaves a trace.
                audit(c.home, "auto_update_start", security::Severity::Info,
                      {{"from", info.current_version}, {"to", info.latest_version}});
                auto applied = co_await c.apply(info);
                if (!applied) {
                    log::emit(log::Level::Warn, UPDATER_TARGET, "Auto-update failed — will retry next cycle",
                              {{"error", applied.error()}});
                    // The checksum mismatch message spans several lines; the audit entry gets it
                    // as one.
                    std::string one_line = applied.error();
                    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
                    audit(c.home, "auto_update_failed", security::Severity::Warning,
                          {{"target_version", info.latest_version}, {"error", one_line}});
                } else if (!applied->installed) {
                    log::emit(log::Level::Warn, UPDATER_TARGET, "Auto-update skipped", {{"msg", applied->message}});
                } else {
                    log::info(UPDATER_TARGET, "Auto-update installed v{}", info.latest_version);
                    send("system.update_installed", {{"message", applied->message},
                                                     {"needs_restart", applied->needs_restart},
                                                     {"version", info.latest_version}});
                    audit(c.home, "auto_update_success", security::Severity::Info,
                          {{"version", info.latest_version}, {"needs_restart", applied->needs_restart}});
                    if (applied->needs_restart) {
                        // The event and the audit entry are already out when this wait begins.
                        co_await core::sleep_for(c.timing.restart_delay, stop);
                        // A stop that arrived during the wait means shutdown is under way, and
                        // asking for a restart then would work against it.
                        if (stop.stop_requested()) co_return;
                        log::info(UPDATER_TARGET, "Auto-update: restarting for v{}", info.latest_version);
                        if (c.request_restart) c.request_restart();
                    }
                }
            }
        }
        // Success, failure and "nothing new" all wait the full period here, so a failed update is
        // not retried in a tight loop.
        co_await core::sleep_for(c.timing.period, stop);
    }
}

// Links the dashboard's two requests through one stored UpdateInfo: check fills it and apply
// consumes it, so the client never supplies an address. Both closures share ownership of that
// state. Their captures live in the closures and not in the coroutine frames, so the returned
// object must outlive any call still running.
std::shared_ptr<server::UpdateActions> dashboard_update_actions(CheckOptions check, ApplyOptions apply) {
    struct Pending {
        std::mutex mu;
        std::optional<UpdateInfo> info;
    };
    auto pending = std::make_shared<Pending>();
    auto actions = std::make_shared<server::UpdateActions>();
    actions->check = [pending, check]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
        auto found = co_await check_update(check);
        if (!found) co_return std::unexpected(found.error());
        {
            // The lock covers the store alone and is never held across a co_await, where the
            // coroutine might resume on another thread.
            std::lock_guard lock(pending->mu);
            // A check that finds nothing newer clears an older offer, while a check that fails
            // leaves it standing.
            if (found->available) pending->info = *found;
            else pending->info.reset();
        }
        co_return nlohmann::json{{"available", found->available},
                                 {"current_version", found->current_version},
                                 {"install_method", install_method_json(found->install_method)},
                                 {"latest_version", found->latest_version},
                                 {"published_at", found->published_at},
                                 {"release_notes", found->release_notes}}
            .dump();
    };
    actions->apply = [pending, apply]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
        std::optional<UpdateInfo> info;
        {
            std::lock_guard lock(pending->mu);
            // Copied out, because another check may replace the stored value while this
            // installation is running.
            info = pending->info;
        }
        if (!info) co_return std::unexpected(std::string("No verified update is pending; run system.check_update first"));
        auto done = co_await apply_update(*info, apply);
        if (!done) co_return std::unexpected(done.error());
        // The offer is dropped once installed. After an error or a Homebrew reply it stays, so
        // apply can be called again without a new check.
        if (done->installed) {
            std::lock_guard lock(pending->mu);
            pending->info.reset();
        }
        co_return nlohmann::json{{"installed", done->installed},
                                 {"message", done->message},
                                 {"needs_restart", done->needs_restart},
                                 {"version", info->latest_version}}
            .dump();
    };
    return actions;
}

}  // namespace vellomar::gateway::updater
