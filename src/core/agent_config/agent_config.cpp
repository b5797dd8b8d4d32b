/*
 * Turns agent.toml text into an AgentConfig and back by one schema: parse builds the tree and
 * hands it to read, and to_toml walks the same record_info the other way.
 */
#include "core/agent_config/agent_config.hpp"

#include "core/agent_config/agent_config_schema.hpp"
#include "core/agent_config/toml_tree.hpp"

namespace vellomar::core {

Result<AgentConfig> AgentConfig::parse(std::string_view text) {
    auto doc = toml_tree::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    return read(*doc);
}

Result<AgentConfig> AgentConfig::read(const tree::Node& doc) {
    AgentConfig config;
    const auto info = record::record_info<AgentConfig>();
    if (auto failure = record::read_record(info, doc, &config, record::KeyPath{})) {
        return fail(Error::toml(std::move(*failure)));
    }
    return config;
}

Result<std::string> AgentConfig::to_toml() const {
    record::Writer writer;
    writer.out.reserve(4096);
    record::write_table(record::record_info<AgentConfig>(), writer, std::string(), this);
    if (writer.error) return fail(Error::config(std::move(*writer.error)));
    // The move is explicit because writer.out is a member of a local, so a plain return would copy
    // the text.
    return std::move(writer.out);
}

}  // namespace vellomar::core
