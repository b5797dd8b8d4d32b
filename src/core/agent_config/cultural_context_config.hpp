// The [cultural_context] section of agent.toml: the conversational culture the agent reads its
// users' replies in. A default-constructed record is the section's default.
#pragma once

#include <cstddef>
#include <string>

namespace vellomar::core {

struct CulturalContextConfig {
    std::string locale = "zh-TW";
    bool high_context = true;
    std::size_t short_reply_threshold = 15;
    double silence_as_agreement_weight = 0.7;
    double indirect_disagreement_weight = 0.3;

    friend bool operator==(const CulturalContextConfig&, const CulturalContextConfig&) = default;
};

}  // namespace vellomar::core
