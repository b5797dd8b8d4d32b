#include "gateway/server/family_records.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>
#include <mutex>

namespace vellomar::gateway::server {

void FamilyRecords::put_erased(Tag tag, std::shared_ptr<void> record) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(records_.begin(), records_.end(), [tag](const auto& entry) { return entry.first == tag; });
    if (it == records_.end()) {
        records_.emplace_back(tag, std::move(record));
        return;
    }
    // A reader may still hold the record it was given: it stays until the state goes.
    replaced_.push_back(std::move(it->second));
    it->second = std::move(record);
}

std::shared_ptr<void> FamilyRecords::find_erased(Tag tag) const {
    std::shared_lock lock(mu_);
    for (const auto& [t, record] : records_)
        if (t == tag) return record;
    return nullptr;
}

void* FamilyRecords::get_erased(Tag tag, std::string_view name) const {
    {
        std::shared_lock lock(mu_);
        // A record given out is kept for the state's life (a replaced one too): the pointer outlives the lock.
        for (const auto& [t, record] : records_)
            if (t == tag && record) return record.get();
    }
    throw std::logic_error(fmt::format("the dashboard state was built without its {}", name));
}

}  // namespace vellomar::gateway::server
