// What the wiki, shared wiki and wiki trust methods read beyond the files: where a search of a
// conversation records the pages it showed, and the gateway's trust store.
#pragma once

#include <memory>
#include <string_view>

namespace vellomar::memory::wiki {
class CitationTracker;
class TrustStoreSlot;
}

namespace vellomar::gateway::handlers {

struct WikiDeps {
    static constexpr std::string_view NAME = "wiki record";
    // None: not recorded.
    std::shared_ptr<memory::wiki::CitationTracker> citations;
    // Filled once its step has opened the store; an empty slot (or none) answers "not initialized".
    std::shared_ptr<memory::wiki::TrustStoreSlot> trust;
};

}  // namespace vellomar::gateway::handlers
