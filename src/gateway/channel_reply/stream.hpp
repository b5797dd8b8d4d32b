#pragma once
#include "gateway/model/stream.hpp"  // moved: the model library

namespace vellomar::gateway::channel_reply {
using model::build_claude_cli_args;
using model::extract_tool_detail;
using model::LAST_LINE_CHARS;
using model::parse_claude_stream_json_complete;
using model::ProgressCallback;
using model::ProgressEvent;
using model::StreamDiagnostics;
using model::StreamParseResult;
using model::StreamReader;
using model::TOOL_DETAIL_CHARS;
using model::TokenUsage;
}  // namespace vellomar::gateway::channel_reply
