// The typed reader's declaration of RegistryEntry and its ordered_json writer, shared by the
// registry and the hub search cache; only their sources include it.
#pragma once

#include "core/record_io.hpp"
#include "inference/model_registry/registry.hpp"

#include <nlohmann/json_fwd.hpp>

namespace vellomar::inference::model_registry {

std::string_view as_str(ModelTier tier);
// Fills `out` in place, so a caller can pass a fresh null element just appended to an array, as
// the search cache writer does. The keys written have to match the ones the RegistryEntry schema
// below reads, or a written entry can't be read back.
void write_entry(nlohmann::ordered_json& out, const RegistryEntry& entry);

}  // namespace vellomar::inference::model_registry

namespace vellomar::core::record {

template <>
struct EnumTexts<inference::model_registry::ModelTier> {
    using E = inference::model_registry::ModelTier;
    // The two arrays pair up by position: index 0 is "recommended" and E::Recommended. A new tier
    // needs its text and its value at the same index.
    static constexpr std::array<std::string_view, 2> names = {"recommended", "community"};
    static constexpr std::array<E, 2> values = {E::Recommended, E::Community};
};

template <>
struct Schema<inference::model_registry::RegistryEntry> {
    using E = inference::model_registry::RegistryEntry;
    static constexpr std::string_view name = "struct RegistryEntry";
    // "shards" is the one key declared optional.
    static constexpr FieldInfo fields[] = {
        req<&E::name>("name"),
        req<&E::repo>("repo"),
        req<&E::filename>("filename"),
        req<&E::size_bytes>("size_bytes"),
        req<&E::quantization>("quantization"),
        req<&E::params>("params"),
        req<&E::languages>("languages"),
        req<&E::tags>("tags"),
        req<&E::min_ram_mb>("min_ram_mb"),
        req<&E::description>("description"),
        req<&E::tier>("tier"),
        req<&E::downloads>("downloads"),
        opt<&E::shards>("shards"),
    };
};

}  // namespace vellomar::core::record
