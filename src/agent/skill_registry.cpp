/*
 * Keeps a searchable index of skills, cached as JSON in the home directory and refilled from
 * GitHub's repository search. load reads the cache and settles for an empty index when it cannot;
 * needs_refresh tells whether the index is due. refresh runs a fixed set of queries in turn,
 * merges the results by name, and then swaps the index and saves it. The reader of the cache is
 * strict and rejects the file over one bad entry, while the reader of search results skips rows it
 * cannot use.
 */
#include "agent/skill_registry.hpp"

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view REGISTRY_TARGET = "vellomar_agent::skill_registry";
constexpr std::string_view INDEX_FILE = "skill_index.json";
// Run in this order, which matters: when two queries find repositories of the same name, the entry
// from the earlier query is kept.
constexpr std::string_view REFRESH_QUERIES[] = {"claude-code skill SKILL.md", "tarnwick skill",
                                                "claude agent skill", "MCP tool skill claude"};

std::string now_text() { return core::to_rfc3339(core::now_utc()); }

// The stamp is the current time, yet the index is still due for a refresh, because needs_refresh
// looks at emptiness before age.
SkillIndex empty_index() { return SkillIndex{now_text(), {}, {}}; }

// ---- reading the file -------------------------------------------------------------------------

std::expected<std::string, std::string> text_member(const json& obj, std::string_view key, std::string_view where,
                                                    bool required) {
    // Optional means the key may be absent, which gives an empty text. A key that is present must
    // hold a string, so null is refused even for an optional one.
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) return std::unexpected(fmt::format("missing field `{}`{}", key, where));
        return std::string();
    }
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`{}: expected a string", key, where));
    return it->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> list_member(const json& obj, std::string_view key,
                                                                 std::string_view where) {
    // An absent key gives an empty list; one element that is not a string refuses the whole list.
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end()) return out;
    if (!it->is_array()) return std::unexpected(fmt::format("invalid type for `{}`{}: expected a list", key, where));
    for (const auto& v : *it) {
        if (!v.is_string()) return std::unexpected(fmt::format("invalid type in `{}`{}: expected a string", key, where));
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::expected<SkillIndexEntry, std::string> parse_entry(const json& v, std::size_t position) {
    // Appended to each message of this entry, so a fault in the fourth one reads: missing field
    // `name` in skills[3].
    const auto where = fmt::format(" in skills[{}]", position);
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type{}: expected an object", where));
    SkillIndexEntry e;
    auto name = text_member(v, "name", where, true);
    if (!name) return std::unexpected(name.error());
    e.name = std::move(*name);
    // The pairs hold pointers into e, so each pass writes the member that belongs to its key.
    // These fields may be absent; only the name is required.
    for (auto [key, field] : {std::pair{"description", &e.description}, {"author", &e.author}, {"url", &e.url}}) {
        auto t = text_member(v, key, where, false);
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    for (auto [key, field] : {std::pair{"tags", &e.tags}, {"compatible", &e.compatible}}) {
        auto l = list_member(v, key, where);
        if (!l) return std::unexpected(l.error());
        *field = std::move(*l);
    }
    return e;
}

// ---- the repository search --------------------------------------------------------------------

std::string text_or_empty(const json& obj, std::string_view key) {
    // The lenient counterpart of text_member for search results, where a field can be null:
    // anything but a string counts as empty.
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// localhost, ::1 or a dotted IPv4 address in 127.0.0.0/8 (not a name that merely begins "127.").
bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.") || std::ranges::count(host, '.') != 3) return false;
    return std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}


}  // namespace

// ---- the index --------------------------------------------------------------------------------

std::vector<const SkillIndexEntry*> SkillIndex::search(std::string_view query, std::size_t limit) const {
    const std::string lowered = core::unicode::to_lower(query);
    const auto words = core::utf8::split_white_space(lowered);
    std::vector<std::pair<unsigned, const SkillIndexEntry*>> scored;
    // A query of nothing but white space finds nothing, rather than everything.
    if (words.empty() || limit == 0) return {};
    std::vector<std::string> tags;
    for (const auto& entry : skills) {
        const std::string name = core::unicode::to_lower(entry.name);
        const std::string description = core::unicode::to_lower(entry.description);
        tags.clear();
        for (const auto& t : entry.tags) tags.push_back(core::unicode::to_lower(t));
        unsigned score = 0;
        // A word scores 10 for the name, 5 for the description and 7 for each tag that contains
        // it, and the words add up. For "git pdf", an entry named git-helper with the description
        // "Git tools" and the tags git and pdf gets 10 + 5 + 7 for the first word and 7 for the
        // second, 29 in all. Words match inside longer ones, and an entry need not match every
        // word.
        for (auto word : words) {
            if (name.find(word) != std::string::npos) score += 10;
            if (description.find(word) != std::string::npos) score += 5;
            for (const auto& t : tags)
                if (t.find(word) != std::string::npos) score += 7;
        }
        if (score > 0) scored.emplace_back(score, &entry);
    }
    // The stable sort leaves entries of equal score in index order, so the same query on the same
    // index gives the same list.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const SkillIndexEntry*> out;
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(scored[i].second);
    return out;
}

// All or nothing: a bad entry makes the whole text an error, and the entries before it are
// dropped. Keys not read here are ignored and so are missing from the next file written.
std::expected<SkillIndex, std::string> parse_skill_index(std::string_view text) {
    // The third argument turns exceptions off; a syntax error then shows as a discarded value.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("the file is not valid JSON"));
    if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
    SkillIndex index;
    auto updated = text_member(doc, "updated_at", "", true);
    if (!updated) return std::unexpected(updated.error());
    index.updated_at = std::move(*updated);
    auto source = text_member(doc, "source", "", false);
    if (!source) return std::unexpected(source.error());
    index.source = std::move(*source);
    auto skills = doc.find("skills");
    if (skills == doc.end()) return std::unexpected(std::string("missing field `skills`"));
    if (!skills->is_array()) return std::unexpected(std::string("invalid type for `skills`: expected a list"));
    index.skills.reserve(skills->size());
    for (std::size_t i = 0; i < skills->size(); ++i) {
        auto e = parse_entry((*skills)[i], i);
        if (!e) return std::unexpected(e.error());
        index.skills.push_back(std::move(*e));
    }
    return index;
}

std::string write_skill_index(const SkillIndex& index) {
    // The ordered variant writes keys in the order they are added here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json doc;
    doc["updated_at"] = index.updated_at;
    doc["source"] = index.source;
    // The reference points into doc, whose members lie in a vector. A key added to doc after this
    // line could move them and leave the reference dangling, so the list has to be the last
    // member.
    auto& skills = doc["skills"] = nlohmann::ordered_json::array();
    for (const auto& e : index.skills) {
        nlohmann::ordered_json row;
        row["name"] = e.name;
        row["description"] = e.description;
        row["tags"] = e.tags;
        row["author"] = e.author;
        row["url"] = e.url;
        row["compatible"] = e.compatible;
        skills.push_back(std::move(row));
    }
    // Invalid UTF-8 in a field is written as the replacement character; with the default handler
    // dump would throw. Other non-ASCII text is written as it is, not escaped.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- the repository search --------------------------------------------------------------------

std::expected<std::string, std::string> skill_search_base() {
    // Read anew on each call. Unset and empty both select the default address. Trailing slashes
    // are cut from a given value because the search path appended later starts with one; a value
    // of slashes alone ends up empty and is refused, it does not select the default.
    auto value = core::env::text(SKILL_SEARCH_BASE_VARIABLE).value_or("");
    if (value.empty()) return std::string(SKILL_SEARCH_DEFAULT_BASE);
    while (value.ends_with('/')) value.pop_back();
    std::string_view rest = value;
    bool ok = false;
    if (rest.starts_with("https://")) {
        ok = rest.size() > 8;
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
        auto host = rest.substr(0, rest.find_first_of("/?#"));
        if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
        else host = host.substr(0, host.rfind(':'));
        ok = loopback_host(host);
    }
    if (!ok)
        return std::unexpected(
            fmt::format("{} must be an https:// address (http:// only for a loopback host)", SKILL_SEARCH_BASE_VARIABLE));
    return value;
}

// Only a body that is not JSON is an error. JSON of another shape gives an empty list, which the
// caller cannot tell from a search without hits.
std::expected<std::vector<SkillIndexEntry>, std::string> entries_from_search_body(std::string_view body) {
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("JSON: {}", e.what()));
    }
    std::vector<SkillIndexEntry> out;
    if (!doc.is_object()) return out;
    auto items = doc.find("items");
    if (items == doc.end() || !items->is_array()) return out;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto name = item.find("name");
        // The name is the one field an entry needs, as it is the key refresh merges by.
        if (name == item.end() || !name->is_string()) continue;
        SkillIndexEntry e;
        e.name = name->get<std::string>();
        e.description = text_or_empty(item, "description");
        if (auto topics = item.find("topics"); topics != item.end() && topics->is_array())
            for (const auto& t : *topics)
                if (t.is_string()) e.tags.push_back(t.get<std::string>());
        // The language becomes one more tag, so a search for "rust" also finds a repository that
        // names it only as its language.
        if (auto lang = text_or_empty(item, "language"); !lang.empty()) e.tags.push_back(core::unicode::to_lower(lang));
        if (auto owner = item.find("owner"); owner != item.end() && owner->is_object())
            e.author = text_or_empty(*owner, "login");
        e.url = text_or_empty(item, "html_url");
        // An address with any other scheme is dropped, but the entry stays, with an empty url.
        if (!e.url.starts_with("https://")) e.url.clear();
        // Set for every result; the response is not consulted for it.
        e.compatible = {"claude-code"};
        out.push_back(std::move(e));
    }
    return out;
}

// base and query are taken by value so that they live in the coroutine across the suspension;
// client is a reference and must outlive the await. base is used as given, without the checks of
// skill_search_base.
boost::asio::awaitable<std::expected<std::vector<SkillIndexEntry>, std::string>> search_github_repos(
    const net::HttpClient& client, std::string base, std::string query) {
    net::ClientRequest request("GET", fmt::format("{}/search/repositories?q={}&per_page=30&sort=stars&order=desc", base,
                                                  net::percent_encode(query, true)));
    request.headers = {{"Accept", "application/vnd.github+json"}};
    request.timeout = std::chrono::seconds(15);
    auto response = co_await client.request(std::move(request));
    // A transport failure and an HTTP error status become separate messages; in either case the
    // body is not parsed.
    if (!response) co_return std::unexpected(fmt::format("Request: {}", response.error().to_string()));
    if (!response->ok()) {
        const auto reason = net::reason_phrase(response->status);
        co_return std::unexpected(reason.empty() ? fmt::format("GitHub API returned {}", response->status)
                                                 : fmt::format("GitHub API returned {} {}", response->status, reason));
    }
    co_return entries_from_search_body(response->body);
}

// ---- the registry -----------------------------------------------------------------------------

SkillRegistry SkillRegistry::load(const fs::path& home) {
    SkillRegistry r;
    r.path_ = home / INDEX_FILE;
    auto text = core::read_bytes(r.path_);
    // A missing file, as on a first start, is not logged as a failure, and neither is one that
    // cannot be read or is not UTF-8. Only text that fails to parse gets a warning.
    if (!text || !core::is_valid_utf8(*text)) {
        r.index_ = empty_index();
    } else if (auto parsed = parse_skill_index(*text)) {
        r.index_ = std::move(*parsed);
    } else {
        log::warn(REGISTRY_TARGET, "Failed to parse skill index: {}", parsed.error());
        r.index_ = empty_index();
    }
    log::emit(log::Level::Info, REGISTRY_TARGET, "Skill registry loaded",
              {{"count", std::to_string(r.index_.skills.size())}, {"source", r.index_.source}});
    return r;
}

// The current time is passed in, so the answer depends only on the argument and the index.
bool SkillRegistry::needs_refresh(core::Timestamp now) const {
    if (index_.skills.empty()) return true;
    auto updated = core::parse_rfc3339(index_.updated_at);
    // An unreadable stamp is taken as 48 hours old, twice the limit, which makes the index due.
    const core::Timestamp at = updated ? *updated : now - std::chrono::hours(48);
    // Part seconds are rounded down and the limit itself is not enough: 86400.9 seconds count as
    // 86400, still fresh, and 86401 is due. A stamp in the future gives a negative age and counts
    // as fresh.
    const auto age = std::chrono::floor<std::chrono::seconds>(now - at);
    return age.count() > core::SECONDS_PER_DAY;
}

boost::asio::awaitable<void> SkillRegistry::refresh() {
    auto base = skill_search_base();
    // A refused address ends the refresh with a warning; the index in memory and the cached file
    // stay as they are.
    if (!base) {
        log::warn(REGISTRY_TARGET, "Skill index refresh skipped: {}", base.error());
        co_return;
    }
    net::HttpClientOptions options;
    options.user_agent = std::string(SKILL_REGISTRY_USER_AGENT);
    options.max_body_bytes = SKILL_SEARCH_MAX_BODY;
    // Lives in this coroutine's frame. The inner refresh holds it by reference, so it has to be
    // awaited here, not started and left running.
    const net::HttpClient client(std::move(options));
    co_await refresh(client, std::move(*base));
}

boost::asio::awaitable<void> SkillRegistry::refresh(const net::HttpClient& client, std::string base) {
    // Results gather here and index_ is left alone until the last query has ended, so code that
    // runs between the requests sees the old index whole. The registry must outlive the coroutine.
    std::vector<SkillIndexEntry> collected;
    for (std::string_view query : REFRESH_QUERIES) {
        auto found = co_await search_github_repos(client, base, std::string(query));
        if (!found) {
            log::emit(log::Level::Warn, REGISTRY_TARGET, fmt::format("GitHub search failed: {}", found.error()),
                      {{"query", std::string(query)}});
            // One failed query costs only its own results; the others still run and may fill the
            // index.
            continue;
        }
        log::emit(log::Level::Info, REGISTRY_TARGET, "GitHub search completed",
                  {{"query", std::string(query)}, {"count", std::to_string(found->size())}});
        for (auto& e : *found) {
            // Compares the repository name alone, with case, and not the owner: of two
            // repositories named alike, only the first found is kept.
            const bool seen = std::ranges::any_of(collected, [&](const auto& c) { return c.name == e.name; });
            if (!seen) collected.push_back(std::move(e));
        }
    }
    // An outage must not wipe a filled index. The old stamp stays as well, so an index that was
    // due remains due and the next check tries again.
    if (collected.empty()) {
        if (!index_.skills.empty())
            log::warn(REGISTRY_TARGET, "GitHub search returned no results, keeping stale cache ({} skills)",
                      index_.skills.size());
        else
            log::warn(REGISTRY_TARGET, "GitHub search returned no results and no cache available");
        co_return;
    }
    index_ = SkillIndex{now_text(), "github-search", std::move(collected)};
    // A failed save is only logged: the new index serves from memory, but the next load will not
    // find it.
    if (auto saved = save(); !saved) log::warn(REGISTRY_TARGET, "Failed to cache skill index: {}", saved.error());
    log::emit(log::Level::Info, REGISTRY_TARGET, "Skill index refreshed from GitHub",
              {{"count", std::to_string(index_.skills.size())}});
}

std::expected<void, std::string> SkillRegistry::save() const {
    // A reader (the dashboard, a tool) must never meet half a file, so the index is replaced
    // whole through a temp file.
    const std::string text = write_skill_index(index_);
    // Mode 0644 lets other accounts read the index and only the owner write it.
    if (auto written = core::atomic_write(path_, text, {.mode = 0644}); !written)
        return std::unexpected(fmt::format("Write: {}", written.error().to_string()));
    return {};
}

}  // namespace vellomar::agent
