#include "core/agent_config/toml_tree.hpp"

#include <fmt/core.h>

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

namespace vellomar::core::toml_tree {
namespace {

template <class T>
std::string stream_text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

void place(Node& out, const toml::node& in) {
    const auto& at = in.source().begin;
    out.line = at.line;
    out.column = at.column;
}

Node convert(const toml::node& in) {
    Node out;
    place(out, in);
    switch (in.type()) {
        case toml::node_type::string:
            out.kind = Node::Kind::String;
            out.text = in.as_string()->get();
            break;
        case toml::node_type::integer:
            out.kind = Node::Kind::Integer;
            out.integer = in.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            out.kind = Node::Kind::Float;
            out.floating = in.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            out.kind = Node::Kind::Boolean;
            out.boolean = in.as_boolean()->get();
            break;
        case toml::node_type::date:
            out.kind = Node::Kind::DateTime;
            out.text = stream_text(in.as_date()->get());
            break;
        case toml::node_type::time:
            out.kind = Node::Kind::DateTime;
            out.text = stream_text(in.as_time()->get());
            break;
        case toml::node_type::date_time:
            out.kind = Node::Kind::DateTime;
            out.text = stream_text(in.as_date_time()->get());
            break;
        case toml::node_type::array: {
            out.kind = Node::Kind::Array;
            const auto& arr = *in.as_array();
            out.items.reserve(arr.size());
            for (const auto& item : arr) out.items.push_back(convert(item));
            break;
        }
        case toml::node_type::table:
        case toml::node_type::none: {
            out.kind = Node::Kind::Table;
            const auto* table = in.as_table();
            if (!table) break;
            // toml++ keeps keys sorted; readers report the first fault in document order, so the
            // entries are put back in the order their keys first appear.
            std::vector<std::pair<const toml::key*, const toml::node*>> order;
            order.reserve(table->size());
            for (const auto& [key, value] : *table) order.emplace_back(&key, &value);
            std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
                const auto& pa = a.first->source().begin;
                const auto& pb = b.first->source().begin;
                return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
            });
            out.entries.reserve(order.size());
            for (const auto& [key, value] : order) {
                out.entries.push_back(Entry{std::string(key->str()), convert(*value)});
            }
            break;
        }
    }
    return out;
}

}  // namespace

Result<Node> parse(std::string_view text) {
    try {
        auto doc = toml::parse(text);
        return convert(doc);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return fail(Error::toml(fmt::format("{} at line {} column {}", e.description(), at.line, at.column)));
    }
}

}  // namespace vellomar::core::toml_tree
