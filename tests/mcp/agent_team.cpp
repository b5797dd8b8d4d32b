/*
 * Renders agent definitions into a temporary home and runs single tool calls against them in
 * process. The constructor writes five definitions through add, which gets its text from
 * agent_toml, so extra agents take the same template. Each call builds its own dispatcher, so what
 * one call leaves for the next lies in the files under home.
 */
#include "agent_team.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace vellomar::mcp::test {

std::string agent_toml(const std::string& name, const AgentSpec& spec) {
    std::map<std::string, bool> perms = {{"can_create_agents", false}, {"can_modify_own_skills", true}, {"can_modify_own_soul", false},
                                         {"can_schedule_tasks", false}, {"can_send_cross_agent", true}};
    // Overrides replace a default by key, and a key not listed above becomes a further line.
    for (auto& [k, v] : spec.permissions) perms[k] = v;
    std::string perm_lines;
    for (auto& [k, v] : perms) perm_lines += fmt::format("{} = {}\n", k, v);
    // The permission lines fill the last placeholder because they must stay under the
    // [permissions] header; text after them would join that table.
    return fmt::format(
        "[agent]\ndisplay_name = \"{0} bot\"\nicon = \"*\"\nname = \"{0}\"\nreports_to = \"{1}\"\nrole = \"{2}\"\nstatus = \"{3}\"\n"
        "trigger = \"@{0}\"\n\n[budget]\nhard_stop = true\nmonthly_limit_cents = 2000\nwarn_threshold_percent = 80\n\n"
        "[container]\nadditional_mounts = []\nmax_concurrent = 2\nreadonly_project = true\ntimeout_ms = 1800000\n\n"
        "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n\n"
        "[heartbeat]\ncron = \"\"\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\n\n"
        "[model]\naccount_pool = [\"main\"]\nfallback = \"claude-haiku-4-5\"\npreferred = \"claude-sonnet-4-6\"\n\n"
        "[permissions]\nallowed_channels = []\n{4}",
        name, spec.reports_to, spec.role, spec.status, perm_lines);
}

AgentTeam::AgentTeam() {
    add("main", {.role = "main"});
    add("lead", {.role = "team-leader", .reports_to = "main"});
    add("ops", {.reports_to = "main"});
    add("dev", {.role = "developer", .reports_to = "lead"});
    add("qa", {.role = "qa", .reports_to = "lead"});
}

void AgentTeam::add(const std::string& name, const AgentSpec& spec) const {
    home.write("agents/" + name + "/agent.toml", agent_toml(name, spec));
}

AgentTeam::Answer AgentTeam::call(const std::string& caller, std::string_view tool, json args) const {
    McpDispatcher dispatcher(home.path(), caller);
    auto who = default_principal();
    auto ns = resolve(who);
    EXPECT_TRUE(ns);
    json id = 1;
    json params = {{"name", tool}, {"arguments", std::move(args)}};
    auto answer = dispatcher.dispatch_tool_call(who, *ns, &id, &params);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    Answer out;
    // An answer without a result has already failed the expectation above; the early return avoids
    // indexing a missing member and gives empty text with error false.
    if (!answer.contains("result")) return out;
    out.result = answer["result"];
    out.text = out.result["content"][0]["text"].get<std::string>();
    out.error = out.result.value("isError", false);
    return out;
}

}  // namespace vellomar::mcp::test
