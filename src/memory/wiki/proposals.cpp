/*
 * Turns a JSON array into WikiProposal records, all or none. The EnumTexts and Schema
 * specialisations describe the record to core::record, and parse_wiki_proposals parses the text
 * into a tree and reads each item through that description. They stand before the function because
 * a specialisation must be declared ahead of the first use that would instantiate it.
 */
#include "memory/wiki/wiki_store.hpp"

#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <array>

namespace vellomar::memory::wiki {

// The JSON texts, for the reader's codec (proposals are read here, never written as TOML).
static std::string_view as_str(WikiAction a) {
    return a == WikiAction::Create ? "create" : a == WikiAction::Update ? "update" : "delete";
}
static std::string_view as_str(WikiTarget t) {
    return t == WikiTarget::Agent ? "agent" : t == WikiTarget::Shared ? "shared" : "both";
}

}  // namespace vellomar::memory::wiki

namespace vellomar::core::record {

template <>
struct EnumTexts<memory::wiki::WikiAction> {
    using E = memory::wiki::WikiAction;
    // names and values are parallel: the text at an index belongs to the enumerator at the same
    // index, so both must be edited together.
    static constexpr std::array<std::string_view, 3> names = {"create", "update", "delete"};
    static constexpr std::array<E, 3> values = {E::Create, E::Update, E::Delete};
};

template <>
struct EnumTexts<memory::wiki::WikiTarget> {
    using E = memory::wiki::WikiTarget;
    static constexpr std::array<std::string_view, 3> names = {"agent", "shared", "both"};
    static constexpr std::array<E, 3> values = {E::Agent, E::Shared, E::Both};
};

template <>
struct Schema<memory::wiki::WikiProposal> {
    using S = memory::wiki::WikiProposal;
    static constexpr std::string_view name = "WikiProposal";
    static constexpr FieldInfo fields[] = {
        req<&S::page_path>("page_path"),
        req<&S::action>("action"),
        opt<&S::content>("content"),
        req<&S::rationale>("rationale"),
        req<&S::related_pages>("related_pages"),
        opt<&S::target>("target"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::memory::wiki {

std::expected<std::vector<WikiProposal>, std::string> parse_wiki_proposals(std::string_view text) {
    namespace record = core::record;
    // Every object of the text is a proposal, so a key given twice anywhere is refused.
    auto doc = core::json_tree::parse(text, [](const record::KeyPath&, std::string_view) { return true; });
    if (!doc) return std::unexpected(doc.error().detail());
    // A single proposal object that is not wrapped in an array is refused; an empty array passes
    // and gives an empty vector.
    if (doc->kind != core::tree::Node::Kind::Array)
        return std::unexpected(record::invalid_type(*doc, "a sequence", record::KeyPath{}));
    std::vector<WikiProposal> out(doc->items.size());
    for (std::size_t i = 0; i < doc->items.size(); ++i) {
        // A returned value is the error, an empty one means success. If the second of three items
        // is bad, the first is discarded with it and the third is never read.
        if (auto f = record::read_record(record::record_info<WikiProposal>(), doc->items[i], &out[i], record::KeyPath{}))
            return std::unexpected(std::move(*f));
    }
    return out;
}

}  // namespace vellomar::memory::wiki
