#include "core/json_tree.hpp"

#include "core/record_io.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

namespace vellomar::core::json_tree {
namespace {

using tree::Node;

// Builds the tree from parse events, for the text's SAX parser and for the walk over a parsed
// value alike. Each open object or array is a frame; a finished value goes into its parent.
class Builder {
public:
    Builder() = default;
    explicit Builder(const RepeatIsError* repeats) : repeats_(repeats) {}

    bool null() {
        if (frames_.empty()) return finish(Node{});  // a null document: no keys at all
        Frame& top = frames_.back();
        if (top.node.kind == Node::Kind::Table && top.replacing) {
            std::erase_if(top.node.entries, [&](const tree::Entry& e) { return e.key == *top.key; });
            top.key.reset();
            top.replacing = false;
            return true;
        }
        if (top.node.kind == Node::Kind::Table) {
            // A null member reads as an absent key, but its key still counts as used once.
            top.null_keys.push_back(std::move(*top.key));
            top.key.reset();
            return true;
        }
        return refuse(fmt::format("invalid type: null, expected a value for key `{}`", path(true)));
    }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Boolean;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(std::int64_t v) {
        Node n;
        n.kind = Node::Kind::Integer;
        n.integer = v;
        return add(std::move(n));
    }
    bool number_unsigned(std::uint64_t v) {
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return number_float(static_cast<double>(v), {});
        }
        return number_integer(static_cast<std::int64_t>(v));
    }
    bool number_float(double v, const std::string& /*text*/) {
        Node n;
        n.kind = Node::Kind::Float;
        n.floating = v;
        return add(std::move(n));
    }
    bool string(std::string& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(nlohmann::json::binary_t& /*v*/) { return refuse("binary values have no JSON text"); }
    bool start_object(std::size_t /*size*/) { return open(Node::Kind::Table); }
    bool key(std::string& k) {
        Frame& top = frames_.back();
        if (repeats_ && !top.seen.insert(k).second) {
            bool refused = false;
            with_object_path([&](const record::KeyPath& object) { refused = (*repeats_)(object, k); });
            if (refused) return refuse(fmt::format("duplicate field `{}`", k));
            top.replacing = true;
        }
        top.key = std::move(k);
        return true;
    }
    bool end_object() {
        if (repeats_) return close();  // repeats were settled key by key
        // JSON leaves repeated keys to the reader; which one wins differs between readers, so a
        // text that repeats one is refused, as TOML does.
        const Frame& top = frames_.back();
        std::vector<std::string_view> keys;
        keys.reserve(top.node.entries.size() + top.null_keys.size());
        for (const auto& e : top.node.entries) keys.push_back(e.key);
        keys.insert(keys.end(), top.null_keys.begin(), top.null_keys.end());
        std::sort(keys.begin(), keys.end());
        if (auto dup = std::adjacent_find(keys.begin(), keys.end()); dup != keys.end()) {
            const std::string where = path(false);
            return refuse(where.empty() ? fmt::format("duplicate key `{}`", *dup)
                                        : fmt::format("duplicate key `{}` in `{}`", *dup, where));
        }
        return close();
    }
    bool start_array(std::size_t /*size*/) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        std::string_view what = e.what();
        if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        // The parser quotes the text it last read, which may be part of a credential: left out.
        if (auto quoted = what.find("; last read: "); quoted != std::string_view::npos) what = what.substr(0, quoted);
        position_ = position;
        return refuse(std::string(what));
    }

    std::optional<Node> result;
    std::optional<std::string> error;
    std::optional<std::size_t> position_;  // byte offset of a syntax error

private:
    struct Frame {
        Node node;
        std::optional<std::string> key;  // the member being read, in an object
        std::vector<std::string> null_keys;  // members whose value was null: absent, yet taken
        std::unordered_set<std::string> seen;  // with a repeat rule: every key of the object so far
        bool replacing = false;                 // the member under way repeats a key allowed to
    };

    bool refuse(std::string message) {
        if (!error) error = std::move(message);
        return false;
    }
    bool finish(Node n) {
        result = std::move(n);
        return true;
    }
    bool open(Node::Kind kind) {
        if (frames_.size() >= MAX_DEPTH) return refuse(fmt::format("nested deeper than {} levels", MAX_DEPTH));
        frames_.push_back(Frame{});
        frames_.back().node.kind = kind;
        return true;
    }
    bool close() {
        Node n = std::move(frames_.back().node);
        frames_.pop_back();
        return add(std::move(n));
    }
    bool add(Node n) {
        if (frames_.empty()) return finish(std::move(n));
        Frame& top = frames_.back();
        if (top.node.kind == Node::Kind::Array) {
            top.node.items.push_back(std::move(n));
        } else if (top.replacing) {
            auto& entries = top.node.entries;
            auto old = std::find_if(entries.begin(), entries.end(), [&](const tree::Entry& e) { return e.key == *top.key; });
            if (old != entries.end()) {
                old->value = std::move(n);
            } else {
                entries.push_back(tree::Entry{std::move(*top.key), std::move(n)});  // the earlier one was null
            }
            top.key.reset();
            top.replacing = false;
        } else {
            top.node.entries.push_back(tree::Entry{std::move(*top.key), std::move(n)});
            top.key.reset();
        }
        return true;
    }
    // Calls f with the place of the innermost open object, as record messages name it.
    template <class F>
    void with_object_path(F&& f) const {
        std::vector<record::KeyPath> chain;
        chain.reserve(frames_.size());
        chain.push_back(record::KeyPath{});
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& parent = frames_[i];
            if (parent.node.kind == Node::Kind::Array) {
                chain.push_back(record::KeyPath{&chain.back(), {}, parent.node.items.size()});
            } else {
                chain.push_back(record::KeyPath{&chain.back(), parent.key ? std::string_view(*parent.key) : std::string_view()});
            }
        }
        f(chain.back());
    }
    // The key path of the value being read (with_pending: including the member or element under
    // way), written as record messages write it.
    std::string path(bool with_pending) const {
        std::vector<record::KeyPath> chain;
        chain.reserve(frames_.size() + 1);
        chain.push_back(record::KeyPath{});
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const bool last = i + 1 == frames_.size();
            if (last && !with_pending) break;
            const Frame& f = frames_[i];
            if (f.node.kind == Node::Kind::Array) {
                chain.push_back(record::KeyPath{&chain.back(), {}, f.node.items.size()});
            } else {
                chain.push_back(record::KeyPath{&chain.back(), f.key ? std::string_view(*f.key) : std::string_view()});
            }
        }
        return chain.back().render();
    }

    const RepeatIsError* repeats_ = nullptr;
    std::vector<Frame> frames_;
};

template <class Json>
bool walk(const Json& v, Builder& b) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null: return b.null();
        case value_t::boolean: return b.boolean(v.template get<bool>());
        case value_t::number_integer: return b.number_integer(v.template get<std::int64_t>());
        case value_t::number_unsigned: return b.number_unsigned(v.template get<std::uint64_t>());
        case value_t::number_float: return b.number_float(v.template get<double>(), {});
        case value_t::string: {
            std::string text = v.template get<std::string>();
            return b.string(text);
        }
        case value_t::object: {
            if (!b.start_object(v.size())) return false;
            for (auto it = v.begin(); it != v.end(); ++it) {
                std::string k = it.key();
                if (!b.key(k) || !walk(it.value(), b)) return false;
            }
            return b.end_object();
        }
        case value_t::array: {
            if (!b.start_array(v.size())) return false;
            for (const auto& item : v) {
                if (!walk(item, b)) return false;
            }
            return b.end_array();
        }
        case value_t::binary: {
            nlohmann::json::binary_t none;
            return b.binary(none);
        }
        case value_t::discarded: break;
    }
    return false;
}

template <class Json>
Result<Node> convert(const Json& value) {
    Builder b;
    if (!walk(value, b) || !b.result) {
        return fail(Error::json(b.error.value_or("the value is not a JSON document")));
    }
    return std::move(*b.result);
}

// Line and column (in characters) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    const auto before = text.substr(0, std::min(offset, text.size()));
    const auto line_start = before.rfind('\n');
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const auto column = line_start == std::string_view::npos ? before : before.substr(line_start + 1);
    return {line, utf8::count_chars(column) + 1};
}

Result<Node> parse_with(std::string_view text, Builder& b) {
    // The parser takes a NUL byte for the end of the text and would drop whatever follows it; a
    // NUL is never valid JSON (inside a string it must be escaped), so the text is refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        auto [line, column] = line_column(text, nul);
        return fail(Error::json(fmt::format("unexpected NUL byte at line {} column {}", line, column)));
    }
    const bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
    if (ok && b.result) return std::move(*b.result);
    std::string message = b.error.value_or("not a JSON document");
    if (b.position_) {
        // nlohmann counts the offending character as read: the column names the character itself.
        auto [line, column] = line_column(text, *b.position_ > 0 ? *b.position_ - 1 : 0);
        message = fmt::format("{} at line {} column {}", message, line, column);
    }
    return fail(Error::json(std::move(message)));
}

}  // namespace

Result<Node> parse(std::string_view text) {
    Builder b;
    return parse_with(text, b);
}

Result<Node> parse(std::string_view text, const RepeatIsError& repeat_is_error) {
    Builder b(&repeat_is_error);
    return parse_with(text, b);
}

Result<Node> from_json(const nlohmann::json& value) { return convert(value); }
Result<Node> from_json(const nlohmann::ordered_json& value) { return convert(value); }

}  // namespace vellomar::core::json_tree
