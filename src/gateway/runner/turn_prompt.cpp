// What a turn carries besides the prompt: the agent's system prompt (persona, skills, memory,
// wiki, contract, or the minimal form), its open tasks from the shared board, and the directory
// the `claude` child runs in.
#include "gateway/runner/turn_prompt.hpp"

#include "agent/contract.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/prompt/prompt_audit.hpp"
#include "gateway/prompt/prompt_minimal.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::gateway::runner {

namespace {

constexpr std::string_view TURN_PROMPT_TARGET = "vellomar_gateway::claude_runner";

// The error_code overload keeps a failed lookup, such as a denied folder, from throwing; it counts
// as not existing.
bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Lower ranks are listed first; an unknown or empty priority gets 4 and sorts after "low".
int priority_rank(std::string_view p) {
    if (p == "urgent") return 0;
    if (p == "high") return 1;
    if (p == "medium") return 2;
    if (p == "low") return 3;
    return 4;
}

}  // namespace

void TurnPromptHooks::set_wiki_injection(WikiInjection wiki) {
    std::lock_guard lock(mu_);
    wiki_ = std::move(wiki);
}

WikiInjection TurnPromptHooks::wiki_injection() const {
    // Returns a copy, so the caller runs the injection without holding mu_, and a later
    // set_wiki_injection does not disturb a call in progress.
    std::lock_guard lock(mu_);
    return wiki_;
}

void TurnPromptHooks::set_shared_task_store(std::shared_ptr<TaskLister> store) {
    std::lock_guard lock(mu_);
    // The first store set stays and later ones are ignored. Passing null sets nothing, so a real
    // store can still follow.
    if (!shared_tasks_) shared_tasks_ = std::move(store);
}

void TurnPromptHooks::set_task_store_opener(TaskStoreOpener opener) {
    std::lock_guard lock(mu_);
    opener_ = std::move(opener);
}

void TurnPromptHooks::set_task_board_opening(core::Milestone opening) {
    std::lock_guard lock(mu_);
    board_opening_ = std::move(opening);
}

// A turn waits for this milestone, when one is set, before it reads the task board.
std::optional<core::Milestone> TurnPromptHooks::task_board_opening() const {
    std::lock_guard lock(mu_);
    return board_opening_;
}

std::pair<std::shared_ptr<TaskLister>, TaskStoreOpener> TurnPromptHooks::task_source() const {
    // Both are read under one lock, so the pair belongs to a single moment. The store takes
    // precedence over the opener in build_pending_tasks_section.
    std::lock_guard lock(mu_);
    return {shared_tasks_, opener_};
}

// Sections are added in a fixed order: soul, identity, skills, memory, wiki, contract; those the
// agent lacks are left out. read_turn_settings calls this while holding the registry's read lock,
// so nothing called from here, the wiki hook included, may take that lock for writing.
std::string build_system_prompt(const agent::LoadedAgent& agent, const std::optional<PromptContext>& context,
                                const TurnPromptHooks& hooks) {
    // The minimal form returns before any hook is used, so neither the wiki injection nor the
    // context affects it.
    if (agent.config.prompt.mode == core::PromptMode::Minimal) return prompt::build_minimal_system_prompt(agent, "", "");
    prompt::PromptParts parts;
    auto add = [&](std::string text, std::string_view section) { parts.add(std::move(text), section); };
    if (agent.soul) add(fmt::format("# Soul\n{}", core::utf8::trim_end(*agent.soul)), "soul");
    if (agent.identity) add(fmt::format("# Identity\n{}", core::utf8::trim_end(*agent.identity)), "identity");

    // Pointers are sorted because the agent is const and shared. Ordering by name makes the
    // skills' order independent of how they were loaded, except among equal names, which keep
    // their loaded order.
    std::vector<const agent::SkillFile*> ordered;
    for (const auto& s : agent.skills) ordered.push_back(&s);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto* s : ordered) pairs.emplace_back(s->name, std::string(core::utf8::trim_end(s->content)));
    auto [blocks, note] = budgeted_legacy_skills(pairs, SKILL_BUDGET_BYTES);
    // Each skill block goes in without its own entry in the breakdown; their bytes, with those of
    // the budget note, are summed and recorded as one "skills" entry, which is 0 when there are
    // none.
    std::size_t skill_bytes = 0;
    for (auto& b : blocks) skill_bytes += parts.add_unlisted(std::move(b));
    if (note) skill_bytes += parts.add_unlisted(std::move(*note));
    parts.record("skills", skill_bytes);

    if (agent.memory) add(fmt::format("# Memory\n{}", core::utf8::trim_end(*agent.memory)), "memory");

    const auto wiki_dir = agent.dir / "wiki";
    std::error_code ec;
    // symlink_status looks at the link itself, so a wiki that is a dangling link still reaches the
    // hook. A failed lookup counts as no wiki.
    if (std::filesystem::exists(std::filesystem::symlink_status(wiki_dir, ec))) {
        const WikiInjection wiki = hooks.wiki_injection();
        if (wiki) {
            auto text = wiki(wiki_dir, WIKI_BUDGET_BYTES, context);
            // A failed injection costs the turn its wiki section, not the whole prompt; an empty
            // result adds no heading.
            if (!text) log::warn(TURN_PROMPT_TARGET, "Wiki injection failed in dispatcher: {}", text.error());
            else if (!text->empty()) add(fmt::format("# Wiki Knowledge\n{}", core::utf8::trim_end(*text)), "wiki");
        }
    }
    if (auto contract = agent::contract_to_prompt(agent.contract); !contract.empty()) add(std::move(contract), "contract");
    parts.log_breakdown(agent.name(), "claude_runner");
    return parts.join();
}

std::optional<std::string> render_pending_tasks(std::vector<TaskRow> tasks) {
    if (tasks.empty()) return std::nullopt;
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const TaskRow& a, const TaskRow& b) { return priority_rank(a.priority) < priority_rank(b.priority); });
    std::vector<std::string> lines;
    // At most five tasks are written out, but the heading counts them all: with 7 tasks it says 7
    // pending, lists 1 to 5 and adds "+2 more".
    for (std::size_t i = 0; i < tasks.size() && i < 5; ++i) {
        const auto& t = tasks[i];
        std::string suffix;
        if (t.status == "in_progress") suffix = " [in progress]";
        else if (t.status == "blocked" && t.blocked_reason) suffix = fmt::format(" — blocked: {}", *t.blocked_reason);
        lines.push_back(fmt::format("{}. [{}] {}{}", i + 1, t.priority, t.title, suffix));
    }
    const auto overflow = tasks.size() > 5 ? fmt::format("\n+{} more — call tasks_list to see all", tasks.size() - 5) : std::string();
    return fmt::format(
        "## Your Task Queue ({} pending)\n{}{}\n\nUse `tasks_list`, `tasks_claim`, `tasks_update`, `tasks_complete`, "
        "`tasks_block` to manage these, and `activity_post` to report progress without changing status.",
        tasks.size(), join(lines, "\n"), overflow);
}

// Gives nothing when there is no store, no opener, a failed open or no open task; the turn then
// runs on its base prompt alone. Opening and listing may block, so the turn calls this on the
// blocking pool.
std::optional<std::string> build_pending_tasks_section(const std::filesystem::path& home, std::string_view agent_id,
                                                       const TurnPromptHooks& hooks) {
    auto [store, opener] = hooks.task_source();
    if (!store) {
        if (!opener) return std::nullopt;
        auto opened = opener(home);
        if (!opened) {
            log::emit(log::Level::Warn, TURN_PROMPT_TARGET, "task queue omitted from system prompt — TaskStore open failed",
                      {{"agent", std::string(agent_id)}, {"error", opened.error()}});
            return std::nullopt;
        }
        // The opened store serves this call and is not put back into the hooks, so without a
        // shared store each call opens one again.
        store = std::move(*opened);
    }
    std::vector<TaskRow> tasks;
    for (std::string_view status : {"in_progress", "todo", "blocked"}) {
        auto listed = store->list_tasks(status, agent_id);
        // A status that cannot be listed is passed over and the others still show; the heading's
        // count then covers just the tasks that were read.
        if (!listed) continue;
        for (auto& t : *listed) tasks.push_back(std::move(t));
    }
    return render_pending_tasks(std::move(tasks));
}

// A worktree that exists wins over the agent's folder; one that is gone falls back to that folder.
// The caller passes an empty path for an agent without a folder, which does not exist either, so
// the result is then none.
std::optional<std::filesystem::path> effective_work_dir(const std::filesystem::path& agent_dir, const TurnContext& ctx) {
    if (ctx.worktree_path && path_exists(*ctx.worktree_path)) return *ctx.worktree_path;
    if (path_exists(agent_dir)) return agent_dir;
    return std::nullopt;
}

}  // namespace vellomar::gateway::runner
