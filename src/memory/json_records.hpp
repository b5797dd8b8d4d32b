// Reading memory records written as JSON objects: {"content": "...", "tags": [...],
// "importance": 7}. Unknown keys are ignored; a repeated key is refused, since which of the two
// values was meant cannot be known.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

struct JsonMemoryRecord {
    std::string content;
    std::vector<std::string> tags;
    std::optional<double> importance;
};

// A JSON array of records. The error names the 1-based record it was found in.
std::expected<std::vector<JsonMemoryRecord>, std::string> parse_json_records(std::string_view text);

// One record, the text of one JSON-lines line.
std::expected<JsonMemoryRecord, std::string> parse_json_record(std::string_view text);

}  // namespace vellomar::memory
