#include "net/jsonrpc.hpp"

#include "core/html.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <vector>

namespace vellomar::net {

using nlohmann::json;

RequestView view(const json& request) {
    RequestView v;
    if (!request.is_object()) return v;
    if (auto it = request.find("id"); it != request.end()) v.id = &*it;
    if (auto it = request.find("method"); it != request.end() && it->is_string())
        v.method = it->get_ref<const std::string&>();
    if (auto it = request.find("params"); it != request.end()) v.params = &*it;
    return v;
}

namespace {

std::string parse_error_text(std::string_view what) {
    // The library's message ends by quoting the input it last read, which may be a credential;
    // the position and the kind of fault before it are enough to find the mistake.
    if (auto at = what.find("; last read:"); at != std::string_view::npos) what = what.substr(0, at);
    return std::string(what);
}

}  // namespace

namespace {

// The library's own value builder, refusing on the way what the servers do not take: a
// container nested deeper than MAX_DEPTH is skipped unbuilt (the parser keeps no recursion, and
// the rest is still read so that the id can be answered), and the first key repeated within an
// object is named as it comes. A repeated key's last value stands, as the library's reader has it.
class CheckedBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit CheckedBuilder(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(json::binary(v)); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool key(string_t& k) {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = parse_error_text(e.what());
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::optional<std::string>& repeated() const { return repeated_; }
    const std::string& error() const { return error_; }

private:
    // Where the next value goes: the root, the end of the open array, or the open object's member
    // under the last key read.
    json* slot() {
        if (open_.empty()) return &root_;
        json& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<json::array_t&>();
            items.emplace_back();
            return &items.back();
        }
        auto& members = top.get_ref<json::object_t&>();
        auto [at, fresh] = members.try_emplace(key_);
        if (!fresh && !repeated_) repeated_ = key_;
        return &at->second;
    }
    template <class V>
    bool put(V&& v) {
        if (skipping_ == 0) *slot() = json(std::forward<V>(v));
        return true;
    }
    bool open(json::value_t kind) {
        if (skipping_ > 0 || open_.size() >= MAX_DEPTH) {
            too_deep_ = true;
            ++skipping_;
            return true;
        }
        json* at = slot();
        *at = json(kind);
        open_.push_back(at);
        return true;
    }
    bool close() {
        if (skipping_ > 0)
            --skipping_;
        else
            open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;
    std::string key_;
    std::size_t skipping_ = 0;
    bool too_deep_ = false;
    std::optional<std::string> repeated_;
    std::string error_;
};


// The texts the servers nearly always get, read straight into the tree: objects, arrays, texts
// without \u escapes, integers of up to 18 digits, literals, nested a few levels. Anything else
// (and a repeated key, which the checked reader names) is left to that reader, so that both
// accept the same texts and build the same value: a non-negative integer unsigned, as it has it.
// It reads into a value that may hold an earlier request, reusing its members, texts and items
// where the new text has them; whatever it read, or failed to read, the value holds nothing of
// the earlier one once it succeeds.
class QuickReader {
public:
    explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(json& out) {
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

private:
    static constexpr int MAX_QUICK_DEPTH = 32;

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }
    bool text(std::string& out) {
        ++p_;  // the opening quote
        for (;;) {
            const auto plain = core::json_plain_prefix(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
            out.append(p_, plain);
            p_ += plain;
            if (p_ == end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (*p_ != '\\') return false;  // a control byte
            if (++p_ == end_) return false;
            switch (*p_) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: return false;
            }
            ++p_;
        }
    }
    bool number(json& out) {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        std::uint64_t v = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<std::uint64_t>(*p_++ - '0');
        const auto n = p_ - digits;
        if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (negative)
            out = -static_cast<std::int64_t>(v);
        else
            out = v;
        return true;
    }
    bool value(json& out, int depth) {
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': {
                if (depth >= MAX_QUICK_DEPTH) return false;
                ++p_;
                if (!out.is_object()) out = json::object();
                auto& members = out.get_ref<json::object_t&>();
                // Members the value held before are reused in place as their keys come again, so
                // that a request of the last one's shape allocates nothing; those not named again
                // go once the object is read. The first members read are remembered to tell a
                // reused member from a repeated key; past them, the rest are dropped and any
                // member found again is a repeat.
                constexpr std::size_t REMEMBERED = 16;
                const json* seen[REMEMBERED];
                std::size_t count = 0;
                bool past = false;
                const auto drop_unseen = [&] {
                    for (auto it = members.begin(); it != members.end();)
                        it = std::find(seen, seen + count, &it->second) == seen + count ? members.erase(it) : std::next(it);
                };
                skip_space();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    members.clear();
                    return true;
                }
                for (;;) {
                    skip_space();
                    if (p_ == end_ || *p_ != '"') return false;
                    key_.clear();
                    if (!text(key_)) return false;
                    skip_space();
                    if (p_ == end_ || *p_ != ':') return false;
                    ++p_;
                    if (!past && count == REMEMBERED) {
                        drop_unseen();
                        past = true;
                    }
                    json* member;
                    if (past) {
                        auto [at, fresh] = members.try_emplace(key_);
                        if (!fresh) return false;
                        member = &at->second;
                    } else {
                        auto at = members.find(key_);
                        if (at == members.end())
                            at = members.try_emplace(key_).first;
                        else if (std::find(seen, seen + count, &at->second) != seen + count)
                            return false;
                        member = &at->second;
                        seen[count++] = member;
                    }
                    if (!value(*member, depth + 1)) return false;
                    skip_space();
                    if (p_ == end_) return false;
                    if (*p_ == '}') {
                        ++p_;
                        if (!past && count != members.size()) drop_unseen();
                        return true;
                    }
                    if (*p_++ != ',') return false;
                }
            }
            case '[': {
                if (depth >= MAX_QUICK_DEPTH) return false;
                ++p_;
                if (!out.is_array()) out = json::array();
                auto& items = out.get_ref<json::array_t&>();
                std::size_t count = 0;
                skip_space();
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    items.clear();
                    return true;
                }
                for (;;) {
                    json& item = count < items.size() ? items[count] : items.emplace_back();
                    ++count;
                    if (!value(item, depth + 1)) return false;
                    skip_space();
                    if (p_ == end_) return false;
                    if (*p_ == ']') {
                        ++p_;
                        items.resize(count);
                        return true;
                    }
                    if (*p_++ != ',') return false;
                }
            }
            case '"': {
                if (!out.is_string()) out = std::string();
                auto& s = out.get_ref<std::string&>();
                s.clear();
                return text(s);
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
                return false;
        }
    }

    const char* p_;
    const char* end_;
    std::string key_;
};

}  // namespace

bool parse_into(std::string_view text, json& value, Fault& fault) {
    if (core::is_valid_utf8(text) && QuickReader(text).read(value)) return true;
    // The library takes a NUL byte for the end of the text and would answer what came before it;
    // a NUL is never valid JSON (inside a string it must be escaped), so the text is refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        fault = {PARSE_ERROR, fmt::format("unexpected NUL byte at offset {}", nul), nullptr};
        return false;
    }
    value = nullptr;
    CheckedBuilder builder(value);
    if (!json::sax_parse(text.begin(), text.end(), &builder)) {
        fault = {PARSE_ERROR, builder.error(), nullptr};
        return false;
    }
    if (!builder.too_deep() && !builder.repeated()) return true;
    fault.code = INVALID_REQUEST;
    fault.message = builder.too_deep() ? fmt::format("nested deeper than {} levels", MAX_DEPTH)
                                       : fmt::format("duplicate key `{}`", core::utf8_lossy(*builder.repeated()));
    fault.id = nullptr;
    // The id is read only from a request that kept it whole.
    if (auto v = view(value); v.id && !v.id->is_structured()) fault.id = std::make_shared<const json>(*v.id);
    return false;
}

std::optional<json> parse(std::string_view text, Fault& fault) {
    json value;
    if (!parse_into(text, value, fault)) return std::nullopt;
    return value;
}

std::optional<json> parse(std::string_view text, std::string* error) {
    Fault fault;
    auto value = parse(text, fault);
    if (!value && error) *error = std::move(fault.message);
    return value;
}

json refusal(const Fault& fault) {
    if (fault.code == PARSE_ERROR) return error(nullptr, PARSE_ERROR, "Parse error");
    return error(fault.id.get(), fault.code, fmt::format("Invalid Request: {}", fault.message));
}

json response(const json* id, json result) {
    json out = json::object();
    out["id"] = id ? *id : json(nullptr);
    out["jsonrpc"] = "2.0";
    out["result"] = std::move(result);
    return out;
}

json error(const json* id, std::int64_t code, std::string_view message) {
    json out = json::object();
    out["error"] = json{{"code", code}, {"message", std::string(message)}};
    out["id"] = id ? *id : json(nullptr);
    out["jsonrpc"] = "2.0";
    return out;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void append_id(std::string& out, const json* id) {
    // Ids are numbers or short texts: those are written without starting the tree's writer.
    if (!id || id->is_null())
        out += "null";
    else if (id->is_number_integer())
        out += id->is_number_unsigned() ? std::to_string(id->get<std::uint64_t>()) : std::to_string(id->get<std::int64_t>());
    else if (id->is_string())
        core::append_json_string(out, id->get_ref<const std::string&>());
    else
        out += dump(*id);
}

}  // namespace vellomar::net
