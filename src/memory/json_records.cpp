#include "memory/json_records.hpp"

#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <fmt/core.h>

namespace vellomar::core::record {

template <>
struct Schema<memory::JsonMemoryRecord> {
    using S = memory::JsonMemoryRecord;
    static constexpr std::string_view name = "JsonMemoryRecord";
    static constexpr FieldInfo fields[] = {
        req<&S::content>("content"),
        opt<&S::tags>("tags"),
        opt<&S::importance>("importance"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::memory {

namespace {

namespace record = core::record;

// How deep a record object stands: 0 for the document itself, 1 for an element of the top array.
std::size_t depth_of(const record::KeyPath& object) {
    std::size_t depth = 0;
    for (const auto* p = object.parent; p != nullptr; p = p->parent) ++depth;
    return depth;
}

// Parses with a key repeated in a record object refused; objects nested deeper are content the
// record does not model and may repeat keys. `record_number` gets the 1-based element that
// repeated one.
core::Result<core::tree::Node> parse_records(std::string_view text, std::size_t record_depth,
                                             std::size_t& record_number) {
    return core::json_tree::parse(text, [&](const record::KeyPath& object, std::string_view) {
        if (depth_of(object) != record_depth) return false;
        record_number = object.index + 1;
        return true;
    });
}

std::expected<JsonMemoryRecord, std::string> to_record(const core::tree::Node& node) {
    JsonMemoryRecord rec;
    if (auto f = record::read_record(record::record_info<JsonMemoryRecord>(), node, &rec, record::KeyPath{}))
        return std::unexpected(std::move(*f));
    return rec;
}

}  // namespace

std::expected<std::vector<JsonMemoryRecord>, std::string> parse_json_records(std::string_view text) {
    std::size_t duplicate_in = 0;
    auto doc = parse_records(text, 1, duplicate_in);
    if (!doc) {
        if (duplicate_in > 0) return std::unexpected(fmt::format("record {}: {}", duplicate_in, doc.error().detail()));
        return std::unexpected(doc.error().detail());
    }
    if (doc->kind != core::tree::Node::Kind::Array)
        return std::unexpected(record::invalid_type(*doc, "a sequence of struct JsonMemoryRecord", record::KeyPath{}));
    std::vector<JsonMemoryRecord> out;
    out.reserve(doc->items.size());
    for (std::size_t i = 0; i < doc->items.size(); ++i) {
        auto rec = to_record(doc->items[i]);
        if (!rec) return std::unexpected(fmt::format("record {}: {}", i + 1, rec.error()));
        out.push_back(std::move(*rec));
    }
    return out;
}

std::expected<JsonMemoryRecord, std::string> parse_json_record(std::string_view text) {
    std::size_t duplicate_in = 0;
    auto doc = parse_records(text, 0, duplicate_in);
    if (!doc) {
        // The text is one line of a larger file whose line number the caller gives.
        auto msg = doc.error().detail();
        if (auto at = msg.rfind(" at line 1 column "); at != std::string::npos) msg.replace(at, 18, " at column ");
        return std::unexpected(std::move(msg));
    }
    return to_record(*doc);
}

}  // namespace vellomar::memory
