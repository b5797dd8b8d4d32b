/*
 * Reads the gateway's JSON text into typed records, builds the frames sent back, and answers the
 * session's small questions of timing, close codes and address checks. A received frame passes
 * through the JSON tree parser and then the record schemas, while its `d` travels beside them as a
 * tree that to_json later turns into JSON for the handlers. The functions hold no state between
 * calls, so counters such as failed attempts or the last sequence number belong to the caller.
 * Parse errors come back as text or as an empty optional.
 */
#include "gateway/bots/discord/wire.hpp"

#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vellomar::gateway::bots::discord {

namespace {

namespace record = core::record;
using core::tree::Node;

// `d` of a frame: any JSON value, kept as it was read.
struct AnyValueCodec {
    using value_type = std::optional<Node>;
    static constexpr record::Shape shape = record::Shape::OptionalPlain;
    // Accepts whatever node it is given, so the type of `d` can never fail a frame. When
    // parse_payload runs it, the real value is already taken out and this copies the blank node
    // left in its place.
    static record::Failure read(const Node& n, value_type& out, const record::KeyPath&) {
        out = n;
        return {};
    }
    static bool present(const value_type& v) { return v.has_value(); }
    static void write(record::Writer&, std::string&, const value_type&) {}
};

}  // namespace

}  // namespace vellomar::gateway::bots::discord

// A specialisation has to be declared in a namespace that encloses the template, hence the bot's
// namespace is closed around it. It must also stand before the first record::read of the type,
// which would otherwise instantiate the general template.
template <>
struct vellomar::core::record::Schema<vellomar::gateway::bots::discord::GatewayPayload> {
    using P = vellomar::gateway::bots::discord::GatewayPayload;
    static constexpr std::string_view name = "GatewayPayload";
    static constexpr FieldInfo fields[] = {
        req<&P::op>("op"),
        opt<vellomar::gateway::bots::discord::AnyValueCodec, &P::d>("d"),
        opt<&P::s>("s"),
        opt<&P::t>("t"),
    };
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::bots::discord::GatewayInfo> {
    using I = vellomar::gateway::bots::discord::GatewayInfo;
    static constexpr std::string_view name = "GatewayInfo";
    static constexpr FieldInfo fields[] = {opt<&I::url>("url")};
};

namespace vellomar::gateway::bots::discord {

namespace {

// Text to tree, then tree to record; the error of whichever step fails is what the caller gets.
template <class R>
std::expected<R, std::string> read_document(std::string_view text) {
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(tree.error().to_string());
    return record::read<R>(*tree);
}

}  // namespace

std::expected<GatewayPayload, std::string> parse_payload(std::string_view text) {
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(tree.error().to_string());
    // `d` is taken out before the read rather than copied by it: it is most of the frame.
    std::optional<Node> d;
    if (tree->kind == Node::Kind::Table)
        for (auto& entry : tree->entries)
            if (entry.key == "d") {
                d = std::move(entry.value);
                // The key stays in the table with a fresh node, so the read below meets a defined
                // value and not a moved-from one.
                entry.value = Node{};
                break;
            }
    auto payload = record::read<GatewayPayload>(*tree);
    // When the read failed, the value taken out is dropped with the tree. A frame without `d`
    // keeps an empty optional.
    if (payload && d) payload->d = std::move(d);
    return payload;
}

std::expected<GatewayInfo, std::string> parse_gateway_info(std::string_view text) { return read_document<GatewayInfo>(text); }

// Calls itself for each nested value, so stack use grows with the depth of the tree.
nlohmann::json to_json(const Node& node) {
    switch (node.kind) {
    case Node::Kind::String:
    case Node::Kind::DateTime: return node.text;
    // Non-negative integers as unsigned, as the JSON reader of the handlers would have them.
    case Node::Kind::Integer:
        if (node.integer >= 0) return static_cast<std::uint64_t>(node.integer);
        return node.integer;
    case Node::Kind::Float: return node.floating;
    case Node::Kind::Boolean: return node.boolean;
    case Node::Kind::Array: {
        auto out = nlohmann::json::array();
        for (const auto& item : node.items) out.push_back(to_json(item));
        return out;
    }
    case Node::Kind::Table: {
        auto out = nlohmann::json::object();
        // nlohmann's plain json sorts object keys, so the order of the entries is lost; of two
        // equal keys the later value would stay.
        for (const auto& entry : node.entries) out[entry.key] = to_json(entry.value);
        return out;
    }
    }
    // Reached by a kind without a case above, which becomes JSON null.
    return nullptr;
}

// The ordered JSON type writes members in the order they are assigned here, `op` before `d`.
// dump() throws if the token is not valid UTF-8.
std::string identify_frame(std::string_view token) {
    nlohmann::ordered_json d;
    d["token"] = token;
    d["intents"] = GATEWAY_INTENTS;
    // nlohmann reads a list made up of pairs that start with a string as an object, not as an
    // array of arrays.
    d["properties"] = {{"os", "linux"}, {"browser", "vellomar"}, {"device", "vellomar"}};
    nlohmann::ordered_json frame;
    frame["op"] = op::IDENTIFY;
    frame["d"] = std::move(d);
    return frame.dump();
}

std::string resume_frame(std::string_view token, std::string_view session_id, std::uint64_t seq) {
    nlohmann::ordered_json d;
    d["token"] = token;
    d["session_id"] = session_id;
    d["seq"] = seq;
    nlohmann::ordered_json frame;
    frame["op"] = op::RESUME;
    frame["d"] = std::move(d);
    return frame.dump();
}

std::string heartbeat_frame(std::optional<std::uint64_t> last_seq) {
    // Tests whether a number is there, not its value: a last_seq of 0 is sent as 0, and only an
    // empty one as null. Digits need no escaping, so the text is put together by hand.
    return last_seq ? "{\"op\":1,\"d\":" + std::to_string(*last_seq) + "}" : std::string("{\"op\":1,\"d\":null}");
}

// Unlisted codes, and a connection that ended without one, are taken as resumable: 1006 gives
// Resume, for instance.
Outcome close_outcome(std::optional<std::uint16_t> code) {
    if (!code) return Outcome::Resume;
    switch (*code) {
    case 4004:
    case 4013:
    case 4014: return Outcome::Stop;
    case 4003:
    case 4007:
    case 4009: return Outcome::Fresh;
    default: return Outcome::Resume;
    }
}

std::chrono::seconds stall_timeout(std::uint64_t heartbeat_ms) {
    // The division comes first and drops the fraction: 41250 ms is 41 s, doubled to 82 s, while
    // 20000 ms gives 40 s and is raised to 60 below.
    const std::uint64_t twice = heartbeat_ms / 1000 > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : 2 * (heartbeat_ms / 1000);
    // Bounded so that the duration cannot overflow when a peer names an absurd interval.
    constexpr std::uint64_t cap = 365ull * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(std::max<std::uint64_t>(twice, 60), cap)));
}

std::chrono::seconds reconnect_delay(std::uint32_t failed_attempts) {
    // Bounding the exponent keeps the shift within the type's width however high the count goes.
    // Attempts 1, 2 and 3 wait 10, 20 and 40 s; from 4 on, 80 is cut to 60.
    const std::uint32_t exp = std::min<std::uint32_t>(failed_attempts, 4);
    return std::chrono::seconds(std::min<std::uint64_t>(5ull << exp, 60));
}

std::chrono::seconds accepted_reconnect_delay(std::uint32_t quick_ends) {
    // Counts 0, 1 and 5 give 1, 2 and 32 s; from 6 on, 64 is cut to 60.
    const std::uint32_t exp = std::min<std::uint32_t>(quick_ends, 6);
    return std::chrono::seconds(std::min<std::uint64_t>(1ull << exp, 60));
}

std::uint64_t token_check_backoff_secs(std::uint32_t streak) {
    const std::uint32_t s = std::max<std::uint32_t>(streak, 1);
    // Returns before the shift could grow past the type's width. Streaks 1 to 4 give 60, 120, 240
    // and 480 s, and 5 or more gives 900.
    if (s - 1 >= 4) return 900;
    return std::min<std::uint64_t>(60ull << (s - 1), 900);
}

std::optional<double> parse_retry_after(std::string_view header) {
    for (unsigned char c : header)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    auto b = header.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::nullopt;
    auto e = header.find_last_not_of(" \t");
    auto trimmed = header.substr(b, e - b + 1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), v);
    // The whole text must be consumed: "5 s" parses as 5 but stops at the space and is refused, as
    // is the date form of the header. "inf" does pass, and retry_after_wait_secs saturates it.
    if (ec != std::errc{} || ptr != trimmed.data() + trimmed.size() || std::isnan(v)) return std::nullopt;
    return v;
}

std::uint64_t retry_after_wait_secs(double retry_after) {
    // Written as a negation so that NaN, which compares false with everything, also gives 0.
    if (!(retry_after > 0)) return 0;
    const double up = std::ceil(retry_after);
    // The constant is 2^64, the first double beyond the range; converting it or anything larger
    // would be undefined behaviour. Below it, 0.2 becomes 1.
    if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(up);
}

bool is_snowflake(std::string_view id) {
    // Length and digits are checked but not the value, so twenty nines pass though they do not fit
    // in 64 bits.
    return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool acceptable_gateway_url(std::string_view url) {
    auto rv = boost::urls::parse_uri(url);
    if (!rv.has_value() || !rv->has_authority() || rv->encoded_host().empty()) return false;
    if (rv->scheme() == "wss") return true;
    if (rv->scheme() != "ws") return false;
    // host_address() gives an IPv6 host without its brackets, which is why the comparison below is
    // with "::1".
    const std::string host = rv->host_address();
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace vellomar::gateway::bots::discord
