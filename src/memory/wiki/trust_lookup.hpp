// The stored trust of an agent wiki's pages, as search and injection read it: one query for
// all pages, nothing for the shared wiki or when no trust store is open, and nothing when the
// query fails (the callers fall back to the pages' own front matter).
#pragma once

#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <span>
#include <string>
#include <unordered_map>

namespace vellomar::memory::wiki {

std::unordered_map<std::string, WikiTrustSnapshot> trust_snapshots(const WikiStore& store, std::span<const std::string> page_paths);

}  // namespace vellomar::memory::wiki
