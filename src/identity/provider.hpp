// Maps a channel and a channel-side user id to a person. Providers read files or remote
// directories, so resolve_by_channel blocks: coroutine callers use resolve_async.hpp.
#pragma once

#include "identity/error.hpp"
#include "identity/principal.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace vellomar::identity {

using ResolveResult = std::expected<std::optional<ResolvedPerson>, IdentityError>;

class IdentityProvider {
public:
    virtual ~IdentityProvider() = default;
    virtual std::string_view name() const = 0;
    // No person (not an error) when nobody matches.
    virtual ResolveResult resolve_by_channel(ChannelKind channel, std::string_view external_id) const = 0;
};

}  // namespace vellomar::identity
