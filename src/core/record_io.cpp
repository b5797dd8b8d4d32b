/*
 * Reads records out of a value tree and writes them as TOML text, driven by the field list a
 * RecordInfo carries. read_record matches keys to fields and calls the read function of each
 * match, which may come back to the scalar readers here or to read_record for a nested record; the
 * first failure travels up as a finished message, its path rendered from KeyPath links on the
 * callers' stacks. write_table gathers a record's plain keys and then descends into its
 * sub-tables. Writing goes on after a failure, so Writer::error has to be checked before the text
 * is used.
 */
#include "core/record_io.hpp"
#include "core/text_map_codec.hpp"

#include "core/toml.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vellomar::core::record {
namespace {

// A value as the messages show it: its TOML kind, then the value ("string \"x\"", "integer `5`").
void append_debug_string(std::string& out, std::string_view s) {
    out += '"';
    // Unsigned, so that the bytes of a multi-byte UTF-8 character (0x80 and up) pass through
    // unchanged; as signed chars they would be negative and fall under the control-character test.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string describe(const Node& n, const KeyPath& at) {
    switch (n.kind) {
        case Node::Kind::String: {
            // A credential misplaced (a token where a sub-table belongs) must not end up in a log.
            if (at.concealed()) return "string";
            std::string out = "string ";
            append_debug_string(out, n.text);
            return out;
        }
        case Node::Kind::Integer: return fmt::format("integer `{}`", n.integer);
        case Node::Kind::Float: {
            std::string number;
            // write_float keeps the ".0" of a whole number, so a float 5.0 cannot be mistaken in a
            // message for the integer 5.
            write_float(number, n.floating);
            return fmt::format("floating point `{}`", number);
        }
        case Node::Kind::Boolean: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
        case Node::Kind::DateTime: return fmt::format("datetime `{}`", n.text);
        // Containers are named by kind alone, which keeps their contents out of the message.
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Table: return "map";
    }
    return "map";
}

// The root is the document itself: a message about it has no key to name. Line 0 is a value
// from a format without positions (JSON).
std::string decorate(std::string message, const Node& at_node, const KeyPath& at) {
    if (at.parent == nullptr) return message;
    if (at_node.line == 0) return fmt::format("{} for key `{}`", message, at.render());
    return fmt::format("{} for key `{}` at line {} column {}", message, at.render(), at_node.line, at_node.column);
}

}  // namespace

std::string KeyPath::render() const {
    // The links run from the value up to the root, so they are collected and then walked
    // backwards. The root itself is left out, having no name. For container, additional_mounts,
    // index 1 and host, the index is appended without a dot and the first key has none before it.
    std::vector<const KeyPath*> chain;
    for (const KeyPath* p = this; p != nullptr && p->parent != nullptr; p = p->parent) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const KeyPath& seg = **it;
        if (seg.key.empty()) {
            out += fmt::format("[{}]", seg.index);
        } else {
            if (!out.empty()) out += '.';
            out += seg.key;
        }
    }
    return out;
}

bool KeyPath::concealed() const {
    // Looks at the ancestors too, so a flag set on one key covers the values nested below it.
    for (const KeyPath* p = this; p != nullptr; p = p->parent) {
        if (p->conceal) return true;
    }
    return false;
}

std::string invalid_type(const Node& value, std::string_view expected, const KeyPath& at) {
    return decorate(fmt::format("invalid type: {}, expected {}", describe(value, at), expected), value, at);
}

std::string invalid_value(const Node& value, std::string_view expected, const KeyPath& at) {
    return decorate(fmt::format("invalid value: {}, expected {}", describe(value, at), expected), value, at);
}

// An absent key has no position, so the message gives that of the table it is missing from; the
// path after "for key" is likewise the table's, not the field's.
std::string missing_field(std::string_view field, const Node& table, const KeyPath& at) {
    return decorate(fmt::format("missing field `{}`", field), table, at);
}

std::string invalid_length(std::size_t length, std::string_view expected, const Node& array, const KeyPath& at) {
    return decorate(fmt::format("invalid length {}, expected {}", length, expected), array, at);
}

std::string unknown_variant(const Node& value, std::span<const std::string_view> variants, const KeyPath& at) {
    std::string expected;
    // One text gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`.
    if (variants.size() == 1) {
        expected = fmt::format("`{}`", variants[0]);
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", variants[i]);
        }
    }
    return decorate(fmt::format("unknown variant `{}`, expected {}", value.text, expected), value, at);
}


// ---- reading ----------------------------------------------------------------------------------

Failure read_bool(const Node& n, bool& out, const KeyPath& at) {
    if (n.kind != Node::Kind::Boolean) return invalid_type(n, "a boolean", at);
    out = n.boolean;
    return {};
}

Failure read_text(const Node& n, std::string& out, const KeyPath& at) {
    if (n.kind != Node::Kind::String) return invalid_type(n, "a string", at);
    out = n.text;
    return {};
}

Failure read_text_list(const Node& n, std::vector<std::string>& out, const KeyPath& at) {
    if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence", at);
    // Filled aside and moved at the end, so a bad element leaves the caller's list as it was. The
    // element's path has an empty key and its index, which renders as key[2] for the third one.
    std::vector<std::string> list;
    list.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
        const Node& item = n.items[i];
        if (item.kind != Node::Kind::String) return invalid_type(item, "a string", KeyPath{&at, {}, i});
        list.push_back(item.text);
    }
    out = std::move(list);
    return {};
}

Failure read_integer(const Node& n, std::string_view expected, std::int64_t min, std::uint64_t max, std::int64_t& out,
                     const KeyPath& at) {
    if (n.kind != Node::Kind::Integer) return invalid_type(n, expected, at);
    const std::int64_t v = n.integer;
    // The upper bound is unsigned so that the maximum of a 64-bit unsigned type fits. The v > 0
    // test must come before the cast, because a negative value would wrap to a huge one: with min
    // -128 and max 127, -5 is accepted and 128 is refused.
    if (v < min || (v > 0 && static_cast<std::uint64_t>(v) > max)) return invalid_value(n, expected, at);
    out = v;
    return {};
}

Failure read_float(const Node& n, std::string_view expected, double& out, const KeyPath& at) {
    if (n.kind == Node::Kind::Float) {
        out = n.floating;
        return {};
    }
    if (n.kind == Node::Kind::Integer) {
        // An integer is accepted where a float is expected, so a key may be written 5 instead of
        // 5.0. Beyond 2^53 in magnitude the conversion may round.
        out = static_cast<double>(n.integer);
        return {};
    }
    return invalid_type(n, expected, at);
}

Failure read_integer_in(const Node& n, std::int64_t min, std::int64_t max, std::int64_t& out, const KeyPath& at) {
    if (n.kind != Node::Kind::Integer || n.integer < min || n.integer > max) {
        const auto expected = fmt::format("an integer from {} to {}", min, max);
        return n.kind == Node::Kind::Integer ? invalid_value(n, expected, at) : invalid_type(n, expected, at);
    }
    out = n.integer;
    return {};
}

Failure read_number_in(const Node& n, double min, double max, double& out, const KeyPath& at) {
    const bool number = n.kind == Node::Kind::Float || n.kind == Node::Kind::Integer;
    // For a node that is not a number this value means nothing; the test below looks at the kind
    // first.
    const double v = n.kind == Node::Kind::Float ? n.floating : static_cast<double>(n.integer);
    // Written as "not inside the range" because both comparisons are false for NaN, which is
    // thereby refused; testing v < min || v > max would let it through.
    if (!number || !(v >= min && v <= max)) {
        std::string low, high;
        write_float(low, min);
        write_float(high, max);
        const auto expected = fmt::format("a number from {} to {}", low, high);
        return number ? invalid_value(n, expected, at) : invalid_type(n, expected, at);
    }
    out = v;
    return {};
}

// Nearest float, with infinity past the largest one; a plain cast of an out-of-range double is
// undefined behaviour.
float narrow_to_f32(double v) {
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between FLT_MAX and the next power of two: values from here on round to infinity.
    constexpr double overflow = 0x1.ffffffp127;
    // Infinity and NaN skip this branch, as the plain cast keeps them. 3.5e38 lies past the
    // halfway point and becomes infinity, -3.5e38 becomes minus infinity, and a value just above
    // FLT_MAX comes back as FLT_MAX.
    if (std::isfinite(v) && std::fabs(v) > max) {
        const float edge = std::fabs(v) >= overflow ? std::numeric_limits<float>::infinity()
                                                    : std::numeric_limits<float>::max();
        return v < 0 ? -edge : edge;
    }
    return static_cast<float>(v);
}

// ---- writing ----------------------------------------------------------------------------------

void Writer::fail(std::string_view what) {
    if (error) return;
    // Relies on plain_keys having set table and key before the value is written: table "container"
    // and key "memory" are reported as container.memory.
    std::string path = table.empty() ? std::string(key) : fmt::format("{}.{}", table, key);
    error = fmt::format("{} for key `{}`", what, path);
}

void Writer::header(std::string_view path, bool array_element) {
    // A blank line separates tables, but the text does not begin with one. The path is written as
    // given, without quoting.
    if (!out.empty()) out += '\n';
    out += array_element ? "[[" : "[";
    out += path;
    out += array_element ? "]]\n" : "]\n";
}

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A basic string: quotes, backslashes and control characters are escaped, everything else is
// written as is, so every text survives a round trip.
void write_text(Writer& w, std::string& out, std::string_view v) {
    if (!is_valid_utf8(v)) {
        // Nothing is appended here, which leaves the key without a value in the text; the recorded
        // error is the only sign that the text must be thrown away.
        w.fail("text is not valid UTF-8");
        return;
    }
    toml::append_string(out, v);
}

// Zero or one element on one line; two or more one per line, indented, each with a comma.
void write_text_list(Writer& w, std::string& out, const std::vector<std::string>& v) {
    if (v.size() < 2) {
        out += '[';
        if (!v.empty()) write_text(w, out, v.front());
        out += ']';
        return;
    }
    // TOML allows a comma after the last element of an array, so the last line needs no special
    // case.
    out += "[\n";
    for (const auto& item : v) {
        out += "    ";
        write_text(w, out, item);
        out += ",\n";
    }
    out += ']';
}

Failure TextMapCodec::read(const Node& n, value_type& out, const KeyPath& at) {
    if (n.kind != Node::Kind::Table) return invalid_type(n, "a map", at);
    // Collected aside, so a value that is not a string leaves the caller's map untouched.
    value_type read;
    for (const auto& entry : n.entries) {
        std::string text;
        if (auto f = read_text(entry.value, text, KeyPath{&at, entry.key, 0, at.concealed()})) return f;
        read[entry.key] = std::move(text);
    }
    out = std::move(read);
    return {};
}

void TextMapCodec::write(Writer& w, std::string& out, const value_type& v) {
    // Gives an inline table such as { "a" = "1", "b" = "2" }, or {} for an empty map. Names are
    // written as quoted strings too, so one that contains a dot or a space stays a single key.
    out += '{';
    bool first = true;
    for (const auto& [name, text] : v) {
        out += first ? " " : ", ";
        first = false;
        write_text(w, out, name);
        out += " = ";
        write_text(w, out, text);
    }
    out += v.empty() ? "}" : " }";
}

void write_text_list_one_line(Writer& w, std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        write_text(w, out, v[i]);
    }
    out += ']';
}

void write_signed(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error code is not looked at.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// TOML integers are signed 64-bit: a larger unsigned value cannot be written, and writing it
// anyway would leave a document that no longer reads.
void write_unsigned(Writer& w, std::string& out, std::uint64_t v, std::string_view type_name) {
    // 9223372036854775807 is still written; 9223372036854775808 is refused.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        w.fail(fmt::format("out-of-range value {} for {} type", v, type_name));
        return;
    }
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Shortest digits that read back as the same double, with ".0" after a whole number so the value
// stays a float.
void write_float(std::string& out, double v) { toml::append_float(out, v); }

// ---- records ----------------------------------------------------------------------------------

// Keys are read in document order, so the first fault in the text is the one reported; after
// them, the first missing required key in declaration order.
Failure read_record(const RecordInfo& info, const Node& node, void* record, const KeyPath& at) {
    // Fields are stored straight into the record, so after a failure it may be half filled. The
    // typed callers that start a read, such as read<R>, use a fresh local record and drop it on
    // failure.
    const auto& fields = info.fields;
    if (node.kind == Node::Kind::Table) {
        // Indexed by field position. record_info checks at compile time that a record has no more
        // than MAX_FIELDS fields; a RecordInfo made another way must keep to that limit, or the
        // marks would land outside the array.
        std::array<bool, MAX_FIELDS> seen{};
        for (const auto& entry : node.entries) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != entry.key) continue;
                seen[i] = true;
                // Named rather than temporary, though it need only outlive the read call: paths
                // built further down point back to it.
                const KeyPath here{&at, fields[i].key, 0, fields[i].conceal};
                if (auto f = fields[i].read(entry.value, record, here)) return f;
                break;
            }
        }
        // A key counts as seen by its presence alone, so an optional one that is absent simply
        // leaves the record's starting value in place.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) return missing_field(fields[i].key, node, at);
        }
        return {};
    }
    if (node.kind == Node::Kind::Array) {
        // Values are matched by position. With two required fields followed by an optional one,
        // one element fails with "invalid length 1", two are enough, and a fourth is ignored.
        const std::size_t length = node.items.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < length) {
                if (auto f = fields[i].read(node.items[i], record, KeyPath{&at, {}, i, fields[i].conceal})) return f;
            } else if (fields[i].required) {
                return invalid_length(length, fmt::format("struct {} with {} elements", info.name, fields.size()), node,
                                      at);
            }
        }
        return {};
    }
    return invalid_type(node, fmt::format("struct {}", info.name), at);
}

const Node* find(const Node& table, std::string_view key) {
    if (table.kind != Node::Kind::Table) return nullptr;
    // The first entry with the key wins. The result points into the tree, so it is valid only
    // while the tree lives unchanged.
    for (const auto& entry : table.entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

const Node* find(const Node& root, std::initializer_list<std::string_view> path) {
    // An empty path yields the root itself. The walk stops at the first missing step, because the
    // next look-up needs a node to search.
    const Node* n = &root;
    for (auto key : path) {
        n = find(*n, key);
        if (n == nullptr) return nullptr;
    }
    return n;
}

const std::string* find_text(const Node& root, std::initializer_list<std::string_view> path) {
    const Node* n = find(root, path);
    return n != nullptr && n->kind == Node::Kind::String ? &n->text : nullptr;
}

namespace {

std::string child_path(std::string_view parent, std::string_view key) {
    std::string path;
    path.reserve(parent.size() + key.size() + 1);
    // Below the document's root the parent is empty and the key stands alone; otherwise "a" and
    // "b" give "a.b".
    if (!parent.empty()) {
        path += parent;
        path += '.';
    }
    path += key;
    return path;
}

// Plain keys in declaration order; an empty list of records stays in its place as [].
std::string plain_keys(const RecordInfo& info, Writer& w, const std::string& path, const void* record) {
    std::string body;
    // Set before any value is written, since Writer::fail reads it. Sub-tables overwrite it later,
    // which does no harm because they are written after this body is complete.
    w.table = path;
    for (const auto& field : info.fields) {
        switch (field.shape) {
            case Shape::OptionalPlain:
                // Leaves the switch, not the loop: an absent optional value gets no line, and the
                // next field follows.
                if (!field.present(record)) break;
                [[fallthrough]];
            case Shape::Plain:
                w.key = field.key;
                body += field.key;
                body += " = ";
                field.write_value(w, body, record);
                body += '\n';
                break;
            case Shape::RecordList:
                // A list with elements is left to sub_tables, which writes them as [[path]]
                // tables. An empty one has no such table, so without this line its key would
                // vanish and a required list would be reported missing on reading back.
                if (field.present(record)) break;
                body += field.key;
                body += " = []\n";
                break;
            case Shape::Record:
            case Shape::OptionalRecord: break;
        }
    }
    return body;
}

bool has_sub_tables(const RecordInfo& info, const void* record) {
    for (const auto& field : info.fields) {
        if (field.shape == Shape::Record) return true;
        // The shape is tested first because plain fields have a null present function.
        const bool may_hold_one = field.shape == Shape::OptionalRecord || field.shape == Shape::RecordList;
        if (may_hold_one && field.present(record)) return true;
    }
    return false;
}

void sub_tables(const RecordInfo& info, Writer& w, const std::string& path, const void* record) {
    for (const auto& field : info.fields) {
        // Sub-tables come after the record's plain keys: in TOML a key belongs to the last header
        // above it, so a plain key written later would land in the wrong table. Absent optional
        // records and empty lists are passed over.
        if (field.write_tables == nullptr) continue;
        if (field.shape != Shape::Record && !field.present(record)) continue;
        field.write_tables(w, child_path(path, field.key), record);
    }
}

}  // namespace

void write_table(const RecordInfo& info, Writer& w, const std::string& path, const void* record) {
    const std::string body = plain_keys(info, w, path, record);
    // With only a sub-record b, table a needs no header, as [a.b] already implies it. With neither
    // keys nor sub-tables the header is still written, otherwise an optional record that is
    // present but empty would read back as absent.
    if (!body.empty() || !has_sub_tables(info, record)) {
        w.header(path, false);
        w.out += body;
    }
    sub_tables(info, w, path, record);
}

void write_element(const RecordInfo& info, Writer& w, const std::string& path, const void* record) {
    const std::string body = plain_keys(info, w, path, record);
    // Written even when the body is empty, unlike in write_table: the [[path]] line is what
    // creates the element. Without it the element would be lost, or its sub-tables would attach to
    // the one before.
    w.header(path, true);
    w.out += body;
    sub_tables(info, w, path, record);
}

}  // namespace vellomar::core::record
