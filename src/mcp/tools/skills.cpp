/*
 * Answers the skill tool calls: list, search, scan, extract to the wiki, graduate, synthesise, and
 * trade skills through a shared pool. Handlers check their arguments first, take an agent's
 * directory from agent_dir_of where they need one, and leave the heavier work to the
 * skill_lifecycle and agent helpers. skill_graduate and shared_skill_adopt refuse text that fails
 * scan_skill. The scan tool and the synthesis run use one audit emitter per directory and wait
 * briefly for it before they answer. Sharing and adopting take the same per-skill lock, so their
 * reads and writes of one shared file do not interleave.
 */
#include "mcp/tools/skills.hpp"

#include "agent/contract.hpp"
#include "agent/skill_loader.hpp"
#include "agent/skill_registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "gateway/gvu/verifier.hpp"
#include "gateway/skill_lifecycle/compression.hpp"
#include "gateway/skill_lifecycle/graduation.hpp"
#include "gateway/skill_lifecycle/scanner.hpp"
#include "gateway/skill_lifecycle/skill_to_wiki.hpp"
#include "gateway/skill_lifecycle/synthesis_pipeline.hpp"
#include "mcp/context.hpp"
#include "mcp/tools/agents.hpp"
#include "mcp/tools/wiki.hpp"
#include "memory/wiki/wiki_store.hpp"
#include "stores/evolution_emitter.hpp"

#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::mcp::tools {

namespace {

namespace fs = std::filesystem;
namespace sl = gateway::skill_lifecycle;
using nlohmann::json;

constexpr std::string_view SKILL_TOOLS_TARGET = "vellomar_mcp::tools::skills";
constexpr std::size_t SKILL_SEARCH_LIMIT = 20;
// Applies when the call gives no limit. A given limit is capped from above only, so 250 becomes
// 100 and 0 stays 0.
constexpr std::uint64_t SKILL_BANK_DEFAULT_LIMIT = 5;
constexpr std::uint64_t SKILL_BANK_MAX_LIMIT = 100;
constexpr std::size_t SKILL_ID_MAX_CHARS = 128;
constexpr std::size_t EXTRACT_NAME_MAX_BYTES = 128;
// Both tail limits apply together: at most the last 50 lines of what the last 64,000 bytes hold,
// so a log with long lines yields fewer than 50.
constexpr std::uintmax_t FEEDBACK_TAIL_BYTES = 64'000;
constexpr std::size_t FEEDBACK_TAIL_LINES = 50;
constexpr std::uint64_t SYNTHESIS_MAX_LOOKBACK_DAYS = 30;
constexpr std::chrono::seconds AUDIT_WRITE_WAIT{2};

// Also the answer when an id has the right form but agent_dir_of refuses its directory, so callers
// see one message for both cases.
constexpr std::string_view INVALID_AGENT_ID = "invalid agent_id (alphanumeric, hyphens, underscores only)";
constexpr std::string_view INVALID_SKILL_NAME = "Invalid skill_name: use alphanumeric, hyphens, underscores only";

// The replace handler turns bytes that are not UTF-8 into the replacement character. With the
// default handler dump would throw on them, and some of the text here comes from files and
// callers.
std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }


// <home>/agents/<id> for an id that already passed an id rule, refused when a link under
// agents/ leads elsewhere.
std::optional<fs::path> agent_dir_of(const fs::path& home, std::string_view id) {
    auto joined = core::checked_join(home / "agents", id);
    if (!joined) return std::nullopt;
    return std::move(*joined);
}

// Drops the reason for a failure, so a missing file and an unreadable one look alike. Handlers
// that report the reason call core::read_bytes themselves.
std::optional<std::string> read_text(const fs::path& path) {
    auto text = core::read_bytes(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

using agent::comma_list;
using agent::extract_frontmatter;
using agent::SharedSkillLock;
using agent::signed_or_zero;
using agent::strip_frontmatter;

// ---- the audit trail -------------------------------------------------------------------------

// The daily audit files: EVOLUTION_EVENTS_DIR, else under the server's home.
fs::path audit_events_dir(const fs::path& home) {
    // The variable is looked up on each call and its value is used as the whole path, with nothing
    // appended. Only the fallback depends on home.
    if (auto dir = core::env::text("EVOLUTION_EVENTS_DIR")) return *dir;
    return home / "evolution" / "events";
}

// One emitter per audit directory for the life of the process.
stores::evolution::EvolutionEventEmitter& audit_emitter(const fs::path& home) {
    // Guards the map, not the emitters. The returned reference stays valid after the guard is gone
    // because each emitter sits behind a unique_ptr and no entry is ever erased.
    static std::mutex lock;
    static std::map<fs::path, std::unique_ptr<stores::evolution::EvolutionEventEmitter>> emitters;
    const fs::path dir = audit_events_dir(home);
    std::lock_guard guard(lock);
    // The key is the path as spelled, so two spellings of one directory get two emitters. Should
    // construction throw, the slot stays null and the next call tries again.
    auto& slot = emitters[dir];
    if (!slot) {
        auto logger = std::make_shared<stores::evolution::EvolutionEventLogger>(
            stores::evolution::EvolutionEventLogger::Options{.base_dir = dir});
        slot = std::make_unique<stores::evolution::EvolutionEventEmitter>(std::move(logger));
    }
    return *slot;
}

// Gives one line per finding for the scan report, with "?" where a finding has no line number.
std::string findings_text(const sl::SecurityScanResult& scan) {
    if (scan.findings.empty()) return "  (none)";
    std::string out;
    for (const auto& f : scan.findings) {
        if (!out.empty()) out += '\n';
        out += fmt::format("- [{}] {} (line {}): {} [pattern: {}]", sl::to_string(f.severity), sl::to_string(f.category),
                           f.line ? std::to_string(*f.line) : std::string("?"), f.message, f.evidence);
    }
    return out;
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------------------

bool is_safe_path_component(std::string_view text) {
    // Accepts 1 to 64 bytes with no hyphen at either end: "my-skill" and "_x" pass, "-x" and "x-"
    // do not. Dots and slashes are outside the allowed set, so "..", "a/b" and "a.md" fail and the
    // text stays a single path component.
    if (text.empty() || text.size() > 64 || text.front() == '-' || text.back() == '-') return false;
    // The ASCII ranges are written out so that the result does not depend on the locale and bytes
    // above 127 are simply refused.
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Reads the description field out of the front matter at the top of a skill file. For example
// "---", "name: a", "description: 'Sorts mail'", "---" on four lines gives Sorts mail. Text
// without front matter, with an unclosed block or without the field gives an empty string, which
// the listing prints as an empty description.
std::string parse_skill_description_from_content(std::string_view content) {
    auto rest = core::utf8::trim_start(content);
    if (!rest.starts_with("---")) return {};
    rest.remove_prefix(3);
    while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
    // The closing fence must follow a line feed, so hyphens inside a value do not end the block.
    const auto end = rest.find("\n---");
    if (end == std::string_view::npos) return {};
    for (auto line : sl::skill_lines(rest.substr(0, end))) {
        // Indentation is ignored and the first match wins, so an indented description key standing
        // earlier in the block is the one returned.
        line = core::utf8::trim_start(line);
        if (!line.starts_with("description:")) continue;
        // 12 is the length of "description:" with its colon.
        auto value = core::utf8::trim(line.substr(12));
        // Quotes come off only as a matching pair. The size check keeps a value that is one lone
        // quote from counting as both ends of a pair. Escapes inside the quotes are left as
        // written.
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

// ---- listing and search ------------------------------------------------------------------------

ToolResult skill_list(ToolContext& ctx, const ToolArgs& args) {
    std::string agent;
    if (auto given = args.non_empty_text("agent_id")) {
        if (!is_safe_path_component(*given)) return mcp_error(INVALID_AGENT_ID);
        agent = std::string(*given);
    } else {
        agent = resolve_main_agent_name(ctx.home());
        // Without a main agent there is no directory to list; joining the empty name would
        // read agents//SKILLS.
        if (agent.empty()) return mcp_error("No main agent configured; pass agent_id");
    }
    auto dir = agent_dir_of(ctx.home(), agent);
    if (!dir) return mcp_error(INVALID_AGENT_ID);

    const auto global = agent::load_skills(ctx.home() / "skills");
    const auto own = agent::load_skills(*dir / "SKILLS");
    // A name present in both scopes is listed once, under the agent, marked as an override. With
    // global skills a and b and own skills b and c there is one global line (a), two agent lines
    // (b with the mark, c) and a total of 3.
    auto has_own = [&](const std::string& name) {
        return std::ranges::any_of(own, [&](const auto& s) { return s.name == name; });
    };
    auto has_global = [&](const std::string& name) {
        return std::ranges::any_of(global, [&](const auto& s) { return s.name == name; });
    };
    std::vector<std::string> global_lines, agent_lines;
    for (const auto& s : global)
        if (!has_own(s.name))
            global_lines.push_back(fmt::format("- {}: {} (global)", s.name, parse_skill_description_from_content(s.content)));
    for (const auto& s : own)
        agent_lines.push_back(fmt::format("- {}: {}{}", s.name, parse_skill_description_from_content(s.content),
                                          has_global(s.name) ? " (override)" : ""));
    if (global_lines.empty() && agent_lines.empty()) return tool_text(fmt::format("No skills installed for agent '{}'.", agent));

    // A scope without lines gets no heading. The case where both are empty was answered above, so
    // at least one section follows the total.
    std::vector<std::string> sections;
    if (!global_lines.empty())
        sections.push_back(fmt::format("**Global skills** ({}):\n{}", global_lines.size(), fmt::join(global_lines, "\n")));
    if (!agent_lines.empty())
        sections.push_back(fmt::format("**Agent '{}' skills** ({}):\n{}", agent, agent_lines.size(), fmt::join(agent_lines, "\n")));
    return tool_text(fmt::format("Total {} skill(s):\n\n{}", global_lines.size() + agent_lines.size(), fmt::join(sections, "\n\n")));
}

ToolResult skill_search(ToolContext& ctx, const ToolArgs& args) {
    auto query = args.non_empty_text("query");
    if (!query) return mcp_error("query is required");
    const auto registry = agent::SkillRegistry::load(ctx.home());
    // The hits are pointers, so the registry is kept in a local beside them until the answer text
    // is built.
    const auto hits = registry.search(*query, SKILL_SEARCH_LIMIT);
    if (hits.empty())
        return tool_text(fmt::format("No skills found for '{}'. Registry has {} skills indexed.", *query, registry.index().skills.size()));
    // This entry ends in a line feed and the join adds another, which puts a blank line between
    // the heading and the list.
    std::vector<std::string> lines{fmt::format("Found {} skill(s) for '{}':\n", hits.size(), *query)};
    for (const auto* e : hits)
        lines.push_back(fmt::format("- **{}**: {}{}", e->name, e->description,
                                    e->tags.empty() ? std::string() : fmt::format(" [{}]", fmt::join(e->tags, ", "))));
    return tool_text(fmt::format("{}", fmt::join(lines, "\n")));
}

// ---- vetting and extraction --------------------------------------------------------------------

ToolResult skill_security_scan(ToolContext& ctx, const ToolArgs& args) {
    auto agent = args.non_empty_text("agent_id");
    auto skill = args.non_empty_text("skill_name");
    if (!agent || !skill) return mcp_error("agent_id and skill_name are required");
    if (!is_safe_path_component(*agent)) return mcp_error(INVALID_AGENT_ID);
    if (!is_safe_path_component(*skill)) return mcp_error("invalid skill_name (alphanumeric, hyphens, underscores only)");
    auto dir = agent_dir_of(ctx.home(), *agent);
    if (!dir) return mcp_error(INVALID_AGENT_ID);

    const auto file = fmt::format("{}.md", *skill);
    // The agent's own copy comes before the global one, the same precedence skill_list shows as an
    // override. Any failure to read the own copy, not just its absence, falls through to the
    // global file.
    auto text = read_text(*dir / "SKILLS" / file);
    if (!text) text = read_text(ctx.home() / "skills" / file);
    if (!text) return mcp_error(fmt::format("Skill '{}' not found for agent '{}'", *skill, *agent));

    // The contract is that of the named agent even when the text came from the global directory,
    // so the same global skill can scan differently for two agents. skill_graduate and
    // shared_skill_adopt call scan_skill without these must_not entries.
    const auto contract = agent::load_contract(*dir);
    const auto scan = sl::scan_skill(*text, contract.boundaries.must_not);
    auto& emitter = audit_emitter(ctx.home());
    // Recorded for passing and failing scans alike, with the number of findings but not their
    // text.
    emitter.emit_security_scan(*agent, *skill, scan.passed,
                               json{{"risk_level", sl::to_string(scan.risk_level)}, {"findings_count", scan.findings.size()}});
    // A stdio server often lives for one call and would exit with the line still queued; the
    // answer waits for the write, briefly (a failed write is the logger's to report).
    if (!emitter.wait_idle(AUDIT_WRITE_WAIT)) log::warn(SKILL_TOOLS_TARGET, "security_scan audit event still pending");
    // A skill that fails the scan is still a normal answer, not a tool error; the caller has to
    // read the Passed line.
    return tool_text(fmt::format("**Security scan: {}**\nRisk level: {}\nPassed: {}\nFindings ({}):\n{}", *skill,
                                 sl::to_string(scan.risk_level), scan.passed, scan.findings.size(), findings_text(scan)));
}

ToolResult skill_extract(ToolContext& ctx, const ToolArgs& args) {
    auto name = args.non_empty_text("skill_name");
    if (!name) return tool_error("Missing required parameter: skill_name");
    // The explicit length 3 keeps the NUL byte in the search set; without it the view would end
    // just before the NUL. This rule is looser than is_safe_path_component: names may be up to 128
    // bytes long and may begin or end with a hyphen.
    const bool bad_name = name->find("..") != std::string_view::npos || name->find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                          name->size() > EXTRACT_NAME_MAX_BYTES ||
                          !std::ranges::all_of(*name, [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                          });
    if (bad_name) return tool_error(std::string(INVALID_SKILL_NAME));
    const std::string agent = args.text("agent_id") ? std::string(*args.text("agent_id")) : ctx.default_agent();

    auto wiki_dir = resolve_wiki_dir(ctx.home(), agent, true);
    if (!wiki_dir) return tool_error(wiki_dir.error());
    // The pages are written below the agent's directory: a link under agents/ must not lead out.
    if (!agent_dir_of(ctx.home(), agent)) return tool_error("Invalid agent_id");
    // Checked before the skill file is looked for, so a repeated call writes nothing and gets a
    // plain answer instead of an error, even if the file has since gone.
    if (sl::is_already_extracted(*name, *wiki_dir))
        return tool_text(fmt::format("Skill '{}' has already been extracted to wiki.", *name));

    // SKILLS is the sibling of the resolved wiki directory, so skill and wiki pages belong to the
    // same agent.
    const auto skills_dir = wiki_dir->parent_path() / "SKILLS";
    const std::string skill(*name);
    std::optional<std::string> text;
    // Tried in order: the folder form, the flat .md form, then the bare name. The first one that
    // exists decides, and the loop stops there even if it cannot be read, so a damaged SKILL.md is
    // reported and not quietly replaced by a flat file of the same name.
    for (const auto& candidate : {skills_dir / skill / "SKILL.md", skills_dir / (skill + ".md"), skills_dir / skill}) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        text = read_text(candidate);
        break;
    }
    // Missing, unreadable, zero-length and non-UTF-8 files all get this answer. A file holding
    // nothing but white space passes here and is caught by the next check.
    if (!text || text->empty() || !core::is_valid_utf8(*text))
        return tool_error(fmt::format("Skill '{}' not found under {} (looked for SKILL.md and {}.md forms)", skill,
                                      skills_dir.string(), skill));
    if (core::utf8::trim(*text).empty()) return tool_error("Skill file is empty");

    // Compression, heuristic extraction and verification all happen before the store is opened, so
    // a rejected batch adds no page to the wiki. The batch is refused as a whole when the verifier
    // objects, and its critique goes back to the caller.
    const auto compressed = sl::CompressedSkill::compress(skill, *text);
    const auto extraction = sl::extract_heuristic(compressed, agent);
    const auto proposals = extraction.all_proposals();
    if (auto verdict = gateway::gvu::verify_wiki_proposals(proposals); !verdict)
        return tool_error(fmt::format("Proposals rejected: {}", verdict.error().critique));
    const memory::wiki::WikiStore store(*wiki_dir);
    if (auto scaffold = store.ensure_scaffold(); !scaffold)
        return tool_error(fmt::format("Wiki scaffold failed: {}", scaffold.error().to_string()));
    // The concept and entity counts in the answer come from the extraction, while the total is
    // what the store returned for the applied batch.
    const auto applied = store.apply_proposals(proposals);
    return tool_text(fmt::format("Extracted knowledge from skill '{}':\n- {} concept pages\n- {} entity pages\n- 1 source summary\n- {} total pages written",
                                 skill, extraction.concepts.size(), extraction.entities.size(), applied));
}

ToolResult skill_graduate(ToolContext& ctx, const ToolArgs& args) {
    auto agent = args.non_empty_text("agent_id");
    auto skill = args.non_empty_text("skill_name");
    if (!agent || !skill) return mcp_error("agent_id and skill_name are required");
    if (!is_safe_path_component(*agent) || !is_safe_path_component(*skill))
        return mcp_error("invalid agent_id or skill_name (alphanumeric, hyphens, underscores only)");
    // Comes after the id checks and before any file is touched, so a caller who may not act for
    // the agent learns nothing about whether the skill exists.
    if (auto refused = check_may_act_for(ctx, "graduate a skill of", *agent)) return std::move(*refused);
    auto dir = agent_dir_of(ctx.home(), *agent);
    if (!dir) return mcp_error("invalid agent_id or skill_name (alphanumeric, hyphens, underscores only)");

    const auto skills_dir = *dir / "SKILLS";
    // Only the flat .md form in the agent's own SKILLS is considered, with no fallback to the
    // global copy that skill_security_scan would accept.
    auto text = core::read_bytes(skills_dir / fmt::format("{}.md", *skill));
    if (!text) return mcp_error(fmt::format("Failed to read skill: {}", text.error().message()));
    const auto scan = sl::scan_skill(*text);
    if (!scan.passed)
        return mcp_error(fmt::format("Security scan failed before graduation (risk: {}, {} findings). Fix the issues or use "
                                     "skill_security_scan for details.",
                                     sl::to_string(scan.risk_level), scan.findings.size()));
    // A graduation asked for by hand has no measured record behind it, so lift and load_count are
    // zero, tracking starts now and stable is set outright.
    const sl::GraduationCandidate candidate{.skill_name = std::string(*skill),
                                            .agent_id = std::string(*agent),
                                            .lift = 0.0,
                                            .load_count = 0,
                                            .tracked_since = core::now_utc(),
                                            .stable = true};
    auto record = sl::graduate_to_global(candidate, skills_dir, ctx.home() / "skills");
    if (!record) return mcp_error(fmt::format("Graduation failed: {}", record.error()));
    // Written only after the graduation succeeded. skill_synthesis_status reads this log back from
    // the same home to list an agent's graduated skills.
    sl::append_graduation_log(*record, ctx.home());
    return tool_text(fmt::format("Skill '{}' graduated from agent '{}' to global scope.\nLocation: ~/.vellomar/skills/{}.md", *skill,
                                 *agent, *skill));
}

// ---- the skill bank ------------------------------------------------------------------------------

ToolResult skill_bank_search(ToolContext&, const ToolArgs& args) {
    const std::string query(args.text("query").value_or(""));
    auto given = args.non_negative_int("limit");
    const std::uint64_t limit = given ? std::min(*given, SKILL_BANK_MAX_LIMIT) : SKILL_BANK_DEFAULT_LIMIT;
    // The query text goes out at debug level and only the limit at info, so an info-level log does
    // not show what was searched for.
    log::emit(log::Level::Debug, SKILL_TOOLS_TARGET, "skill_bank_search query content", {{"query", query}});
    log::emit(log::Level::Info, SKILL_TOOLS_TARGET, "skill_bank_search called", {{"limit", std::to_string(limit)}});
    const json answer = {{"limit", limit},
                         {"note", "SkillBank in-memory store initialized. Populate via skill_extract + feedback loop."},
                         {"query", query},
                         {"results", json::array()},
                         {"total", 0}};
    return tool_text(dump_compact(answer));
}

ToolResult skill_bank_feedback(ToolContext&, const ToolArgs& args) {
    auto id = args.non_empty_text("skill_id");
    if (!id) return tool_error("Missing required parameter: skill_id");
    // Counts characters and not bytes: an id of 128 three-byte characters, 384 bytes long, is
    // accepted.
    if (core::utf8::count_chars(*id) > SKILL_ID_MAX_CHARS) return tool_error("skill_id too long (max 128 chars)");
    const auto* given = args.get("success");
    bool success = false;
    // Takes a JSON boolean or a string. "true" in any letter case means success and any other
    // string means failure; a number, null or a missing value is refused.
    if (given && given->is_boolean()) success = given->get<bool>();
    else if (given && given->is_string()) success = core::utf8::iequals_ascii(given->get_ref<const std::string&>(), "true");
    else return tool_error("Missing required parameter: success (true/false)");
    log::emit(log::Level::Info, SKILL_TOOLS_TARGET, "skill_bank_feedback called",
              {{"skill_id", std::string(*id)}, {"success", success ? "true" : "false"}});
    constexpr double prior = 0.5;
    const double likelihood = success ? 0.9 : 0.1;
    // Bayes' rule for one observation. With the prior at 0.5, success gives 0.45 / (0.05 + 0.45) =
    // 0.9, shown as 90%, and failure gives 0.05 / (0.45 + 0.05) = 0.1, shown as 10%. The prior is
    // a constant here, so earlier calls do not change the result.
    const double updated = likelihood * prior / ((1 - likelihood) * (1 - prior) + likelihood * prior);
    const json answer = {{"new_confidence", fmt::format("{:.0f}%", updated * 100)},
                         {"note", "Bayesian confidence updated. Full SkillBank persistence pending."},
                         {"prior_confidence", fmt::format("{:.0f}%", prior * 100)},
                         {"skill_id", *id},
                         {"success", success}};
    return tool_text(dump_compact(answer));
}

// ---- synthesis status ------------------------------------------------------------------------------

namespace {

// The last bytes of feedback.jsonl as text. A cut inside a multi-byte character is repaired
// (the partial first line is then not JSON and is passed over).
std::string feedback_tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A file of 100,000 bytes is read from offset 36,000. If the size cannot be had, reading
    // starts at the beginning. The read runs to the end of the file, so lines appended meanwhile
    // are included.
    if (!ec && size > FEEDBACK_TAIL_BYTES) in.seekg(static_cast<std::streamoff>(size - FEEDBACK_TAIL_BYTES));
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return core::is_valid_utf8(bytes) ? bytes : core::utf8_lossy(bytes);
}

// Collects this agent's synthesis triggers from the tail of the feedback log, newest first. A
// missing or empty log gives an empty list.
std::vector<std::string> synthesis_triggers(const fs::path& home, std::string_view agent) {
    const auto text = feedback_tail(home / "feedback.jsonl");
    const auto lines = sl::skill_lines(text);
    std::vector<std::string> out;
    // The 50 lines are counted before any filtering, so signals of other kinds or other agents use
    // up the window too. With 120 lines first is 70 and the loop visits 119 down to 70.
    const std::size_t first = lines.size() > FEEDBACK_TAIL_LINES ? lines.size() - FEEDBACK_TAIL_LINES : 0;
    // The comparison happens before the decrement, so the body sees size - 1 first and first last.
    // With no lines the test fails at once and the wrapped index is never used.
    for (std::size_t i = lines.size(); i-- > first;) {
        // Parsing without exceptions gives a discarded value for a broken line, which is not an
        // object and is skipped. One bad line therefore does not hide the others.
        const auto v = json::parse(lines[i], nullptr, false);
        if (!v.is_object()) continue;
        const auto type = v.find("signal_type");
        const auto id = v.find("agent_id");
        // Comparing the json value with a literal is false for any non-string type, so signal_type
        // needs no type check of its own.
        if (type == v.end() || *type != "synthesis_trigger" || id == v.end() || !id->is_string() || *id != agent) continue;
        const auto topic = v.find("topic");
        const auto gaps = v.find("gap_count");
        const auto error = v.find("avg_composite_error");
        // A missing or wrongly typed detail does not drop the trigger; it shows as "?", 0 or 0.00.
        // A negative or fractional gap_count also shows as 0.
        out.push_back(fmt::format("topic: {}, gaps: {}, avg_error: {:.2f}",
                                  topic != v.end() && topic->is_string() ? topic->get<std::string>() : std::string("?"),
                                  gaps != v.end() && gaps->is_number_unsigned() ? gaps->get<std::uint64_t>() : 0,
                                  error != v.end() && error->is_number() ? error->get<double>() : 0.0));
    }
    return out;
}

}  // namespace

ToolResult skill_synthesis_status(ToolContext& ctx, const ToolArgs& args) {
    const auto given = args.non_empty_text("agent_id");
    // The id is only compared with log entries and printed, never joined into a path, so it is not
    // checked against the id rules. An unknown agent gets two "(none)" lists.
    const std::string agent = given ? std::string(*given) : resolve_main_agent_name(ctx.home());
    std::vector<std::string> triggers;
    for (auto& t : synthesis_triggers(ctx.home(), agent)) triggers.push_back("- " + t);
    std::vector<std::string> graduated;
    // Entries keep the order of the log. lift is stored as a fraction, so 0.125 prints as 12.5%.
    for (const auto& r : sl::load_graduation_log(ctx.home()))
        if (r.source_agent == agent)
            graduated.push_back(fmt::format("- {} (lift: {:.1f}%, at: {})", r.skill_name, r.lift * 100, core::utc_date(r.graduated_at)));
    auto listing = [](const std::vector<std::string>& lines) {
        return lines.empty() ? std::string("  (none)") : fmt::format("{}", fmt::join(lines, "\n"));
    };
    return tool_text(fmt::format("**Skill Lifecycle Status: {}**\n\n## Recent Synthesis Triggers\n{}\n\n## Graduated Skills\n{}", agent,
                                 listing(triggers), listing(graduated)));
}

// ---- synthesis run -------------------------------------------------------------------------------

ToolResult skill_synthesis_run(ToolContext& ctx, const ToolArgs& args) {
    const std::string agent(args.non_empty_text("agent_id").value_or(ctx.default_agent()));
    if (!is_safe_path_component(agent)) return mcp_error(INVALID_AGENT_ID);
    if (auto refused = check_may_act_for(ctx, "run skill synthesis for", agent)) return std::move(*refused);

    // A real run has to be asked for with the boolean false or the exact string "false". Anything
    // else, including "False" or 0, leaves the dry run on.
    bool dry_run = true;
    if (const auto* v = args.get("dry_run")) {
        if (v->is_boolean()) dry_run = v->get<bool>();
        else if (v->is_string() && v->get_ref<const std::string&>() == "false") dry_run = false;
    }
    const auto days = args.non_negative_int("lookback_days");

    auto config = sl::PipelineConfig::defaults(ctx.home());
    // Must be the directory audit_emitter uses, because the emitter passed to the run below is
    // looked up from the same home.
    config.events_dir = audit_events_dir(ctx.home());
    config.target_agent_id = agent;
    config.api_key = sl::synthesis_api_key(ctx.home());
    // No value means 1 day, 90 becomes 30 and 0 stays 0. The cap is applied in 64 bits before the
    // cast, so a huge value cannot wrap into a small one.
    config.lookback_days = static_cast<std::uint32_t>(days ? std::min(*days, SYNTHESIS_MAX_LOOKBACK_DAYS) : 1);
    config.dry_run = dry_run;

    // The tool answers synchronously: the run gets an event loop of its own for its model calls.
    std::optional<sl::PipelineRun> run;
    boost::asio::io_context io;
    // Graduation events go to the audit directory the run read its events from.
    auto& emitter = audit_emitter(ctx.home());
    // The captures are references to locals, which holds because this function stays in io.run()
    // while the coroutine works. config is moved into the run and must not be read afterwards; the
    // report takes dry_run from the result.
    auto pass = [&run, &config, &emitter]() -> boost::asio::awaitable<void> {
        run = co_await sl::run(std::move(config), sl::PipelineServices{.messages_api = nullptr, .emitter = &emitter});
    };
    // This only queues the coroutine; nothing executes until io.run().
    boost::asio::co_spawn(io, std::move(pass), boost::asio::detached);
    // Blocks this thread until no work is left on the loop, which is what makes the tool
    // synchronous. Model calls inside the run hold up the answer for as long as they take.
    io.run();
    if (!emitter.wait_idle(AUDIT_WRITE_WAIT)) log::warn(SKILL_TOOLS_TARGET, "skill_graduate audit events still pending");
    // The detached token discards an exception that leaves the coroutine. An empty run is then the
    // only sign of it, and this check keeps the report from dereferencing it.
    if (!run) return mcp_error("synthesis run did not complete");

    auto report = fmt::format(
        "## Rollout-to-Skill Pipeline \u2014 {}\n\n{}\n\n**Events scanned:** {}\n**Trajectory windows:** {}\n"
        "**Top-20% candidates:** {}\n**Skills graduated:** {}\n**Non-fatal errors:** {}",
        run->dry_run ? "DRY RUN" : "FULL", run->summary(), run->events_parsed, run->trajectory_count, run->candidates.size(),
        run->graduated, run->errors.size());
    // Errors in this list did not stop the run, so they are added to a normal answer. The count
    // above is printed even when it is zero.
    if (!run->errors.empty()) {
        report += "\n\n**Errors:**";
        for (const auto& e : run->errors) report += fmt::format("\n- {}", e);
    }
    return tool_text(std::move(report));
}

// ---- the shared pool -------------------------------------------------------------------------------

ToolResult shared_skill_list(ToolContext& ctx, const ToolArgs& args) {
    std::optional<std::string> filter;
    // Matching is by part of a tag and ignores case: "py" finds a skill tagged "Python". A skill
    // without tags never matches a filter.
    if (auto tag = args.text("tag")) filter = core::unicode::to_lower(*tag);
    const auto dir = ctx.home() / "shared" / "skills";
    json skills = json::array();
    std::error_code ec;
    // A pool that does not exist yet is an empty list, not an error.
    if (!fs::exists(dir, ec)) return tool_text(dump_compact(json{{"skills", skills}}));
    fs::directory_iterator it(dir, ec);
    if (ec) return tool_error(fmt::format("read shared skills dir: {}", ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failure partway through ends the walk, and the skills gathered so far are still
        // returned.
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() != ".md") continue;
        // An unreadable file is treated as empty text, so without a filter it is still listed by
        // name with its text fields blank.
        const std::string text = read_text(path).value_or("");
        const auto tags = comma_list(extract_frontmatter(text, "tags").value_or(""));
        if (filter && !std::ranges::any_of(tags, [&](const auto& t) {
                return core::unicode::to_lower(t).find(*filter) != std::string::npos;
            }))
            continue;
        auto stem = path.stem().string();
        // A file name that is not valid UTF-8 is listed with an empty name, while its other fields
        // are kept.
        if (!core::is_valid_utf8(stem)) stem.clear();
        skills.push_back({{"adopted_by", comma_list(extract_frontmatter(text, "adopted_by").value_or(""))},
                          {"description", extract_frontmatter(text, "description").value_or("")},
                          {"name", stem},
                          {"shared_at", extract_frontmatter(text, "shared_at").value_or("")},
                          {"shared_by", extract_frontmatter(text, "shared_by").value_or("")},
                          {"tags", tags},
                          {"usage_count", signed_or_zero(extract_frontmatter(text, "usage_count").value_or(""))}});
    }
    return tool_text(dump_compact(json{{"skills", skills}}));
}

ToolResult shared_skill_share(ToolContext& ctx, const ToolArgs& args) {
    const std::string skill(core::utf8::trim(args.text("skill_name").value_or("")));
    if (skill.empty()) return tool_error("skill_name is required");
    if (!is_safe_path_component(skill)) return tool_error(std::string(INVALID_SKILL_NAME));
    // The sharer is the calling agent itself; there is no argument to share in another agent's
    // name. This id ends up in shared_by, which the ownership check below relies on.
    const auto& caller = ctx.default_agent();
    auto caller_dir = is_valid_agent_id(caller) ? agent_dir_of(ctx.home(), caller) : std::nullopt;
    if (!caller_dir) return tool_error("invalid caller agent id");

    auto text = agent::read_skill_to_share(*caller_dir, skill);
    if (!text) {
        switch (text.error().kind) {
            case agent::ShareSourceError::Kind::NotFound: return tool_error(fmt::format("skill not found in your SKILLS/: {}", skill));
            case agent::ShareSourceError::Kind::Link:
                return tool_error(fmt::format("read skill: {} is a symbolic link; only plain files are shared", skill));
            case agent::ShareSourceError::Kind::Unreadable: break;
        }
        return tool_error(fmt::format("read skill: {}", text.error().detail));
    }

    const auto dir = ctx.home() / "shared" / "skills";
    // The directory has to exist before the lock, which is taken inside it.
    if (auto made = core::create_dirs(dir); !made) return tool_error(fmt::format("create shared dir: {}", made.error().to_string()));
    // Held until the function returns, so the owner check and the write act as one step.
    // shared_skill_adopt takes the same lock, so its rewritten copy cannot land between them and
    // be lost or undo this share.
    auto lock = SharedSkillLock::acquire(dir, skill);
    if (!lock) return tool_error(fmt::format("lock shared skill: {}", lock.error()));
    const auto target = dir / (skill + ".md");
    // Another agent's share of the same name stays: only its author may replace it.
    if (auto existing = read_text(target)) {
        const auto owner = extract_frontmatter(*existing, "shared_by");
        if (owner && *owner != caller)
            return tool_error(fmt::format("shared skill '{}' was shared by '{}'; only that agent may replace it", skill, *owner));
    }
    const auto shared = agent::shared_skill_text(caller, core::to_rfc3339(core::now_utc()), *text);
    // shared_skill_list reads the pool without the lock, so the file is replaced through
    // atomic_write and not rewritten in place.
    if (auto written = core::atomic_write(target, shared, {.mode = 0644}); !written)
        return tool_error(fmt::format("write shared skill: {}", written.error().to_string()));
    return tool_text(dump_compact(json{{"skill", skill}, {"success", true}}));
}

ToolResult shared_skill_adopt(ToolContext& ctx, const ToolArgs& args) {
    const std::string skill(core::utf8::trim(args.text("skill_name").value_or("")));
    if (skill.empty()) return tool_error("skill_name is required");
    if (!is_safe_path_component(skill)) return tool_error(std::string(INVALID_SKILL_NAME));
    const std::string target(args.non_empty_text("target_agent").value_or(ctx.default_agent()));
    auto target_dir = is_valid_agent_id(target) ? agent_dir_of(ctx.home(), target) : std::nullopt;
    if (!target_dir) return tool_error("invalid target_agent id");
    // The target may be another agent, and adopting writes into its SKILLS, so permission is
    // settled before the pool is looked at.
    if (auto refused = check_may_act_for(ctx, "adopt a skill into", target)) return std::move(*refused);

    const auto dir = ctx.home() / "shared" / "skills";
    const auto shared_path = dir / (skill + ".md");
    std::error_code ec;
    // Tested before locking so that an unknown name gets a clear answer without taking a lock. The
    // file can still vanish before the lock is held; the read below reports that case.
    if (!fs::exists(shared_path, ec)) return tool_error(fmt::format("shared skill not found: {}", skill));
    // The read, the count and the write-back take turns with every other adoption of this skill,
    // so no adoption's count or adopter is lost.
    auto lock = SharedSkillLock::acquire(dir, skill);
    if (!lock) return tool_error(fmt::format("lock shared skill: {}", lock.error()));
    auto text = core::read_bytes(shared_path);
    if (!text) return tool_error(fmt::format("read shared skill: {}", text.error().message()));

    // Scans the same bytes that are then written, front matter included, so a share made after
    // this read cannot slip unscanned text into the agent.
    const auto scan = sl::scan_skill(*text);
    if (!scan.passed)
        return tool_error(fmt::format("shared skill '{}' failed the security scan (risk: {}, {} findings); not adopted", skill,
                                      sl::to_string(scan.risk_level), scan.findings.size()));
    // The sharing fields, such as shared_by and usage_count, describe the pool entry and do not go
    // into the agent's copy.
    const auto body = strip_frontmatter(*text);
    const auto skills_dir = *target_dir / "SKILLS";
    if (auto made = core::create_dirs(skills_dir); !made)
        return tool_error(fmt::format("create agent SKILLS dir: {}", made.error().to_string()));
    // Replaces a skill of the same name the agent already has. It runs before the count is
    // recorded, so a failed copy is not counted as an adoption.
    if (auto written = core::atomic_write(skills_dir / (skill + ".md"), body, {.mode = 0644}); !written)
        return tool_error(fmt::format("write skill to agent: {}", written.error().to_string()));

    // The inner call's result feeds the outer one, so usage_count and adopted_by change together
    // in a single write and a reader does not see one without the other.
    const auto counted = update_frontmatter_field(update_frontmatter_field(*text, "usage_count", target), "adopted_by", target);
    // The agent already has the skill at this point, so a failure to record it is logged and the
    // call still reports success.
    if (auto written = core::atomic_write(shared_path, counted, {.mode = 0644}); !written)
        log::warn(SKILL_TOOLS_TARGET, "Failed to record the adoption of shared skill {}: {}", skill, written.error().to_string());
    return tool_text(dump_compact(json{{"adopted_to", target}, {"skill", skill}, {"success", true}}));
}

}  // namespace vellomar::mcp::tools
