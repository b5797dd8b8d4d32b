#include "gateway/server/protocol.hpp"

#include "core/html.hpp"
#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#include <fmt/core.h>

namespace vellomar::gateway::server {

using nlohmann::json;

WsFrame WsFrame::ok_response(std::string id, json payload) {
    return WsFrame{WsResponse{std::move(id), true, std::move(payload), std::nullopt}};
}

WsFrame WsFrame::ok_response_text(std::string id, std::string payload_json) {
    return WsFrame{WsResponse{std::move(id), true, std::nullopt, std::nullopt, std::move(payload_json)}};
}

WsFrame WsFrame::error_response(std::string id, std::string message) {
    return WsFrame{WsResponse{std::move(id), false, std::nullopt, json(std::move(message))}};
}

WsFrame WsFrame::event(std::string name, json payload) {
    return WsFrame{WsEvent{std::move(name), std::move(payload), std::nullopt, std::nullopt}};
}

namespace {

// The envelope is written around the values' own serialisation: building an ordered copy of a
// large answer (a whole list of agents) only to print it cost more than the answer itself.
void append_json(std::string& out, const json& value) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string WsFrame::encode() const {
    std::string out;
    // Room for the envelope around a payload written already: one allocation for most replies.
    if (const auto* res = response(); res && res->payload_text) out.reserve(res->payload_text->size() + res->id.size() + 64);
    else out.reserve(128);
    const auto text = [&](std::string_view s) { core::append_json_string(out, s); };
    const auto member = [&](std::string_view key) {
        out += ",\"";
        out += key;
        out += "\":";
    };
    std::visit(
        [&](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, WsRequest>) {
                out += R"({"type":"req")";
                member("id");
                text(f.id);
                member("method");
                text(f.method);
                member("params");
                append_json(out, f.params);
            } else if constexpr (std::is_same_v<T, WsResponse>) {
                out += R"({"type":"res")";
                member("id");
                text(f.id);
                member("ok");
                out += f.ok ? "true" : "false";
                if (f.payload_text) {
                    member("payload");
                    out += *f.payload_text;
                } else if (f.payload) {
                    member("payload");
                    append_json(out, *f.payload);
                }
                if (f.error) {
                    member("error");
                    append_json(out, *f.error);
                }
            } else {
                out += R"({"type":"event")";
                member("event");
                text(f.event);
                member("payload");
                append_json(out, f.payload);
                if (f.seq) {
                    member("seq");
                    out += std::to_string(*f.seq);
                }
                if (f.state_version) {
                    member("state_version");
                    out += std::to_string(*f.state_version);
                }
            }
        },
        v);
    out += '}';
    return out;
}

namespace {

// The frame's own keys, read with the typed reader; the values a frame carries (params, payload,
// error) are the method's or the peer's business and are taken from the parsed value as they are.
struct FrameRequestHead {
    std::string id;
    std::string method;
};
struct FrameResponseHead {
    std::string id;
    bool ok = false;
};
struct FrameEventHead {
    std::string event;
    std::optional<std::uint64_t> seq;
    std::optional<std::uint64_t> state_version;
};
enum class FrameTag { Request, Response, Event };

}  // namespace
}  // namespace vellomar::gateway::server

namespace vellomar::core::record {

template <>
struct Schema<gateway::server::FrameRequestHead> {
    using S = gateway::server::FrameRequestHead;
    static constexpr std::string_view name = "variant WsFrame::Request";
    static constexpr FieldInfo fields[] = {req<&S::id>("id"), req<&S::method>("method")};
};
template <>
struct Schema<gateway::server::FrameResponseHead> {
    using S = gateway::server::FrameResponseHead;
    static constexpr std::string_view name = "variant WsFrame::Response";
    static constexpr FieldInfo fields[] = {req<&S::id>("id"), req<&S::ok>("ok")};
};
template <>
struct Schema<gateway::server::FrameEventHead> {
    using S = gateway::server::FrameEventHead;
    static constexpr std::string_view name = "variant WsFrame::Event";
    static constexpr FieldInfo fields[] = {req<&S::event>("event"), opt<&S::seq>("seq"),
                                           opt<&S::state_version>("state_version")};
};
template <>
struct EnumTexts<gateway::server::FrameTag> {
    using E = gateway::server::FrameTag;
    static constexpr std::array<std::string_view, 3> names = {"req", "res", "event"};
    static constexpr std::array<E, 3> values = {E::Request, E::Response, E::Event};
};

}  // namespace vellomar::core::record

namespace vellomar::gateway::server {

namespace {

std::string json_quoted(std::string_view s) { return json(s).dump(); }

// A carried value, null when the frame leaves it out.
json carried(const json& frame, const char* key) {
    auto it = frame.find(key);
    return it == frame.end() ? json() : *it;
}

// The frame the dashboard sends for every call, read in one pass when nothing about it is wrong:
// an object whose own keys are not repeated, nested no deeper than the full reading allows, with
// text `type` "req", `id` and `method`. Anything else takes the full reading, which names the fault.
std::optional<WsFrame> plain_request(std::string_view text) {
    // The JSON library ends its input at a NUL byte; the full reading refuses one.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    bool plain = true;
    std::vector<std::string> keys;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) plain = false;
            keys.push_back(key);
        } else if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                   static_cast<std::size_t>(depth) + 2 >= core::json_tree::MAX_DEPTH) {
            plain = false;
        }
        return true;
    };
    json frame = json::parse(text.begin(), text.end(), watch, false);
    if (!plain || !frame.is_object()) return std::nullopt;
    const auto type = frame.find("type"), id = frame.find("id"), method = frame.find("method");
    if (type == frame.end() || !type->is_string() || type->get_ref<const std::string&>() != "req") return std::nullopt;
    if (id == frame.end() || !id->is_string() || method == frame.end() || !method->is_string()) return std::nullopt;
    auto params = frame.find("params");
    return WsFrame{WsRequest{std::move(id->get_ref<std::string&>()), std::move(method->get_ref<std::string&>()),
                             params == frame.end() ? json() : std::move(*params)}};
}

// The frame as the dashboard writes it, read by hand: an object with the keys `type` ("req"),
// `id`, `method` and optionally `params`, in any order and none repeated, nothing else; the three
// texts plain ASCII without escapes. Only the params slice goes to the JSON library, after a scan
// has checked its nesting ("{}" needs no library at all). Anything else, valid or not, takes the
// readings below, which decide it and name its fault.
class FastRequest {
public:
    explicit FastRequest(std::string_view text) : t_(text) {}

    std::optional<WsFrame> read() {
        auto head = this->head();
        if (!head) return std::nullopt;
        auto p = parse_params(head->params);
        if (!p) return std::nullopt;
        return WsFrame{WsRequest{std::string(head->id), std::string(head->method), std::move(*p)}};
    }

    std::optional<RequestHead> head() {
        if (auto laid_out = as_the_dashboard_writes()) return laid_out;
        at_ = 0;
        space();
        if (!take('{')) return std::nullopt;
        unsigned seen = 0;
        std::string_view type, id, method, params;
        for (;;) {
            space();
            auto key = plain_text();
            if (!key) return std::nullopt;
            space();
            if (!take(':')) return std::nullopt;
            space();
            const unsigned bit = key_bit(*key);
            if (bit == 0 || (seen & bit)) return std::nullopt;
            seen |= bit;
            if (bit == PARAMS) {
                auto value = params_value();
                if (!value) return std::nullopt;
                params = *value;
            } else {
                auto value = plain_text();
                if (!value) return std::nullopt;
                (bit == TYPE ? type : bit == ID ? id : method) = *value;
            }
            space();
            if (take(',')) continue;
            if (take('}')) break;
            return std::nullopt;
        }
        space();
        if (at_ != t_.size() || (seen & (TYPE | ID | METHOD)) != (TYPE | ID | METHOD) || type != "req") return std::nullopt;
        return RequestHead{id, method, params};
    }

private:
    // `{"type":"req","id":"…","method":"…"`, then `}` or `,"params":…}`: what the dashboard's
    // JSON.stringify writes for every call, read by a few comparisons of fixed texts. Any other
    // layout (another order, spaces) is read key by key below, which gives the same for this one.
    std::optional<RequestHead> as_the_dashboard_writes() {
        constexpr std::string_view START = R"({"type":"req","id":)", METHOD = R"(,"method":)", PARAMS = R"(,"params":)";
        if (!t_.starts_with(START)) return std::nullopt;
        at_ = START.size();
        const auto id = plain_text();
        if (!id || t_.compare(at_, METHOD.size(), METHOD) != 0) return std::nullopt;
        at_ += METHOD.size();
        const auto method = plain_text();
        if (!method) return std::nullopt;
        std::string_view params;
        if (t_.compare(at_, PARAMS.size(), PARAMS) == 0) {
            at_ += PARAMS.size();
            const auto value = params_value();
            if (!value) return std::nullopt;
            params = *value;
        }
        if (at_ + 1 != t_.size() || t_[at_] != '}') return std::nullopt;
        return RequestHead{*id, *method, params};
    }

    // What the dashboard sends with most calls needs no scan.
    std::optional<std::string_view> params_value() {
        if (t_.compare(at_, 2, "{}") != 0) return value_slice();
        at_ += 2;
        return t_.substr(at_ - 2, 2);
    }

    enum : unsigned { TYPE = 1, ID = 2, METHOD = 4, PARAMS = 8 };
    // Read once per key of every request: told apart by length first, so that most keys cost one
    // comparison of a few bytes.
    static unsigned key_bit(std::string_view key) {
        switch (key.size()) {
            case 2: return key == "id" ? ID : 0;
            case 4: return key == "type" ? TYPE : 0;
            case 6: return key == "method" ? METHOD : key == "params" ? PARAMS : 0;
            default: return 0;
        }
    }

    void space() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    bool take(char c) {
        if (at_ >= t_.size() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    // A string of printable ASCII without escapes, without its quotes.
    std::optional<std::string_view> plain_text() {
        if (!take('"')) return std::nullopt;
        const char* const begin = t_.data() + at_;
        const char* const end = t_.data() + t_.size();
        for (const char* p = begin; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            // One comparison keeps what may stand in the text: 0x20 to 0x7E.
            if (static_cast<unsigned char>(c - 0x20) < 0x5F && c != '"' && c != '\\') continue;
            if (c != '"') return std::nullopt;
            at_ = static_cast<std::size_t>(p - t_.data()) + 1;
            return std::string_view(begin, static_cast<std::size_t>(p - begin));
        }
        return std::nullopt;
    }
    // The bytes of one value, found by its brackets and strings; the JSON library checks them.
    // Nesting the full reading would refuse is left to it.
    std::optional<std::string_view> value_slice() {
        const auto start = at_;
        std::size_t depth = 0;
        bool in_text = false;
        for (; at_ < t_.size(); ++at_) {
            const char c = t_[at_];
            if (c == '\0') return std::nullopt;
            if (in_text) {
                if (c == '\\') ++at_;
                else if (c == '"') in_text = false;
                continue;
            }
            if (c == '"') in_text = true;
            else if (c == '{' || c == '[') {
                if (++depth + 3 >= core::json_tree::MAX_DEPTH) return std::nullopt;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                break;
            }
            if (depth == 0 && at_ > start && (c == '}' || c == ']' || c == '"')) {
                ++at_;
                break;
            }
        }
        if (in_text || depth != 0 || at_ == start) return std::nullopt;
        return t_.substr(start, at_ - start);
    }

    std::string_view t_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<RequestHead> read_request_head(std::string_view text) { return FastRequest(text).head(); }

std::optional<json> parse_params(std::string_view params) {
    if (params.empty()) return json();
    if (params == "{}") return json::object();
    json p = json::parse(params.begin(), params.end(), nullptr, false);
    if (p.is_discarded()) return std::nullopt;
    return p;
}

std::string encode_ok_reply(std::string_view id, std::string_view payload_json) {
    // An id as the dashboard writes them needs no escapes: the reply is written in one piece.
    const bool plain_id = std::all_of(id.begin(), id.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    });
    if (plain_id) {
        constexpr std::string_view HEAD = R"({"type":"res","id":")", OK = R"(","ok":true,"payload":)";
        const std::size_t size = HEAD.size() + id.size() + OK.size() + payload_json.size() + 1;
        std::string out;
        // The size handed to the writer is not used: g++ 12's library passes the grown capacity.
        out.resize_and_overwrite(size, [&](char* w, std::size_t) {
            for (std::string_view piece : {HEAD, id, OK, payload_json}) {
                if (piece.empty()) continue;
                std::memcpy(w, piece.data(), piece.size());
                w += piece.size();
            }
            *w = '}';
            return size;
        });
        return out;
    }
    std::string out;
    out.reserve(payload_json.size() + id.size() + 48);
    out += R"({"type":"res","id":)";
    core::append_json_string(out, id);
    out += R"(,"ok":true,"payload":)";
    out += payload_json;
    out += '}';
    return out;
}

std::expected<WsFrame, std::string> WsFrame::decode(std::string_view text) {
    namespace record = core::record;
    if (auto request = FastRequest(text).read()) return std::move(*request);
    if (auto request = plain_request(text)) return std::move(*request);
    // Only the frame's own keys are modelled: a key repeated in it is refused, while the objects
    // it carries keep the last of a repeated name.
    auto tree = core::json_tree::parse(
        text, [](const record::KeyPath& object, std::string_view) { return object.parent == nullptr; });
    if (!tree) return std::unexpected(tree.error().detail());
    const record::KeyPath top{};
    if (tree->kind != core::tree::Node::Kind::Table)
        return std::unexpected(record::invalid_type(*tree, "internally tagged enum WsFrame", top));
    const auto* tag_node = record::find(*tree, "type");
    if (!tag_node) return std::unexpected(record::missing_field("type", *tree, top));
    FrameTag tag{};
    if (tag_node->kind != core::tree::Node::Kind::String)
        return std::unexpected(record::invalid_type(*tag_node, "variant identifier", top));
    if (auto f = record::EnumCodec<FrameTag>::read(*tag_node, tag, top)) return std::unexpected(std::move(*f));

    // The text is valid JSON by now; the carried values come from the parsed value.
    const json frame = json::parse(text.begin(), text.end(), nullptr, false);
    if (frame.is_discarded()) return std::unexpected(std::string("not a JSON document"));
    switch (tag) {
        case FrameTag::Request: {
            auto head = record::read<FrameRequestHead>(*tree);
            if (!head) return std::unexpected(std::move(head.error()));
            return WsFrame{WsRequest{std::move(head->id), std::move(head->method), carried(frame, "params")}};
        }
        case FrameTag::Response: {
            auto head = record::read<FrameResponseHead>(*tree);
            if (!head) return std::unexpected(std::move(head.error()));
            WsResponse r{std::move(head->id), head->ok, std::nullopt, std::nullopt};
            if (auto p = carried(frame, "payload"); !p.is_null()) r.payload = std::move(p);
            if (auto e = carried(frame, "error"); !e.is_null()) r.error = std::move(e);
            return WsFrame{std::move(r)};
        }
        case FrameTag::Event: {
            auto head = record::read<FrameEventHead>(*tree);
            if (!head) return std::unexpected(std::move(head.error()));
            if (!frame.contains("payload")) return std::unexpected(record::missing_field("payload", *tree, top));
            return WsFrame{WsEvent{std::move(head->event), carried(frame, "payload"), head->seq, head->state_version}};
        }
    }
    return std::unexpected(std::string("unknown frame type"));
}

std::string WsFrame::debug() const {
    auto opt = [](const auto& o) -> std::string {
        if (!o) return "None";
        if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, json>) return fmt::format("Some({})", o->dump());
        else return fmt::format("Some({})", *o);
    };
    return std::visit(
        [&](const auto& f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, WsRequest>)
                return fmt::format("Request {{ id: {}, method: {}, params: {} }}", json_quoted(f.id), json_quoted(f.method), f.params.dump());
            else if constexpr (std::is_same_v<T, WsResponse>)
                return fmt::format("Response {{ id: {}, ok: {}, payload: {}, error: {} }}", json_quoted(f.id), f.ok,
                                   f.payload_text ? fmt::format("Some({})", *f.payload_text) : opt(f.payload), opt(f.error));
            else
                return fmt::format("Event {{ event: {}, payload: {}, seq: {}, state_version: {} }}", json_quoted(f.event), f.payload.dump(), opt(f.seq), opt(f.state_version));
        },
        v);
}

}  // namespace vellomar::gateway::server
