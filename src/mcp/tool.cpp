/*
 * Builds the answers of tools, turns them into JSON and reads the arguments of a call. A handler
 * takes its values through ToolArgs, which returns nothing for a member of the wrong kind, and
 * answers with tool_text or tool_error. The result then leaves as a tree from to_json or as text
 * from append_json. The two must agree byte for byte, so a member added to one has to be added to
 * the other at its sorted place.
 */
#include "mcp/tool.hpp"

#include "core/html.hpp"
#include "core/utf8.hpp"
#include "mcp/context.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>
#include <fmt/core.h>

namespace vellomar::mcp {

ToolResult tool_text(std::string text) { return {.text = std::move(text)}; }
ToolResult tool_error(std::string text) { return {.text = std::move(text), .is_error = true}; }
ToolResult mcp_error(std::string_view text) { return tool_error(fmt::format("Error: {}", text)); }

nlohmann::json to_json(const ToolResult& r) {
    nlohmann::json out = nlohmann::json::object();
    // The inner pairs become an object because each is a two-element list that starts with a
    // string; json::array keeps the level around them an array.
    out["content"] = nlohmann::json::array({{{"text", r.text}, {"type", "text"}}});
    if (r.is_error) out["isError"] = true;
    if (r.memory_id) out["memory_id"] = *r.memory_id;
    if (r.error_code) out["error_code"] = *r.error_code;
    if (r.receipt)
        out["_receipt"] = {{"depth", r.receipt->depth},
                           {"message_id", r.receipt->message_id},
                           {"status", "queued"},
                           {"target", r.receipt->target},
                           {"timestamp", r.receipt->timestamp}};
    // Assigned last, so a structured_name equal to an earlier member's name replaces that member.
    if (r.structured) out[r.structured_name] = *r.structured;
    return out;
}

// Appends without clearing `out`. tool_error("x") adds
// {"content":[{"text":"x","type":"text"}],"isError":true}.
void append_json(std::string& out, const ToolResult& r) {
    // A structured member may sort anywhere among the others, or take one's name: the tree
    // decides, as it does for the few tools that add one.
    if (r.structured) {
        out += net::dump(to_json(r));
        return;
    }
    // The tree's members come in ascending byte order: _receipt, content, error_code, isError,
    // memory_id.
    out += '{';
    if (r.receipt) {
        out += R"("_receipt":{"depth":)";
        out += std::to_string(r.receipt->depth);
        out += R"(,"message_id":)";
        core::append_json_string(out, r.receipt->message_id);
        out += R"(,"status":"queued","target":)";
        core::append_json_string(out, r.receipt->target);
        out += R"(,"timestamp":)";
        core::append_json_string(out, r.receipt->timestamp);
        out += "},";
    }
    // This member is written unconditionally, so the receipt before it ends with a comma and the
    // optional members after it begin with one.
    out += R"("content":[{"text":)";
    core::append_json_string(out, r.text);
    out += R"(,"type":"text"}])";
    if (r.error_code) {
        out += R"(,"error_code":)";
        out += std::to_string(*r.error_code);
    }
    if (r.is_error) out += R"(,"isError":true)";
    if (r.memory_id) {
        out += R"(,"memory_id":)";
        core::append_json_string(out, *r.memory_id);
    }
    out += '}';
}

// A member holding JSON null gives a pointer to that null, not nullptr: present but unfit differs
// from absent.
const nlohmann::json* ToolArgs::get(std::string_view name) const {
    if (!args_->is_object()) return nullptr;
    auto it = args_->find(name);
    return it == args_->end() ? nullptr : &*it;
}

// The view points into the arguments' own string, so it must not outlive the JSON value.
std::optional<std::string_view> ToolArgs::text(std::string_view name) const {
    auto* v = get(name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::string_view> ToolArgs::non_empty_text(std::string_view name) const {
    auto t = text(name);
    if (!t || t->empty()) return std::nullopt;
    return t;
}

// Absent, not a string and unfit share one error. Two spaces pass NonEmpty but fail NotBlank.
std::expected<std::string_view, ToolResult> ToolArgs::require(std::string_view name, std::string_view error,
                                                              Want want) const {
    auto t = text(name);
    bool ok = t && (want == Want::AnyText || (want == Want::NonEmpty ? !t->empty() : !core::utf8::trim(*t).empty()));
    if (!ok) return std::unexpected(tool_error(std::string(error)));
    return *t;
}

std::optional<std::uint64_t> ToolArgs::non_negative_int(std::string_view name) const {
    auto* v = get(name);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Covers values stored as signed, such as an int set in code. -1 and 5.0 both give nothing.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

const std::filesystem::path& ToolContext::home() const { return mcp.home(); }
const std::string& ToolContext::default_agent() const { return mcp.default_agent(); }
core::Result<memory::SqliteMemoryEngine*> ToolContext::memory() const { return mcp.memory(); }
DailyQuota& ToolContext::quota() const { return mcp.quota(); }

ToolResult not_built(ToolContext& ctx, const ToolArgs&) {
    return tool_error(fmt::format("tool '{}' is not available in this build yet", ctx.tool_name));
}

}  // namespace vellomar::mcp
