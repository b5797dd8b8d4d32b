#include "memory/json_records.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <set>

namespace vellomar::memory {

namespace {

using nlohmann::json;

// Thrown from the parser callback; carries the repeated key.
struct DuplicateKey {
    std::string key;
    std::size_t record;
};

// How a value is named in messages: integer `5`, string "x", a sequence, a map.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::array: return "a sequence";
        case json::value_t::object: return "a map";
        default: return "a value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<JsonMemoryRecord, std::string> to_record(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct JsonMemoryRecord"));
    JsonMemoryRecord rec;
    auto content = v.find("content");
    if (content == v.end()) return std::unexpected(std::string("missing field `content`"));
    if (!content->is_string()) return std::unexpected(invalid_type(*content, "a string"));
    rec.content = content->get<std::string>();

    if (auto tags = v.find("tags"); tags != v.end() && !tags->is_null()) {
        if (!tags->is_array()) return std::unexpected(invalid_type(*tags, "a sequence"));
        for (const auto& t : *tags) {
            if (!t.is_string()) return std::unexpected(invalid_type(t, "a string"));
            rec.tags.push_back(t.get<std::string>());
        }
    }
    if (auto imp = v.find("importance"); imp != v.end() && !imp->is_null()) {
        if (!imp->is_number()) return std::unexpected(invalid_type(*imp, "f64"));
        rec.importance = imp->get<double>();
    }
    return rec;
}

// Parses with a callback that refuses a key repeated in a record object. Records are the
// objects at container depth `record_depth` (0 for a lone record, 1 inside the top array);
// objects nested deeper are ignored content and may repeat keys.
json parse_checked(std::string_view text, std::size_t record_depth, std::size_t& record_index) {
    std::vector<std::set<std::string>> open;  // keys of each open container; arrays leave it empty
    std::vector<bool> is_object;
    auto starts_element = [&] {
        if (is_object.size() == record_depth) ++record_index;
    };
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                starts_element();
                is_object.push_back(event == json::parse_event_t::object_start);
                open.emplace_back();
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                is_object.pop_back();
                open.pop_back();
                break;
            case json::parse_event_t::key:
                if (is_object.size() == record_depth + 1 && is_object.back() &&
                    !open.back().insert(parsed.get<std::string>()).second) {
                    throw DuplicateKey{parsed.get<std::string>(), record_index};
                }
                break;
            case json::parse_event_t::value:
                starts_element();
                break;
        }
        return true;
    };
    return json::parse(text, cb);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reason.
std::string parse_message(const json::exception& e) {
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
        what.remove_prefix(close + 2);
    }
    return std::string(what);
}

}  // namespace

std::expected<std::vector<JsonMemoryRecord>, std::string> parse_json_records(std::string_view text) {
    std::size_t record = 0;
    json doc;
    try {
        doc = parse_checked(text, 1, record);
    } catch (const DuplicateKey& d) {
        return std::unexpected(fmt::format("record {}: duplicate field `{}`", d.record, d.key));
    } catch (const json::exception& e) {
        return std::unexpected(parse_message(e));
    }
    if (!doc.is_array()) return std::unexpected(invalid_type(doc, "a sequence of struct JsonMemoryRecord"));
    std::vector<JsonMemoryRecord> out;
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        auto rec = to_record(doc[i]);
        if (!rec) return std::unexpected(fmt::format("record {}: {}", i + 1, rec.error()));
        out.push_back(std::move(*rec));
    }
    return out;
}

std::expected<JsonMemoryRecord, std::string> parse_json_record(std::string_view text) {
    std::size_t record = 0;
    json doc;
    try {
        doc = parse_checked(text, 0, record);
    } catch (const DuplicateKey& d) {
        return std::unexpected(fmt::format("duplicate field `{}`", d.key));
    } catch (const json::exception& e) {
        // The text is one line of a larger file whose line number the caller gives.
        auto msg = parse_message(e);
        if (auto at = msg.find("at line 1, column "); at != std::string::npos) msg.replace(at, 18, "at column ");
        return std::unexpected(std::move(msg));
    }
    return to_record(doc);
}

}  // namespace vellomar::memory
