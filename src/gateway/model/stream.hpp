// The stream reader of `claude` in print mode (agent/stream_reader.hpp) under the model calls'
// names, beside the commands it reads (launcher.hpp) and the usage it books.
#pragma once

#include "agent/stream_reader.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/progress.hpp"
#include "stores/cost_telemetry.hpp"

namespace vellomar::gateway::model {

using agent::extract_tool_detail;
using agent::LAST_LINE_CHARS;
using agent::ModelError;
using agent::parse_claude_stream_json_complete;
using agent::result_cost_usd;
using agent::StreamDiagnostics;
using agent::StreamParseResult;
using agent::StreamReader;
using agent::TOOL_DETAIL_CHARS;
using agent::tool_search_selection;
using stores::TokenUsage;

}  // namespace vellomar::gateway::model
