/*
 * Converts soul patches from JSON into typed values, maps patch operations and proposal states to
 * their names, and creates new proposals. Text input is parsed first and then takes the same path
 * as ready JSON: both accepted shapes are reduced to three pointers, and one set of checks reads
 * the fields behind them. The name tables are indexed by enum value or variant position, so their
 * order is part of the contract.
 */
#include "gateway/gvu/proposal.hpp"

#include "core/uuid.hpp"
#include "gateway/learning/json_read.hpp"

#include <array>

namespace vellomar::gateway::gvu {

namespace {

// The order must match the numeric values of SoulPatchOp: to_string indexes this table by the
// enum, and soul_patch_op_from_name casts an index back. For example, "add_section" sits at index
// 3, the value of AddSection.
constexpr std::array<std::string_view, 5> PATCH_OP_NAMES = {"replace", "append_within", "prepend_within", "add_section",
                                                             "consolidate"};

// Joins the names with commas and puts "or" before the last one. The text is built on the first
// call and kept, so the returned reference stays valid.
const std::string& expected_op_names() {
    static const std::string text = [] {
        std::string out;
        for (std::size_t i = 0; i < PATCH_OP_NAMES.size(); ++i) {
            if (i > 0) out += i + 1 == PATCH_OP_NAMES.size() ? " or " : ", ";
            out += '`';
            out += PATCH_OP_NAMES[i];
            out += '`';
        }
        return out;
    }();
    return text;
}

// Both accepted forms are reduced to a name before the lookup, so a wrong shape and an unknown
// name give different errors.
std::expected<SoulPatchOp, std::string> read_op(const nlohmann::json& v) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        // The externally tagged form of a unit variant: {"add_section": null}.
        name = v.begin().key();
    } else {
        return std::unexpected("invalid type for `op`, expected one of " + expected_op_names());
    }
    if (auto op = soul_patch_op_from_name(name)) return *op;
    return std::unexpected("unknown variant `" + name + "`, expected one of " + expected_op_names());
}

std::expected<std::string, std::string> read_text(const nlohmann::json& v, std::string_view field) {
    if (!v.is_string()) return std::unexpected("invalid type for `" + std::string(field) + "`, expected a string");
    return v.get<std::string>();
}

}  // namespace

std::string_view to_string(SoulPatchOp op) { return PATCH_OP_NAMES[static_cast<std::size_t>(op)]; }

std::optional<SoulPatchOp> soul_patch_op_from_name(std::string_view name) {
    for (std::size_t i = 0; i < PATCH_OP_NAMES.size(); ++i)
        if (PATCH_OP_NAMES[i] == name) return static_cast<SoulPatchOp>(i);
    return std::nullopt;
}

std::expected<SoulPatch, std::string> read_soul_patch(const nlohmann::json& value) {
    // These point into the caller's JSON and are set by whichever branch accepts its shape; every
    // other path returns before they are read.
    const nlohmann::json* section = nullptr;
    const nlohmann::json* op = nullptr;
    const nlohmann::json* content = nullptr;
    if (value.is_array()) {
        if (value.size() != 3)
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct SoulPatch with 3 elements");
        section = &value[0];
        op = &value[1];
        content = &value[2];
    } else if (value.is_object()) {
        // Each pair ties a field name to the address of its pointer. The fields are looked up in
        // this order, so an object lacking both "op" and "content" reports "op".
        for (const auto& [field, slot] : {std::pair{"section", &section}, std::pair{"op", &op}, std::pair{"content", &content}}) {
            auto it = value.find(field);
            if (it == value.end()) return std::unexpected(std::string("missing field `") + field + "`");
            *slot = &*it;
        }
    } else {
        return std::unexpected("invalid type, expected struct SoulPatch");
    }
    // From here on the two shapes are treated alike, and the first unreadable field decides the
    // error.
    auto s = read_text(*section, "section");
    if (!s) return std::unexpected(s.error());
    auto o = read_op(*op);
    if (!o) return std::unexpected(o.error());
    auto c = read_text(*content, "content");
    if (!c) return std::unexpected(c.error());
    return SoulPatch{std::move(*s), *o, std::move(*c)};
}

std::expected<SoulPatch, std::string> read_soul_patch_text(std::string_view text) {
    auto value = learning::parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    // The parsed value lives only in this function; the patch holds its own strings, so nothing
    // refers back to it.
    return read_soul_patch(*value);
}

// The position in ProposalStatus selects the name, so the list must follow the order of the
// variant's alternatives: ProposalRejected is index 2 and gives "rejected". The views refer to
// string literals and outlive the call.
std::string_view status_name(const ProposalStatus& status) {
    constexpr std::array<std::string_view, 5> names = {"generating", "verifying", "rejected", "approved", "applied"};
    return names[status.index()];
}

EvolutionProposal EvolutionProposal::create(std::string agent_id, std::uint8_t proposal_type, std::string trigger_context) {
    EvolutionProposal p;
    p.id = core::uuid_v4();
    p.agent_id = std::move(agent_id);
    p.proposal_type = proposal_type;
    p.trigger_context = std::move(trigger_context);
    p.created_at = core::now_utc();
    return p;
}

}  // namespace vellomar::gateway::gvu
