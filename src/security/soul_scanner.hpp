// Looks through an agent's SOUL.md for content a person reading the rendered Markdown would not
// see but a model reading the raw text would: HTML comments, hidden elements, scripts, data URIs,
// zero-width and other invisible characters, dangerous links. Used by the SOUL guard's integrity
// check and by the soul evolution updater before it applies a proposal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::security {

enum class SoulThreatKind {
    HtmlComment,
    HiddenHtmlTag,
    EmbeddedPayload,
    ZeroWidthSteganography,
    InvisibleUnicode,
    SuspiciousLink,
    HiddenPromptInjection,
};

// "html_comment", "hidden_html_tag", ...
std::string_view as_str(SoulThreatKind kind);

struct SoulScanFinding {
    std::string description;
    std::string excerpt;
    std::size_t offset = 0;  // byte offset in the scanned text
    std::uint32_t score = 0;  // 0-100
    SoulThreatKind category = SoulThreatKind::HtmlComment;
};

struct SoulScanResult {
    std::vector<SoulScanFinding> findings;
    std::string summary;
    std::uint32_t threat_score = 0;  // the highest finding score; scores do not add up
    bool clean = true;
};

SoulScanResult scan_soul(std::string_view text);

// The text when it has at most 200 characters, else its first 200 followed by "…".
std::string truncate(std::string_view text);

}  // namespace vellomar::security
