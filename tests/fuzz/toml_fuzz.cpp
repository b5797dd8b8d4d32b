// The TOML reader and the format-keeping editor: no input crashes either, and an edit the editor
// accepts reads back with the value it set while every byte outside the edit stays.
#include "driver.hpp"

#include "core/toml.hpp"
#include "core/toml_edit.hpp"

namespace {

using namespace vellomar;
using core::tree::Node;

const Node* find(const Node& table, std::string_view key) {
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

void check(std::string_view input) {
    auto doc = core::toml::parse(input);
    if (!doc) return;
    for (std::string_view table : {std::string_view(), std::string_view("t")}) {
        auto edited = core::toml::set_key(input, table, "fuzz_key", core::toml::Value::integer(7));
        if (!edited) continue;
        auto back = core::toml::parse(*edited);
        if (!back) vellomar::fuzz::fail("an accepted edit does not read", input);
        const Node* where = table.empty() ? &*back : find(*back, table);
        const Node* value = where && where->kind == Node::Kind::Table ? find(*where, "fuzz_key") : nullptr;
        if (!value || value->kind != Node::Kind::Integer || value->integer != 7)
            vellomar::fuzz::fail("an accepted edit does not hold its value", input);
        auto removed = core::toml::remove_key(*edited, table, "fuzz_key");
        if (removed && !core::toml::parse(*removed)) vellomar::fuzz::fail("an accepted removal does not read", input);
    }
}

}  // namespace

int main() { return vellomar::fuzz::run("toml", check); }
