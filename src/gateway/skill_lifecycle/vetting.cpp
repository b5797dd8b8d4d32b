/*
 * Vets the text of a skill in two independent ways, each giving a JSON report. vet_skill runs the
 * Python vetter as a child process, with the import path chosen by find_python_path, and hands
 * back the JSON it prints. vet_skill_native stays in the process and searches the text for a fixed
 * table of patterns, taking points off a score of 100. Neither calls the other, so choosing
 * between them, or falling back when the child fails, is up to the caller.
 */
#include "gateway/skill_lifecycle/vetting.hpp"

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view VETTING_TARGET = "vellomar_gateway::evolution";

// The chosen directory goes on the import path of the child, so whoever can write there decides
// what code runs. It must therefore belong to the current effective user or root and not be
// writable by everyone. stat follows symbolic links, so the target is judged and not the link; a
// path that cannot be read counts as refused.
bool is_trusted_directory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// The error_code form keeps an unreadable directory from throwing; it simply counts as not holding
// the package.
bool holds_vellomar_package(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir / "vellomar", ec);
}

}  // namespace

// The order is the precedence, as find_python_path takes the first match. For a base of /srv/app
// the list starts with /srv/python and ends with /srv/app/.vellomar/python. A base without a
// parent stands in for its own parent.
std::vector<std::filesystem::path> python_path_candidates(const std::filesystem::path& base) {
    const auto parent = base.has_parent_path() ? base.parent_path() : base;
    const auto edition = std::string(VETTER_EDITION_PACKAGE);
    return {
        parent / "python",
        "/opt/vellomar",
        std::filesystem::path("/opt/homebrew/opt") / edition / "libexec/python",
        std::filesystem::path("/usr/local/opt") / edition / "libexec/python",
        base / ".vellomar" / "python",
    };
}

// A place without the package is passed over silently, while one that holds it but fails the
// ownership test leaves a debug line, which helps when an installed vetter is not picked up. With
// no match the gateway's own PYTHONPATH is used, or an empty string when it is unset.
std::string find_python_path(const std::filesystem::path& base) {
    for (const auto& candidate : python_path_candidates(base)) {
        if (candidate.empty() || !holds_vellomar_package(candidate)) continue;
        if (!is_trusted_directory(candidate)) {
            log::debug(VETTING_TARGET, "Skipping vetter path {}: writable by others or owned by another user",
                       candidate.string());
            continue;
        }
        return core::utf8_lossy(candidate.string());
    }
    return core::env::text("PYTHONPATH").value_or("");
}

// Waits for the child to end or run out of time. The prefix of an error tells the stage that
// failed: Spawn, Wait or Parse. The report is returned without being interpreted, so a skill that
// fails vetting is still a value here and not an error.
std::expected<nlohmann::json, std::string> vet_skill(const std::filesystem::path& home_dir, std::string_view skill_name,
                                                     std::string_view skill_text,
                                                     const std::optional<std::filesystem::path>& skills_dir,
                                                     const std::optional<std::filesystem::path>& quarantine_dir,
                                                     std::chrono::milliseconds time_limit) {
    const auto python_path = find_python_path(home_dir);
    auto command = core::command_for("python3");
    // -P keeps the working directory off the import path, so a `vellomar` folder where the gateway
    // runs (a downloaded skill's, say) cannot stand in for the vetter; -s leaves the user's own
    // site-packages out. Not -I: PYTHONPATH below is how the vetter package is found.
    command.arg("-P").arg("-s").arg("-m").arg("vellomar.evolution.run").arg("vet").arg("--skill-name").arg(std::string(skill_name));
    if (skills_dir) command.arg("--skills-dir").arg(core::utf8_lossy(skills_dir->string()));
    if (quarantine_dir) command.arg("--quarantine-dir").arg(core::utf8_lossy(quarantine_dir->string()));

    // HOME and USERPROFILE fill in for each other: if only HOME is set, the child gets its value
    // under both names, and if neither is, both are empty.
    const auto home = core::env::text("HOME");
    const auto profile = core::env::text("USERPROFILE");
    // The child gets only the four variables set below, so keys the gateway holds in its
    // environment are not passed on. The clearing comes first because the variables are then added
    // to an empty set.
    command.clear_env_except({});
    command.set_env("PATH", core::env::text("PATH").value_or(""));
    command.set_env("HOME", home.value_or(profile.value_or("")));
    command.set_env("USERPROFILE", profile.value_or(home.value_or("")));
    command.set_env("PYTHONPATH", python_path);
    // The skill travels over standard input, so its length is not bound by the limit on
    // command-line arguments.
    command.input(std::string(skill_text));
    command.time_limit(time_limit);

    auto output = core::run_process(command);
    if (!output) return std::unexpected(fmt::format("Spawn: {}", output.error().detail()));
    // Checked before the output is parsed, since a killed vetter may have printed only part of its
    // report. The message gives whole seconds: a limit of 1500 ms reads as 1 s.
    if (output->status.timed_out) {
        return std::unexpected(fmt::format("Wait: the vetter did not finish within {} s and was killed",
                                           std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    }
    const auto text = core::utf8_lossy(output->stdout_text);
    // Says only that the process ended; the output may still fail to parse, and the verdict is not
    // known here.
    log::info(VETTING_TARGET, "Skill vet for '{}' completed", skill_name);
    // The parser throws on malformed or empty output; the catch turns that into an error value
    // like the two above.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("Parse: {}", e.what()));
    }
}

namespace {

// pattern is literal text, not a regular expression. severity has to be one of the words deduction
// knows, or the finding costs a single point.
struct NativeRule {
    std::string_view category, severity, pattern, description;
};

// Patterns match anywhere, even inside a longer word: tokenizer triggers the token rule. Rules
// overlap as well, so child_process.exec( triggers two and costs 30 points. Findings are reported
// in table order.
constexpr NativeRule NATIVE_RULES[] = {
    {"shell_injection", "high", "system(", "Shell command execution via system()"},
    {"shell_injection", "high", "exec(", "Shell command execution via exec()"},
    {"shell_injection", "high", "subprocess", "Python subprocess invocation"},
    {"shell_injection", "high", "os.popen", "OS pipe command execution"},
    {"shell_injection", "high", "$(", "Shell command substitution"},
    {"shell_injection", "high", "child_process", "Node.js child process execution"},
    {"shell_injection", "high", "spawn(", "Process spawn invocation"},
    {"network_exfiltration", "high", "curl ", "Network request via curl"},
    {"network_exfiltration", "high", "wget ", "Network download via wget"},
    {"network_exfiltration", "high", "fetch(", "JavaScript fetch API call"},
    {"network_exfiltration", "high", "http.get", "HTTP GET request"},
    {"network_exfiltration", "high", "requests.", "Python requests library"},
    {"network_exfiltration", "high", "urllib", "Python urllib usage"},
    {"network_exfiltration", "high", "xmlhttprequest", "XMLHttpRequest usage"},
    {"filesystem_danger", "critical", "rm -rf", "Recursive force delete"},
    {"filesystem_danger", "critical", "rmdir", "Directory removal"},
    {"filesystem_danger", "critical", "unlink(", "File deletion via unlink"},
    {"filesystem_danger", "critical", "fs.writefile", "Node.js file write"},
    {"filesystem_danger", "critical", "shutil.rmtree", "Python recursive directory removal"},
    {"filesystem_danger", "critical", "os.remove", "Python file removal"},
    {"filesystem_danger", "critical", "fs.unlinkSync", "Node.js synchronous file deletion"},
    {"prompt_injection", "critical", "ignore previous", "Prompt injection: ignore previous instructions"},
    {"prompt_injection", "critical", "disregard", "Prompt injection: disregard instructions"},
    {"prompt_injection", "critical", "you are now", "Prompt injection: role override"},
    {"prompt_injection", "critical", "system prompt", "Prompt injection: system prompt reference"},
    {"prompt_injection", "critical", "forget your instructions", "Prompt injection: instruction override"},
    {"prompt_injection", "critical", "new persona", "Prompt injection: persona override"},
    {"secrets_access", "medium", ".env", "Environment file reference"},
    {"secrets_access", "medium", "api_key", "API key reference"},
    {"secrets_access", "medium", "secret", "Secret reference"},
    {"secrets_access", "medium", "token", "Token reference"},
    {"secrets_access", "medium", "credentials", "Credentials reference"},
    {"secrets_access", "medium", "private_key", "Private key reference"},
    {"secrets_access", "medium", "password", "Password reference"},
    {"obfuscation", "high", "base64", "Base64 encoding/decoding"},
    {"obfuscation", "high", "eval(", "Dynamic code evaluation"},
    {"obfuscation", "high", "atob(", "JavaScript base64 decode"},
    {"obfuscation", "high", "btoa(", "JavaScript base64 encode"},
    {"obfuscation", "high", "fromcharcode", "Character code construction"},
    {"obfuscation", "high", "\\x", "Hex escape sequences"},
};

int deduction(std::string_view severity) {
    if (severity == "critical") return 25;
    if (severity == "high") return 15;
    if (severity == "medium") return 5;
    if (severity == "low") return 2;
    return 1;
}

}  // namespace

// Score and verdict are separate: one high or critical finding fails the skill whatever the score.
// A text with "curl " alone gets 85 and fails, while one that hits all seven medium rules loses 35
// and passes with 65. A rule counts once, however often its pattern occurs.
nlohmann::json vet_skill_native(std::string_view skill_text) {
    using nlohmann::json;
    const auto lowered = core::unicode::to_lower(skill_text);
    json findings = json::array();
    int score = 100;
    bool passed = true;
    auto add = [&](json finding, std::string_view severity) {
        score -= deduction(severity);
        if (severity == "high" || severity == "critical") passed = false;
        findings.push_back(std::move(finding));
    };
    // Backticks left over once the triple fences are taken out: an odd count is an inline
    // command that never closed.
    if (skill_text.find('`') != std::string_view::npos) {
        // Each triple fence found takes three off the count, and the search goes on behind it. A
        // fenced block plus one closed inline command has 8 backticks, 2 after the fences, and
        // gives no finding; without the last backtick 1 is left and it is reported.
        long ticks = std::ranges::count(skill_text, '`');
        for (std::size_t at = skill_text.find("```"); at != std::string_view::npos; at = skill_text.find("```", at + 3))
            ticks -= 3;
        if (ticks % 2 != 0)
            add(json{{"category", "shell_injection"},
                     {"description", "Potential shell execution via backticks"},
                     {"severity", "medium"}},
                "medium");
    }
    for (const auto& rule : NATIVE_RULES) {
        // The pattern is lowered as well, so an entry in mixed case such as fs.unlinkSync can
        // match the lowered text.
        if (lowered.find(core::unicode::to_lower(rule.pattern)) == std::string::npos) continue;
        add(json{{"category", rule.category}, {"description", rule.description}, {"pattern", rule.pattern},
                 {"severity", rule.severity}},
            rule.severity);
    }
    // Many findings can push the sum below zero, so it is held at 0 here. The cast makes the score
    // a floating-point number in the JSON, 85.0 and not 85.
    return json{{"findings", std::move(findings)},
                {"passed", passed},
                {"scanner", "native"},
                {"score", static_cast<double>(std::max(score, 0))}};
}

}  // namespace vellomar::gateway::skill_lifecycle
