// How an answer is delimited in a terminal stream and cut out of it: the framed form (a request id
// between sentinel lines) and the interactive form (a fixed marker the model is told once to wrap
// every answer in), plus the cleaning of escape sequences and interface chrome. Pure text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::cli_runtime {

enum class CliKind : unsigned char { Claude = 0, Codex = 1, Gemini = 2 };
std::string_view cli_kind_name(CliKind kind);
std::optional<CliKind> parse_cli_kind(std::string_view name);

inline constexpr std::string_view REQ_PREFIX = "=====VELLOMAR.REQ.";
inline constexpr std::string_view RSP_PREFIX = "=====VELLOMAR.RSP.";
inline constexpr std::string_view ERR_PREFIX = "=====VELLOMAR.ERR.";
inline constexpr std::string_view SENTINEL_SUFFIX = ".MARK=====";
inline constexpr std::string_view INTERACTIVE_MARKER = "=====VELLOMAR.MARK=====";

extern const std::string_view PROTOCOL_TEXT;

enum class ResponseFormat { Text, Json, JsonLines };

struct EnvelopeRequest {
    std::string body;
    std::string id;  // hyphenated lower-case UUID
    ResponseFormat format = ResponseFormat::Text;
};

enum class FrameKind { Rsp, Err };

struct ParsedFrame {
    FrameKind kind;
    std::string id;  // normalised: hyphenated lower case
    std::string payload;
};

std::string frame_request(const EnvelopeRequest& request);
// On success the text through the closing sentinel is removed from the buffer.
std::optional<ParsedFrame> parse_frame(std::string& buffer);
std::optional<std::pair<std::string, std::string>> try_parse_pair(std::string& buffer, std::string_view prefix);
// Any standard textual UUID form (hyphenated, 32 hex digits, braced, URN) in hyphenated lower case.
std::optional<std::string> parse_uuid(std::string_view text);
std::string normalize_payload(std::string_view text);

void inject_protocol_args(std::vector<std::string>& args, CliKind kind);
std::optional<std::string> try_extract_interactive_answer(std::string_view raw);
std::string strip_ansi(std::string_view text);
std::string extract_payload_with_chrome_filter(std::string_view text);

// Every sentinel written so it no longer matches (a zero-width space after the leading equals signs).
// Typed text passes through this, so an echoed prompt can never pair with an answer's marker.
std::string neutralize_markers(std::string_view text);

}  // namespace vellomar::cli_runtime
