// How redaction settings and profiles read rules from a parsed document (TOML, or the vault's
// JSON): the internally tagged rule and restore-scope tables and the tables keyed by rule id or
// tool name. Shared by the settings reader and the profile reader.
#pragma once

#include "core/record_io.hpp"
#include "redaction/rules.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vellomar::redaction {

using core::record::Failure;
using core::record::KeyPath;
using core::record::Shape;
using core::record::Writer;
using core::tree::Node;

// Only read: these settings are never written back by the program.
struct ReadOnly {
    template <class T>
    static void write(Writer& w, std::string&, const T&) {
        w.fail("this value is only read");
    }
};

struct RestoreScopeCodec : ReadOnly {
    using value_type = redaction::RestoreScope;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, redaction::RestoreScope& out, const KeyPath& at);
};

struct RuleSpecCodec : ReadOnly {
    using value_type = redaction::RuleSpec;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, redaction::RuleSpec& out, const KeyPath& at);
};

// A table of records keyed by name, kept in document order.
template <class Codec>
struct KeyedCodec : ReadOnly {
    using value_type = std::vector<std::pair<std::string, typename Codec::value_type>>;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, value_type& out, const KeyPath& at) {
        if (n.kind != Node::Kind::Table) return core::record::invalid_type(n, "a map", at);
        value_type read_all;
        read_all.reserve(n.entries.size());
        for (const auto& entry : n.entries) {
            typename Codec::value_type v{};
            if (auto f = Codec::read(entry.value, v, KeyPath{&at, entry.key})) return f;
            read_all.emplace_back(entry.key, std::move(v));
        }
        out = std::move(read_all);
        return {};
    }
};

using RuleTableCodec = KeyedCodec<RuleSpecCodec>;

}  // namespace vellomar::redaction
