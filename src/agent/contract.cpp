#include "agent/contract.hpp"

#include "agent/text_io.hpp"
#include "core/agent_config/toml_tree.hpp"
#include "core/log.hpp"

#include <limits>

namespace vellomar::agent {

namespace {

constexpr std::string_view CONTRACT_TARGET = "vellomar::agent::contract";

using core::toml_tree::Node;

std::string_view kind_name(Node::Kind k) {
    switch (k) {
        case Node::Kind::String: return "string";
        case Node::Kind::Integer: return "integer";
        case Node::Kind::Float: return "float";
        case Node::Kind::Boolean: return "boolean";
        case Node::Kind::DateTime: return "datetime";
        case Node::Kind::Array: return "array";
        case Node::Kind::Table: return "table";
    }
    return "value";
}

std::string at(const Node& n) { return fmt::format(" at line {} column {}", n.line, n.column); }

std::expected<std::vector<std::string>, std::string> read_strings(std::string_view key, const Node& n) {
    if (n.kind != Node::Kind::Array)
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence for key `boundaries.{}`{}",
                                           kind_name(n.kind), key, at(n)));
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
        if (item.kind != Node::Kind::String)
            return std::unexpected(fmt::format("invalid type: {}, expected a string for key `boundaries.{}`{}",
                                               kind_name(item.kind), key, at(item)));
        out.push_back(item.text);
    }
    return out;
}

std::expected<Contract, std::string> read_contract(const Node& doc) {
    Contract c;
    for (const auto& top : doc.entries) {
        if (top.key != "boundaries") continue;
        const Node& b = top.value;
        if (b.kind != Node::Kind::Table)
            return std::unexpected(fmt::format("invalid type: {}, expected struct Boundaries for key `boundaries`{}",
                                               kind_name(b.kind), at(b)));
        for (const auto& e : b.entries) {
            if (e.key == "must_not" || e.key == "must_always") {
                auto list = read_strings(e.key, e.value);
                if (!list) return std::unexpected(list.error());
                (e.key == "must_not" ? c.boundaries.must_not : c.boundaries.must_always) = std::move(*list);
            } else if (e.key == "max_tool_calls_per_turn") {
                const Node& v = e.value;
                if (v.kind != Node::Kind::Integer)
                    return std::unexpected(fmt::format("invalid type: {}, expected u32 for key "
                                                       "`boundaries.max_tool_calls_per_turn`{}",
                                                       kind_name(v.kind), at(v)));
                if (v.integer < 0 || v.integer > std::numeric_limits<std::uint32_t>::max())
                    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 for key "
                                                       "`boundaries.max_tool_calls_per_turn`{}",
                                                       v.integer, at(v)));
                c.boundaries.max_tool_calls_per_turn = static_cast<std::uint32_t>(v.integer);
            }
        }
    }
    return c;
}

// "*" is any run, "?" one code point; each piece between stars is found at its first
// occurrence after the previous one, which is exact for an unanchored pattern.
bool wildcard_match(std::u32string_view text, std::u32string_view pattern) {
    std::size_t pos = 0;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t star = pattern.find(U'*', start);
        if (star == std::u32string_view::npos) star = pattern.size();
        auto piece = pattern.substr(start, star - start);
        start = star + 1;
        if (piece.empty()) continue;
        bool found = false;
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

Contract load_contract(const std::filesystem::path& agent_dir) {
    const auto path = agent_dir / "CONTRACT.toml";
    auto raw = text::read_utf8_file(path);
    if (!raw) return {};
    auto doc = core::toml_tree::parse(*raw);
    std::expected<Contract, std::string> contract =
        doc ? read_contract(*doc) : std::unexpected(doc.error().detail());
    if (!contract) {
        log::emit(log::Level::Warn, CONTRACT_TARGET, fmt::format("Failed to parse CONTRACT.toml: {}", contract.error()),
                  {{"path", path.string()}});
        return {};
    }
    log::emit(log::Level::Info, CONTRACT_TARGET, "Contract loaded", {{"path", path.string()}});
    return std::move(*contract);
}

std::string contract_to_prompt(const Contract& contract) {
    const auto& b = contract.boundaries;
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
    const std::string lowered = text::lower_full(response);
    std::u32string lowered_chars;  // built on the first wildcard rule only
    for (const auto& rule : contract.boundaries.must_not) {
        const std::string needle = text::lower_full(rule);
        if (auto p = lowered.find(needle); p != std::string::npos) {
            const std::size_t q = p + needle.size();
            const std::size_t from = text::back_chars(lowered, p, 21);
            const std::size_t to = text::forward_chars(lowered, q, 20);
            std::string_view window = std::string_view(lowered).substr(from, to - from);
            std::string excerpt = (from == 0 && to == lowered.size()) ? std::string(window)
                                                                      : fmt::format("...{}...", window);
            result.violations.push_back({rule, "must_not", std::move(excerpt)});
            continue;
        }
        if (rule.find_first_of("*?[") == std::string::npos) continue;
        if (lowered_chars.empty() && !lowered.empty()) lowered_chars = text::code_points(lowered);
        if (wildcard_match(lowered_chars, text::code_points(needle)))
            result.violations.push_back({rule, "must_not", "(regex match)"});
    }
    result.passed = result.violations.empty();
    return result;
}

}  // namespace vellomar::agent
