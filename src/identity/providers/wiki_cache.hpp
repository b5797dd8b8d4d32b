// Person pages of the shared wiki as an identity provider: every `*.md` file directly in
// <home>/shared/wiki/identity/people opens with YAML front matter naming the person and their
// handles per channel. Nothing is cached: each call lists and parses the pages again, so an
// edited page counts from the next call. Bad pages are skipped with a warning; no error ever
// reaches the caller.
#pragma once

#include "identity/provider.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace vellomar::identity::providers {

class WikiCacheIdentityProvider final : public IdentityProvider {
public:
    explicit WikiCacheIdentityProvider(std::filesystem::path root) : root_(std::move(root)) {}
    // The provider over <home>/shared/wiki.
    static WikiCacheIdentityProvider for_home(const std::filesystem::path& home);

    std::string_view name() const override { return "wiki-cache"; }
    const std::filesystem::path& root() const { return root_; }

    // Matches the channel's wire name in `channel_handles` and the id byte for byte (no case
    // folding, no trimming); the first page in directory order wins. An empty id matches nobody.
    ResolveResult resolve_by_channel(ChannelKind channel, std::string_view external_id) const override;

    // Every readable person page, in directory order.
    std::vector<ResolvedPerson> iter_people() const;

private:
    std::filesystem::path root_;
};

}  // namespace vellomar::identity::providers
