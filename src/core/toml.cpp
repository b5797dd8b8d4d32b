/*
 * Turns TOML text into a tree of nodes in one forward pass, and writes strings, floats and keys
 * back as TOML. The loop in run reads a header or a key/value pair at a time: a header chooses the
 * table that later pairs go into, and a value recurses for arrays and inline tables. The reading
 * methods share the offset p_ and return false once an error is recorded; the first error is kept,
 * and run gives it a line and column. Table and array nodes carry origin marks while reading, and
 * these are zeroed before the tree is returned.
 */
#include "core/toml.hpp"

#include "core/time.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <vector>

namespace vellomar::core::toml {
namespace {

using tree::Entry;
using tree::Node;
using Kind = Node::Kind;

// Deep enough for any document a person writes; shallow enough that everything walking the tree
// recursively (the typed readers, destructors) stays far from the end of the stack.
constexpr std::size_t MAX_DEPTH = 128;

// While reading, a table or array keeps how it came to be in its otherwise unused `integer`: the
// rules on defining a table twice depend on it. Cleared before the tree is handed out.
constexpr std::int64_t INLINE = 0;    // a table written inline (closed once read), a plain array
constexpr std::int64_t IMPLICIT = 1;  // a table named only as the parent in a [header]
constexpr std::int64_t HEADER = 2;    // a table defined by its own [header]
constexpr std::int64_t DOTTED = 3;    // a table made by a dotted key
// Has the same number as IMPLICIT, so a mark means something only together with the node's kind;
// test both.
constexpr std::int64_t TABLE_ARRAY = 1;  // an array made by [[header]]s

// A byte-order mark may open the document; it is neither read nor counted as a column.
constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool is_bare_key_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Line feed and carriage return count as control characters here, so callers that allow line
// breaks must look for them first.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// One part of a dotted key. The name views the document or an entry of unescaped_, without quotes;
// begin and end are byte offsets that include the quotes.
struct KeyPart {
    std::string_view name;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Serves one document: it only views the text, which must outlive it, and run moves the finished
// tree out.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Result<Node> run();

private:
    std::string_view s_;
    // Byte offset of the next unread character.
    std::size_t p_ = 0;
    // Where position() last stopped: values are placed in document order, so counting lines
    // and columns from there keeps placing every value linear in the document's length.
    mutable std::size_t counted_ = 0;
    mutable std::uint32_t line_ = 1;
    mutable std::uint32_t column_ = 1;
    Node root_;
    bool failed_ = false;
    std::size_t error_at_ = 0;
    std::string error_;
    // Works as a stack, since an inline table inside a value reads keys while outer ones may be in
    // use. Each user notes the size before reading and cuts back to it afterwards.
    std::vector<KeyPart> keys_;         // the dotted keys being read, innermost last
    // A deque keeps earlier strings in place when one is appended, so the views in keys_ stay
    // valid; a vector would move them.
    std::deque<std::string> unescaped_;  // names of quoted keys that held escapes
    // Reused by key() and number() to save allocations; its content lasts only until the next of
    // them runs.
    std::string scratch_;

    // Gives -1 past the end, so looking several characters ahead needs no length check. Bytes come
    // back as 0 to 255 and cannot be mistaken for it.
    int at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1; }
    bool eof() const { return p_ >= s_.size(); }

    // Returns false so that callers can report and leave in one statement. Later errors are
    // ignored, as they would only follow from the first.
    bool fail(std::size_t at, std::string what) {
        if (!failed_) {
            failed_ = true;
            error_at_ = at;
            error_ = std::move(what);
        }
        return false;
    }
    // "expected X" with what stands there instead.
    bool expected(std::string_view what) {
        std::string found;
        const int c = at(p_);
        if (c < 0) found = "the end of the document";
        else if (c == '\n' || c == '\r') found = "a line break";
        else if (c >= 0x20 && c < 0x7f) found = fmt::format("'{}'", static_cast<char>(c));
        else if (c < 0x80) found = fmt::format("the control character 0x{:02X}", c);
        else if (const std::size_t len = utf8_char(p_); len > 0) found = fmt::format("'{}'", s_.substr(p_, len));
        else found = "invalid UTF-8";
        return fail(p_, fmt::format("expected {}, found {}", what, found));
    }

    std::pair<std::uint32_t, std::uint32_t> position(std::size_t at) const;
    void place(Node& n, std::size_t begin) const {
        const auto [line, column] = position(begin);
        // The narrowing is lossless because run refuses documents whose size does not fit in 32
        // bits.
        n.begin = static_cast<std::uint32_t>(begin);
        n.line = line;
        n.column = column;
    }
    void make_table(Node& n, std::int64_t origin, std::size_t begin, std::size_t end) const {
        n.kind = Kind::Table;
        n.integer = origin;
        place(n, begin);
        n.end = static_cast<std::uint32_t>(end);
    }

    std::size_t utf8_char(std::size_t i) const;
    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
    }
    bool newline();
    bool comment();
    bool line_end();
    bool skip_ws_newlines_comments();

    bool header(Node*& table, std::size_t& depth);
    bool keyval(Node& table, std::size_t depth);
    bool key();
    bool value(Node& out, std::size_t depth);
    bool array(Node& out, std::size_t depth);
    bool inline_table(Node& out, std::size_t depth);
    bool string_body(std::string& out, char quote, bool multiline);
    bool escape(std::string& out, bool multiline);
    bool string_value(Node& out);
    bool word(Node& out, std::string_view word);
    bool number(Node& out);
    bool date_time(Node& out);
};

// Line and column (in characters) of a byte offset. The end of the document is placed just after
// its last character, on that character's line, which is where a reader left off.
std::pair<std::uint32_t, std::uint32_t> Reader::position(std::size_t at) const {
    if (at >= s_.size() && !s_.empty()) {
        // Steps back over continuation bytes to the start of the last character. For the text "a="
        // offset 2 becomes offset 1, column 2, and the answer is column 3.
        std::size_t last = s_.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(s_[last]) & 0xC0) == 0x80) --last;
        const auto [line, column] = position(last);
        return {line, column + 1};
    }
    // The cache only runs forward; an offset behind it, as an error at the start of a construct
    // can be, restarts the count from the top.
    if (at < counted_) {
        counted_ = 0;
        line_ = 1;
        column_ = 1;
    }
    if (counted_ == 0 && s_.starts_with(BOM)) counted_ = std::min(at, BOM.size());
    for (; counted_ < at; ++counted_) {
        const auto c = static_cast<unsigned char>(s_[counted_]);
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if ((c & 0xC0) != 0x80) {
            // Continuation bytes add nothing, so a two-byte character takes one column.
            ++column_;
        }
    }
    return {line_, column_};
}

// Length of the well-formed UTF-8 character at `i`, 0 when the bytes there are not one.
std::size_t Reader::utf8_char(std::size_t i) const {
    const auto b = static_cast<unsigned char>(s_[i]);
    // The first byte only suggests a length. A stray continuation byte gets length 1 and is then
    // turned down by the validity check.
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > s_.size() || !is_valid_utf8(s_.substr(i, len))) return 0;
    return len;
}

bool Reader::newline() {
    if (at(p_) == '\n') {
        ++p_;
        return true;
    }
    if (at(p_) == '\r' && at(p_ + 1) == '\n') {
        p_ += 2;
        return true;
    }
    if (at(p_) == '\r') return fail(p_, "carriage return not followed by a line feed");
    return expected("a line break");
}

bool Reader::comment() {
    ++p_;  // '#'
    while (p_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[p_]);
        // Stops on the line break without consuming it; the caller does that. A lone carriage
        // return is no line break and ends up as a control character error below.
        if (c == '\n' || (c == '\r' && at(p_ + 1) == '\n')) return true;
        if (c >= 0x80) {
            const std::size_t len = utf8_char(p_);
            if (len == 0) return fail(p_, "invalid UTF-8 in a comment");
            p_ += len;
            continue;
        }
        if (is_control(c)) return fail(p_, fmt::format("control character 0x{:02X} in a comment", c));
        ++p_;
    }
    return true;
}

// After a key/value pair or a header: spaces, a comment, then a line break or the end.
bool Reader::line_end() {
    skip_ws();
    if (at(p_) == '#' && !comment()) return false;
    if (eof()) return true;
    if (at(p_) != '\n' && at(p_) != '\r') return expected("a line break");
    return newline();
}

// Used between array elements, which may spread over lines. Inline tables call skip_ws between
// their pairs instead, so a line break there is an error.
bool Reader::skip_ws_newlines_comments() {
    for (;;) {
        skip_ws();
        const int c = at(p_);
        if (c == '#') {
            if (!comment()) return false;
        } else if (c == '\n' || c == '\r') {
            if (!newline()) return false;
        } else {
            return true;
        }
    }
}

// A dotted key, each part appended to keys_; the spaces after it are skipped.
bool Reader::key() {
    // Each round reads one part: a . "b.c" gives the two parts a and b.c, since a dot inside
    // quotes belongs to the name.
    for (;;) {
        const std::size_t begin = p_;
        const int c = at(p_);
        if (c == '"') {
            ++p_;
            scratch_.clear();
            if (!string_body(scratch_, '"', false)) return false;
            // p_ is already past the closing quote, so both quotes come off the length: "ab"
            // starting at 0 leaves p_ at 4 and a length of 2.
            const std::string_view raw = s_.substr(begin + 1, p_ - begin - 2);
            // Most quoted keys hold no escape: their name is their text.
            if (raw == scratch_) keys_.push_back({raw, begin, p_});
            else keys_.push_back({unescaped_.emplace_back(scratch_), begin, p_});
        } else if (c == '\'') {
            ++p_;
            scratch_.clear();
            if (!string_body(scratch_, '\'', false)) return false;
            keys_.push_back({s_.substr(begin + 1, p_ - begin - 2), begin, p_});
        } else if (c >= 0 && is_bare_key_char(static_cast<unsigned char>(c))) {
            while (p_ < s_.size() && is_bare_key_char(static_cast<unsigned char>(s_[p_]))) ++p_;
            keys_.push_back({s_.substr(begin, p_ - begin), begin, p_});
        } else {
            return expected("a key");
        }
        skip_ws();
        if (at(p_) != '.') return true;
        ++p_;
        skip_ws();
    }
}

// A linear search; the pointer holds only until another entry is added to the same table, which
// may move its nodes.
Node* find(Node& table, std::string_view key) {
    for (auto& e : table.entries) {
        if (e.key == key) return &e.value;
    }
    return nullptr;
}

Node& add(Node& table, std::string_view key) {
    // Moving nodes as the vector grows is most of the cost of a table; most tables hold few keys.
    if (table.entries.empty()) table.entries.reserve(8);
    table.entries.push_back(Entry{std::string(key), Node{}});
    return table.entries.back().value;
}

// For error messages while reading: it tells the kinds of tables and arrays apart by their origin
// marks, which are gone once clear_origins has run.
std::string_view kind_name(const Node& n) {
    switch (n.kind) {
        case Kind::String: return "a string";
        case Kind::Integer: return "an integer";
        case Kind::Float: return "a float";
        case Kind::Boolean: return "a boolean";
        case Kind::DateTime: return "a date-time";
        case Kind::Array: return n.integer == TABLE_ARRAY ? "an array of tables" : "an array";
        case Kind::Table: return n.integer == INLINE ? "an inline table" : "a table";
    }
    return "a value";
}

// [a.b.c] or [[a.b.c]]: the table that the following keys go into.
bool Reader::header(Node*& table, std::size_t& depth) {
    const std::size_t begin = p_;
    // The two brackets must touch; with a space between them this is a plain header whose key then
    // fails on the second bracket.
    const bool array = at(p_ + 1) == '[';
    p_ += array ? 2 : 1;
    skip_ws();
    const std::size_t base = keys_.size();
    if (!key()) return false;
    if (array ? !(at(p_) == ']' && at(p_ + 1) == ']') : at(p_) != ']') return expected(array ? "']]'" : "']'");
    p_ += array ? 2 : 1;
    const std::size_t end = p_;
    const std::size_t count = keys_.size() - base;

    // Header paths start at the root, whatever table was current before.
    Node* t = &root_;
    depth = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const KeyPart part = keys_[base + i];
        Node* child = find(*t, part.name);
        if (child == nullptr) {
            child = &add(*t, part.name);
            // A parent has no text of its own yet, so it borrows the place of the header that
            // names it.
            make_table(*child, IMPLICIT, begin, end);
        } else if (child->kind == Kind::Array && child->integer == TABLE_ARRAY) {
            // A path through an array of tables means its newest element: after [[a]], the header
            // [a.b] adds b to the last a. The array is created together with its first element, so
            // back() has something to return. Array and element count as two levels.
            child = &child->items.back();
            ++depth;
        } else if (child->kind != Kind::Table || child->integer == INLINE) {
            return fail(part.begin, fmt::format("cannot add a table to `{}`: it is {}", part.name, kind_name(*child)));
        }
        t = child;
        if (++depth > MAX_DEPTH) return fail(begin, "tables nested too deeply");
    }
    const KeyPart last = keys_[base + count - 1];
    // Dropping the keys is fine here, as `last` is a copy and its name does not view keys_.
    keys_.resize(base);
    Node* found = find(*t, last.name);
    if (array) {
        if (found == nullptr) {
            found = &add(*t, last.name);
            found->kind = Kind::Array;
            found->integer = TABLE_ARRAY;
            place(*found, begin);
            found->end = static_cast<std::uint32_t>(end);
        } else if (found->kind != Kind::Array || found->integer != TABLE_ARRAY) {
            // An array written as a value, even an empty one, is complete and cannot be extended
            // by [[header]]s.
            return fail(begin, fmt::format("cannot define `{}` as an array of tables: it is already {}", last.name,
                                           kind_name(*found)));
        }
        make_table(found->items.emplace_back(), HEADER, begin, end);
        // Adding nodes may have moved the table the caller pointed to before, so the pointer is
        // replaced on each successful header; after a failure run stops without using it.
        table = &found->items.back();
        depth += 2;
    } else {
        if (found == nullptr) {
            found = &add(*t, last.name);
            make_table(*found, HEADER, begin, end);
        } else if (found->kind == Kind::Table && found->integer == IMPLICIT) {
            // A parent may get its own header later, but once: [a.b] and then [a] is accepted and
            // the mark becomes HEADER, so a second [a] is reported as defined twice. Its existing
            // entries stay.
            make_table(*found, HEADER, begin, end);
        } else {
            return fail(begin, found->kind == Kind::Table && found->integer != INLINE
                                   ? fmt::format("table `{}` is defined twice", last.name)
                                   : fmt::format("cannot define `{}` as a table: it is already {}", last.name,
                                                 kind_name(*found)));
        }
        table = found;
        depth += 1;
    }
    if (depth > MAX_DEPTH) return fail(begin, "tables nested too deeply");
    return true;
}

bool Reader::keyval(Node& table, std::size_t depth) {
    const std::size_t base = keys_.size();
    if (!key()) return false;
    if (at(p_) != '=') return expected("'=' after a key");
    ++p_;
    skip_ws();
    const std::size_t count = keys_.size() - base;
    // Every key part is a level: a.b.c = 1 directly under a [header] table at depth 1 puts the
    // value at depth 4. The test comes before the loop so that no over-deep chain is built.
    if (depth + count > MAX_DEPTH) return fail(keys_[base].begin, "tables nested too deeply");
    Node* t = &table;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const KeyPart part = keys_[base + i];
        Node* child = find(*t, part.name);
        if (child == nullptr) {
            child = &add(*t, part.name);
            // The DOTTED mark lets later dotted keys add to this table: a.b = 1 followed by a.c =
            // 2 fills one table a.
            make_table(*child, DOTTED, part.begin, part.end);
        } else if (child->kind != Kind::Table || child->integer != DOTTED) {
            // A table of a [header] or an inline table is complete where it is written.
            return fail(part.begin, fmt::format("cannot add keys to `{}` with a dotted key: it is {} defined elsewhere",
                                                part.name, kind_name(*child)));
        }
        t = child;
    }
    const KeyPart last = keys_[base + count - 1];
    keys_.resize(base);
    // Any earlier entry counts, whatever made it: after a.b = 1, a = 2 is a duplicate too.
    if (find(*t, last.name) != nullptr) return fail(last.begin, fmt::format("duplicate key `{}`", last.name));
    // The entry is added first and filled in place. Reading the value adds only to nodes below it,
    // so the reference stays valid meanwhile.
    return value(add(*t, last.name), depth + count);
}

// The first character decides the kind of value. Line and column are set before reading, the end
// after it; arrays and inline tables get a depth one greater, which bounds the recursion.
bool Reader::value(Node& out, std::size_t depth) {
    const std::size_t begin = p_;
    place(out, begin);
    bool ok = false;
    switch (at(p_)) {
        case '"':
        case '\'': ok = string_value(out); break;
        case 't': ok = word(out, "true"); break;
        case 'f': ok = word(out, "false"); break;
        case '[': ok = array(out, depth + 1); break;
        case '{': ok = inline_table(out, depth + 1); break;
        case '+':
        case '-':
        // The letters i and n lead to inf and nan, which number() reads along with their signed
        // forms.
        case 'i':
        case 'n':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            ok = number(out);
            break;
        default: return expected("a value");
    }
    out.end = static_cast<std::uint32_t>(p_);
    return ok;
}

bool Reader::word(Node& out, std::string_view word) {
    // Compares only the word's own length; in `truex` the x is left over and fails where the
    // caller expects a separator or the end of the line.
    if (s_.substr(p_, word.size()) != word) return fail(p_, fmt::format("expected `{}`", word));
    p_ += word.size();
    out.kind = Kind::Boolean;
    out.boolean = word == "true";
    return true;
}

bool Reader::array(Node& out, std::size_t depth) {
    if (depth > MAX_DEPTH) return fail(p_, "values nested too deeply");
    out.kind = Kind::Array;
    out.integer = INLINE;
    ++p_;
    for (;;) {
        if (!skip_ws_newlines_comments()) return false;
        // Checked before each element, so it accepts both an empty array and a comma before the
        // closing bracket, as in [1, 2, ].
        if (at(p_) == ']') break;
        if (!value(out.items.emplace_back(), depth)) return false;
        if (!skip_ws_newlines_comments()) return false;
        if (at(p_) == ',') {
            ++p_;
            continue;
        }
        if (at(p_) != ']') return expected("',' or ']' in an array");
        break;
    }
    ++p_;
    return true;
}

bool Reader::inline_table(Node& out, std::size_t depth) {
    if (depth > MAX_DEPTH) return fail(p_, "values nested too deeply");
    out.kind = Kind::Table;
    // keyval does not check the mark of the table it is given, so keys can be added while the
    // braces are open. Later headers and dotted keys reach this table from outside, see INLINE and
    // refuse.
    out.integer = INLINE;
    ++p_;
    skip_ws();
    if (at(p_) == '}') {
        ++p_;
        return true;
    }
    for (;;) {
        // After a comma a key must follow, so { a = 1, } is an error, unlike in an array.
        if (!keyval(out, depth)) return false;
        skip_ws();
        if (at(p_) == ',') {
            ++p_;
            skip_ws();
            continue;
        }
        if (at(p_) != '}') return expected("',' or '}' in an inline table");
        ++p_;
        return true;
    }
}

bool Reader::string_value(Node& out) {
    out.kind = Kind::String;
    const char quote = s_[p_];
    // An empty string "" is not taken for the start of a multi-line one, because its third
    // character is no quote; near the end of the document substr just returns less.
    const bool multiline = s_.substr(p_, 3) == (quote == '"' ? "\"\"\"" : "'''");
    p_ += multiline ? 3 : 1;
    if (multiline) {
        // A line break right after the opening quotes is not part of the text.
        if (at(p_) == '\n') ++p_;
        else if (at(p_) == '\r' && at(p_ + 1) == '\n') p_ += 2;
    }
    return string_body(out.text, quote, multiline);
}

// The body of a string after its opening quotes, up to and past the closing ones. Only a basic
// string (quote '"') has escapes.
bool Reader::string_body(std::string& out, char quote, bool multiline) {
    const bool basic = quote == '"';
    for (;;) {
        // Ordinary characters are gathered as a run and copied at once; the loop stops at whatever
        // needs a decision of its own.
        const std::size_t run = p_;
        while (p_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[p_]);
            if (c == quote || (basic && c == '\\') || c == '\n' || c == '\r' || is_control(c)) break;
            if (c < 0x80) {
                ++p_;
                continue;
            }
            const std::size_t len = utf8_char(p_);
            if (len == 0) return fail(p_, "invalid UTF-8 in a string");
            p_ += len;
        }
        out.append(s_.substr(run, p_ - run));
        const int c = at(p_);
        if (c < 0) return fail(p_, "unterminated string");
        if (c == quote) {
            if (!multiline) {
                ++p_;
                return true;
            }
            std::size_t quotes = 0;
            while (at(p_ + quotes) == quote) ++quotes;
            // One or two quotes inside a multi-line string are plain text.
            if (quotes < 3) {
                out.append(quotes, quote);
                p_ += quotes;
                continue;
            }
            // Up to two quotes may stand just before the closing three.
            if (quotes > 5) return fail(p_ + 5, "too many quotes at the end of a string");
            // With five quotes in a row the first two belong to the text and the last three close
            // the string.
            out.append(quotes - 3, quote);
            p_ += quotes;
            return true;
        }
        if (c == '\\') {
            if (!escape(out, multiline)) return false;
            continue;
        }
        if (c == '\n' || c == '\r') {
            if (!multiline) return fail(p_, "line break in a single-line string");
            if (!newline()) return false;
            // A line break is stored as a line feed alone, also when the document has carriage
            // return and line feed.
            out += '\n';
            continue;
        }
        return fail(p_, fmt::format("control character 0x{:02X} in a string", c));
    }
}

// Called with p_ on the backslash. Errors about the escape itself point back there, not at the
// character that failed.
bool Reader::escape(std::string& out, bool multiline) {
    const std::size_t begin = p_;
    ++p_;
    const int c = at(p_);
    switch (c) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
            const std::size_t digits = c == 'u' ? 4 : 8;
            char32_t code = 0;
            for (std::size_t i = 1; i <= digits; ++i) {
                const int h = at(p_ + i);
                int v = -1;
                if (h >= '0' && h <= '9') v = h - '0';
                else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
                else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
                if (v < 0) return fail(begin, fmt::format("\\{} needs {} hexadecimal digits", static_cast<char>(c), digits));
                // Eight hexadecimal digits fill exactly 32 bits, so nothing is lost before the
                // range test below.
                code = code * 16 + static_cast<char32_t>(v);
            }
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                return fail(begin, "escape names no Unicode scalar value");
            }
            utf8::append(out, code);
            // Moves from the letter to the last digit; the step after the switch goes past it.
            p_ += digits;
            break;
        }
        default: {
            // A backslash at the end of a line in a multi-line string joins the lines, dropping
            // the line break and the white space that follows.
            if (multiline && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                // Blanks may stand between the backslash and the line break, but any other
                // character there makes the escape invalid.
                skip_ws();
                if (at(p_) != '\n' && at(p_) != '\r') return fail(begin, "invalid escape sequence");
                for (;;) {
                    skip_ws();
                    // Returns directly, since p_ is already on the first character to keep and the
                    // step after the switch would lose it. Blank lines are dropped as well.
                    if (at(p_) != '\n' && at(p_) != '\r') return true;
                    if (!newline()) return false;
                }
            }
            return fail(begin, "invalid escape sequence");
        }
    }
    ++p_;
    return true;
}

// Digits with single underscores between them; returns the end, or npos when malformed.
std::size_t digits_end(std::string_view s, std::size_t i, int base) {
    const auto is_base_digit = [base](char c) {
        if (base == 16) return is_digit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        return c >= '0' && c < static_cast<char>('0' + base);
    };
    // A number part must begin with a digit: 1_000 gives 5, 12ab stops at 2, while _1, 1_ and 1__0
    // are malformed.
    if (i >= s.size() || !is_base_digit(s[i])) return std::string_view::npos;
    ++i;
    while (i < s.size()) {
        if (s[i] == '_') {
            if (i + 1 >= s.size() || !is_base_digit(s[i + 1])) return std::string_view::npos;
            i += 2;
        } else if (is_base_digit(s[i])) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

bool Reader::number(Node& out) {
    const std::size_t begin = p_;
    const auto digits_at = [&](std::size_t i, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const int c = at(i + k);
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    // Dates and times also begin with digits. Four digits and a hyphen, or two digits and a colon,
    // cannot begin a number, so this look ahead settles it.
    if ((digits_at(begin, 4) && at(begin + 4) == '-') || (digits_at(begin, 2) && at(begin + 2) == ':')) {
        return date_time(out);
    }
    std::size_t end = begin;
    // Takes everything that could belong to a number, valid or not, so that an error message shows
    // the whole token. It is never empty: the character that led here from value() is accepted by
    // this loop.
    while (end < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[end]);
        if (!(is_bare_key_char(c) || c == '.' || c == '+')) break;
        ++end;
    }
    p_ = end;
    const std::string_view token = s_.substr(begin, end - begin);
    const auto bad = [&] { return fail(begin, fmt::format("invalid number `{}`", token)); };
    const bool sign = token[0] == '+' || token[0] == '-';
    const std::string_view body = token.substr(sign ? 1 : 0);
    if (body == "inf" || body == "nan") {
        out.kind = Kind::Float;
        const double v = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
        out.floating = token[0] == '-' ? -v : v;
        return true;
    }
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        // Prefixed integers take no sign, and the digits must reach the end of the token.
        if (sign || digits_end(body, 2, base) != body.size()) return bad();
        std::uint64_t v = 0;
        for (const char c : body.substr(2)) {
            if (c == '_') continue;
            // Setting bit 0x20 turns a capital into a small letter: F becomes f, and 'f' - 'a' +
            // 10 is 15.
            const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            // The test v * base + d > max, rearranged so that it cannot overflow.
            // 0x7FFFFFFFFFFFFFFF just passes; 0x8000000000000000 fails at its last digit.
            if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - static_cast<std::uint64_t>(d)) /
                        static_cast<std::uint64_t>(base)) {
                return fail(begin, fmt::format("integer `{}` is out of range", token));
            }
            v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        }
        out.kind = Kind::Integer;
        out.integer = static_cast<std::int64_t>(v);
        return true;
    }
    std::size_t i = digits_end(body, 0, 10);
    if (i == std::string_view::npos) return bad();
    // Here i is the end of the whole part, so 0 and 0.5 pass while 012 does not.
    if (body[0] == '0' && i > 1) return bad();  // no leading zeros
    bool is_float = false;
    if (i < body.size() && body[i] == '.') {
        // Digits are required after the point, so `1.` is malformed.
        i = digits_end(body, i + 1, 10);
        if (i == std::string_view::npos) return bad();
        is_float = true;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        i = digits_end(body, i, 10);
        if (i == std::string_view::npos) return bad();
        is_float = true;
    }
    if (i != body.size()) return bad();

    // from_chars accepts neither a plus sign nor underscores: +1_000 becomes 1000. The minus is
    // kept, so the smallest 64-bit integer, which has no positive counterpart, still reads.
    scratch_.clear();
    if (token[0] == '-') scratch_ += '-';
    for (const char c : body) {
        if (c != '_') scratch_ += c;
    }
    const char* first = scratch_.data();
    const char* last = first + scratch_.size();
    if (is_float) {
        out.kind = Kind::Float;
        const auto [ptr, ec] = std::from_chars(first, last, out.floating);
        if (ec == std::errc::result_out_of_range) return fail(begin, fmt::format("float `{}` is out of range", token));
        if (ec != std::errc() || ptr != last) return bad();
    } else {
        out.kind = Kind::Integer;
        const auto [ptr, ec] = std::from_chars(first, last, out.integer);
        if (ec == std::errc::result_out_of_range) return fail(begin, fmt::format("integer `{}` is out of range", token));
        if (ec != std::errc() || ptr != last) return bad();
    }
    return true;
}

// Offset date-time, local date-time, local date or local time; the text is kept in RFC 3339 form.
bool Reader::date_time(Node& out) {
    const std::size_t begin = p_;
    const auto two = [&](std::size_t i, int& v) {
        const int a = at(i), b = at(i + 1);
        if (a < '0' || a > '9' || b < '0' || b > '9') return false;
        v = (a - '0') * 10 + (b - '0');
        return true;
    };
    out.kind = Kind::DateTime;
    // The text is put together in pieces so that variants come out alike: 1979-05-27 07:32:00z is
    // stored as 1979-05-27T07:32:00Z.
    out.text.clear();
    std::size_t i = begin;
    bool has_date = false;
    // number() has already seen the start of a date or of a time; the hyphen in fifth place tells
    // which.
    if (at(i + 4) == '-') {
        int century = 0, year = 0, month = 0, day = 0;
        if (!two(i, century) || !two(i + 2, year) || at(i + 4) != '-' || !two(i + 5, month) || at(i + 7) != '-' ||
            !two(i + 8, day)) {
            p_ = i;
            return fail(begin, "invalid date");
        }
        year += century * 100;
        if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return fail(begin, "invalid date");
        out.text.append(s_.substr(i, 10));
        i += 10;
        has_date = true;
        int hour = 0;
        const int sep = at(i);
        // A space separates date and time only when a time follows; else it ends the value.
        if (!((sep == 'T' || sep == 't' || sep == ' ') && two(i + 1, hour) && at(i + 3) == ':')) {
            // A date alone is complete. In `1979-05-27 # note` reading stops at the blank, which
            // the caller skips.
            p_ = i;
            return true;
        }
        out.text += 'T';
        ++i;
    }
    int hour = 0, minute = 0, second = 0;
    if (!two(i, hour) || at(i + 2) != ':' || !two(i + 3, minute) || at(i + 5) != ':' || !two(i + 6, second)) {
        return fail(begin, "invalid time");
    }
    // Second 60 is allowed for leap seconds and kept in the text as written.
    if (hour > 23 || minute > 59 || second > 60) return fail(begin, "invalid time");
    out.text.append(s_.substr(i, 8));
    i += 8;
    if (at(i) == '.') {
        std::size_t end = i + 1;
        while (at(end) >= '0' && at(end) <= '9') ++end;
        if (end == i + 1) return fail(begin, "invalid time");
        // The fraction is copied with all its digits, however many there are.
        out.text.append(s_.substr(i, end - i));
        i = end;
    }
    // Only a time with a date may carry an offset. After a bare 07:32:00 a Z is left unread and
    // fails in the caller; a date-time without an offset is a local one.
    if (has_date) {
        const int c = at(i);
        if (c == 'Z' || c == 'z') {
            out.text += 'Z';
            ++i;
        } else if (c == '+' || c == '-') {
            int oh = 0, om = 0;
            if (!two(i + 1, oh) || at(i + 3) != ':' || !two(i + 4, om) || oh > 23 || om > 59) {
                return fail(begin, "invalid time offset");
            }
            out.text.append(s_.substr(i, 6));
            i += 6;
        }
    }
    p_ = i;
    return true;
}

// For an Integer node the same field is the value itself, so other kinds are left alone. MAX_DEPTH
// bounds the recursion.
void clear_origins(Node& n) {
    if (n.kind != Kind::Table && n.kind != Kind::Array) return;
    n.integer = 0;
    for (auto& item : n.items) clear_origins(item);
    for (auto& entry : n.entries) clear_origins(entry.value);
}

Result<Node> Reader::run() {
    // Written as core::fail because the member fail would otherwise hide the function that makes a
    // failed Result.
    if (s_.size() > std::numeric_limits<std::uint32_t>::max()) return core::fail(Error::toml("document too large"));
    // The root counts as a table with its own header, and pairs before the first [header] go into
    // it.
    make_table(root_, HEADER, 0, s_.size());
    if (s_.starts_with(BOM)) p_ = BOM.size();
    Node* table = &root_;
    std::size_t depth = 0;
    // Errors show up in failed_, which is why the results of newline() and line_end() may be
    // ignored inside the loop.
    while (!failed_) {
        skip_ws();
        if (eof()) break;
        const int c = at(p_);
        if (c == '\n' || c == '\r') {
            newline();
            continue;
        }
        if (c == '#') {
            if (comment() && !eof()) newline();
            continue;
        }
        if (c == '[' ? !header(table, depth) : !keyval(*table, depth)) break;
        // Requires the line to end here, so a second pair on the same line is an error.
        line_end();
    }
    if (failed_) {
        const auto [line, column] = position(error_at_);
        return core::fail(Error::toml(fmt::format("{} at line {} column {}", error_, line, column)));
    }
    clear_origins(root_);
    return std::move(root_);
}

}  // namespace

// The tree owns copies of its names and texts, so `text` need not outlive the call. Running out of
// memory becomes an ordinary error instead of an exception.
Result<tree::Node> parse(std::string_view text) {
    try {
        return Reader(text).run();
    } catch (const std::bad_alloc&) {
        return fail(Error::toml("document too large to read"));
    }
}

// Appends v as a single-line basic string. Bytes from 0x80 up are copied unchanged, so v must be
// valid UTF-8 for the result to be valid TOML.
void append_string(std::string& out, std::string_view v) {
    const auto needs_escape = [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; };
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (!needs_escape(c)) continue;
        out.append(v.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
                out += buf;
            }
        }
    }
    out.append(v.substr(run));
    out += '"';
}

// Plain decimals in the everyday range; outside it the exponent form, since the plain form of
// 1e300 or 5e-324 runs to hundreds of digits, more than TOML readers take.
void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    const double magnitude = std::fabs(v);
    // Zero is named separately because it lies below the lower bound but has a short plain form.
    // The bounds also keep the plain form well within buf.
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
    const std::string_view digits(buf, static_cast<std::size_t>(end - buf));
    out += digits;
    // Without a point or exponent the text would read back as an integer: 100000 becomes 100000.0
    // and -0 becomes -0.0, while 1e+16 is already a float.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Quotes whatever the reader would not take as one bare part: an empty name, or a.b, which
// unquoted would split into two.
void append_key(std::string& out, std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return is_bare_key_char(static_cast<unsigned char>(c));
    });
    if (bare) out += key;
    else append_string(out, key);
}

}  // namespace vellomar::core::toml
