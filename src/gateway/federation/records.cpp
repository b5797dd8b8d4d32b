/*
 * Turns federation push bodies into JSON text and back, and compares two strings without stopping
 * at the first difference. Writing goes from update_json for each record into push_body_json,
 * which wraps the finished pieces in an envelope. Reading goes through parse_push_body, which
 * checks syntax, then repeated keys, then the envelope, and hands each array element to
 * read_update. Failures come back as a BodyError holding an HTTP status and a message: 400 for
 * text that is not JSON, 422 for JSON of the wrong shape.
 */
#include "gateway/federation/federation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

namespace vellomar::gateway::federation {

namespace {

using nlohmann::json;

// The result carries its own quotes and escapes, so callers append it as a complete JSON value.
// Invalid UTF-8 becomes U+FFFD, where the library's default handler would throw; valid non-ASCII
// text stays unescaped.
std::string json_string(std::string_view text) { return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns bare text; update_json puts the quotes around it.
std::string wire_time(core::Timestamp t) { return core::to_rfc3339(t, core::SecondsFormat::AutoSi, true); }

BodyError shape_error(std::string message) { return BodyError{422, fmt::format("Failed to deserialize the JSON body into the target type: {}", message)}; }

// Checks fields in a fixed order and stops at the first problem, so a record with several faults
// reports one. Keys it does not know are ignored. An element at index 2 without trust yields
// "updates[2]: missing field `trust`" after the common prefix.
std::expected<FederatedTrustUpdate, BodyError> read_update(const json& v, std::size_t index) {
    const auto where = fmt::format("updates[{}]", index);
    if (!v.is_object()) return std::unexpected(shape_error(fmt::format("{}: invalid type, expected struct FederatedTrustUpdate", where)));
    // A null pointer means the key is absent; a JSON null comes back as a real value, which lets
    // last_signal_at tell the two apart.
    auto member = [&](const char* key) -> const json* {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    };
    auto missing = [&](const char* key) { return std::unexpected(shape_error(fmt::format("{}: missing field `{}`", where, key))); };
    auto wrong = [&](const char* key, const char* expected) {
        return std::unexpected(shape_error(fmt::format("{}.{}: invalid type, expected {}", where, key, expected)));
    };
    FederatedTrustUpdate u;
    for (const char* key : {"page_path", "agent_id"}) {
        const auto* m = member(key);
        if (!m) return missing(key);
        if (!m->is_string()) return wrong(key, "a string");
        (key[0] == 'p' ? u.page_path : u.agent_id) = m->get<std::string>();
    }
    const auto* trust = member("trust");
    if (!trust) return missing("trust");
    // Integers count as numbers too, so 1 is read as 1.0. The type test must come before get,
    // which throws on a mismatch.
    if (!trust->is_number()) return wrong("trust", "f32");
    u.trust = static_cast<float>(trust->get<double>());
    const auto* dni = member("do_not_inject");
    if (!dni) return missing("do_not_inject");
    if (!dni->is_boolean()) return wrong("do_not_inject", "a boolean");
    u.do_not_inject = dni->get<bool>();
    const auto* at = member("updated_at");
    if (!at) return missing("updated_at");
    if (!at->is_string()) return wrong("updated_at", "an RFC 3339 date-time");
    auto parsed = core::parse_rfc3339(at->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(shape_error(fmt::format("{}.updated_at: input is not an RFC 3339 date-time", where)));
    u.updated_at = *parsed;
    // The one optional field: absent and null both leave it unset, while any other value must be a
    // valid date-time string.
    if (const auto* last = member("last_signal_at"); last && !last->is_null()) {
        if (!last->is_string()) return wrong("last_signal_at", "an RFC 3339 date-time or null");
        auto t = core::parse_rfc3339(last->get_ref<const std::string&>());
        if (!t) return std::unexpected(shape_error(fmt::format("{}.last_signal_at: input is not an RFC 3339 date-time", where)));
        u.last_signal_at = *t;
    }
    return u;
}

}  // namespace

std::string update_json(const FederatedTrustUpdate& u) {
    std::string out;
    // Only a size hint to spare reallocations; longer content still fits because the string grows.
    out.reserve(160 + u.page_path.size());
    out += "{\"page_path\":";
    out += json_string(u.page_path);
    out += ",\"agent_id\":";
    out += json_string(u.agent_id);
    out += ",\"trust\":";
    // JSON has no NaN or infinity, hence null. Formatting the float itself gives the shortest text
    // that reads back to the same float: 0.1f prints as 0.1, whereas widened to double it would
    // show the extra digits.
    out += std::isfinite(u.trust) ? fmt::format("{}", u.trust) : std::string("null");
    out += u.do_not_inject ? ",\"do_not_inject\":true" : ",\"do_not_inject\":false";
    out += ",\"updated_at\":\"";
    out += wire_time(u.updated_at);
    out += "\",\"last_signal_at\":";
    out += u.last_signal_at ? "\"" + wire_time(*u.last_signal_at) + "\"" : std::string("null");
    out += '}';
    return out;
}

// The updates are spliced in verbatim, so each must already be a complete JSON value such as
// update_json returns. An empty span gives "updates":[].
std::string push_body_json(std::uint32_t schema_version, const std::optional<std::string>& from, std::span<const std::string> updates) {
    std::string out = fmt::format("{{\"schema_version\":{},\"from\":{},\"updates\":[", schema_version, from ? json_string(*from) : std::string("null"));
    for (std::size_t i = 0; i < updates.size(); ++i) {
        if (i) out += ',';
        out += updates[i];
    }
    out += "]}";
    return out;
}

std::string push_body_json(const FederationPushBody& body) {
    std::vector<std::string> updates;
    updates.reserve(body.updates.size());
    for (const auto& u : body.updates) updates.push_back(update_json(u));
    return push_body_json(body.schema_version, body.from, updates);
}

std::expected<FederationPushBody, BodyError> parse_push_body(std::string_view text) {
    // nlohmann keeps the last of a repeated key; the wire format refuses the body instead.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    // Keeps one set of seen keys per object still open, so a key may recur in sibling or nested
    // objects but not within one. In {"updates":[{"trust":1,"trust":2}]} the second trust fails to
    // insert into the inner set and is reported; the first repeat found is the one kept.
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !repeated)
                    repeated = parsed.get<std::string>();
                break;
            default: break;
        }
        // Returning true keeps every value. False would drop it from the document, and a discarded
        // document is what signals a syntax error below.
        return true;
    };
    // The final false turns exceptions off, so malformed text gives a discarded value instead of a
    // throw.
    auto doc = json::parse(text.begin(), text.end(), watch, false);
    if (doc.is_discarded()) return std::unexpected(BodyError{400, "Failed to parse the request body as JSON: syntax error"});
    if (repeated) return std::unexpected(shape_error(fmt::format("duplicate field `{}`", *repeated)));
    if (!doc.is_object()) return std::unexpected(shape_error("invalid type, expected struct FederationPushBody"));
    FederationPushBody body;
    if (auto it = doc.find("schema_version"); it != doc.end()) {
        // Negative and fractional numbers are refused, and so is 4294967296, one past the largest
        // u32; the range test runs before the narrowing cast. An absent key leaves the struct's
        // initial value.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFULL)
            return std::unexpected(shape_error("schema_version: invalid type, expected u32"));
        body.schema_version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto it = doc.find("from"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(shape_error("from: invalid type, expected a string or null"));
        body.from = it->get<std::string>();
    }
    auto updates = doc.find("updates");
    // The list is required, but an empty array is accepted.
    if (updates == doc.end()) return std::unexpected(shape_error("missing field `updates`"));
    if (!updates->is_array()) return std::unexpected(shape_error("updates: invalid type, expected a sequence"));
    body.updates.reserve(updates->size());
    for (std::size_t i = 0; i < updates->size(); ++i) {
        auto u = read_update((*updates)[i], i);
        // One bad element rejects the whole body, so a caller never receives part of the updates.
        if (!u) return std::unexpected(std::move(u.error()));
        body.updates.push_back(std::move(*u));
    }
    return body;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
    // Looping over the longer length keeps the step count independent of where the strings differ.
    // The shorter one is padded with zero bytes, so "a" and "a" followed by a NUL leave acc at 0,
    // and only the length comparison tells them apart.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned char acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // OR keeps every differing bit once set: 'a' against 'b' contributes 3, and later equal
        // bytes cannot clear it.
        acc = static_cast<unsigned char>(acc | (x ^ y));
    }
    // The loop ran to the end whatever it found; the lengths decide last.
    return (acc == 0) & (a.size() == b.size());
}

}  // namespace vellomar::gateway::federation
