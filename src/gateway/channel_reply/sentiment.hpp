// Whether a chat message reads as praise or as a complaint, by keywords; the reply turn feeds it
// to trajectory feedback and skill extraction.
#pragma once

#include "gateway/skill_lifecycle/trajectory_recorder.hpp"

#include <optional>
#include <string_view>

namespace vellomar::gateway::channel_reply {

using skill_lifecycle::Sentiment;

// Plain substring tests on the lower-cased message, positive words first, so "not good" is
// Positive and "I know" is Negative ("no"). Nothing when neither list matches.
std::optional<Sentiment> detect_user_sentiment(std::string_view message);

}  // namespace vellomar::gateway::channel_reply
