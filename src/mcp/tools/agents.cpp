/*
 * Carries out the tools by which the server's default agent messages, plans for, inspects,
 * creates, changes and removes agents. The state is on disk: the directories under agents/, the
 * line-based bus file and the message queue database. Handlers that act on an agent check the
 * arguments and the caller's agent.toml before they write, and return a refusal as a ToolResult.
 * In the permission checks an empty optional means allowed. Delegated work is only queued here,
 * and check_responses later reads the answers from the bus file and the database.
 */
#include "mcp/tools/agents.hpp"

#include "agent/agent_hook_installer.hpp"
#include "core/agent_file_lock.hpp"
#include "agent/agent_registry.hpp"
#include "agent/task_spec.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/agent_id.hpp"
#include "core/bus_file.hpp"
#include "core/claude_locate.hpp"
#include "core/digest.hpp"
#include "core/dir_build.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/sqlite_store.hpp"
#include "core/time.hpp"
#include "core/toml_edit.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "stores/message_queue.hpp"
#include "mcp/context.hpp"
#include "security/halts.hpp"
#include "security/soul_guard.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>

#include <sys/stat.h>

namespace vellomar::mcp::tools {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view AGENT_TOOLS_TARGET = "vellomar_mcp::tools::agents";
// The bus file may pass its append limit by the dispatcher's own answers; a reader still takes it whole.
constexpr std::size_t BUS_READ_LIMIT = std::size_t{64} << 20;
// Shown in error texts only. core::agent_role_from_str decides what is accepted, so the two must
// be kept in step.
constexpr std::string_view VALID_ROLES = "main, specialist, worker, developer, qa, planner, team-leader, product-manager";

fs::path agents_dir(const ToolContext& ctx) { return ctx.home() / "agents"; }

std::string now_rfc3339() { return core::to_rfc3339(core::now_utc()); }

// "none" is how a person writes "reports to nobody".
std::string_view parent_of(const core::AgentConfig& c) {
    // The view points into `c` and must not outlive it. Both "none" and an empty reports_to come
    // back as an empty view.
    return c.agent.reports_to == "none" ? std::string_view{} : std::string_view(c.agent.reports_to);
}

// agents/<id>/agent.toml parsed, or nothing when it cannot be read or parsed. `id` must have
// passed an agent-id rule.
std::optional<core::AgentConfig> read_agent_config(const fs::path& agents, std::string_view id) {
    // A missing, oversized or malformed file gives the same empty result. agent_status and
    // agent_update therefore read the file themselves, so that they can report a parse error apart
    // from a missing agent.
    auto text = core::read_bytes(agents / std::string(id) / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    auto config = core::AgentConfig::parse(*text);
    if (!config) return std::nullopt;
    return std::move(*config);
}

// The target's parsed agent.toml, none when the id fails the rule or the file does not read.
std::unique_ptr<core::AgentConfig> target_config(const ToolContext& ctx, std::string_view target) {
    // The id may come straight from an argument, so both checks run before it becomes part of a
    // path. Null tells check_supervises that nothing is known of the target, which it refuses to
    // callers that are neither a main agent nor the target itself.
    const auto agents = agents_dir(ctx);
    if (!core::is_valid_agent_id(target) || !core::checked_join(agents, target)) return nullptr;
    auto config = read_agent_config(agents, target);
    return config ? std::make_unique<core::AgentConfig>(std::move(*config)) : nullptr;
}

// An error while looking counts as absent, and so does a link whose target is gone. agent_status
// looks at the link itself instead when it lists files.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// `first`, or `second` only when `first` is absent altogether.
std::optional<std::string_view> text_or_alias(const ToolArgs& args, std::string_view first, std::string_view second) {
    // Presence decides, not fitness: {"agent_id": "", "agent": "qa"} gives nothing, because the
    // empty agent_id hides the alias. An agent_id of null hides it in the same way.
    if (args.get(first)) return args.non_empty_text(first);
    return args.non_empty_text(second);
}

// ---- the calling agent and what its agent.toml allows -------------------------------------------

struct CallingAgent {
    // The directory name the file was found under, which is what paths and comparisons use, rather
    // than the name written inside the file.
    std::string id;
    core::AgentConfig config;
    bool is_main() const { return config.agent.role == core::AgentRole::Main; }
};

// `action` is a verb phrase that has to read well between "may not" and the quoted target, as in
// "agent 'qa' may not update 'dev': ...". `rule` ends the sentence and names what stood in the
// way.
ToolResult permission_denied(std::string_view caller, std::string_view action, std::string_view target,
                             std::string_view rule) {
    return tool_error(fmt::format("Error: permission denied: agent '{}' may not {} '{}': {}", caller, action, target, rule));
}

// The server's default agent with its parsed agent.toml. Its id passes the agent-id rule and a
// checked join before it names a file; one whose file cannot be read is allowed nothing.
std::expected<CallingAgent, ToolResult> load_caller(const ToolContext& ctx, std::string_view action, std::string_view target) {
    // The file is read again on each call, so a permission edited in agent.toml counts from the
    // next call on. Even a main agent is refused while its own file does not parse, since its role
    // is known from nowhere else.
    const auto& id = ctx.default_agent();
    const auto agents = agents_dir(ctx);
    std::optional<core::AgentConfig> config;
    if (core::is_valid_agent_id(id) && core::checked_join(agents, id)) config = read_agent_config(agents, id);
    if (!config)
        return std::unexpected(permission_denied(id, action, target, "the calling agent's agent.toml cannot be read"));
    return CallingAgent{id, std::move(*config)};
}

// A main agent acts on any agent; any other acts on itself and its direct reports only, and never
// on a main agent, whatever that agent's reports_to says.
// `target_config`: null when the target's agent.toml does not parse.
std::optional<ToolResult> check_supervises(const CallingAgent& caller, std::string_view action, std::string_view target,
                                           const core::AgentConfig* target_config) {
    // An empty result means allowed. The main and self tests come first because they need nothing
    // of the target's file.
    if (caller.is_main() || target == caller.id) return std::nullopt;
    // Stands before the reports_to test, which would otherwise let a main agent that reports to
    // the caller through.
    if (target_config && target_config->agent.role == core::AgentRole::Main)
        return permission_denied(caller.id, action, target, "an agent that is not a main agent never acts on a main agent");
    // Looks one level down only. If qa reports to dev and intern reports to qa, dev may act on qa
    // but not on intern. An unparsed target falls through to the refusal below.
    if (target_config && parent_of(*target_config) == caller.id) return std::nullopt;
    return permission_denied(caller.id, action, target, "only a main agent acts on agents other than itself and its direct reports");
}

// Checks the caller's own switch, which a main agent needs as well. Whether the two agents stand
// in a parent and child relation is left to check_supervisor_relation, which send_to_agent and
// spawn_agent call right after this.
std::optional<ToolResult> check_may_delegate(const ToolContext& ctx, std::string_view target) {
    auto caller = load_caller(ctx, "delegate to", target);
    if (!caller) return std::move(caller.error());
    if (!caller->config.permissions.can_send_cross_agent)
        return permission_denied(caller->id, "delegate to", target, "[permissions] can_send_cross_agent is false");
    return std::nullopt;
}

// ---- delegation -----------------------------------------------------------------------------

std::uint8_t next_depth(std::uint8_t depth) { return depth == 255 ? depth : static_cast<std::uint8_t>(depth + 1); }

// The origin is the agent that began the chain, so it is handed on unchanged at each hop. Without
// one in the environment the caller begins a new chain.
std::string origin_or(const DelegationContext& d, std::string_view caller) { return d.origin ? *d.origin : std::string(caller); }

// Unset, empty and invalid UTF-8 are treated alike. The values end up in JSON and in answer texts,
// which need valid UTF-8.
std::optional<std::string> env_non_empty(const char* name) {
    auto v = core::env::text(name);
    if (!v || v->empty() || !core::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// Used in the refusal text only. Unlike origin_or it does not put the caller in the place of a
// missing origin, so the reader sees that none was given.
std::string depth_refusal_origin(const DelegationContext& d) { return d.origin ? *d.origin : std::string("unknown"); }

// ---- responses ------------------------------------------------------------------------------

struct FoundResponse {
    std::string time, text;
    // The length before the cut. check_responses compares it with RESPONSE_CHARS to decide whether
    // to add the truncation note, so `text` alone cannot replace it.
    std::uint64_t full_length;
};

constexpr std::size_t RESPONSE_CHARS = 500;

// Walks the file from its end, so the responses appended last come first and the walk stops once
// `limit` is reached. A file that is missing, too large or not UTF-8 as a whole adds nothing and
// is not reported.
void collect_bus_responses(const fs::path& home, std::string_view agent_id, std::uint64_t limit, std::vector<FoundResponse>& out) {
    auto text = core::read_bytes(core::bus_file::path_under(home), BUS_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return;
    std::string_view rest = *text;
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    // Tells "one last line left" from "nothing left", which an empty `rest` alone could not. For
    // "a\nb\n" the final line feed goes first; the first round takes "b" and leaves "a", the
    // second finds no line feed, takes "a" and clears the flag.
    bool more = !rest.empty();
    while (more && out.size() < limit) {
        auto nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        more = nl != std::string_view::npos;
        rest = more ? rest.substr(0, nl) : std::string_view{};
        if (line.ends_with('\r')) line.remove_suffix(1);
        // With exceptions off, a broken line gives a discarded value, which is not an object and
        // is skipped like a line of another shape.
        json v = json::parse(line, nullptr, false);
        if (!v.is_object()) continue;
        auto type = v.find("type");
        auto agent = v.find("agent_id");
        // Comparing `type` as a JSON value needs no type check: a number or null is simply
        // unequal. `agent_id` is checked for being a string first, because get_ref throws on
        // another type.
        if (type == v.end() || *type != "agent_response" || agent == v.end() || !agent->is_string() ||
            agent->get_ref<const std::string&>() != agent_id)
            continue;
        // A response without a string timestamp or payload is still listed, with these defaults,
        // and counts towards the limit.
        FoundResponse r{"unknown", "", 0};
        if (auto ts = v.find("timestamp"); ts != v.end() && ts->is_string()) r.time = ts->get<std::string>();
        if (auto p = v.find("payload"); p != v.end() && p->is_string()) {
            const auto& payload = p->get_ref<const std::string&>();
            // Cuts by characters rather than bytes, so a multi-byte character is not split and the
            // answer stays valid UTF-8.
            r.text = std::string(core::utf8::first_chars(payload, RESPONSE_CHARS));
            r.full_length = core::utf8::count_chars(payload);
        }
        out.push_back(std::move(r));
    }
}

// Fills the places the bus file left. With a limit of 5 and 2 responses already found, 3 are asked
// for. The two sources are not merged by time: those from the queue follow those from the bus.
void collect_queue_responses(const fs::path& home, std::string_view agent_id, std::uint64_t limit, std::vector<FoundResponse>& out) {
    const auto path = home / "message_queue.db";
    // The size test also keeps `limit - out.size()` below from wrapping round, as both are
    // unsigned.
    if (out.size() >= limit || !exists_following_links(path)) return;
    // The query takes a signed 64-bit count. A larger limit would turn negative in the cast, so
    // the database is then left out and only bus responses are shown.
    if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
    auto db = core::Db::open(path);
    if (!db) return;
    (void)db->exec("PRAGMA busy_timeout=3000;");
    for (auto& r : stores::MessageQueue::done_responses_in(*db, agent_id, static_cast<std::int64_t>(limit - out.size()))) {
        out.push_back({std::move(r.created_at), std::move(r.head), r.length});
    }
}

// ---- plans ----------------------------------------------------------------------------------

std::expected<std::vector<agent::Step>, ToolResult> plan_steps(const json& input) {
    // `input` must be an array, which create_task checks. The first unfit step ends the whole
    // plan, so no partial plan comes back. Numbers in the errors count from 0: a plan whose second
    // step lacks its text gives "step 1 missing 'description'".
    std::vector<agent::Step> steps;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto& in = input[i];
        auto missing = mcp_error(fmt::format("step {} missing 'description'", i));
        if (!in.is_object()) return std::unexpected(missing);
        auto d = in.find("description");
        if (d == in.end() || !d->is_string() || d->get_ref<const std::string&>().empty()) return std::unexpected(missing);
        agent::Step s;
        // Ids are single bytes: a plan of more than 256 steps repeats them, as the executor expects.
        s.id = static_cast<std::uint8_t>(i);
        s.description = d->get<std::string>();
        // An agent that is absent or not a string leaves the field empty, which passes the id
        // check below. A non-empty text that breaks the id rule refuses the plan.
        if (auto a = in.find("agent"); a != in.end() && a->is_string()) s.agent = a->get<std::string>();
        // The executor joins the step's agent onto a path.
        if (!s.agent.empty() && !core::is_strict_agent_id(s.agent))
            return std::unexpected(mcp_error(fmt::format("step {} agent '{}' is not a valid agent id", i, s.agent)));
        // Entries that are not integers, or are negative, are left out without an error. The cast
        // keeps the low 8 bits, the same reduction the ids get: a dependency on 258 becomes 2, and
        // the step at index 258 also has id 2.
        if (auto deps = in.find("depends_on"); deps != in.end() && deps->is_array())
            for (const auto& dep : *deps) {
                if (dep.is_number_unsigned()) s.depends_on.push_back(static_cast<std::uint8_t>(dep.get<std::uint64_t>()));
                else if (dep.is_number_integer() && dep.get<std::int64_t>() >= 0)
                    s.depends_on.push_back(static_cast<std::uint8_t>(dep.get<std::int64_t>()));
            }
        // Criteria are treated more leniently than steps: one without a string description is
        // dropped and the plan goes on.
        if (auto crit = in.find("acceptance_criteria"); crit != in.end() && crit->is_array())
            for (const auto& c : *crit) {
                if (!c.is_object()) continue;
                auto cd = c.find("description");
                if (cd != c.end() && cd->is_string()) s.acceptance_criteria.push_back({cd->get<std::string>(), agent::VerificationMethod::Auto});
            }
        steps.push_back(std::move(s));
    }
    return steps;
}

// `what` opens the error text, for example "failed to save task: invalid calling agent id ...".
// Plans are kept in the calling agent's directory, so task_status looks for a plan where
// create_task of the same default agent put it.
std::expected<fs::path, ToolResult> caller_dir(const ToolContext& ctx, std::string_view what) {
    const auto& id = ctx.default_agent();
    if (!core::is_valid_agent_id(id)) return std::unexpected(mcp_error(fmt::format("{}: invalid calling agent id '{}'", what, id)));
    auto dir = core::checked_join(agents_dir(ctx), id);
    if (!dir) return std::unexpected(mcp_error(fmt::format("{}: {}", what, core::to_string(dir.error()))));
    return *dir;
}

// ---- agent files ------------------------------------------------------------------------------

// The file's permission bits, so a rewrite keeps what the owner chose.
unsigned mode_of(const fs::path& p, unsigned fallback) {
    // The mask drops the file type bits that st_mode also holds: 0100640 becomes 0640. When the
    // file does not exist yet, or stat fails, the fallback applies.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

// Tells the two failures of an atomic write apart by how core's message begins. If that wording
// changes, this test has to change too, or a failed rename will be reported as a failed write.
bool is_rename_failure(const core::Error& e) { return e.detail().starts_with("cannot replace"); }

// Gives the value in TOML notation with its quotes, so the template that uses it must not add its
// own. The texts come from the caller and may hold characters that plain quoting would not carry.
std::string toml_text(std::string_view v) { return core::toml::Value::text(v).toml(); }

// The fmt arguments follow the placeholders in the text (display_name, icon, name, ...), not the
// order of the parameters. Since they are strings throughout, a swap would compile and write
// values under the wrong keys. A new agent may message others at once, but may not create agents,
// schedule tasks or change its own SOUL.md until its file is edited.
std::string render_new_agent_toml(std::string_view name, std::string_view display_name, std::string_view role,
                                  std::string_view reports_to, std::string_view trigger, std::string_view icon,
                                  std::string_view model) {
    return fmt::format(
        "[agent]\n"
        "display_name = {}\n"
        "icon = {}\n"
        "name = {}\n"
        "reports_to = {}\n"
        "role = {}\n"
        "status = \"active\"\n"
        "trigger = {}\n"
        "\n"
        "[budget]\n"
        "hard_stop = true\n"
        "monthly_limit_cents = 2000\n"
        "warn_threshold_percent = 80\n"
        "\n"
        "[container]\n"
        "additional_mounts = []\n"
        "max_concurrent = 2\n"
        "readonly_project = true\n"
        "timeout_ms = 1800000\n"
        "\n"
        "[evolution]\n"
        "cognitive_memory = false\n"
        "gvu_enabled = false\n"
        "max_gvu_generations = 3\n"
        "max_silence_hours = 12.0\n"
        "observation_period_hours = 24.0\n"
        "skill_auto_activate = false\n"
        "skill_security_scan = true\n"
        "\n"
        "[heartbeat]\n"
        "cron = \"\"\n"
        "enabled = false\n"
        "interval_seconds = 3600\n"
        "max_concurrent_runs = 1\n"
        "\n"
        "[model]\n"
        "account_pool = [\"main\"]\n"
        "fallback = \"claude-haiku-4-5\"\n"
        "preferred = {}\n"
        "\n"
        "[permissions]\n"
        "allowed_channels = []\n"
        "can_create_agents = false\n"
        "can_modify_own_skills = true\n"
        "can_modify_own_soul = false\n"
        "can_schedule_tasks = false\n"
        "can_send_cross_agent = true\n",
        toml_text(display_name), toml_text(icon), toml_text(name), toml_text(reports_to), toml_text(role),
        toml_text(trigger), toml_text(model));
}

std::string channels_list(const std::vector<std::string>& channels) {
    std::string out = "[";
    for (const auto& c : channels) {
        // The text starts as "[", so a size above 1 means an item is already there and needs a
        // separator. No channels gives "[]".
        if (out.size() > 1) out += ", ";
        out += core::utf8::debug_quoted(c);
    }
    return out + "]";
}

// Counts the agent_message lines the bus file still holds for the agent, such as those spawn_agent
// writes. Messages from send_to_agent go to the message queue and are not part of this number.
std::uint64_t count_pending_tasks(const fs::path& home, std::string_view agent_id) {
    auto text = core::read_bytes(core::bus_file::path_under(home), BUS_READ_LIMIT);
    if (!text) return 0;
    std::uint64_t count = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // On a last line without a line feed `nl` is npos, and substr then takes everything that
        // is left.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Reading stops where the text stops being UTF-8.
        if (!core::is_valid_utf8(line)) break;
        if (core::utf8::trim(line).empty()) continue;
        json v = json::parse(line, nullptr, false);
        if (!v.is_object()) continue;
        auto type = v.find("type");
        auto agent = v.find("agent_id");
        if (type != v.end() && *type == "agent_message" && agent != v.end() && agent->is_string() &&
            agent->get_ref<const std::string&>() == agent_id)
            ++count;
    }
    return count;
}

// Counts files and directories directly inside, without going deeper. A missing directory sets
// `ec` and gives 0; an error on the way ends the count with what was seen so far.
std::size_t count_entries(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

// ---- delegation context -------------------------------------------------------------------------

std::uint8_t parse_delegation_depth(std::string_view text) {
    // Takes plain decimal digits with at most one leading plus; other texts mean depth 0. "+7"
    // gives 7, while "-1", "12a" and "" give 0.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long row of digits cannot overflow `value`: at most 255 *
        // 10 + 9 is computed. "256" passes through 2 and 25, reaches 256 and gives 0.
        if (value > 255) return 0;
    }
    return static_cast<std::uint8_t>(value);
}

// Reads how deep in a delegation chain this process runs and who began the chain. Without a depth
// variable the struct keeps its default, while a depth that is present but unreadable becomes 0.
DelegationContext DelegationContext::from_env() {
    DelegationContext d;
    if (auto depth = env_non_empty("VELLOMAR_DELEGATION_DEPTH")) d.depth = parse_delegation_depth(*depth);
    d.origin = env_non_empty("VELLOMAR_DELEGATION_ORIGIN");
    return d;
}

// An empty result means allowed; otherwise the text is a reason without the "Error: " that the
// handlers put before it. `target` becomes part of a path, so it must have passed an agent-id rule
// before the call.
std::optional<std::string> check_supervisor_relation(const fs::path& home, std::string_view sender, std::string_view target) {
    if (sender == target) return fmt::format("Cannot delegate to self ('{}')", sender);
    const auto agents = home / "agents";
    auto target_config = read_agent_config(agents, target);
    if (!target_config) return fmt::format("Target agent '{}' not found", target);
    const auto target_parent = parent_of(*target_config);
    // The downward case is settled from the target's file alone. The sender's file is read only
    // when the target might be its parent.
    if (target_parent == sender) return std::nullopt;
    std::optional<core::AgentConfig> sender_config;
    // The sender is the server's default agent, whose id the caller of this function has not
    // necessarily checked, so the rule is applied here before it names a file.
    if (core::is_valid_agent_id(sender)) sender_config = read_agent_config(agents, sender);
    if (!sender_config) return fmt::format("Sender agent '{}' not found", sender);
    const auto sender_parent = parent_of(*sender_config);
    if (sender_parent == target) return std::nullopt;
    // Reached by siblings and by agents more than one level apart. If qa and dev both report to
    // lead, qa may write to lead but not to dev.
    return fmt::format(
        "Supervisor pattern violation: '{}' cannot delegate to '{}'. Only parent\u2192child or child\u2192parent delegation is "
        "allowed. ('{}'.reports_to='{}', '{}'.reports_to='{}')",
        sender, target, target, target_parent, sender, sender_parent);
}

// Empty when the directory cannot be scanned or has no main agent. create_agent then passes the
// empty parent on to validate_reports_to.
std::string resolve_main_agent_name(const fs::path& home) {
    agent::AgentRegistry registry(home / "agents");
    if (!registry.scan()) return {};
    const auto* main = registry.main_agent();
    return main ? main->name() : std::string{};
}

// ---- send_to_agent, spawn_agent ---------------------------------------------------------------

ToolResult send_to_agent(ToolContext& ctx, const ToolArgs& args) {
    // Runs the checks from the arguments through permission, relation, depth and halts, and queues
    // the message only when they all pass. It does not wait for an answer: the caller gets a
    // receipt and asks check_responses later.
    const auto delegation = DelegationContext::from_env();
    auto target = text_or_alias(args, "agent_id", "agent");
    auto prompt = text_or_alias(args, "prompt", "message");
    if (!target || !prompt) return tool_error("Error: agent_id and prompt are required");
    if (!is_valid_agent_id(*target)) return tool_error("Error: agent_id must be lowercase alphanumeric with hyphens");
    if (auto refused = check_may_delegate(ctx, *target)) return std::move(*refused);
    const auto& caller = ctx.default_agent();
    if (auto refused = check_supervisor_relation(ctx.home(), caller, *target)) return tool_error(fmt::format("Error: {}", *refused));
    // This is the depth the message will carry, one more than this process has. With a limit of 5,
    // an agent at depth 3 could still send, while one at depth 4 would be refused. next_depth
    // stays at 255, because wrapping to 0 would let a chain start counting anew.
    const auto depth = next_depth(delegation.depth);
    if (depth >= MAX_DELEGATION_DEPTH)
        return tool_error(fmt::format(
            "Error: delegation depth limit ({}) would be exceeded. Current depth: {}, chain origin: {}. Cannot delegate further "
            "to prevent infinite loops.",
            MAX_DELEGATION_DEPTH, delegation.depth, depth_refusal_origin(delegation)));
    // The gateway would refuse the message's turn under the chats it is held in (the dispatcher
    // still does, should a halt come after this): refused here it is never queued, and the agent
    // learns now rather than from a failed row.
    const auto reply_channel = env_non_empty("VELLOMAR_REPLY_CHANNEL");
    const auto session = env_non_empty("VELLOMAR_SESSION_ID");
    const auto halted = security::read_halt_file(ctx.home());
    // The refusal text is returned as it comes from halt_refusal, without an "Error: " in front. A
    // session or channel missing from the environment is passed as empty text.
    if (!halted.empty()) {
        const auto is_halted = [&halted](std::string_view scope) { return std::ranges::find(halted, scope) != halted.end(); };
        if (auto refused = security::halt_refusal(is_halted, {session.value_or(""), reply_channel.value_or("")}))
            return tool_error(std::move(*refused));
    }

    // Filled by position, and most members are strings, so the order must follow the struct
    // exactly. The sender is this agent, while the origin may be one much further up the chain.
    // Reply channel, turn and session come from the environment and link the message to the
    // conversation it arose in.
    stores::DelegatedMessage m{core::uuid_v4(),
                               caller,
                               std::string(*target),
                               std::string(*prompt),
                               origin_or(delegation, caller),
                               now_rfc3339(),
                               depth,
                               reply_channel,
                               env_non_empty("VELLOMAR_TURN_ID"),
                               session};
    auto queue = ctx.mcp.message_queue();
    // A queue that cannot be opened and a row that cannot be written give the same answer. Nothing
    // was handed off in either case, so no receipt is built.
    if (!queue || !queue->queue_delegated(m)) return tool_error(fmt::format("Failed to queue message for agent '{}'", *target));

    // Text and `_receipt` are filled from this one object, so they show the same values. The
    // timestamp is taken after queueing and may be later than the one stored with the message.
    HandOffReceipt receipt{m.id, m.target, depth, now_rfc3339()};
    auto result = tool_text(fmt::format(
        "Receipt: message_id={}, target={}, depth={}, status=queued, timestamp={}. The gateway dispatcher will deliver this message.",
        receipt.message_id, receipt.target, receipt.depth, receipt.timestamp));
    result.receipt = std::move(receipt);
    return result;
}

// Delegates like send_to_agent, but through a line on the bus file instead of a row in the message
// queue. The answer carries no `_receipt`; the task id and session key stand in its text.
ToolResult spawn_agent(ToolContext& ctx, const ToolArgs& args) {
    const auto delegation = DelegationContext::from_env();
    auto target = args.non_empty_text("agent_id");
    auto task = args.non_empty_text("task");
    if (!target || !task) return tool_error("Error: agent_id and task are required");
    if (!is_valid_agent_id(*target)) return tool_error("Error: agent_id must be lowercase alphanumeric with hyphens");
    // Checked before the permissions so that a mistyped id is reported as not found rather than as
    // a refusal.
    if (!exists_following_links(agents_dir(ctx) / std::string(*target) / "agent.toml"))
        return tool_error(fmt::format("Error: agent '{}' not found", *target));
    if (auto refused = check_may_delegate(ctx, *target)) return std::move(*refused);
    const auto& caller = ctx.default_agent();
    if (auto refused = check_supervisor_relation(ctx.home(), caller, *target)) return tool_error(fmt::format("Error: {}", *refused));
    const auto depth = next_depth(delegation.depth);
    if (depth >= MAX_DELEGATION_DEPTH)
        return tool_error(fmt::format(
            "Error: delegation depth limit ({}) would be exceeded. Current depth: {}. Cannot spawn further agents.",
            MAX_DELEGATION_DEPTH, delegation.depth));

    const auto message_id = core::uuid_v4();
    // Without a key from the caller the fresh message id serves, so such tasks do not share a
    // session. Tasks given the same key carry the same one on the bus.
    const std::string session_key(args.non_empty_text("session_key").value_or(message_id));
    const json line = {{"agent_id", *target},
                       {"delegation_depth", depth},
                       {"message_id", message_id},
                       {"origin_agent", origin_or(delegation, caller)},
                       {"payload", *task},
                       {"persistent", true},
                       {"sender_agent", caller},
                       {"session_key", session_key},
                       {"timestamp", now_rfc3339()},
                       {"type", "agent_message"}};
    // The bus holds one message per line, so the dump must stay compact: line feeds inside the
    // task come out escaped. The replace handler swaps invalid UTF-8 for the replacement
    // character, where the default would throw.
    auto appended = core::bus_file::append(core::bus_file::path_under(ctx.home()),
                                           line.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!appended) {
        const auto& e = appended.error();
        // A full file is singled out because the caller can do something about it. The shift turns
        // bytes into MB: a limit of 10485760 bytes would read as 10.
        const auto reason = e.kind == core::bus_file::AppendError::Kind::TooLarge
                                ? fmt::format("bus_queue.jsonl exceeds {}MB size limit (current: {} bytes). Run `vellomar bus "
                                              "rotate` or wait for dispatcher to drain.",
                                              core::bus_file::MAX_BYTES >> 20, e.size)
                                : e.message;
        return tool_error(fmt::format(
            "Error: Failed to queue agent task for '{}'. Reason: {}\n\nPer RFC-22, do NOT fabricate a reply on behalf of '{}'. "
            "Inform the user that '{}' is unreachable and surface the reason verbatim.",
            *target, reason, *target, *target));
    }
    return tool_text(fmt::format(
        "Sub-agent '{}' task spawned successfully.\nTask ID: {}\nSession key: {}\n\nThe task is queued and will be picked up by "
        "the dispatcher.\nUse agent_status to check progress, or check bus_queue.jsonl for the response.",
        *target, message_id, session_key));
}

// ---- check_responses ----------------------------------------------------------------------------

ToolResult check_responses(ToolContext& ctx, const ToolArgs& args) {
    // The id is compared with the stored ids or handed to the queue's query and not joined to a
    // path, so it needs to be present but does not have to pass the agent-id rule.
    auto agent_id = args.non_empty_text("agent_id");
    if (!agent_id) return mcp_error("'agent_id' is required");
    // A limit that is absent, negative or not an integer becomes 5. A limit of 0 is kept and ends
    // in the "No responses found" text.
    const std::uint64_t limit = args.non_negative_int("limit").value_or(5);

    std::vector<FoundResponse> found;
    // The bus must be read before the queue, since the second call takes the size of `found` to
    // work out how many places are left.
    collect_bus_responses(ctx.home(), *agent_id, limit, found);
    collect_queue_responses(ctx.home(), *agent_id, limit, found);
    if (found.empty())
        return tool_text(fmt::format(
            "No responses found from agent '{}'. The agent may not have responded yet, or its responses may have expired from the queue.",
            *agent_id));
    std::string out = fmt::format("Found {} response(s) from agent '{}':\n", found.size(), *agent_id);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& r = found[i];
        // A payload of 1200 characters shows its first 500 and the note "[truncated, full=1200
        // chars]". One of exactly 500 is whole and gets no note.
        const auto note = r.full_length > RESPONSE_CHARS ? fmt::format(" [truncated, full={} chars]", r.full_length) : std::string();
        out += fmt::format("\n--- Response {} ({}){} ---\n{}\n", i + 1, r.time, note, r.text);
    }
    return tool_text(std::move(out));
}

// ---- create_task, task_status ---------------------------------------------------------------------

ToolResult create_task(ToolContext& ctx, const ToolArgs& args) {
    auto goal = args.non_empty_text("goal");
    if (!goal) return mcp_error("'goal' is required");
    const json* steps_arg = args.get("steps");
    if (!steps_arg) return mcp_error("'steps' is required (JSON array)");
    // Declared out here because `steps_arg` may point to it until the steps have been converted.
    json parsed;
    // Clients send the steps either as an array or as a string holding one. After this block
    // `steps_arg` points to an array in both cases, which plan_steps relies on.
    if (steps_arg->is_string()) {
        try {
            parsed = json::parse(steps_arg->get_ref<const std::string&>());
        } catch (const json::exception& e) {
            return mcp_error(fmt::format("failed to parse steps JSON: {}", e.what()));
        }
        if (!parsed.is_array()) return mcp_error("failed to parse steps JSON: expected a JSON array");
        steps_arg = &parsed;
    } else if (!steps_arg->is_array()) {
        return mcp_error("'steps' must be a JSON array or JSON string");
    }
    if (steps_arg->empty()) return mcp_error("'steps' must contain at least one step");
    auto steps = plan_steps(*steps_arg);
    if (!steps) return std::move(steps.error());
    auto dir = caller_dir(ctx, "failed to save task");
    if (!dir) return std::move(dir.error());

    // Taken now because the steps are moved into the plan on the next line, while the answer still
    // needs their number.
    const auto count = steps->size();
    auto plan = agent::TaskSpec::create(ctx.default_agent(), std::string(*goal), std::move(*steps));
    // Saved before the notice is written, so the bus does not announce a task that was not stored.
    if (auto saved = plan.save(*dir); !saved) return mcp_error(fmt::format("failed to save task: {}", saved.error()));

    // The notice only records the submission; the saved plan is what the executor runs.
    const json notice = {{"agent_id", ctx.default_agent()}, {"task_id", plan.task_id}, {"timestamp", now_rfc3339()}, {"type", "task_created"}};
    const auto bus = core::bus_file::path_under(ctx.home());
    // The plan is already on disk, so a failed notice is logged and the answer stays a success. An
    // error here could make the client create the same task twice.
    if (auto appended = core::bus_file::append(bus, notice.dump(-1, ' ', false, json::error_handler_t::replace)); !appended) {
        if (appended.error().kind == core::bus_file::AppendError::Kind::TooLarge)
            log::warn(AGENT_TOOLS_TARGET, "Queue file {} exceeds size limit", bus.string());
        else
            log::warn(AGENT_TOOLS_TARGET, "task_created notice not written: {}", appended.error().message);
    }
    return tool_text(fmt::format("Task created: id={}, steps={}, status=planned. The gateway dispatcher will execute steps automatically.",
                                 plan.task_id, count));
}

ToolResult task_status(ToolContext& ctx, const ToolArgs& args) {
    auto task_id = args.non_empty_text("task_id");
    if (!task_id) return mcp_error("'task_id' is required");
    auto dir = caller_dir(ctx, fmt::format("failed to load task '{}'", *task_id));
    if (!dir) return std::move(dir.error());
    auto plan = agent::TaskSpec::load(*dir, *task_id);
    if (!plan) return mcp_error(fmt::format("failed to load task '{}': {}", *task_id, plan.error()));

    // A comparison adds 1 or 0. A step in some other status would show in the total alone, so the
    // three numbers need not add up to it.
    std::size_t passed = 0, failed = 0, pending = 0;
    for (const auto& s : plan->steps) {
        passed += s.status == agent::StepStatus::Passed;
        failed += s.status == agent::StepStatus::Failed;
        pending += s.status == agent::StepStatus::Pending;
    }
    std::string out = fmt::format("Task: {}\nGoal: {}\nStatus: {}\nSteps: {} total, {} passed, {} failed, {} pending\n",
                                  plan->task_id, plan->goal, agent::display_name(plan->status), plan->steps.size(), passed,
                                  failed, pending);
    for (const auto& s : plan->steps) {
        std::string output;
        // Steps that have not produced a result get no output line. The limit of 200 is in bytes,
        // unlike the character limit for responses, and the dots are added whatever the length.
        if (s.result) output = fmt::format("\n      Output: {}...", core::truncate_bytes(s.result->output, 200));
        out += fmt::format("\n  [{}] {} \u2014 {}{}", s.id, agent::display_name(s.status), s.description, output);
    }
    return tool_text(std::move(out));
}

// ---- list_agents, agent_status ---------------------------------------------------------------------

ToolResult list_agents(ToolContext& ctx, const ToolArgs&) {
    agent::AgentRegistry registry(agents_dir(ctx));
    if (auto scanned = registry.scan(); !scanned)
        return tool_error(fmt::format("Error reading agents directory: {}", scanned.error().detail()));
    // The entries are pointers obtained from the registry, so `registry` has to stay in scope
    // until the text is built.
    auto agents = registry.list();
    if (agents.empty()) return tool_text("No agents found.");
    // Sorted by directory name, so the output does not depend on the order in which the registry
    // found the directories.
    std::sort(agents.begin(), agents.end(), [](const auto* a, const auto* b) { return a->dir_name() < b->dir_name(); });
    std::string out = fmt::format("Found {} agent(s):\n", agents.size());
    for (const auto* a : agents) {
        const auto& info = a->config.agent;
        std::string role(core::as_str(info.role));
        // Hyphens are dropped for display only: "team-leader" appears as "teamleader". The form
        // with the hyphen remains the one that role arguments use.
        std::erase(role, '-');
        const auto parent = info.reports_to.empty() ? std::string("(root)") : fmt::format("-> {}", info.reports_to);
        out += fmt::format("\n{} {} ({}) [{}/{}] {}", info.icon, info.display_name, info.name, role, core::as_str(info.status), parent);
    }
    return tool_text(std::move(out));
}

ToolResult agent_status(ToolContext& ctx, const ToolArgs& args) {
    auto id = args.non_empty_text("agent_id");
    if (!id) return tool_error("Error: agent_id is required");
    if (!is_valid_agent_id(*id)) return tool_error("Error: agent_id must be lowercase alphanumeric with hyphens");
    // The id has passed the strict rule above, so it can be joined to the path without a further
    // check.
    const auto dir = agents_dir(ctx) / std::string(*id);
    auto text = core::read_bytes(dir / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return tool_error(fmt::format("Error: agent '{}' not found", *id));
    auto config = core::AgentConfig::parse(*text);
    if (!config) return tool_error(fmt::format("Error parsing agent.toml: {}", config.error().detail()));
    const auto& c = *config;
    auto yes_no = [&](const char* name) {
        std::error_code ec;
        // Asks about the entry itself without following links, so a link whose target is gone
        // still counts as "yes". A failed lookup gives "no".
        return fs::exists(fs::symlink_status(dir / name, ec)) ? "yes" : "no";
    };
    return tool_text(fmt::format(
        "Agent: {} ({})\nRole: {} | Status: {}\nReports to: {}\nModel: {} (fallback: {})\nIcon: {}\nTrigger: {}\n\nFiles:\n- "
        "SOUL.md: {}\n- IDENTITY.md: {}\n- Skills: {} file(s)\n- Directory: {}\n\nPermissions:\n- Create agents: {}\n- "
        "Cross-agent messaging: {}\n- Schedule tasks: {}\n- Modify own skills: {}\n- Allowed channels: {}\n\nBudget: {} "
        "cents/month (warn: {}%, hard stop: {})\nHeartbeat: {} (interval: {}s)\nPending tasks in queue: {}",
        c.agent.display_name, c.agent.name, core::debug_name(c.agent.role), core::debug_name(c.agent.status),
        c.agent.reports_to.empty() ? std::string("(root)") : c.agent.reports_to, c.model.preferred, c.model.fallback, c.agent.icon,
        c.agent.trigger, yes_no("SOUL.md"), yes_no("IDENTITY.md"), count_entries(dir / "SKILLS"), dir.string(),
        c.permissions.can_create_agents, c.permissions.can_send_cross_agent, c.permissions.can_schedule_tasks,
        c.permissions.can_modify_own_skills, channels_list(c.permissions.allowed_channels), c.budget.monthly_limit_cents,
        c.budget.warn_threshold_percent, c.budget.hard_stop, c.heartbeat.enabled ? "enabled" : "disabled",
        c.heartbeat.interval_seconds, count_pending_tasks(ctx.home(), *id)));
}

// ---- agent_update ---------------------------------------------------------------------------

namespace {

// One edit of agent.toml that has been checked but not yet applied. `table` and `key` are views;
// they are given string literals here, and other storage would have to outlive the list.
struct Change {
    std::string_view table, key;
    core::toml::Value value;
    // What the answer shows for this edit. It can differ from the stored value: a status is shown
    // as the caller typed it but stored in lower case.
    std::string line;
};

}  // namespace

ToolResult agent_update(ToolContext& ctx, const ToolArgs& args) {
    // Gathers and checks the edits first, applies them to the text in memory, then writes once, so
    // one refused field leaves the file as it was. Arguments of the wrong JSON type count as
    // absent rather than as errors.
    auto id_arg = args.text("agent_id").value_or("");
    if (!is_valid_agent_id(id_arg))
        return tool_error("Error: valid agent_id is required (lowercase alphanumeric with hyphens, max 64 chars)");
    const std::string id(id_arg);
    const auto path = agents_dir(ctx) / id / "agent.toml";
    if (!exists_following_links(path)) return tool_error(fmt::format("Error: agent '{}' not found", id));
    // The dashboard and the pause command edit the same file: one change at a time.
    auto lock = core::AgentFileLock::acquire(path.parent_path());
    if (!lock) return tool_error(fmt::format("Error locking agent.toml: {}", lock.error()));
    auto text = core::read_bytes(path, core::AGENT_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return tool_error(fmt::format("Error: agent '{}' not found", id));
    auto config = core::AgentConfig::parse(*text);
    if (!config) return tool_error(fmt::format("Error parsing agent.toml: {}", config.error().detail()));

    auto caller = load_caller(ctx, "update", id);
    if (!caller) return std::move(caller.error());
    if (auto refused = check_supervises(*caller, "update", id, &*config)) return std::move(*refused);
    // check_supervises lets an agent act on itself, so the fields that decide its rights and
    // budget need this second test. A main agent is exempt, and so is a supervisor who edits a
    // direct report.
    const bool limited_self = !caller->is_main() && id == caller->id;

    std::vector<Change> changes;
    // Empty text is a value too: a trigger of "" clears the trigger, whereas leaving the argument
    // out keeps it. The label is what the answer shows, such as "model.preferred" for the argument
    // `model`.
    auto text_change = [&](std::string_view arg, std::string_view table, std::string_view key, std::string_view label) {
        if (auto v = args.text(arg)) changes.push_back({table, key, core::toml::Value::text(*v), fmt::format("{} = \"{}\"", label, *v)});
    };
    auto self_refusal = [&](std::string_view field) {
        return permission_denied(caller->id, "update", id, fmt::format("an agent does not change its own {}", field));
    };

    text_change("display_name", "agent", "display_name", "display_name");
    if (auto v = args.text("role")) {
        auto role = core::agent_role_from_str(*v);
        // The value is checked before the right to change it, so a misspelt role is reported as
        // such to a caller who could not have changed it either.
        if (!role) return tool_error(fmt::format("Error: invalid role '{}'. Valid: {}", *v, VALID_ROLES));
        if (limited_self) return self_refusal("role");
        // Reached by a supervisor editing a direct report. It may give another role, but not one
        // above its own reach.
        if (*role == core::AgentRole::Main && !caller->is_main())
            return permission_denied(caller->id, "update", id, "only a main agent gives the role main");
        changes.push_back({"agent", "role", core::toml::Value::text(core::as_str(*role)), fmt::format("role = \"{}\"", core::as_str(*role))});
    }
    if (auto v = args.text("status")) {
        // Letter case is ignored on input and lost in the file: "Paused" is stored as "paused".
        const auto lower = core::utf8::ascii_lower(*v);
        if (lower != "active" && lower != "paused" && lower != "terminated")
            return tool_error(fmt::format("Error: invalid status '{}'. Valid: active, paused, terminated", *v));
        changes.push_back({"agent", "status", core::toml::Value::text(lower), fmt::format("status = \"{}\"", *v)});
    }
    text_change("trigger", "agent", "trigger", "trigger");
    text_change("icon", "agent", "icon", "icon");
    if (auto v = args.text("reports_to")) {
        if (limited_self) return self_refusal("reports_to");
        // Run before the edit is recorded, so a parent that this check refuses does not get into
        // the file.
        if (auto refused = validate_reports_to(ctx.home(), id, *v)) return tool_error(fmt::format("Error: {}", *refused));
        changes.push_back({"agent", "reports_to", core::toml::Value::text(*v), fmt::format("reports_to = \"{}\"", *v)});
    }
    text_change("model", "model", "preferred", "model.preferred");
    text_change("fallback_model", "model", "fallback", "model.fallback");
    if (auto v = args.text("api_mode")) {
        // Tested here because text_change takes any string; it then reads the same argument again
        // to record the edit.
        if (*v != "cli" && *v != "direct" && *v != "auto")
            return tool_error(fmt::format("Error: invalid api_mode '{}'. Valid: cli, direct, auto", *v));
        text_change("api_mode", "model", "api_mode", "model.api_mode");
    }
    if (auto v = args.non_negative_int("budget_cents")) {
        if (limited_self) return self_refusal("budget_cents");
        // TOML integers are signed 64-bit.
        if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return tool_error(fmt::format("Error: budget_cents {} is too large", *v));
        // The cast keeps the value because of the bound above: 9223372036854775807 is the largest
        // that passes. A negative number or a string does not get here and is ignored.
        changes.push_back({"budget", "monthly_limit_cents", core::toml::Value::integer(static_cast<std::int64_t>(*v)),
                           fmt::format("budget.monthly_limit_cents = {}", *v)});
    }
    if (auto v = args.non_negative_int("max_concurrent")) {
        if (*v > std::numeric_limits<std::uint32_t>::max())
            return tool_error(fmt::format("Error: max_concurrent {} is too large (at most 4294967295)", *v));
        changes.push_back({"container", "max_concurrent", core::toml::Value::integer(static_cast<std::int64_t>(*v)),
                           fmt::format("container.max_concurrent = {}", *v)});
    }
    // Takes true and false only. The string "true" and the number 1 are ignored like an absent
    // argument.
    if (auto* v = args.get("heartbeat_enabled"); v && v->is_boolean()) {
        const bool on = v->get<bool>();
        changes.push_back({"heartbeat", "enabled", core::toml::Value::boolean(on), fmt::format("heartbeat.enabled = {}", on)});
    }
    text_change("heartbeat_cron", "heartbeat", "cron", "heartbeat.cron");
    // Also reached when fields were given but none had a usable type, for example a budget_cents
    // of -5 alone.
    if (changes.empty())
        return tool_error(
            "Error: no valid fields to update. Supported fields: display_name, role, status, trigger, icon, reports_to, model, "
            "fallback_model, api_mode, budget_cents, max_concurrent, heartbeat_enabled, heartbeat_cron");

    // Each edit works on the result of the one before. If one fails, the partly changed text is
    // dropped and the file on disk is still the old one.
    std::string updated = std::move(*text);
    for (const auto& c : changes) {
        auto next = core::toml::set_key(updated, c.table, c.key, c.value);
        if (!next) return tool_error(fmt::format("Error serializing agent.toml: {}", next.error().detail()));
        updated = std::move(*next);
    }
    // The current mode is passed on because the write replaces the file, and a fixed mode would
    // undo what its owner had set. The lock is still held here.
    if (auto written = core::atomic_write(path, updated, {.mode = mode_of(path, 0644)}); !written) {
        const auto& e = written.error();
        return tool_error(fmt::format("Error {} agent.toml: {}", is_rename_failure(e) ? "committing" : "writing", e.detail()));
    }
    std::string lines;
    for (const auto& c : changes) {
        if (!lines.empty()) lines += '\n';
        lines += c.line;
    }
    return tool_text(fmt::format("Agent '{}' updated successfully.\n\nChanges:\n{}", id, lines));
}

// ---- create_agent -------------------------------------------------------------------------------

ToolResult create_agent(ToolContext& ctx, const ToolArgs& args) {
    auto name = args.non_empty_text("name");
    auto display_name = args.non_empty_text("display_name");
    if (!name || !display_name) return tool_error("Error: name and display_name are required");
    if (!is_valid_agent_id(*name)) return tool_error("Error: name must be lowercase alphanumeric with hyphens, max 64 chars");
    // A role that is absent or not a string becomes specialist. An empty string is kept and has to
    // pass the role check like other texts.
    const auto role_arg = args.text("role").value_or("specialist");
    auto role = core::agent_role_from_str(role_arg);
    if (!role) return tool_error(fmt::format("Error: invalid role '{}'. Valid: {}", role_arg, VALID_ROLES));

    auto caller = load_caller(ctx, "create", *name);
    if (!caller) return std::move(caller.error());
    // A main agent creates agents without the switch; for others the switch in their own
    // agent.toml decides. Even with it they cannot create a main agent, which the next check sees
    // to.
    if (!caller->is_main() && !caller->config.permissions.can_create_agents)
        return permission_denied(caller->id, "create", *name, "[permissions] can_create_agents is false");
    if (*role == core::AgentRole::Main && !caller->is_main())
        return permission_denied(caller->id, "create", *name, "only a main agent gives the role main");

    const auto agents = agents_dir(ctx);
    const auto dir = agents / std::string(*name);
    auto exists_text = [&] { return tool_error(fmt::format("Error: agent '{}' already exists at {}", *name, dir.string())); };
    // An early answer before any work is done. It does not settle the matter, as another process
    // may create the directory meanwhile; the result of build_dir does.
    if (exists_following_links(dir)) return exists_text();

    const std::string model(args.text("model").value_or("claude-sonnet-4-6"));
    // A display name of "Helper" gives the trigger "@Helper". An empty trigger given on purpose is
    // kept.
    const std::string trigger = args.text("trigger") ? std::string(*args.text("trigger")) : fmt::format("@{}", *display_name);
    const std::string icon(args.text("icon").value_or("\U0001F916"));
    const auto soul = args.text("soul").value_or("");
    std::string reports_to(args.non_empty_text("reports_to").value_or(""));
    // An agent created without a parent is put under the main agent. A caller who wants none
    // writes "none", which is not empty and so stays as it is.
    if (reports_to.empty()) reports_to = resolve_main_agent_name(ctx.home());
    if (auto refused = validate_reports_to(ctx.home(), *name, reports_to)) return tool_error(fmt::format("Error: {}", *refused));

    if (auto made = core::create_dirs(agents); !made)
        return tool_error(fmt::format("Error creating agent directory: {}", made.error().detail()));
    const auto agent_toml = render_new_agent_toml(*name, *display_name, core::as_str(*role), reports_to, trigger, icon, model);
    // Set inside `fill` and read after build_dir returns, so that a failed agent.toml can be told
    // from a directory that could not be made.
    std::optional<std::string> toml_failure;
    // Works only on the path it is given, not on the final directory. agent.toml is the one part
    // whose failure stops the creation; the agent is still created when the skills directory,
    // SOUL.md, MEMORY.md or the hook fails.
    auto fill = [&](const fs::path& temp) -> core::Result<void> {
        (void)core::create_dirs(temp / "SKILLS");
        if (auto written = core::atomic_write(temp / "agent.toml", agent_toml, {.mode = 0644}); !written) {
            toml_failure = written.error().detail();
            return written;
        }
        // SOUL.md is left out when no text was given, while MEMORY.md is created empty in either
        // case.
        if (!soul.empty()) (void)core::atomic_write(temp / "SOUL.md", soul, {.mode = 0644});
        (void)core::atomic_write(temp / "MEMORY.md", "", {.mode = 0644});
        // A failed hook is logged with the agent's name and does not undo the creation.
        if (auto hooked = agent::ensure_agent_hook_settings_blocking(temp, core::resolve_vellomar_bin()); !hooked)
            log::emit(log::Level::Warn, AGENT_TOOLS_TARGET, "Failed to install agent-file-guard hook via MCP create_agent",
                      {{"agent", std::string(*name)}, {"error", hooked.error()}});
        return {};
    };
    auto built = core::build_dir(dir, fill);
    if (!built) {
        if (toml_failure) return tool_error(fmt::format("Error writing agent.toml: {}", *toml_failure));
        return tool_error(fmt::format("Error creating agent directory: {}", built.error().detail()));
    }
    // The directory appeared after the first check, so the caller gets the same text as if it had
    // been there from the start.
    if (*built == core::DirBuild::AlreadyExists) return exists_text();
    return tool_text(fmt::format(
        "Agent '{}' ({}) created successfully.\nRole: {}\nReports to: {}\nModel: {}\nDirectory: {}\n\nThe agent is now available "
        "for delegation via send_to_agent or spawn_agent.",
        *display_name, *name, core::as_str(*role), reports_to, model, dir.string()));
}

// ---- agent_update_soul ----------------------------------------------------------------------------

ToolResult agent_update_soul(ToolContext& ctx, const ToolArgs& args) {
    // Replaces the whole SOUL.md. Each way out, refusals and failed writes included, is preceded
    // by one audit entry, and a new return needs one as well.
    constexpr std::string_view TOOL = "agent_update_soul";
    auto audit = [&](std::string_view agent, std::string_view summary, bool ok) { ctx.mcp.audit({agent, TOOL, summary, ok}); };
    auto id_arg = args.text("agent_id").value_or("");
    if (!is_valid_agent_id(id_arg)) {
        // The agent field stays empty because the id is not a valid one. The text that was given
        // goes quoted into the summary instead.
        audit("", fmt::format("REJECTED: invalid agent_id={}", core::utf8::debug_quoted(id_arg)), false);
        return tool_error("Error: valid agent_id is required");
    }
    const std::string id(id_arg);
    auto content = args.text("content").value_or("");
    if (content.empty()) {
        audit(id, "REJECTED: empty content", false);
        return tool_error("Error: content is required (the new SOUL.md text)");
    }
    const auto dir = agents_dir(ctx) / id;
    if (!exists_following_links(dir / "agent.toml")) {
        audit(id, fmt::format("REJECTED: agent '{}' not found", id), false);
        return tool_error(fmt::format("Error: agent '{}' not found", id));
    }
    auto caller = load_caller(ctx, "rewrite the SOUL.md of", id);
    std::optional<ToolResult> refused;
    if (!caller) {
        refused = std::move(caller.error());
    } else if (id == caller->id && !caller->config.permissions.can_modify_own_soul) {
        refused = permission_denied(caller->id, "rewrite the SOUL.md of", id, "[permissions] can_modify_own_soul is false");
    } else {
        const auto target = read_agent_config(agents_dir(ctx), id);
        // A target whose file does not parse is passed as null: a main agent may still rewrite its
        // SOUL.md, others are refused.
        refused = check_supervises(*caller, "rewrite the SOUL.md of", id, target ? &*target : nullptr);
    }
    if (refused) {
        audit(id, "REJECTED: permission denied", false);
        return std::move(*refused);
    }

    const auto path = dir / "SOUL.md";
    // Has to be taken before the write, which replaces the old text. A missing or unreadable file
    // is hashed as empty text, so a first SOUL.md gets an old hash too.
    const auto old_hash = core::sha256_hex(core::read_bytes(path, core::AGENT_FILE_READ_LIMIT).value_or(""));
    if (auto written = core::atomic_write(path, content, {.mode = mode_of(path, 0644)}); !written) {
        const auto& e = written.error();
        if (is_rename_failure(e)) {
            audit(id, fmt::format("FAILED: rename: {}", e.detail()), false);
            return tool_error(fmt::format("Error committing SOUL.md: {}", e.detail()));
        }
        audit(id, fmt::format("FAILED: write tmp: {}", e.detail()), false);
        return tool_error(fmt::format("Error writing SOUL.md: {}", e.detail()));
    }
    const auto new_hash = core::sha256_hex(content);
    // Must come after the write, since it makes the text now in the directory the accepted one.
    // The file has already changed at this point, so a failure is logged and the answer stays a
    // success.
    if (auto accepted = security::accept_soul_change(id, dir); !accepted)
        log::warn(AGENT_TOOLS_TARGET,
                  "Failed to refresh soul_guard hash after agent_update_soul: {} \u2014 next integrity check will flag drift until "
                  "manually re-accepted",
                  accepted.error().to_string());
    // The audit entry keeps the first 16 of the 64 hex digits of each hash; the answer gives both
    // in full.
    audit(id, fmt::format("ok: old_hash={}, new_hash={}, size={}", old_hash.substr(0, 16), new_hash.substr(0, 16), content.size()), true);
    return tool_text(fmt::format("SOUL.md updated for agent '{}'.\nOld SHA-256: {}\nNew SHA-256: {}\nSize: {} bytes", id, old_hash,
                                 new_hash, content.size()));
}

// ---- agent_remove -------------------------------------------------------------------------------

ToolResult agent_remove(ToolContext& ctx, const ToolArgs& args) {
    auto id_arg = args.text("agent_id").value_or("");
    if (!is_valid_agent_id(id_arg)) return tool_error("Error: valid agent_id is required");
    const std::string id(id_arg);
    const auto agents = agents_dir(ctx);
    // Here an agent exists if its agent.toml can be read. The text is used for the role and parent
    // checks and is not changed.
    auto text = core::read_bytes(agents / id / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text) return tool_error(fmt::format("Error: agent '{}' not found", id));
    // Stays empty when the file is not UTF-8 or does not parse. A main agent can still remove such
    // an agent, while check_supervises refuses others, as the parent is unknown.
    std::optional<core::AgentConfig> config;
    if (core::is_valid_utf8(*text))
        if (auto parsed = core::AgentConfig::parse(*text)) config = std::move(*parsed);
    // Comes before the caller is looked at, so it holds for main agents too: none can remove
    // itself or another main agent while that role is in the file.
    if (config && config->agent.role == core::AgentRole::Main)
        return tool_error(fmt::format("Error: cannot remove main agent '{}'. Change its role first if you really mean to.", id));
    auto caller = load_caller(ctx, "remove", id);
    if (!caller) return std::move(caller.error());
    if (auto refused = check_supervises(*caller, "remove", id, config ? &*config : nullptr)) return std::move(*refused);

    // Lies beside the agents it receives, so that a rename can normally move them without copying.
    // The underscore cannot occur in a strict agent id, so no agent of that name can be created.
    // If the directory cannot be made, the rename below fails and reports it.
    const auto trash = agents / "_trash";
    (void)core::create_dirs(trash);
    // Whole seconds only, because a fraction would add its digits to the name. The loop below
    // drops the separators: a time part of 03:04:05 becomes 030405.
    const auto stamp = core::to_rfc3339(core::now_utc(), core::SecondsFormat::Secs, true);
    std::string digits;
    for (char c : stamp)
        if (c >= '0' && c <= '9') digits += c;
    const auto base = fmt::format("{}_{}", id, digits);
    // A second removal of the same id within a second gets a suffix: both entries survive.
    for (int n = 0;; ++n) {
        const auto target = trash / (n == 0 ? base : fmt::format("{}_{}", base, n));
        // Moves the whole directory in one step and returns 0 or an errno value. It refuses a
        // target that exists, which lets the loop find a free name without a separate check that
        // another process could overtake.
        int err = core::rename_no_replace(agents / id, target);
        if (err == 0)
            return tool_text(fmt::format("Agent '{}' removed (moved to trash).\nRecovery path: {}\n\nTo permanently delete: rm -rf {}",
                                         id, target.string(), target.string()));
        // Only a taken name leads to another try, and the system may report it in either of two
        // ways. Other errors end at once. The names tried are the plain one and then the suffixes
        // _1 to _100, so the loop ends after 101 tries at the latest.
        if ((err != EEXIST && err != ENOTEMPTY) || n >= 100)
            return tool_error(fmt::format("Error moving agent to trash: {}", std::error_code(err, std::generic_category()).message()));
    }
}

std::optional<ToolResult> check_may_schedule_for(const ToolContext& ctx, std::string_view action, std::string_view target) {
    // An agent may schedule its own work without can_schedule_tasks, and its agent.toml is not
    // even read for it.
    if (target == ctx.default_agent()) return std::nullopt;
    auto caller = load_caller(ctx, action, target);
    if (!caller) return std::move(caller.error());
    // Work scheduled for an agent runs with that agent's rights, so scheduling is acting on it.
    if (caller->is_main()) return std::nullopt;
    // An agent that is not a main agent needs both: the target must be its direct report, and its
    // own switch must be on. The relation is tested first, so a stranger is refused for that
    // reason whatever the switch says.
    if (auto refused = check_supervises(*caller, action, target, target_config(ctx, target).get())) return refused;
    if (!caller->config.permissions.can_schedule_tasks)
        return permission_denied(caller->id, action, target, "[permissions] can_schedule_tasks is false");
    return std::nullopt;
}

std::optional<ToolResult> check_may_change_agent(const ToolContext& ctx, std::string_view action, std::string_view target,
                                                 const core::AgentConfig* target_config,
                                                 std::optional<std::string_view> main_only_rule) {
    // An agent's own settings need nothing of its agent.toml: the change may be what repairs it.
    if (target == ctx.default_agent()) return std::nullopt;
    // From here on the target is another agent, so the caller's file must be readable.
    // `target_config` may be null, which a main agent passes and others do not.
    auto caller = load_caller(ctx, action, target);
    if (!caller) return std::move(caller.error());
    // A given rule narrows the change to main agents: a supervisor is then refused even for its
    // direct report, with the rule as the reason. Without one, check_supervises alone decides.
    if (main_only_rule && !caller->is_main() && target != caller->id)
        return permission_denied(caller->id, action, target, *main_only_rule);
    return check_supervises(*caller, action, target, target_config);
}

std::optional<ToolResult> check_may_act_for(const ToolContext& ctx, std::string_view action, std::string_view target) {
    // Repeats the test of check_may_change_agent so that the target's agent.toml is not read and
    // parsed when the answer does not depend on it.
    if (target == ctx.default_agent()) return std::nullopt;
    return check_may_change_agent(ctx, action, target, target_config(ctx, target).get());
}

}  // namespace vellomar::mcp::tools
