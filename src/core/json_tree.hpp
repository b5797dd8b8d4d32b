// JSON as the format-neutral value tree (core::tree::Node), so that tool arguments and dashboard
// parameters are read by the same record declarations, with the same messages, as the TOML files.
//
// Objects become tables in key order, arrays arrays, strings strings, booleans booleans. A number
// without fraction or exponent that fits a signed 64-bit integer is an Integer; every other number
// is a Float (an integer above 9223372036854775807 too: a field that wants an integer then refuses
// it as "invalid type: floating point `1.8446744073709552e+19`, expected u64 for key `n`").
// A null member of an object is treated as if the key were absent (an optional field keeps its
// default, a required one is "missing field"); a null document is an empty table; a null inside
// an array is refused, since dropping it would shift the elements after it. JSON has no
// positions here: every value has line 0, so messages carry no " at line L column C".
#pragma once

#include "core/error.hpp"
#include "core/tree.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace vellomar::core::record {
struct KeyPath;
}

namespace vellomar::core::json_tree {

// Deeper documents are refused rather than walked: no argument or parameter needs more, and the
// tree is freed recursively.
inline constexpr std::size_t MAX_DEPTH = 128;

// Parses JSON text (RFC 8259, no comments). Failures are Error::json: a syntax error with its line
// and column, a key repeated within one object ("duplicate key `k`"), a null in an array, or
// nesting deeper than MAX_DEPTH.
Result<tree::Node> parse(std::string_view text);

// For stored documents that model only some of their objects (a record's own keys) and carry
// free-form maps or opaque content beside them: called with the object's place (the root, or a
// key or element below it) and a key that object repeats; true refuses the text with "duplicate
// field `k`", false lets the last occurrence stand (a last null one removes the key).
using RepeatIsError = std::function<bool(const record::KeyPath& object, std::string_view key)>;

// As parse, with repeated keys refused where `repeat_is_error` says so and kept last elsewhere.
Result<tree::Node> parse(std::string_view text, const RepeatIsError& repeat_is_error);

// The same conversion of an already parsed value. nlohmann::json keeps object keys sorted, so
// "the first fault" of a record read follows that order; ordered_json keeps the text's order.
Result<tree::Node> from_json(const nlohmann::json& value);
Result<tree::Node> from_json(const nlohmann::ordered_json& value);

}  // namespace vellomar::core::json_tree
