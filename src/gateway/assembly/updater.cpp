/*
 * Asks the release service for the latest release, compares its version with the running one, and
 * runs the loop that repeats this for as long as the gateway runs. `check_update` turns one HTTP
 * answer into an `UpdateInfo` or an error text, and keeps no state between calls.
 * `update_checker_loop` reaches the check, the install and the restart through callables in its
 * `UpdateChecker`, and reports through the log, the event channel and the audit log. A failed
 * check or install costs only that cycle, as the loop sleeps one period and tries again. The
 * auto-update flag the loop acts on is a field it is given; `auto_update_enabled` works such a
 * setting out from the environment or config.toml.
 */
#include "gateway/assembly/updater.hpp"

#include "core/log.hpp"
#include "core/async.hpp"
#include "core/toml.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "gateway/server/protocol.hpp"
#include "net/http_client.hpp"
#include "security/audit.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

namespace vellomar::gateway::updater {

namespace {

constexpr std::string_view UPDATER_TARGET = "vellomar_gateway::updater";
constexpr int MAX_REDIRECTS = 10;

// Cuts the part at its first '-', then accepts it only if digits fill what is left, so "3-rc"
// gives 3, while "", "3a" and a number too large for 64 bits all give 0.
std::uint64_t version_part(std::string_view part) {
    part = part.substr(0, part.find('-'));
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    return (ec == std::errc() && ptr == part.data() + part.size()) ? value : 0;
}

// Missing parts stay 0 and anything after the third is ignored: "1.4" becomes {1, 4, 0}, and
// "1.4.2-rc.1" becomes {1, 4, 2}. A pre-release therefore compares equal to its release.
std::array<std::uint64_t, 3> version_triple(std::string_view v) {
    std::array<std::uint64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = v.find('.');
        out[i] = version_part(v.substr(0, dot));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

bool starts_with_origin(std::string_view url, std::string_view origin) {
    return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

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

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    // Only lead bytes are looked at, each giving the length of its sequence, so the cut never
    // falls inside a character. For "aéb" and n = 2, i goes 0, 1, 3, and the first three bytes are
    // returned.
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

// A field that is present but null counts as the wrong type, not as missing. The error text names
// the field, and `check_update` puts it after its own parse-failure prefix.
std::expected<std::string, std::string> required_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
    return it->get<std::string>();
}

// For fields the update can do without: absent, null and non-string values all read as empty text,
// so they cannot fail the check.
std::string optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

void audit(const std::filesystem::path& home, std::string type, security::audit::Severity severity,
           const nlohmann::json& details) {
    security::audit::append_audit_event(home, security::audit::AuditEvent::make(std::move(type), "system", severity, details));
}

}  // namespace

std::string_view install_method_json(InstallMethod method) {
    switch (method) {
        case InstallMethod::Homebrew: return "homebrew";
        case InstallMethod::Standalone: return "standalone";
        case InstallMethod::Source: return "source";
        case InstallMethod::Unknown: break;
    }
    return "unknown";
}

// Judges by the path of the running executable, read from the /proc link. The package manager's
// directories are tested first, so a path holding both "/homebrew/" and "/build/" counts as
// Homebrew. A path matching none of them is Standalone; Unknown is left for a link that cannot be
// read.
InstallMethod detect_install_method() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || exe.empty()) return InstallMethod::Unknown;
    if (exe.find("/Cellar/") != std::string::npos || exe.find("/homebrew/") != std::string::npos)
        return InstallMethod::Homebrew;
    if (exe.find("/build/") != std::string::npos) return InstallMethod::Source;
    return InstallMethod::Standalone;
}

// Arrays compare from the first part on, as numbers: 1.10.0 is newer than 1.9.3, which a text
// comparison would get wrong. Equal versions are not newer, and a latest version that cannot be
// read becomes all zeros, so it is never offered.
bool is_newer(std::string_view current, std::string_view latest) {
    return version_triple(latest) > version_triple(current);
}

boost::asio::awaitable<std::expected<UpdateInfo, std::string>> check_update(CheckOptions options) {
    using Fail = std::unexpected<std::string>;
    net::HttpClientOptions client_options;
    client_options.user_agent = fmt::format("vellomar/{}", options.current_version);
    const net::HttpClient client(client_options);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;

    // Redirects are followed here, one by one, so that each target is checked against the two
    // origins the release service may send us to; the deadline bounds the whole chain.
    std::string url = fmt::format("{}/repos/{}/releases/latest", options.origins.api, options.origins.repository);
    net::ClientResponse response;
    for (int hop = 0;; ++hop) {
        // Each request gets what remains of the one timeout: with 10 s in all and 4 s spent on the
        // first hop, the second may take 6 s. The connect timeout is lowered to match, so
        // connecting cannot outlast the deadline either.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) co_return Fail("Failed to fetch release info: operation timed out");
        net::ClientRequest request("GET", url);
        request.timeout = left;
        request.connect_timeout = std::min(request.connect_timeout, left);
        auto got = co_await client.request(std::move(request));
        if (!got) co_return Fail(fmt::format("Failed to fetch release info: {}", got.error().detail()));
        response = std::move(*got);
        if (response.status < 300 || response.status >= 400) break;
        const auto location = response.header("location");
        // A 3xx answer without a location cannot be followed, so it leaves the loop and is judged
        // by its status below.
        if (!location) break;
        std::string target(*location);
        if (!starts_with_origin(target, options.origins.api) && !starts_with_origin(target, options.origins.web))
            co_return Fail(fmt::format("Failed to fetch release info: Redirect blocked in check_update: {}", target));
        // hop counts the redirects already followed, so ten are followed, in up to eleven
        // requests, and the eleventh redirect ends the check.
        if (hop >= MAX_REDIRECTS) co_return Fail("Failed to fetch release info: too many redirects");
        url = std::move(target);
    }
    if (!response.ok()) {
        const auto reason = reason_phrase(response.status);
        co_return Fail(reason.empty() ? fmt::format("GitHub API returned {}", response.status)
                                      : fmt::format("GitHub API returned {} {}", response.status, reason));
    }

    auto parse_failure = [](const std::string& why) { return Fail(fmt::format("Failed to parse release JSON: {}", why)); };
    // With exceptions turned off, malformed text comes back as a discarded value, which is tested
    // here together with valid JSON that is not an object.
    const auto release = nlohmann::json::parse(response.body, nullptr, false);
    if (release.is_discarded() || !release.is_object()) co_return parse_failure("not a JSON object");
    auto tag = required_text(release, "tag_name");
    if (!tag) co_return parse_failure(tag.error());
    auto assets = release.find("assets");
    if (assets == release.end()) co_return parse_failure("missing field `assets`");
    if (!assets->is_array()) co_return parse_failure("invalid type for field `assets`: expected a list");

    UpdateInfo info;
    info.current_version = options.current_version;
    // The leading "v" has to go before the comparison: `version_part` would read the "v2" of
    // "v2.1.0" as 0.
    info.latest_version = tag->starts_with('v') ? tag->substr(1) : *tag;
    info.available = is_newer(info.current_version, info.latest_version);
    info.install_method = detect_install_method();
    for (const auto& asset : *assets) {
        if (!asset.is_object()) co_return parse_failure("invalid type for an asset: expected an object");
        auto name = required_text(asset, "name");
        if (!name) co_return parse_failure(name.error());
        auto link = required_text(asset, "browser_download_url");
        if (!link) co_return parse_failure(link.error());
        // The first asset with this platform's suffix wins and ends the loop, so entries after it
        // are not validated, while a malformed one before it fails the whole check. With no match
        // both URLs stay empty and the result is still a success, so `available` alone does not
        // promise a download.
        if (info.download_url.empty() && name->ends_with(PLATFORM_ASSET_SUFFIX)) {
            info.download_url = *link;
            break;
        }
    }
    if (!info.download_url.empty()) info.checksum_url = info.download_url + ".sha256";
    const auto body = optional_text(release, "body");
    // The limit counts characters, so the notes can take up to 32768 bytes. `first_chars` relies
    // on valid UTF-8, hence the test before it.
    info.release_notes = core::is_valid_utf8(body) ? first_chars(body, 8192) : std::string();
    info.published_at = optional_text(release, "published_at");
    co_return info;
}

bool auto_update_enabled(const std::filesystem::path& home) {
    // Once set, the variable decides alone, whatever config.toml says: "ON" enables updates, while
    // an empty or unknown value disables them.
    if (const char* v = std::getenv("VELLOMAR_AUTO_UPDATE")) {
        std::string s(v);
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s == "1" || s == "true" || s == "yes" || s == "on";
    }
    auto text = core::read_file(home / "config.toml", 1 << 20);
    if (!text) return false;
    auto doc = core::toml::parse(*text);
    if (!doc) return false;
    // Only a boolean `auto_update` inside the `gateway` table counts; a string "true" is passed
    // over. An unreadable or unparsable file has already given false, so updating unattended needs
    // an explicit yes.
    for (const auto& e : doc->entries)
        if (e.key == "gateway" && e.value.kind == core::tree::Node::Kind::Table)
            for (const auto& g : e.value.entries)
                if (g.key == "auto_update" && g.value.kind == core::tree::Node::Kind::Boolean) return g.value.boolean;
    return false;
}

// The checker is taken by value so that it lives in the coroutine's frame across every suspension.
// Stop is passed to the sleeps but not to the check or the install, so a stop requested during
// either is acted on only after it returns.
boost::asio::awaitable<void> update_checker_loop(UpdateChecker c, std::stop_token stop) {
    auto send = [&](std::string name, nlohmann::json payload) {
        if (c.event_tx) c.event_tx->publish(server::WsFrame::event(std::move(name), std::move(payload)).encode());
    };
    co_await core::sleep_for(c.timing.first_delay, stop);
    while (!stop.stop_requested()) {
        auto checked = co_await c.check();
        if (!checked) {
            log::emit(log::Level::Debug, UPDATER_TARGET, "Periodic update check failed (will retry)",
                      {{"error", checked.error()}});
        } else if (checked->available) {
            const auto& info = *checked;
            // Sent before any install and whether or not one follows, and again in each period in
            // which the check still reports a newer version.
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
                audit(c.home, "auto_update_start", security::audit::Severity::Info,
                      {{"from", info.current_version}, {"to", info.latest_version}});
                auto applied = co_await c.apply(info);
                if (!applied) {
                    log::emit(log::Level::Warn, UPDATER_TARGET, "Auto-update failed — will retry next cycle",
                              {{"error", applied.error()}});
                    // The audit entry gets the error on one line; the log line above keeps its
                    // line breaks.
                    std::string one_line = applied.error();
                    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
                    audit(c.home, "auto_update_failed", security::audit::Severity::Warning,
                          {{"target_version", info.latest_version}, {"error", one_line}});
                } else if (!applied->installed) {
                    log::emit(log::Level::Warn, UPDATER_TARGET, "Auto-update skipped", {{"msg", applied->message}});
                } else {
                    log::info(UPDATER_TARGET, "Auto-update installed v{}", info.latest_version);
                    // The event and the audit entry come before the restart delay, so both are out
                    // before a restart is asked for.
                    send("system.update_installed", {{"message", applied->message},
                                                     {"needs_restart", applied->needs_restart},
                                                     {"version", info.latest_version}});
                    audit(c.home, "auto_update_success", security::audit::Severity::Info,
                          {{"version", info.latest_version}, {"needs_restart", applied->needs_restart}});
                    if (applied->needs_restart) {
                        co_await core::sleep_for(c.timing.restart_delay, stop);
                        // A stop during the delay ends the loop here, so a gateway already going
                        // down is not asked to restart.
                        if (stop.stop_requested()) co_return;
                        log::info(UPDATER_TARGET, "Auto-update: restarting for v{}", info.latest_version);
                        if (c.request_restart) c.request_restart();
                    }
                }
            }
        }
        // Every outcome that stays in the loop ends in this sleep, failures included, so there is
        // no faster retry. The loop also comes here after asking for a restart, and runs on until
        // stop is requested.
        co_await core::sleep_for(c.timing.period, stop);
    }
}

}  // namespace vellomar::gateway::updater
