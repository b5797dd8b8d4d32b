#include "core/toml_edit.hpp"

#include "core/toml.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <span>

namespace vellomar::core::toml {
namespace {

using tree::Node;
using Kind = Node::Kind;

// How a table is written; the reader places each table at its first byte, which tells.
enum class Form : std::uint8_t { Root, Header, Implicit, Inline, Dotted };

const Node* find(const Node& table, std::string_view key) {
    for (const auto& e : table.entries) {
        if (e.key == key) return &e.value;
    }
    return nullptr;
}

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto dot = path.find('.');
        parts.push_back(path.substr(0, dot));
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    return parts;
}

// An edit the shape of the document does not allow.
std::unexpected<Error> refuse(std::string what) { return fail(Error::config(std::move(what))); }

class Editor {
public:
    Editor(std::string_view text, const Node& root) : text_(text), root_(root), out_(text) {}

    Form form(const Node& table) const {
        if (&table == &root_) return Form::Root;
        const char c = text_[table.begin];
        if (c == '{') return Form::Inline;
        if (c != '[') return Form::Dotted;
        // A table only named as the parent in a [header] is placed at that header, as is the
        // child the header defines.
        for (const auto& e : table.entries) {
            if (e.value.begin == table.begin && (e.value.kind == Kind::Table || e.value.kind == Kind::Array)) {
                return Form::Implicit;
            }
        }
        return Form::Header;
    }

    static bool is_table_array(const Node& n) {
        return n.kind == Kind::Array && !n.items.empty() && n.items.front().kind == Kind::Table &&
               n.items.front().begin == n.begin;
    }

    void replace(std::size_t begin, std::size_t end, std::string_view with) { out_.replace(begin, end - begin, with); }

    // `line` on a line of its own at `at` (the start of a line or the end of the document).
    void insert_line(std::size_t at, std::string_view line) {
        std::string text;
        if (at > 0 && out_[at - 1] != '\n') text += '\n';
        text += line;
        text += '\n';
        out_.insert(at, text);
    }

    std::size_t after_line(std::size_t at) const {
        const auto nl = text_.find('\n', at);
        return nl == std::string_view::npos ? text_.size() : nl + 1;
    }
    std::size_t line_start(std::size_t at) const {
        const auto nl = text_.rfind('\n', at == 0 ? 0 : at - 1);
        return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
    }

    // A key line for a table given by a header (or the root): after the last line holding one of
    // its values, else right after its header (before the first header for the root).
    void insert_in_section(const Node& table, std::string_view line) {
        const bool root = &table == &root_;
        const std::size_t from = root ? 0 : table.end;
        std::size_t to = text_.size();
        headers_after(root_, from, to);
        std::size_t last = 0;
        bool any = false;
        last_value_end(root_, from, to, last, any);
        if (any) insert_line(after_line(last), line);
        else if (root) insert_line(to == text_.size() ? to : line_start(to), line);
        else insert_line(after_line(table.end), line);
    }

    // `pair` inside the braces of an inline table, after its last pair.
    void insert_inline(const Node& table, std::string_view pair) {
        if (table.entries.empty()) {
            // The spacing a person left inside the braces stays: "{}" gets a space either side,
            // "{  }" keeps its spaces and the pair goes after them.
            const std::size_t close = table.end - 1;
            if (close == table.begin + 1) out_.insert(close, fmt::format(" {} ", pair));
            else out_.insert(close, fmt::format("{} ", pair));
            return;
        }
        std::size_t at = table.end - 1;  // the closing brace
        while (at > table.begin && (text_[at - 1] == ' ' || text_[at - 1] == '\t')) --at;
        out_.insert(at, fmt::format(", {}", pair));
    }

    // Where a table's nearest enclosing table that can take a new line or pair is, and the keys
    // from there to the table.
    std::size_t container(const std::vector<const Node*>& chain) const {
        std::size_t i = chain.size() - 1;
        while (i > 0 && form(*chain[i]) == Form::Dotted) --i;
        return i;
    }

    // A new table with its first key at the end of the document.
    void append_table(std::string_view path, std::string_view pair) {
        if (!out_.empty() && out_.back() != '\n') out_ += '\n';
        if (!out_.empty()) out_ += '\n';
        out_ += fmt::format("[{}]\n{}\n", path, pair);
    }

    Result<std::string> finish() {
        if (auto check = parse(out_); !check) {
            return refuse(fmt::format("the edit would leave a document that does not read: {}", check.error().detail()));
        }
        return std::move(out_);
    }

    std::string_view text() const { return text_; }

    // The first [header] or [[header]] of the document after `at`, or the end of the document.
    std::size_t next_header(std::size_t at) const {
        std::size_t to = text_.size();
        headers_after(root_, at + 1, to);
        return to;
    }

    // The lines of the section whose header is at `begin`: the header line through the line of
    // its last value (comments and blank lines after it belong to what follows).
    std::pair<std::size_t, std::size_t> section_lines(std::size_t begin) const {
        const std::size_t to = next_header(begin);
        std::size_t last = 0;
        bool any = false;
        last_value_end(root_, begin + 1, to, last, any);
        return {line_start(begin), after_line(any ? last : begin)};
    }

private:
    std::string_view text_;
    const Node& root_;
    std::string out_;

    void headers_after(const Node& n, std::size_t from, std::size_t& to) const {
        for (const auto& e : n.entries) {
            const Node& v = e.value;
            if ((v.kind == Kind::Table || is_table_array(v)) && text_[v.begin] == '[' && v.begin >= from && v.begin < to) {
                to = v.begin;
            }
            if (v.kind == Kind::Table) headers_after(v, from, to);
            if (is_table_array(v)) {
                for (const auto& item : v.items) {
                    if (item.begin >= from && item.begin < to) to = item.begin;
                    headers_after(item, from, to);
                }
            }
        }
    }

    void last_value_end(const Node& n, std::size_t from, std::size_t to, std::size_t& last, bool& any) const {
        const auto visit = [&](const Node& v) {
            if (v.begin >= from && v.begin < to) {
                last = std::max<std::size_t>(last, v.end);
                any = true;
            }
            last_value_end(v, from, to, last, any);
        };
        for (const auto& e : n.entries) visit(e.value);
        for (const auto& item : n.items) visit(item);
    }
};

Result<std::string> checked(std::string out) {
    if (auto check = parse(out); !check)
        return refuse(fmt::format("the edit would leave a document that does not read: {}", check.error().detail()));
    return out;
}

struct Located {
    std::vector<const Node*> chain;  // root first; shorter than the path when a table is absent
    std::vector<std::string_view> path;
};

Located locate(const Node& root, std::string_view table) {
    Located at{{&root}, split_path(table)};
    for (const auto part : at.path) {
        const Node* child = find(*at.chain.back(), part);
        if (child == nullptr) break;
        at.chain.push_back(child);
        if (child->kind != Kind::Table) break;
    }
    return at;
}

// The end of a value, or of the last value a dotted-key table holds.
std::size_t subtree_end(const Node& n) {
    std::size_t end = n.end;
    for (const auto& e : n.entries) end = std::max(end, subtree_end(e.value));
    return end;
}

std::string dotted(std::span<const std::string_view> keys, std::string_view key) {
    std::string out;
    for (const auto k : keys) {
        append_key(out, k);
        out += '.';
    }
    append_key(out, key);
    return out;
}

// Where the pieces of a table written with headers are: its own header (unless only its sub-
// tables name it) and those of its sub-tables and arrays of tables, at any depth.
void header_starts(const Editor& edit, const Node& table, std::vector<std::size_t>& out) {
    if (edit.text()[table.begin] == '[' && edit.form(table) == Form::Header) out.push_back(table.begin);
    for (const auto& e : table.entries) {
        const Node& v = e.value;
        if (v.kind == Kind::Table && edit.text()[v.begin] == '[') header_starts(edit, v, out);
        if (Editor::is_table_array(v))
            for (const auto& item : v.items) header_starts(edit, item, out);
    }
}

// The values of a table written with dotted keys, each on a line of its own.
void dotted_leaves(const Editor& edit, const Node& table, std::vector<const Node*>& out) {
    for (const auto& e : table.entries) {
        if (e.value.kind == Kind::Table && edit.form(e.value) == Form::Dotted) dotted_leaves(edit, e.value, out);
        else out.push_back(&e.value);
    }
}

}  // namespace

Value Value::text(std::string_view v) {
    Value out;
    out.valid_ = is_valid_utf8(v);
    if (out.valid_) append_string(out.toml_, v);
    return out;
}

Value Value::integer(std::int64_t v) {
    Value out;
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.toml_.assign(buf, end);
    return out;
}

Value Value::boolean(bool v) {
    Value out;
    out.toml_ = v ? "true" : "false";
    return out;
}

Value Value::floating(double v) {
    Value out;
    append_float(out.toml_, v);
    return out;
}

Value Value::texts(const std::vector<std::string>& v) {
    Value out;
    out.toml_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.toml_ += ", ";
        if (!is_valid_utf8(v[i])) out.valid_ = false;
        else append_string(out.toml_, v[i]);
    }
    out.toml_ += ']';
    return out;
}

Result<std::string> set_key(std::string_view document, std::string_view table, std::string_view key,
                            const Value& value, std::optional<std::size_t> position) {
    if (!value.valid()) return refuse(fmt::format("the value for `{}` is not valid UTF-8", key));
    auto doc = parse(document);
    if (!doc) return fail(std::move(doc.error()));
    const auto at = locate(*doc, table);
    Editor edit(document, *doc);
    const std::string pair = fmt::format("{} = {}", dotted({}, key), value.toml());
    const auto& chain = at.chain;
    const Node& target = *chain.back();
    const std::string table_path =
        at.path.empty() ? std::string() : dotted(std::span(at.path).first(at.path.size() - 1), at.path.back());

    if (chain.size() < at.path.size() + 1 || target.kind != Kind::Table) {
        if (chain.size() == at.path.size() + 1) {
            // The whole path exists but names a value: only the positional form takes an edit.
            if (target.kind != Kind::Array || !position || Editor::is_table_array(target)) {
                return refuse(fmt::format("`{}` is not a table", table));
            }
            if (*position >= target.items.size()) {
                return refuse(fmt::format("`{}` has no element {} for `{}`", table, *position, key));
            }
            const Node& item = target.items[*position];
            edit.replace(item.begin, item.end, value.toml());
            return edit.finish();
        }
        if (target.kind != Kind::Table) return refuse(fmt::format("`{}` is not a table", table));
        // The table is absent: a new one at the end of the document.
        edit.append_table(table_path, pair);
        return edit.finish();
    }

    if (const Node* existing = find(target, key)) {
        const bool holds_table = (existing->kind == Kind::Table && edit.form(*existing) != Form::Inline) ||
                                 Editor::is_table_array(*existing);
        if (holds_table) return refuse(fmt::format("`{}` in `{}` holds a table, not a value", key, table));
        edit.replace(existing->begin, existing->end, value.toml());
        return edit.finish();
    }

    switch (edit.form(target)) {
        case Form::Root:
        case Form::Header: edit.insert_in_section(target, pair); break;
        case Form::Inline: edit.insert_inline(target, pair); break;
        // Its only header names a sub-table: the table gets a header of its own.
        case Form::Implicit: edit.append_table(table_path, pair); break;
        case Form::Dotted: {
            const std::size_t outer = edit.container(chain);
            const std::string line =
                fmt::format("{} = {}", dotted(std::span(at.path).subspan(outer), key), value.toml());
            if (edit.form(*chain[outer]) == Form::Inline) edit.insert_inline(*chain[outer], line);
            else edit.insert_in_section(*chain[outer], line);
            break;
        }
    }
    return edit.finish();
}

Result<std::string> set_key_in_element(std::string_view document, std::string_view array, std::size_t index,
                                       std::string_view key, const Value& value) {
    if (!value.valid()) return refuse(fmt::format("the value for `{}` is not valid UTF-8", key));
    auto doc = parse(document);
    if (!doc) return fail(std::move(doc.error()));
    const auto at = locate(*doc, array);
    if (at.chain.size() != at.path.size() + 1 || at.chain.back()->kind != Kind::Array)
        return refuse(fmt::format("`{}` is not an array of tables", array));
    const Node& list = *at.chain.back();
    if (index >= list.items.size() || list.items[index].kind != Kind::Table)
        return refuse(fmt::format("`{}` has no table at element {}", array, index));
    const Node& target = list.items[index];
    Editor edit(document, *doc);
    if (const Node* existing = find(target, key)) {
        const bool holds_table = (existing->kind == Kind::Table && edit.form(*existing) != Form::Inline) ||
                                 Editor::is_table_array(*existing);
        if (holds_table) return refuse(fmt::format("`{}` in `{}` holds a table, not a value", key, array));
        edit.replace(existing->begin, existing->end, value.toml());
        return edit.finish();
    }
    const std::string pair = fmt::format("{} = {}", dotted({}, key), value.toml());
    switch (edit.form(target)) {
        case Form::Header: edit.insert_in_section(target, pair); break;
        case Form::Inline: edit.insert_inline(target, pair); break;
        default: return refuse(fmt::format("element {} of `{}` is not written as a table of its own", index, array));
    }
    return edit.finish();
}

Result<std::string> append_element(std::string_view document, std::string_view array,
                                   const std::vector<std::pair<std::string, Value>>& pairs) {
    for (const auto& [k, v] : pairs)
        if (!v.valid()) return refuse(fmt::format("the value for `{}` is not valid UTF-8", k));
    auto doc = parse(document);
    if (!doc) return fail(std::move(doc.error()));
    const auto at = locate(*doc, array);
    const std::string path = at.path.empty() ? std::string() : dotted(std::span(at.path).first(at.path.size() - 1), at.path.back());
    if (path.empty()) return refuse("an array of tables needs a name");
    std::string out(document);
    const bool present = at.chain.size() == at.path.size() + 1;
    if (present) {
        const Node& list = *at.chain.back();
        if (list.kind != Kind::Array) return refuse(fmt::format("`{}` is not an array of tables", array));
        if (!Editor::is_table_array(list) && document[list.begin] == '[') {
            // Written inline (its values may be of any kind): one more inline table before the
            // closing bracket.
            std::string table = "{ ";
            for (std::size_t i = 0; i < pairs.size(); ++i)
                table += fmt::format("{}{} = {}", i ? ", " : "", dotted({}, pairs[i].first), pairs[i].second.toml());
            table += " }";
            if (list.items.empty()) out.insert(list.end - 1, table);
            else out.insert(list.items.back().end, ", " + table);
            return checked(std::move(out));
        }
        if (!Editor::is_table_array(list)) return refuse(fmt::format("`{}` is not an array of tables", array));
    } else if (at.chain.size() > 1 && at.chain.back()->kind != Kind::Table) {
        return refuse(fmt::format("`{}` is not an array of tables", array));
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!out.empty()) out += '\n';
    out += fmt::format("[[{}]]\n", path);
    for (const auto& [k, v] : pairs) out += fmt::format("{} = {}\n", dotted({}, k), v.toml());
    return checked(std::move(out));
}

Result<std::string> remove_key(std::string_view document, std::string_view table, std::string_view key) {
    auto doc = parse(document);
    if (!doc) return fail(std::move(doc.error()));
    const auto at = locate(*doc, table);
    const auto& chain = at.chain;
    if (chain.size() < at.path.size() + 1) return std::string(document);
    const Node& target = *chain.back();
    if (target.kind != Kind::Table) return refuse(fmt::format("`{}` is not a table", table));
    const Node* v = find(target, key);
    if (v == nullptr) return std::string(document);
    Editor edit(document, *doc);
    if ((v->kind == Kind::Table && edit.form(*v) != Form::Inline) || Editor::is_table_array(*v)) {
        return refuse(fmt::format("`{}` in `{}` holds a table, not a value", key, table));
    }
    const Form form = edit.form(target);
    if (form == Form::Inline) {
        // The pair and the comma that separates it from its neighbour.
        const auto it = std::find_if(target.entries.begin(), target.entries.end(), [&](const auto& e) { return &e.value == v; });
        if (target.entries.size() == 1) {
            edit.replace(target.begin + 1, target.end - 1, "");
        } else if (it != target.entries.begin()) {
            // From the end of the previous pair, over the comma and "key = ".
            edit.replace(subtree_end(std::prev(it)->value), v->end, "");
        } else {
            std::size_t from = target.begin + 1;
            while (document[from] == ' ' || document[from] == '\t') ++from;
            std::size_t to = v->end;
            while (document[to] == ' ' || document[to] == '\t') ++to;
            if (document[to] == ',') ++to;
            while (document[to] == ' ' || document[to] == '\t') ++to;
            edit.replace(from, to, "");
        }
        return edit.finish();
    }
    if (form == Form::Dotted && edit.form(*chain[edit.container(chain)]) == Form::Inline) {
        return refuse(fmt::format("`{}` in `{}` sits in a dotted key of an inline table; edit it by hand", key, table));
    }
    edit.replace(edit.line_start(v->begin), edit.after_line(v->end), "");
    return edit.finish();
}

}  // namespace vellomar::core::toml

namespace vellomar::core::toml {

Result<std::string> remove_table(std::string_view document, std::string_view table) {
    auto doc = parse(document);
    if (!doc) return fail(std::move(doc.error()));
    const auto at = locate(*doc, table);
    if (at.path.empty()) return refuse("the root table cannot be removed");
    if (at.chain.size() < at.path.size() + 1) return std::string(document);
    const Node& target = *at.chain.back();
    if (target.kind != Kind::Table) return refuse(fmt::format("`{}` is not a table", table));
    Editor edit(document, *doc);
    const Form form = edit.form(target);
    if (form == Form::Inline) {
        const std::string parent = at.path.size() == 1 ? std::string() : std::string(table.substr(0, table.rfind('.')));
        return remove_key(document, parent, at.path.back());
    }
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    if (form == Form::Dotted) {
        if (edit.form(*at.chain[edit.container(at.chain)]) == Form::Inline)
            return refuse(fmt::format("`{}` sits in a dotted key of an inline table; edit it by hand", table));
        std::vector<const Node*> leaves;
        dotted_leaves(edit, target, leaves);
        // Each value's own line, from the start of its key to the end of its value.
        for (const auto* leaf : leaves) {
            std::size_t start = leaf->begin;
            while (start > 0 && document[start - 1] != '\n') --start;
            std::size_t end = subtree_end(*leaf);
            while (end < document.size() && document[end] != '\n') ++end;
            cuts.emplace_back(start, end < document.size() ? end + 1 : end);
        }
    } else {
        std::vector<std::size_t> starts;
        header_starts(edit, target, starts);
        for (const auto begin : starts) cuts.push_back(edit.section_lines(begin));
    }
    std::sort(cuts.begin(), cuts.end());
    std::string out;
    std::size_t from = 0;
    for (auto [begin, end] : cuts) {
        if (begin < from) begin = from;
        if (end <= begin) continue;
        // The blank line that set a removed section apart goes with it when nothing follows it
        // but another blank line or the end.
        if (begin >= 2 && begin > from && document[begin - 1] == '\n' && document[begin - 2] == '\n' &&
            (end == document.size() || document[end] == '\n'))
            --begin;
        out.append(document.substr(from, begin - from));
        from = end;
    }
    out.append(document.substr(from));
    return checked(std::move(out));
}

}  // namespace vellomar::core::toml
