// The dashboard's skill vetting: a SKILL.md published on the code host, fetched by its address
// from the raw-file host only (no redirect followed, bounded in time and size), then judged by
// the outside vetter or, when that cannot answer, by the native table. The text is only read.
#include "core/async.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/params_util.hpp"
#include "gateway/skill_lifecycle/vetting.hpp"
#include "net/base_address.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>


namespace vellomar::gateway::handlers {

namespace skill_vet {

using nlohmann::json;
namespace pu = handlers;

constexpr std::string_view SKILL_VET_TARGET = "vellomar_gateway::handlers::skill_vet";
constexpr std::string_view RAW_BASE_VARIABLE = "VELLOMAR_SKILL_RAW_BASE";
constexpr std::string_view RAW_BASE_DEFAULT = "https://raw.githubusercontent.com";
// One mebibyte, inclusive: a file of exactly 1,048,576 bytes is still vetted.
constexpr std::size_t MAX_SKILL_BYTES = 1'048'576;
constexpr std::chrono::seconds FETCH_TIMEOUT{15};
constexpr std::string_view ONLY_CODE_HOST = "Failed to fetch SKILL.md: only github.com addresses can be vetted";

// The raw-file host: the variable's address under the base-address rule, else the real one.
std::expected<std::string, std::string> raw_base() {
    auto base = net::env_base(RAW_BASE_VARIABLE, RAW_BASE_DEFAULT);
    if (!base) return std::unexpected(fmt::format("Failed to fetch SKILL.md: {}", base.error()));
    return base;
}

// Keeps a path segment from changing which file is asked for. Dot segments and empty ones are
// refused, and the character set leaves out '%', '?' and '#', so no escape, query or fragment gets
// into the request. "SKILL.md" passes, "a%2Fb" does not.
bool plain_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    return std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

// Keeps empty pieces instead of skipping them: "a//b" gives "a", "" and "b", and an empty path
// gives one empty piece. plain_segment then refuses such an address. The views point into the
// caller's text.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The bound includes the end so that a trailing slash still yields its empty last piece: for
    // "a/" the second round starts at 2, which is the size, and adds "".
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The raw-file path of a code-host address: owner/repo/HEAD/SKILL.md for a repository page,
// owner/repo/<ref>/<path> for a file page or a raw address; none for anything else.
std::optional<std::string> skill_raw_path(std::string_view url) {
    auto text = core::utf8::trim(url);
    while (text.ends_with('/')) text.remove_suffix(1);
    bool raw = false;
    if (text.starts_with("https://github.com/")) text.remove_prefix(19);
    else if (text.starts_with("https://raw.githubusercontent.com/")) text.remove_prefix(34), raw = true;
    else return std::nullopt;
    auto parts = segments(text);
    // Tests all segments before any is joined, so each branch below can build its path without
    // checking again.
    if (!std::ranges::all_of(parts, plain_segment)) return std::nullopt;
    std::string joined;
    auto join_from = [&](std::size_t from) {
        for (std::size_t i = from; i < parts.size(); ++i) joined += fmt::format("/{}", parts[i]);
    };
    if (raw) {
        // A raw address needs an owner, a repository, a ref and at least one path segment.
        if (parts.size() < 4) return std::nullopt;
        join_from(0);
    } else if (parts.size() == 2) {
        join_from(0);
        joined += "/HEAD/SKILL.md";
    } else if (parts.size() >= 5 && parts[2] == "blob") {
        // Drops the "blob" segment, which raw addresses do not have: "o/r/blob/main/x/SKILL.md"
        // becomes "/o/r/main/x/SKILL.md".
        joined = fmt::format("/{}/{}", parts[0], parts[1]);
        join_from(3);
    } else {
        return std::nullopt;
    }
    return joined;
}

// Takes the first line that starts with "name:" anywhere in the text, whether or not it stands in
// a front matter. "name: demo" followed by a carriage return gives "demo"; a bare "name:" gives an
// empty name, not "unknown".
std::string skill_name_of(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("name:")) return std::string(core::utf8::trim(line.substr(5)));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return "unknown";
}

// A boolean "passed" in the report decides alone, whatever findings stand beside it. Only without
// one does the serialized report get searched for severe findings, and then it passes if none
// turns up.
bool verdict(const json& report) {
    if (report.is_object())
        if (auto it = report.find("passed"); it != report.end() && it->is_boolean()) return it->get<bool>();
    // A finding of critical or high severity anywhere in the report fails it.
    const auto text = report.dump(-1, ' ', false, json::error_handler_t::replace);
    for (std::string_view severe : {R"("severity":"critical")", R"("severity": "critical")", R"("severity":"high")", R"("severity": "high")"})
        if (text.find(severe) != std::string::npos) return false;
    return true;
}

// Turns the address into a raw path, fetches it, checks size and encoding, then judges the text
// off the coroutine's thread. A skill that fails the vetting is still an ok reply with "passed"
// false; errors are for texts that could not be obtained.
boost::asio::awaitable<Reply> vet(MethodCall& call) {
    auto url = pu::non_empty(call.params.json(), "url");
    if (!url) co_return Reply::error(missing_param("url"));
    auto path = skill_raw_path(*url);
    if (!path) co_return Reply::error(std::string(ONLY_CODE_HOST));
    auto base = raw_base();
    if (!base) co_return Reply::error(std::move(base.error()));

    net::HttpClientOptions options;
    // One byte over the limit tells a file at the limit from a larger one.
    options.max_body_bytes = MAX_SKILL_BYTES + 1;
    const net::HttpClient client(std::move(options));
    net::ClientRequest request("GET", *base + *path);
    request.timeout = FETCH_TIMEOUT;
    // With no redirect followed, the request stays on the host that raw_base chose.
    request.max_redirects = 0;
    auto response = co_await client.request(std::move(request));
    if (!response) co_return Reply::error(fmt::format("Failed to fetch SKILL.md: {}", response.error().detail()));
    if (!response->ok())
        co_return Reply::error(fmt::format("Failed to fetch SKILL.md: HTTP {} {}", response->status, net::reason_phrase(response->status)));
    std::string text = std::move(response->body);
    // A body of 1,048,577 bytes, the most the client is told to take, is refused here and not
    // judged as a cut-off text.
    if (text.size() > MAX_SKILL_BYTES)
        co_return Reply::error(fmt::format("Failed to read response: SKILL.md is larger than {} bytes", MAX_SKILL_BYTES));
    // The text goes into the JSON reply, and nlohmann's default serialization throws on invalid
    // UTF-8.
    if (!core::is_valid_utf8(text)) co_return Reply::error("Failed to read response: SKILL.md is not UTF-8 text");

    auto name = skill_name_of(text);
    // The text is captured by reference, which holds because this coroutine keeps it alive and
    // untouched until the awaited job is done. Do not move it out before then. The name is copied
    // because the reply needs it too.
    auto judge = [home = call.home, name, &text] {
        auto report = skill_lifecycle::vet_skill(home, name, text);
        // A report from the outside vetter is final, even a failing one; the native scan runs only
        // when there is no report.
        if (report) return std::move(*report);
        log::info(SKILL_VET_TARGET, "Python vet unavailable ({}), using native scanner", report.error());
        return skill_lifecycle::vet_skill_native(text);
    };
    json report = co_await core::on_blocking_pool(std::move(judge));
    const bool passed = verdict(report);
    log::emit(log::Level::Info, SKILL_VET_TARGET, "Skill vetted",
              {{"url", *url}, {"passed", passed ? "true" : "false"}, {"user", pu::caller_id(call)}});
    co_return Reply::ok(json{{"content", std::move(text)}, {"passed", passed}, {"skill_name", std::move(name)},
                             {"vet_result", std::move(report)}});
}

// An async row because the handler awaits the network; it receives Both since the log line names
// the caller.
constexpr MethodDef ROWS[] = {
    {"skills.vet", Gate::admin(), Receives::Both, async(vet)},
};

}  // namespace skill_vet

std::span<const MethodDef> skill_vet_methods() { return rows_of<skill_vet::ROWS>(); }

}  // namespace vellomar::gateway::handlers
