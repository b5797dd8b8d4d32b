// The public TOML conformance cases for TOML 1.0 (tests/data/toml-test): every valid document
// reads as its tagged JSON, every invalid one is refused.
#include "core/toml.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using vellomar::core::tree::Node;
using json = nlohmann::json;

// The cases travel with the source (tests/data/toml-test, with the suite's licence).
fs::path suite_dir() { return vellomar::test::source_dir() / "tests/data/toml-test/tests"; }

// Binary mode hands the parser the exact bytes, line endings included. A file that cannot be
// opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tells the four TOML date and time types apart by shape alone. The offset is searched for only
// from the T onwards, because the hyphens of the date would otherwise match: "1979-05-27T07:32:00"
// is datetime-local, and with "-07:00" added it is datetime.
std::string datetime_type(const std::string& text) {
    const bool has_date = text.size() >= 10 && text[4] == '-';
    const auto t = text.find('T');
    if (!has_date) return "time-local";
    if (t == std::string::npos) return "date-local";
    const auto time = std::string_view(text).substr(t);
    return time.find_first_of("Z+-") != std::string_view::npos ? "datetime" : "datetime-local";
}

// Rebuilds a parsed tree in the suite's tagged form: scalars become a type and a value, both
// strings, while arrays and tables recurse and carry no tag of their own.
json tagged(const Node& n) {
    const auto scalar = [](std::string_view type, std::string value) {
        return json{{"type", type}, {"value", std::move(value)}};
    };
    switch (n.kind) {
        case Node::Kind::String: return scalar("string", n.text);
        case Node::Kind::Integer: return scalar("integer", std::to_string(n.integer));
        case Node::Kind::Float:
            if (std::isnan(n.floating)) return scalar("float", "nan");
            if (std::isinf(n.floating)) return scalar("float", n.floating < 0 ? "-inf" : "inf");
            // The default format prints the shortest digits that read back as the same double, so
            // float_value recovers it exactly.
            return scalar("float", fmt::format("{}", n.floating));
        case Node::Kind::Boolean: return scalar("bool", n.boolean ? "true" : "false");
        case Node::Kind::DateTime: return scalar(datetime_type(n.text), n.text);
        case Node::Kind::Array: {
            json out = json::array();
            for (const auto& item : n.items) out.push_back(tagged(item));
            return out;
        }
        case Node::Kind::Table: {
            json out = json::object();
            for (const auto& e : n.entries) out[e.key] = tagged(e.value);
            return out;
        }
    }
    return {};
}

// The string check on "value" separates a tagged scalar from a TOML table that happens to have the
// keys type and value: in such a table, "value" holds another tagged object or an array.
bool is_scalar(const json& j) {
    return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") && j["value"].is_string();
}

// The plus sign goes first so that "+inf" and "+nan" meet the spellings below. The sign of a nan
// is ignored.
double float_value(const std::string& text) {
    std::string t = text;
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t == "nan" || t == "-nan") return std::nan("");
    if (t == "inf") return HUGE_VAL;
    if (t == "-inf") return -HUGE_VAL;
    return std::strtod(t.c_str(), nullptr);
}

// Fractions of a second compare by value: ".6" and ".600" are the same time.
std::string datetime_value(std::string text) {
    const auto dot = text.find('.');
    if (dot == std::string::npos) return text;
    auto end = dot + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    auto last = end;
    while (last > dot + 1 && text[last - 1] == '0') --last;
    // For "07:32:00.600Z" the dot is at 8, end is 12 and last is 10, so two zeros go and ".6Z"
    // stays. For ".000Z" last falls back to 9, right after the dot, and the dot goes too.
    text.erase(last == dot + 1 ? dot : last, end - (last == dot + 1 ? dot : last));
    return text;
}

// Empty when `got` holds the same values as `want`; else where they differ.
std::string difference(const json& want, const json& got, const std::string& path) {
    if (is_scalar(want)) {
        if (!is_scalar(got)) return path + ": want a " + want["type"].get<std::string>() + ", got " + got.dump();
        const auto type = want["type"].get<std::string>();
        const auto w = want["value"].get<std::string>(), g = got["value"].get<std::string>();
        // Types are compared before values, so an integer never passes for a float of equal value.
        if (type != got["type"].get<std::string>()) return path + ": want type " + type + ", got " + got.dump();
        bool same = w == g;
        if (type == "float") {
            const double a = float_value(w), b = float_value(g);
            // A nan is unequal even to itself, hence the separate test.
            same = (std::isnan(a) && std::isnan(b)) || a == b;
        } else if (type == "integer") {
            same = std::stoll(w) == std::stoll(g);
        } else if (type.starts_with("datetime") || type.ends_with("-local")) {
            // Only the fraction is normalised; date, separator and offset must match character for
            // character.
            same = datetime_value(w) == datetime_value(g);
        }
        return same ? "" : path + ": want " + w + ", got " + g;
    }
    if (want.is_array()) {
        // Equal sizes also keep got[i] in range below.
        if (!got.is_array() || got.size() != want.size()) return path + ": want " + want.dump() + ", got " + got.dump();
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (auto d = difference(want[i], got[i], fmt::format("{}[{}]", path, i)); !d.empty()) return d;
        }
        return "";
    }
    // With equal sizes, finding each wanted key in the loop below also proves that there are no
    // extra ones.
    if (!got.is_object() || is_scalar(got) || got.size() != want.size()) {
        return path + ": want " + want.dump() + ", got " + got.dump();
    }
    for (const auto& [key, value] : want.items()) {
        if (!got.contains(key)) return path + ": missing key " + key;
        // The path grows with the recursion, so a mismatch deep down reads like ".a[1].b: want 1,
        // got 2".
        if (auto d = difference(value, got[key], path + "." + key); !d.empty()) return d;
    }
    return "";
}

TEST(TomlConformance, EveryCaseForTomlOneZero) {
    const fs::path dir = suite_dir();
    std::ifstream list(dir / "files-toml-1.0.0");
    ASSERT_TRUE(list) << dir / "files-toml-1.0.0";
    int valid = 0, valid_passed = 0, invalid = 0, invalid_passed = 0;
    for (std::string name; std::getline(list, name);) {
        if (!name.ends_with(".toml")) continue;
        const std::string text = read_bytes(dir / name);
        auto doc = vellomar::core::toml::parse(text);
        if (name.starts_with("invalid/")) {
            ++invalid;
            if (!doc) {
                ++invalid_passed;
                // Refusal alone is not enough: the error must also say at which line. This check
                // and ADD_FAILURE are not fatal, so one run reports all failing cases.
                EXPECT_NE(doc.error().detail().find(" at line "), std::string::npos) << name << ": " << doc.error().detail();
            } else {
                ADD_FAILURE() << name << ": accepted";
            }
            continue;
        }
        ++valid;
        if (!doc) {
            ADD_FAILURE() << name << ": " << doc.error().detail();
            continue;
        }
        // The expected JSON lies beside the document under the same name; 5 is the length of
        // ".toml".
        const json want = json::parse(read_bytes(dir / (name.substr(0, name.size() - 5) + ".json")));
        const std::string diff = difference(want, tagged(*doc), "");
        if (diff.empty()) ++valid_passed;
        else ADD_FAILURE() << name << diff;
    }
    std::cout << fmt::format("valid {}/{}, invalid {}/{}\n", valid_passed, valid, invalid_passed, invalid);
    // Lower bounds on the cases read, so that a list that is empty or cut short cannot pass.
    EXPECT_GT(valid, 200);
    EXPECT_GT(invalid, 400);
}

}  // namespace
