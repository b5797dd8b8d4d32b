#include "gateway/learning/text_gradient.hpp"

#include "gateway/learning/json_read.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::learning {

using nlohmann::json;

TextGradient TextGradient::blocking(std::string_view source_layer, std::string_view target, std::string_view critique,
                                    std::string_view suggestion) {
    return {std::string(target), std::string(critique), std::string(suggestion), std::string(source_layer), GradientSeverity::Blocking};
}

TextGradient TextGradient::advisory(std::string_view source_layer, std::string_view target, std::string_view critique,
                                    std::string_view suggestion) {
    return {std::string(target), std::string(critique), std::string(suggestion), std::string(source_layer), GradientSeverity::Advisory};
}

std::string_view to_string(GradientSeverity severity) { return severity == GradientSeverity::Blocking ? "blocking" : "advisory"; }

namespace {

// "a string", "a map", ... for "invalid type" messages.
std::string gradient_json_type(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

void append_gradient(std::string& out, const TextGradient& g) {
    const auto quoted = [](const std::string& s) { return json(s).dump(); };
    out += "{\"target\":" + quoted(g.target);
    out += ",\"critique\":" + quoted(g.critique);
    out += ",\"suggestion\":" + quoted(g.suggestion);
    out += ",\"source_layer\":" + quoted(g.source_layer);
    out += ",\"severity\":\"";
    out += to_string(g.severity);
    out += "\"}";
}

constexpr const char* GRADIENT_FIELDS[] = {"target", "critique", "suggestion", "source_layer", "severity"};

std::expected<GradientSeverity, std::string> read_severity(const json& v) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a severity", gradient_json_type(v)));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "blocking") return GradientSeverity::Blocking;
    if (s == "advisory") return GradientSeverity::Advisory;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `blocking` or `advisory`", s));
}

}  // namespace

std::string to_json_text(const TextGradient& gradient) {
    std::string out;
    append_gradient(out, gradient);
    return out;
}

std::string to_json_text(const std::vector<TextGradient>& gradients) {
    std::string out = "[";
    for (std::size_t i = 0; i < gradients.size(); ++i) {
        if (i) out += ',';
        append_gradient(out, gradients[i]);
    }
    out += ']';
    return out;
}

std::expected<TextGradient, std::string> read_text_gradient(const json& value) {
    TextGradient g;
    std::string* texts[] = {&g.target, &g.critique, &g.suggestion, &g.source_layer};
    if (value.is_array()) {
        if (value.size() != 5)
            return std::unexpected(fmt::format("invalid length {}, expected struct TextGradient with 5 elements", value.size()));
        for (std::size_t i = 0; i < 4; ++i) {
            if (!value[i].is_string())
                return std::unexpected(fmt::format("invalid type: {}, expected a string", gradient_json_type(value[i])));
            *texts[i] = value[i].get<std::string>();
        }
        auto severity = read_severity(value[4]);
        if (!severity) return std::unexpected(severity.error());
        g.severity = *severity;
        return g;
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct TextGradient", gradient_json_type(value)));
    for (auto* field : GRADIENT_FIELDS)
        if (!value.contains(field)) return std::unexpected(fmt::format("missing field `{}`", field));
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& v = value.at(GRADIENT_FIELDS[i]);
        if (!v.is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", gradient_json_type(v), GRADIENT_FIELDS[i]));
        *texts[i] = v.get<std::string>();
    }
    auto severity = read_severity(value.at("severity"));
    if (!severity) return std::unexpected(severity.error());
    g.severity = *severity;
    return g;
}

std::expected<TextGradient, std::string> parse_text_gradient(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    return read_text_gradient(*value);
}

std::expected<std::vector<TextGradient>, std::string> parse_text_gradients(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", gradient_json_type(*value)));
    std::vector<TextGradient> out;
    out.reserve(value->size());
    for (const auto& item : *value) {
        auto g = read_text_gradient(item);
        if (!g) return std::unexpected(g.error());
        out.push_back(std::move(*g));
    }
    return out;
}

std::string to_prompt(const TextGradient& g) {
    return fmt::format("### Feedback from {} [{}]\n**Target:** {}\n**Issue:** {}\n**Suggested fix:** {}", g.source_layer,
                       g.severity == GradientSeverity::Blocking ? "BLOCKING" : "ADVISORY", g.target, g.critique,
                       g.suggestion);
}

}  // namespace vellomar::gateway::learning
