// The dashboard's skills: each agent's and the global ones, the shared pool with sharing and
// adoption, the search over installed skills and the community index, and installing a text.
// An agent's skills are its own SKILLS/ directory (the registry merges the global ones into
// each agent, which would hide which are whose). Writing into an agent needs operator access to
// it and an agent that exists; every text written is scanned first and replaced atomically.
#include "agent/shared_skills.hpp"
#include "agent/skill_file.hpp"
#include "agent/skill_loader.hpp"
#include "agent/skill_registry.hpp"
#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/params_util.hpp"
#include "gateway/skill_lifecycle/scanner.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

namespace vellomar::gateway::handlers {

namespace skills_family {

namespace fs = std::filesystem;
namespace pu = handlers;
namespace sl = skill_lifecycle;
using nlohmann::json;
using Snapshot = std::shared_ptr<const agent::AgentRegistry>;

constexpr std::string_view SKILL_METHODS_TARGET = "vellomar_gateway::handlers::skills";
// Caps the matches from the community index alone; matches among installed skills are not limited.
constexpr std::size_t INDEX_MATCH_LIMIT = 20;
constexpr std::size_t DESCRIPTION_CHARS = 200;

AgentSnapshots& snapshots(const server::FamilyRecords& records) { return agent_snapshots(records); }

// The agent from the current snapshot, else from a fresh scan (one created a moment ago).
const agent::LoadedAgent* find_agent(const server::FamilyRecords& records, std::string_view id, Snapshot& snap) {
    // The returned pointer points into the registry that snap owns, so the caller must keep snap
    // alive while using it. Only a miss in the current snapshot costs a scan, and a second miss
    // returns null. The scan blocks, so coroutines must call this on the blocking pool.
    auto& agents = snapshots(records);
    snap = agents.current();
    if (const auto* found = snap->get(id)) return found;
    snap = agents.rescan_blocking();
    return snap->get(id);
}

// Loads the files on every call, so the texts are current even when the agent comes from an older
// snapshot.
std::vector<agent::SkillFile> own_skills(const agent::LoadedAgent& a) { return agent::load_skills(a.dir / "SKILLS"); }

// Accepts a name that can be joined to a directory as one file name: no separator of either kind,
// no NUL, no dot name. An empty name passes, so callers must test for that themselves.
bool plain_skill_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name != "." && name != "..";
}

// An empty string means that the text passed; anything else is the finished error message. Callers
// run this before they write.
std::string scan_refusal(std::string_view text) {
    const auto scan = sl::scan_skill(text);
    if (scan.passed) return {};
    return fmt::format("Install failed: the skill failed the security scan (risk: {})", sl::to_string(scan.risk_level));
}

// With a set of global names the object also gets a scope, decided by name alone: an agent's own
// skill that shares its name with a global one is shown as "global". Without the set there is no
// scope field.
json skill_object(const agent::SkillFile& s, const std::set<std::string, std::less<>>* globals) {
    json o{{"name", s.name}, {"size", s.content.size()}};
    if (globals) o["scope"] = globals->contains(s.name) ? "global" : "agent";
    return o;
}

// Answers in two shapes: with an agent_id, that agent's skills after a Viewer check; without one,
// every agent the caller may see plus the global skills.
Reply list(MethodCall& call) {
    auto agent_id = pu::text(call.params.json(), "agent_id");
    if (agent_id)
        if (auto refused = pu::refuse_unless(call, *agent_id, auth::AccessLevel::Viewer)) return std::move(*refused);
    // As agents.list does: the disk as it is now, skills adopted or copied in since included.
    Snapshot snap = snapshots(call.records).rescan_blocking();
    // Holds copies of the names, so it stays valid when find_agent below puts another registry
    // into snap.
    std::set<std::string, std::less<>> globals;
    for (const auto& g : snap->global_skills()) globals.insert(g.name);
    auto agent_skills = [&](const agent::LoadedAgent& a) {
        json skills = json::array();
        for (const auto& s : own_skills(a)) skills.push_back(skill_object(s, &globals));
        return skills;
    };
    if (agent_id) {
        const auto* a = find_agent(call.records, *agent_id, snap);
        if (!a) return Reply::error(fmt::format("Agent not found: {}", *agent_id));
        return Reply::ok(json{{"agent_id", *agent_id}, {"skills", agent_skills(*a)}});
    }
    // No value means no restriction, while an empty list hides every agent.
    const auto visible = auth::visible_agents(*call.user);
    json agents = json::array();
    for (const auto* a : snap->list()) {
        if (visible && std::ranges::find(*visible, a->name()) == visible->end()) continue;
        agents.push_back(json{{"agent_id", a->name()}, {"skills", agent_skills(*a)}});
    }
    json global = json::array();
    // The null pointer leaves out the scope, which would say nothing in a list of global skills
    // only.
    for (const auto& g : snap->global_skills()) global.push_back(skill_object(g, nullptr));
    return Reply::ok(json{{"agents", std::move(agents)}, {"global_skills", std::move(global)}});
}

// Access is checked before the agent is looked up, so a caller without it gets the same refusal
// whether or not the agent exists.
Reply content(MethodCall& call) {
    const auto& p = call.params.json();
    auto agent_id = pu::text(p, "agent_id");
    if (!agent_id) return Reply::error(missing_param("agent_id"));
    auto skill_name = pu::text(p, "skill_name");
    if (!skill_name) return Reply::error(missing_param("skill_name"));
    if (auto refused = pu::refuse_unless(call, *agent_id, auth::AccessLevel::Viewer)) return std::move(*refused);
    Snapshot snap;
    const auto* a = find_agent(call.records, *agent_id, snap);
    if (!a) return Reply::error(fmt::format("Agent not found: {}", *agent_id));
    // The loaded list belongs to this loop alone, so the matching text can be moved into the
    // reply.
    for (auto& s : own_skills(*a))
        if (s.name == *skill_name)
            return Reply::ok(json{{"agent_id", *agent_id}, {"content", std::move(s.content)}, {"skill_name", *skill_name}});
    return Reply::error(fmt::format("Skill not found: {}", *skill_name));
}

// A pool directory that cannot be opened, as before the first share, is answered as an empty list
// and not as an error.
Reply shared(MethodCall& call) {
    const auto dir = agent::shared_skills_dir(call.home);
    json skills = json::array();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Reply::ok(json{{"skills", std::move(skills)}});
    // This form of increment does not throw. If it fails midway the loop ends, and the skills
    // gathered so far are still answered.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() != ".md") continue;
        // An unreadable file is read as empty text, so it still appears under its file name, with
        // blank header fields.
        const std::string text = core::read_bytes(path).value_or("");
        auto header = [&](std::string_view key) { return agent::extract_frontmatter(text, key).value_or(""); };
        auto stem = path.stem().string();
        // A file name can hold any bytes, but one that is not valid UTF-8 would make serializing
        // the reply throw, so such a name is shown blank.
        if (!core::is_valid_utf8(stem)) stem.clear();
        skills.push_back({{"adopted_by", agent::comma_list(header("adopted_by"))},
                          {"description", header("description")},
                          {"name", std::move(stem)},
                          {"shared_at", header("shared_at")},
                          {"shared_by", header("shared_by")},
                          {"tags", agent::comma_list(header("tags"))},
                          {"usage_count", agent::signed_or_zero(header("usage_count"))}});
    }
    return Reply::ok(json{{"skills", std::move(skills)}});
}

// Checks the names, then the caller's Operator access, and only then touches the disk. The agent's
// file is read before the pool is prepared, so a skill that cannot be shared leaves no new pool
// directory behind.
Reply share(MethodCall& call) {
    const auto& p = call.params.json();
    const auto agent_id = pu::text(p, "agent_id").value_or("");
    const auto skill_name = pu::text(p, "skill_name").value_or("");
    if (agent_id.empty() || skill_name.empty()) return Reply::error("agent_id and skill_name are required");
    if (!is_valid_agent_id(agent_id)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    // The name becomes a file name in the pool below, so it has to be a plain one before any path
    // is built from it.
    if (!plain_skill_name(skill_name)) return Reply::error(fmt::format("invalid skill_name: {}", skill_name));
    if (auto refused = pu::refuse_unless(call, agent_id, auth::AccessLevel::Operator)) return std::move(*refused);
    // A path that cannot be joined is turned into the NotFound case, so the caller sees the same
    // answer as for a skill that does not exist.
    auto agent_dir = core::checked_join(call.home / "agents", agent_id);
    auto text = agent_dir ? agent::read_skill_to_share(*agent_dir, skill_name)
                          : std::unexpected(agent::ShareSourceError{agent::ShareSourceError::Kind::NotFound, {}});
    if (!text) {
        switch (text.error().kind) {
            case agent::ShareSourceError::Kind::NotFound:
                return Reply::error(fmt::format("Skill not found: {} in agent {}", skill_name, agent_id));
            case agent::ShareSourceError::Kind::Link:
                // The refusal of a link is logged with the user's id, unlike the other two cases,
                // which are only answered.
                log::emit(log::Level::Warn, SKILL_METHODS_TARGET, "Refused to share a linked skill file",
                          {{"skill", skill_name}, {"agent_id", agent_id}, {"user", pu::caller_id(call)}});
                return Reply::error(fmt::format("read skill: {} is a symbolic link; only plain files are shared", skill_name));
            // Leaves the switch for the general read error below, which carries the detail.
            case agent::ShareSourceError::Kind::Unreadable: break;
        }
        return Reply::error(fmt::format("read skill: {}", text.error().detail));
    }
    const auto dir = agent::shared_skills_dir(call.home);
    if (auto made = core::create_dirs(dir); !made)
        return Reply::error(fmt::format("create shared dir: {}", made.error().to_string()));
    // Taken for the same directory and name that adopt locks, because adopt reads the pooled file
    // and writes it back; a share in between would be lost. The directory has to be created first,
    // as the lock is acquired for it.
    auto lock = agent::SharedSkillLock::acquire(dir, skill_name);
    if (!lock) return Reply::error(fmt::format("write shared skill: {}", lock.error()));
    // Built from the agent's text without reading what the pool holds, so sharing a name again
    // replaces the earlier entry, whichever agent it came from.
    const auto pooled = agent::shared_skill_text(agent_id, core::to_rfc3339(core::now_utc()), *text);
    if (auto written = core::atomic_write(dir / (skill_name + ".md"), pooled); !written)
        return Reply::error(fmt::format("write shared skill: {}", written.error().to_string()));
    log::emit(log::Level::Info, SKILL_METHODS_TARGET, "Skill shared",
              {{"skill", skill_name}, {"agent_id", agent_id}, {"user", pu::caller_id(call)}});
    return Reply::ok(json{{"success", true}});
}

// Copies a pooled skill into the target agent and then notes the adoption in the pooled file's
// header. The target needs Operator access and must exist; nothing is asked about the agent that
// shared the skill.
Reply adopt(MethodCall& call) {
    const auto& p = call.params.json();
    const auto skill_name = pu::text(p, "skill_name").value_or("");
    const auto target = pu::text(p, "target_agent_id").value_or("");
    if (skill_name.empty() || target.empty()) return Reply::error("skill_name and target_agent_id are required");
    if (!is_valid_agent_id(target)) return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    if (!plain_skill_name(skill_name)) return Reply::error(fmt::format("invalid skill_name: {}", skill_name));
    if (auto refused = pu::refuse_unless(call, target, auth::AccessLevel::Operator)) return std::move(*refused);
    // Must outlive the use of the agent's directory further down, since the agent pointer points
    // into it.
    Snapshot snap;
    const auto* a = find_agent(call.records, target, snap);
    if (!a) return Reply::error(fmt::format("Agent not found: {}", target));

    const auto dir = agent::shared_skills_dir(call.home);
    const auto pooled_path = dir / (skill_name + ".md");
    std::error_code ec;
    // Gives a missing skill its own message before a lock is taken for it. A file that vanishes
    // after this test ends in the read error below.
    if (!fs::is_regular_file(pooled_path, ec)) return Reply::error(fmt::format("Shared skill not found: {}", skill_name));
    // The read, the count and the write-back take turns with every other share and adoption of
    // this skill (the agents' pool tools included), so each adoption counts once.
    auto lock = agent::SharedSkillLock::acquire(dir, skill_name);
    if (!lock) return Reply::error(fmt::format("read shared skill: {}", lock.error()));
    auto text = core::read_bytes(pooled_path);
    if (!text) return Reply::error(fmt::format("read shared skill: {}", text.error().message()));
    // The pool's header stays behind. The scan and the write below use this same body, so what
    // reaches the agent is exactly what was scanned.
    const auto body = agent::strip_frontmatter(*text);
    if (auto refused = scan_refusal(body); !refused.empty()) return Reply::error(std::move(refused));
    const auto skills_dir = a->dir / "SKILLS";
    if (auto made = core::create_dirs(skills_dir); !made)
        return Reply::error(fmt::format("create agent skills dir: {}", made.error().to_string()));
    // Written before the pool is updated, so a failed copy returns here and leaves no adoption on
    // record.
    if (auto written = core::atomic_write(skills_dir / (skill_name + ".md"), body); !written)
        return Reply::error(fmt::format("write skill to agent: {}", written.error().to_string()));
    // Both header fields are changed in the text read under the lock and go out in one write, so
    // no reader finds one updated without the other.
    const auto counted = agent::update_frontmatter_field(agent::update_frontmatter_field(*text, "usage_count", target),
                                                         "adopted_by", target);
    // A failure here is only logged: the agent already has the skill, so the adoption itself is
    // still answered as a success.
    if (auto written = core::atomic_write(pooled_path, counted); !written)
        log::warn(SKILL_METHODS_TARGET, "Failed to record the adoption of shared skill {}: {}", skill_name,
                  written.error().to_string());
    log::emit(log::Level::Info, SKILL_METHODS_TARGET, "Skill adopted",
              {{"skill", skill_name}, {"agent_id", target}, {"user", pu::caller_id(call)}});
    return Reply::ok(json{{"success", true}});
}

// ---- search ----------------------------------------------------------------------------------

std::string first_lines(std::string_view text) {
    // Makes a one-line description from up to three lines, joined by spaces with carriage returns
    // dropped: the lines "a", "b", "c" and "d" give "a b c". Blank lines count towards the three.
    std::string joined;
    std::size_t taken = 0, start = 0;
    while (taken < 3 && start < text.size()) {
        const auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (taken > 0) joined += ' ';
        joined.append(line);
        ++taken;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Cuts by characters, not bytes, so a multi-byte character is not split; the result can be
    // longer than 200 bytes.
    return std::string(core::utf8::first_chars(joined, DESCRIPTION_CHARS));
}

// Gathers matches from the installed skills first, then from the community index, and puts them in
// one list. The file work runs on the blocking pool, while the index refresh is awaited here.
boost::asio::awaitable<Reply> search(MethodCall& call) {
    auto query = pu::non_empty(call.params.json(), "query");
    if (!query) co_return Reply::error(missing_param("query"));
    // Names and texts are lowered the same way below, which makes the installed search ignore
    // case. The index search gets the query as it was sent.
    const auto needle = core::unicode::to_lower(*query);
    auto snap = co_await snapshots(call.records).rescan();
    // A call without a user gets an empty list and so sees no agent's skills, whereas no value
    // from visible_agents means that all may be seen.
    const auto visible = call.user ? auth::visible_agents(*call.user) : std::optional<std::vector<std::string>>(std::vector<std::string>{});

    // Installed skills of the agents the caller may see: one match per agent holding the skill.
    auto installed = [snap, needle, visible] {
        // Runs on another thread, so it owns all it uses: the copied snapshot pointer keeps the
        // registry and its agents alive until the job ends.
        json out = json::array();
        for (const auto* a : snap->list()) {
            if (visible && std::ranges::find(*visible, a->name()) == visible->end()) continue;
            for (const auto& s : own_skills(*a)) {
                if (core::unicode::to_lower(s.name).find(needle) == std::string::npos &&
                    core::unicode::to_lower(s.content).find(needle) == std::string::npos)
                    continue;
                // Has the same six fields as an index match, with fixed or empty values where an
                // installed skill has none, so the page can treat both kinds alike.
                out.push_back(json{{"author", a->name()},
                                   {"compatible", json::array({"vellomar"})},
                                   {"description", first_lines(s.content)},
                                   {"name", s.name},
                                   {"tags", json::array()},
                                   {"url", ""}});
            }
        }
        return out;
    };
    json matches = co_await core::on_blocking_pool(std::move(installed));

    auto registry = co_await core::on_blocking_pool([home = call.home] { return agent::SkillRegistry::load(home); });
    // No lock is held here: the refresh's requests hold up nothing else.
    const bool refreshed = registry.needs_refresh();
    if (refreshed) co_await registry.refresh();
    // Still no index after asking the skill host: the host was not reached (or had nothing), so
    // the page must not say that nothing exists.
    const bool unreachable = refreshed && registry.index().skills.empty();

    // Installed names hide index entries of exactly the same name. The filter comes after the
    // limit: if the index returns 20 matches and 3 are installed, 17 are added. Names from the
    // index are not put into the set, so two index entries sharing a name both appear.
    std::set<std::string, std::less<>> names;
    for (const auto& m : matches) names.insert(m["name"].get<std::string>());
    for (const auto* e : registry.search(*query, INDEX_MATCH_LIMIT)) {
        if (names.contains(e->name)) continue;
        matches.push_back(json{{"author", e->author},
                               {"compatible", e->compatible},
                               {"description", e->description},
                               {"name", e->name},
                               {"tags", e->tags},
                               {"url", e->url}});
    }
    // The total counts the whole index, not the matches found.
    json out{{"skills", std::move(matches)},
             {"source", registry.index().source},
             {"total_indexed", registry.index().skills.size()}};
    // Still an ok reply, because the installed matches above remain valid; the note only explains
    // why the index added none.
    if (unreachable) out["index_error"] = "Could not reach the skill host: only the installed skills were searched.";
    co_return Reply::ok(std::move(out));
}

// ---- install -----------------------------------------------------------------------------------

// The name a text without a front matter name installs under: the first line starting with
// "name:", trimmed, quotes kept; "unknown" without one or for one that is no plain file name.
std::string fallback_name(std::string_view text) {
    // The first "name:" line decides even when it is unusable: "name: a/b" followed by "name: c"
    // gives "unknown", not "c".
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("name:")) {
            std::string name(core::utf8::trim(line.substr(5)));
            // The test for an empty name is needed because plain_skill_name accepts one.
            return !name.empty() && plain_skill_name(name) ? name : std::string("unknown");
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return "unknown";
}

// Installs the text sent in "content". Nothing is fetched here: the url is required but only goes
// into the log line.
boost::asio::awaitable<Reply> install(MethodCall& call) {
    const auto& p = call.params.json();
    auto url = pu::text(p, "url");
    if (!url) co_return Reply::error(missing_param("url"));
    auto scope = pu::non_empty(p, "scope");
    if (!scope) co_return Reply::error(missing_param("scope"));
    auto text = pu::non_empty(p, "content");
    if (!text) co_return Reply::error(missing_param("content"));

    fs::path target;
    // The word "global" is taken before any agent lookup, so an agent with that id cannot be
    // chosen as a scope.
    if (*scope == "global") {
        target = call.home / "skills";
    } else {
        if (!is_valid_agent_id(*scope)) co_return Reply::error("Invalid agent_id for scope");
        // Lives only in this branch, which is enough: the target path is built from the agent
        // before the snapshot is released.
        Snapshot snap;
        auto find = [&] { return find_agent(call.records, *scope, snap); };
        const auto* a = co_await core::on_blocking_pool(std::move(find));
        if (!a) co_return Reply::error(fmt::format("Agent not found: {}", *scope));
        target = a->dir / "SKILLS";
    }
    // Captures by reference, which holds because this coroutine stays suspended, with its locals
    // alive, until the job is done. The scan comes first, so a refused text never reaches the
    // installer.
    auto write = [&]() -> std::expected<agent::ParsedSkill, std::string> {
        if (auto refused = scan_refusal(*text); !refused.empty()) return std::unexpected(std::move(refused));
        auto installed = agent::install_skill_text(*text, fallback_name(*text), target, call.home / "quarantine");
        if (!installed) return std::unexpected(fmt::format("Install failed: {}", installed.error()));
        return installed;
    };
    auto installed = co_await core::on_blocking_pool(std::move(write));
    if (!installed) co_return Reply::error(std::move(installed.error()));
    // Replaces the current snapshot before answering, so that lookups made after the reply start
    // from a scan that ran after the install.
    co_await snapshots(call.records).rescan();
    log::emit(log::Level::Info, SKILL_METHODS_TARGET, "Skill installed via dashboard",
              {{"skill", installed->meta.name}, {"scope", *scope}, {"url", *url}, {"user", pu::caller_id(call)}});
    // Reports the name the installer settled on, which may differ from the fallback name it was
    // given.
    co_return Reply::ok(json{{"scope", *scope}, {"skill_name", installed->meta.name}, {"success", true}});
}

// The level needed depends on the agent named in the request, which an open row does not check.
// The handlers do it themselves: Viewer for list and content, Operator for share and adopt, and a
// filter by visible agents in search.
constexpr Gate OPEN = Gate::none();

// Only install has an admin gate and is marked as audited. The two async rows await other work;
// the blocking ones read or write files directly. Keep the names in order.
constexpr MethodDef ROWS[] = {
    {"skills.adopt", OPEN, Receives::Both, blocking(adopt)},
    {"skills.content", OPEN, Receives::Both, blocking(content)},
    {"skills.install", Gate::admin(), Receives::Both, audited(async(install))},
    {"skills.list", OPEN, Receives::Both, blocking(list)},
    {"skills.search", OPEN, Receives::Both, async(search)},
    {"skills.share", OPEN, Receives::Both, blocking(share)},
    {"skills.shared", OPEN, Receives::Nothing, blocking(shared)},
};

}  // namespace skills_family

std::span<const MethodDef> skills_methods() { return rows_of<skills_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
