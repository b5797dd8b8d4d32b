// The learning pass's skill steps over the reply context's skill stores: diagnosis from the
// turn's prediction error, gap lines in the home's feedback log, activation, lift and trials.
#pragma once

#include <memory>

namespace vellomar::gateway::channel_reply {
class ReplySkills;
}

namespace vellomar::gateway::learning {
class SkillLifecycle;
}

namespace vellomar::gateway::assembly {

std::shared_ptr<learning::SkillLifecycle> skill_learning(std::shared_ptr<channel_reply::ReplySkills> stores);

}  // namespace vellomar::gateway::assembly
