/*
 * Reads an agent's CONTRACT.toml into a Contract through the two record schemas, renders that
 * value as prompt text and checks replies against its must_not list. Loading and problem reporting
 * share read_contract, which keeps absent, unreadable and unparsed files apart: the loader logs
 * and falls back to a default contract, the reporter returns the reason. Rendering and checking
 * work only on the Contract they are given and touch no file. The one state that outlives a call
 * is the mutex-guarded set of contracts already warned about.
 */
#include "agent/contract.hpp"

#include "agent/text_io.hpp"
#include "core/agent_config/toml_tree.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace vellomar::core::record {

// Both specializations must stand before read_contract, whose core::record::read<Contract> uses
// them.
template <>
struct Schema<agent::Boundaries> {
    using B = agent::Boundaries;
    static constexpr std::string_view name = "Boundaries";
    static constexpr FieldInfo fields[] = {
        opt<&B::must_not>("must_not"),
        opt<&B::must_always>("must_always"),
        opt<&B::max_tool_calls_per_turn>("max_tool_calls_per_turn"),
    };
};

// Other tables of the file belong to other readers and are passed over.
template <>
struct Schema<agent::Contract> {
    static constexpr std::string_view name = "Contract";
    static constexpr FieldInfo fields[] = {opt<&agent::Contract::boundaries>("boundaries")};
};

}  // namespace vellomar::core::record

namespace vellomar::agent {

namespace {

constexpr std::string_view CONTRACT_TARGET = "vellomar_agent::contract";

// "*" is any run, "?" one code point; each piece between stars is found at its first
// occurrence after the previous one, which is exact for an unanchored pattern.
bool wildcard_match(std::u32string_view text, std::u32string_view pattern) {
    // `pos` is where the search in the text resumes, `start` where the next piece of the pattern
    // begins. With "rm*-rf" on "please rm foo -rf", "rm" is found at 7 and moves pos to 9, then
    // "-rf" is found at 14.
    std::size_t pos = 0;
    std::size_t start = 0;
    // `<=` lets a trailing star or an empty pattern yield one last empty piece, which is skipped;
    // without a star left, start becomes size + 1 and the loop ends.
    while (start <= pattern.size()) {
        std::size_t star = pattern.find(U'*', start);
        if (star == std::u32string_view::npos) star = pattern.size();
        auto piece = pattern.substr(start, star - start);
        start = star + 1;
        if (piece.empty()) continue;
        bool found = false;
        // The bound is an addition because text.size() - piece.size() would wrap around for a
        // piece longer than the text.
        for (std::size_t i = pos; i + piece.size() <= text.size(); ++i) {
            bool ok = true;
            for (std::size_t k = 0; k < piece.size() && ok; ++k) ok = piece[k] == U'?' || piece[k] == text[i + k];
            if (ok) {
                pos = i + piece.size();
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

namespace {

// The contract, or what kept it from being read, or nothing for a file that is not there.
struct ContractRead {
    std::optional<Contract> contract;
    std::optional<std::string> unreadable;
    std::optional<std::string> unparsed;
};

ContractRead read_contract(const std::filesystem::path& path) {
    auto raw = agent::read_utf8_file(path);
    if (!raw) {
        // Asked only after the read failed, to tell a missing file, which is no fault, from one
        // that is there but unreadable.
        if (!agent::present(path)) return {};
        return {std::nullopt, raw.error(), std::nullopt};
    }
    auto doc = core::toml_tree::parse(*raw);
    // A TOML syntax error and a document that does not fit the schema end in the same error
    // string, so callers see both as unparsed.
    std::expected<Contract, std::string> contract =
        doc ? core::record::read<Contract>(*doc) : std::unexpected(doc.error().detail());
    if (!contract) return {std::nullopt, std::nullopt, contract.error()};
    return {std::move(*contract), std::nullopt, std::nullopt};
}

// An empty must_not entry would occur in every text: the skill scan skips it, so the rule the
// author meant is not enforced. Said once per contract (file and entries), not on every load.
void warn_empty_must_not(const std::filesystem::path& path, const Contract& contract) {
    const auto& rules = contract.boundaries.must_not;
    if (std::ranges::none_of(rules, [](const std::string& r) { return r.empty(); })) return;
    std::string key = path.string();
    // The NUL before each entry keeps the lists {"ab", ""} and {"a", "b", ""} from giving one key.
    // Since the entries are part of the key, an edited list that still has an empty entry is
    // warned about again.
    for (const auto& r : rules) key.append(1, '\0').append(r);
    static std::mutex mu;
    static std::set<std::string, std::less<>> warned;
    {
        // Held for the insert only, so logging happens outside the lock; of several threads
        // loading the same contract, one gets past the insert.
        std::lock_guard lock(mu);
        if (!warned.insert(std::move(key)).second) return;
    }
    log::emit(log::Level::Warn, CONTRACT_TARGET, "CONTRACT.toml has an empty must_not entry; the skill scan ignores it",
              {{"path", path.string()}});
}

}  // namespace

Contract load_contract(const std::filesystem::path& agent_dir) {
    const auto path = agent_dir / "CONTRACT.toml";
    auto read = read_contract(path);
    if (read.unreadable) {
        log::emit(log::Level::Warn, CONTRACT_TARGET, fmt::format("Failed to read CONTRACT.toml: {}", *read.unreadable),
                  {{"path", path.string()}});
        return {};
    }
    if (read.unparsed) {
        log::emit(log::Level::Warn, CONTRACT_TARGET, fmt::format("Failed to parse CONTRACT.toml: {}", *read.unparsed),
                  {{"path", path.string()}});
        return {};
    }
    if (!read.contract) return {};
    log::emit(log::Level::Info, CONTRACT_TARGET, "Contract loaded", {{"path", path.string()}});
    warn_empty_must_not(path, *read.contract);
    // The explicit move is needed: a member reached through the optional is not moved implicitly
    // on return.
    return std::move(*read.contract);
}

// Logs nothing, so it can be asked repeatedly without adding warnings.
std::optional<std::string> contract_problem(const std::filesystem::path& agent_dir) {
    auto read = read_contract(agent_dir / "CONTRACT.toml");
    if (read.unreadable) return fmt::format("cannot be read: {}", *read.unreadable);
    if (read.unparsed) return fmt::format("does not parse: {}", *read.unparsed);
    return std::nullopt;
}

std::string contract_to_prompt(const Contract& contract) {
    const auto& b = contract.boundaries;
    // The cap alone does not make a block: a contract with a cap of 5 and no rules renders as
    // nothing.
    if (b.must_not.empty() && b.must_always.empty()) return {};
    std::string out = "## Behavioral Contract";
    if (!b.must_not.empty()) {
        out += "\nYou must NEVER:";
        for (const auto& rule : b.must_not) out += fmt::format("\n- {}", rule);
    }
    if (!b.must_always.empty()) {
        out += "\nYou must ALWAYS:";
        for (const auto& rule : b.must_always) out += fmt::format("\n- {}", rule);
    }
    if (b.max_tool_calls_per_turn > 0) out += fmt::format("\nMaximum tool calls per turn: {}", b.max_tool_calls_per_turn);
    return out;
}

ValidationResult validate_response(const Contract& contract, std::string_view response) {
    ValidationResult result;
    const std::string lowered = core::unicode::to_lower(response);
    std::u32string lowered_chars;  // built on the first wildcard rule only
    for (const auto& rule : contract.boundaries.must_not) {
        const std::string needle = core::unicode::to_lower(rule);
        // The literal search comes first for wildcard rules too, so a reply that quotes such a
        // rule verbatim gets a real excerpt. The `continue` below keeps it to one violation per
        // rule.
        if (auto p = lowered.find(needle); p != std::string::npos) {
            const std::size_t q = p + needle.size();
            // p and q are byte offsets, while the context is counted in characters so the excerpt
            // does not split one.
            const std::size_t from = core::utf8::retreat_chars(lowered, p, 21);
            const std::size_t to = core::utf8::advance_chars(lowered, q, 20);
            std::string_view window = std::string_view(lowered).substr(from, to - from);
            // The dots are left out only when the window is the whole reply: "ok, rm -rf" with the
            // rule "rm" is quoted in full.
            std::string excerpt = (from == 0 && to == lowered.size()) ? std::string(window)
                                                                      : fmt::format("...{}...", window);
            result.violations.push_back({rule, "must_not", std::move(excerpt)});
            continue;
        }
        if (rule.find_first_of("*?[") == std::string::npos) continue;
        // Matching runs on code points so that "?" stands for one character, not one byte of a
        // longer one.
        if (lowered_chars.empty() && !lowered.empty()) lowered_chars = core::utf8::code_points(lowered);
        if (wildcard_match(lowered_chars, core::utf8::code_points(needle)))
            result.violations.push_back({rule, "must_not", "(regex match)"});
    }
    result.passed = result.violations.empty();
    return result;
}

}  // namespace vellomar::agent
