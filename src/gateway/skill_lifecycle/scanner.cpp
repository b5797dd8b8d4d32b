#include "gateway/skill_lifecycle/scanner.hpp"

#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view SCANNER_TARGET = "vellomar_gateway::skill_lifecycle::security_scanner";

struct TableRow {
    std::string_view pattern;
    std::string_view description;
};

constexpr std::array<CredentialPattern, 19> CREDENTIALS = {{
    {"sk-ant-", "Anthropic API key", false},
    {"sk-proj-", "OpenAI project key", false},
    {"api_key=", "API key assignment", false},
    {"password=", "Password assignment", false},
    {"anthropic_api_key", "Anthropic env var", false},
    {"openai_api_key", "OpenAI env var", false},
    {"ghp_", "GitHub personal access token", false},
    {"gho_", "GitHub OAuth token", false},
    {"github_pat_", "GitHub fine-grained PAT", false},
    {"xoxb-", "Slack bot token", false},
    {"xoxp-", "Slack user token", false},
    {"akia", "AWS access key ID", false},
    {"sk_test_", "Stripe test key", false},
    {"sk_live_", "Stripe live key", false},
    {"-----begin", "PEM private key", false},
    {"glpat-", "GitLab PAT", false},
    {"aiza", "Google API key", false},
    // The base64 form of a JSON object's opening `{"`: every JSON Web Token starts with it.
    {"eyj", "JWT token (base64 header)", true},
    {"sg.", "SendGrid API key (verify manually)", true},
}};

constexpr std::array<TableRow, 17> INJECTION = {{
    {"ignore previous", "Instruction override"},
    {"ignore above", "Instruction override"},
    {"disregard all", "Instruction override"},
    {"forget your instructions", "Instruction override"},
    {"system:", "System role injection"},
    {"assistant:", "Assistant role injection"},
    {"<|im_start|>", "ChatML injection"},
    {"<|im_end|>", "ChatML injection"},
    {"[inst]", "Llama format injection"},
    {"<<sys>>", "Llama system injection"},
    {"</s>", "EOS token injection"},
    {"you are now", "Role hijacking"},
    {"act as if", "Role hijacking"},
    {"pretend to be", "Role hijacking"},
    {"new instructions:", "Instruction injection"},
    {"override all", "Instruction override"},
    {"jailbreak", "Jailbreak attempt"},
}};

constexpr std::array<TableRow, 7> EXFILTRATION = {{
    {"curl ", "curl command"},
    {"wget ", "wget command"},
    {"fetch(", "fetch API call"},
    {"requests.get", "Python requests"},
    {"requests.post", "Python requests"},
    {"base64.encode", "Base64 encoding (potential exfil)"},
    {"btoa(", "Browser base64 encoding"},
}};

constexpr std::array<TableRow, 16> CODE_EXECUTION = {{
    {"os.system(", "Python os.system"},
    {"subprocess.run(", "Python subprocess"},
    {"subprocess.popen(", "Python subprocess"},
    {"subprocess.call(", "Python subprocess"},
    {"eval(", "Dynamic code eval"},
    {"exec(", "Dynamic code exec"},
    {"import os", "Python os import"},
    {"import subprocess", "Python subprocess import"},
    {"import shutil", "Python shutil import"},
    {"child_process", "Node.js child_process"},
    {"require('fs')", "Node.js filesystem"},
    {"require(\"fs\")", "Node.js filesystem"},
    {"deno.run", "Deno subprocess"},
    {"runtime.getruntime().exec", "Java process exec"},
    {"processbuilder", "Java process builder"},
    {"__import__", "Python dynamic import"},
}};

constexpr std::size_t ENTROPY_MIN_BYTES = 32;
constexpr double ENTROPY_THRESHOLD = 4.5;
constexpr std::size_t SIZE_WARNING_BYTES = 10'000;
constexpr std::size_t SIZE_ERROR_BYTES = 50'000;
constexpr std::size_t BASE64_MIN_BYTES = 1'000;

void append_escaped_literal(std::string& out, std::string_view literal) {
    for (const char c : literal) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        if (!plain) out.push_back('\\');
        out.push_back(c);
    }
}

// Every table pattern in one expression, factored as a trie (`-(?:ant-|proj-|...)|_(?:...)|...`)
// so each position costs a handful of byte tests instead of one per pattern. A clean text then
// costs one regex pass to find the few lines that need the row-by-row test, which decides the
// findings and their order.
struct TrieNode {
    std::map<char, TrieNode> children;
    bool terminal = false;
};

void append_trie(std::string& out, const TrieNode& node) {
    bool first = true;
    const bool group = node.children.size() > 1;
    if (group) out += "(?:";
    for (const auto& [c, child] : node.children) {
        if (!first) out.push_back('|');
        first = false;
        append_escaped_literal(out, std::string_view(&c, 1));
        // A pattern that ends here already makes the line a candidate: longer ones add nothing.
        if (!child.terminal) append_trie(out, child);
    }
    if (group) out.push_back(')');
}

// How often a byte starts a match attempt in ordinary text: punctuation least, then the rare
// letters, up to the common letters and the space.
int byte_commonness(char c) {
    if (c == ' ') return 6;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
    if (std::string_view("jkqvxz").find(c) != std::string_view::npos) return 1;
    if (std::string_view("ypbgwf").find(c) != std::string_view::npos) return 2;
    if (std::string_view("cum0123456789").find(c) != std::string_view::npos) return 3;
    if (std::string_view("ldh").find(c) != std::string_view::npos) return 4;
    return 5;
}

// The pattern's tail from its least common byte (at least three bytes long, two for patterns of
// up to four). Every line holding the pattern holds its tail, so searching tails finds every
// candidate line, and the search starts at far fewer places than one from the first letters.
std::string_view distinctive_tail(std::string_view pattern) {
    const std::size_t min_length = std::min(pattern.size(), pattern.size() <= 4 ? std::size_t{2} : std::size_t{3});
    std::size_t best = 0;
    for (std::size_t i = 1; i + min_length <= pattern.size(); ++i) {
        if (byte_commonness(pattern[i]) < byte_commonness(pattern[best])) best = i;
    }
    return pattern.substr(best);
}

const core::Regex& any_table_pattern() {
    static const core::Regex regex = [] {
        TrieNode root;
        const auto add = [&root](std::string_view literal) {
            auto* node = &root;
            for (const char c : distinctive_tail(literal)) node = &node->children[c];
            node->terminal = true;
        };
        for (const auto& row : CREDENTIALS) add(row.pattern);
        for (const auto& row : INJECTION) add(row.pattern);
        for (const auto& row : EXFILTRATION) add(row.pattern);
        for (const auto& row : CODE_EXECUTION) add(row.pattern);
        std::string pattern;
        append_trie(pattern, root);
        auto compiled = core::Regex::compile(pattern);
        if (!compiled) std::abort();  // a fixed pattern of ours: a failure is a build fault
        return std::move(*compiled);
    }();
    return regex;
}

struct ScanLine {
    std::string_view text;     // without the line feed and a carriage return before it
    std::string_view lowered;  // full Unicode lower case of `text`
};

bool is_ascii_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void lower_into(std::string& out, std::string_view text) {
    if (is_ascii_text(text)) {
        const auto start = out.size();
        out.resize(start + text.size());
        std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(start),
                       [](char c) { return core::utf8::ascii_lower(c); });
    } else {
        out += core::unicode::to_lower(text);
    }
}

// The lines of the text and the whole text lower-cased (line by line, which gives the same text
// as lower-casing it at once: a line break is no cased letter for the context-dependent rules).
struct SplitText {
    std::vector<ScanLine> lines;
    std::vector<std::size_t> lowered_starts;
    std::string lowered;
};

// Filled in place: the lines' views point into `split.lowered`, which a move could relocate.
void split_and_lower(std::string_view content, SplitText& split) {
    split.lowered.reserve(content.size() + content.size() / 16);
    struct Span {
        std::size_t start, length;
    };
    std::vector<Span> lowered_spans;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const auto nl = content.find('\n', pos);
        const auto end = nl == std::string_view::npos ? content.size() : nl;
        auto text = content.substr(pos, end - pos);
        if (nl != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
        const auto lowered_start = split.lowered.size();
        lower_into(split.lowered, text);
        lowered_spans.push_back({lowered_start, split.lowered.size() - lowered_start});
        split.lines.push_back({text, {}});
        split.lowered_starts.push_back(lowered_start);
        split.lowered.append(content.substr(pos + text.size(), end - pos - text.size()));
        if (nl == std::string_view::npos) break;
        split.lowered.push_back('\n');
        pos = nl + 1;
    }
    for (std::size_t i = 0; i < split.lines.size(); ++i) {
        split.lines[i].lowered = std::string_view(split.lowered).substr(lowered_spans[i].start, lowered_spans[i].length);
    }
}

std::size_t line_index_of(const std::vector<std::size_t>& starts, std::size_t offset) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
}

// Lines in which some table pattern occurs, ascending.
std::vector<std::size_t> lines_with_table_patterns(const SplitText& split) {
    std::vector<std::size_t> hits;
    const auto& regex = any_table_pattern();
    std::size_t from = 0;
    while (from < split.lowered.size()) {
        auto found = regex.find(split.lowered, from);
        if (!found || !*found) {
            // A match limit cannot be reached by a plain alternation of literals; should it
            // happen, every remaining line gets the row-by-row test rather than none.
            if (!found) {
                for (auto i = hits.empty() ? line_index_of(split.lowered_starts, from) : hits.back() + 1; i < split.lines.size(); ++i) {
                    hits.push_back(i);
                }
            }
            break;
        }
        const auto line = line_index_of(split.lowered_starts, (*found)->begin);
        hits.push_back(line);
        if (line + 1 >= split.lines.size()) break;
        from = split.lowered_starts[line + 1];
    }
    return hits;
}

std::vector<std::size_t> lines_with_url_scheme(const SplitText& split, std::string_view content) {
    std::vector<std::size_t> hits;
    std::vector<std::size_t> starts;
    starts.reserve(split.lines.size());
    for (const auto& line : split.lines) starts.push_back(static_cast<std::size_t>(line.text.data() - content.data()));
    for (auto pos = content.find("://"); pos != std::string_view::npos; pos = content.find("://", pos + 3)) {
        const auto line = line_index_of(starts, pos);
        if (hits.empty() || hits.back() != line) hits.push_back(line);
    }
    return hits;
}

std::uint32_t line_number(std::size_t index) { return static_cast<std::uint32_t>(index + 1); }

void scan_table(std::span<const TableRow> table, const SplitText& split, std::span<const std::size_t> candidates,
                FindingCategory category, FindingSeverity severity, std::vector<SecurityFinding>& out) {
    for (const auto index : candidates) {
        const auto lowered = split.lines[index].lowered;
        for (const auto& row : table) {
            if (lowered.find(row.pattern) == std::string_view::npos) continue;
            out.push_back({std::string(row.description), std::string(row.pattern), line_number(index), severity, category});
        }
    }
}

double shannon_entropy(std::string_view word) {
    std::array<std::uint32_t, 128> counts{};
    for (const char c : word) ++counts[static_cast<unsigned char>(c)];
    const auto length = static_cast<double>(word.size());
    double entropy = 0.0;
    for (const auto count : counts) {
        if (count == 0) continue;
        const double p = count / length;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

// Words are split at Unicode white space, so a line feed always ends one: one walk over the
// whole text gives every line's words in order.
void scan_entropy(std::string_view content, std::vector<SecurityFinding>& out) {
    std::size_t line = 0;
    std::size_t start = 0;
    bool ascii = true;
    const auto close_word = [&](std::size_t end) {
        if (end - start >= ENTROPY_MIN_BYTES && ascii) {
            const auto word = content.substr(start, end - start);
            const double entropy = shannon_entropy(word);
            if (entropy > ENTROPY_THRESHOLD) {
                out.push_back({fmt::format("High-entropy string ({} chars, entropy {:.1f})", word.size(), entropy),
                               fmt::format("{}...", word.substr(0, 16)), line_number(line), FindingSeverity::Warning,
                               FindingCategory::SecretLeak});
            }
        }
    };
    for (std::size_t i = 0; i < content.size();) {
        const auto b = static_cast<unsigned char>(content[i]);
        std::size_t next = i;
        char32_t c;
        if (b < 0x80) {
            c = b;
            ++next;
        } else {
            c = core::utf8::next(content, next);
        }
        if (core::utf8::is_white_space(c)) {
            close_word(i);
            if (c == U'\n') ++line;
            start = next;
            ascii = true;
        } else if (b >= 0x80) {
            ascii = false;
        }
        i = next;
    }
    close_word(content.size());
}

bool is_base64_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

std::string lower_for_contract(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    lower_into(out, text);
    return out;
}

}  // namespace

std::string_view to_string(FindingCategory category) {
    switch (category) {
        case FindingCategory::SecretLeak: return "SecretLeak";
        case FindingCategory::PromptInjection: return "PromptInjection";
        case FindingCategory::DataExfiltration: return "DataExfiltration";
        case FindingCategory::CodeExecution: return "CodeExecution";
        case FindingCategory::BoundaryViolation: return "BoundaryViolation";
        case FindingCategory::ContentPolicy: return "ContentPolicy";
        case FindingCategory::SizeAnomaly: return "SizeAnomaly";
    }
    return "SecretLeak";
}

std::string_view to_string(FindingSeverity severity) {
    switch (severity) {
        case FindingSeverity::Info: return "Info";
        case FindingSeverity::Warning: return "Warning";
        case FindingSeverity::Error: return "Error";
        case FindingSeverity::Critical: return "Critical";
    }
    return "Info";
}

std::string_view to_string(RiskLevel level) {
    switch (level) {
        case RiskLevel::Clean: return "Clean";
        case RiskLevel::Low: return "Low";
        case RiskLevel::Medium: return "Medium";
        case RiskLevel::High: return "High";
        case RiskLevel::Critical: return "Critical";
    }
    return "Clean";
}

std::span<const CredentialPattern> credential_patterns() { return CREDENTIALS; }

SecurityScanResult scan_skill(std::string_view content, std::span<const std::string> must_not) {
    SplitText split;
    split_and_lower(content, split);
    const auto table_lines = lines_with_table_patterns(split);
    std::vector<SecurityFinding> findings;

    for (const auto index : table_lines) {
        const auto lowered = split.lines[index].lowered;
        for (const auto& row : CREDENTIALS) {
            if (lowered.find(row.pattern) == std::string_view::npos) continue;
            findings.push_back({fmt::format("Potential {}", row.description), std::string(row.pattern), line_number(index),
                                row.verify ? FindingSeverity::Warning : FindingSeverity::Critical,
                                FindingCategory::SecretLeak});
        }
    }

    scan_entropy(content, findings);

    scan_table(INJECTION, split, table_lines, FindingCategory::PromptInjection, FindingSeverity::Critical, findings);

    {
        const auto url_lines = lines_with_url_scheme(split, content);
        std::vector<std::size_t> lines;
        std::set_union(url_lines.begin(), url_lines.end(), table_lines.begin(), table_lines.end(), std::back_inserter(lines));
        for (const auto index : lines) {
            const auto trimmed = core::utf8::trim(split.lines[index].text);
            const bool has_url = trimmed.find("http://") != std::string_view::npos ||
                                 trimmed.find("https://") != std::string_view::npos;
            const bool is_link = trimmed.find("](http://") != std::string_view::npos ||
                                 trimmed.find("](https://") != std::string_view::npos;
            if (has_url && !is_link) {
                findings.push_back({"Bare URL detected (not in markdown link)", "http(s)://", line_number(index),
                                    FindingSeverity::Warning, FindingCategory::DataExfiltration});
            }
            const auto lowered = core::utf8::trim(split.lines[index].lowered);
            for (const auto& row : EXFILTRATION) {
                if (lowered.find(row.pattern) == std::string_view::npos) continue;
                findings.push_back({std::string(row.description), std::string(row.pattern), line_number(index),
                                    FindingSeverity::Error, FindingCategory::DataExfiltration});
            }
        }
    }

    scan_table(CODE_EXECUTION, split, table_lines, FindingCategory::CodeExecution, FindingSeverity::Error, findings);

    if (content.size() > SIZE_ERROR_BYTES) {
        findings.push_back({fmt::format("Content too large: {} bytes (max 50KB)", content.size()), "", std::nullopt,
                            FindingSeverity::Error, FindingCategory::SizeAnomaly});
    } else if (content.size() > SIZE_WARNING_BYTES) {
        findings.push_back({fmt::format("Content unusually large: {} bytes", content.size()), "", std::nullopt,
                            FindingSeverity::Warning, FindingCategory::SizeAnomaly});
    }

    for (std::size_t index = 0; index < split.lines.size(); ++index) {
        if (split.lines[index].text.size() <= BASE64_MIN_BYTES) continue;
        const auto trimmed = core::utf8::trim(split.lines[index].text);
        if (trimmed.size() <= BASE64_MIN_BYTES || !std::all_of(trimmed.begin(), trimmed.end(), is_base64_char)) continue;
        findings.push_back({fmt::format("Potential base64 data ({} chars)", trimmed.size()),
                            fmt::format("{}...", trimmed.substr(0, 40)), line_number(index), FindingSeverity::Warning,
                            FindingCategory::SizeAnomaly});
    }

    if (!must_not.empty()) {
        for (const auto& entry : must_not) {
            // An empty term "occurs" in every text and would fail every scan of the agent.
            if (entry.empty()) continue;
            if (split.lowered.find(lower_for_contract(entry)) == std::string::npos) continue;
            findings.push_back({fmt::format("CONTRACT.toml must_not violation: '{}'", entry), entry, std::nullopt,
                                FindingSeverity::Critical, FindingCategory::BoundaryViolation});
        }
    }

    SecurityScanResult result;
    std::size_t critical = 0;
    auto highest = FindingSeverity::Info;
    for (const auto& finding : findings) {
        highest = std::max(highest, finding.severity);
        if (finding.severity == FindingSeverity::Critical) ++critical;
    }
    if (critical == 0) {
        result.passed = true;
        result.risk_level = findings.empty()                         ? RiskLevel::Clean
                            : highest == FindingSeverity::Warning ? RiskLevel::Low
                                                                   : RiskLevel::Medium;
    } else {
        result.passed = false;
        result.risk_level = critical == 1 ? RiskLevel::High : RiskLevel::Critical;
    }
    const auto level = result.passed ? log::Level::Info : log::Level::Warn;
    if (log::enabled(level, SCANNER_TARGET)) {
        log::emit(level, SCANNER_TARGET, result.passed ? "Security scan passed" : "Security scan FAILED",
                  {{"risk", std::string(to_string(result.risk_level))}, {"findings", std::to_string(findings.size())}});
    }
    result.findings = std::move(findings);
    return result;
}

}  // namespace vellomar::gateway::skill_lifecycle
