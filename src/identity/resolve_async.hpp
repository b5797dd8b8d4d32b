// Identity resolution for coroutine callers: the provider's blocking reads run on the blocking
// pool, never on an I/O thread.
#pragma once

#include "identity/provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vellomar::identity {

boost::asio::awaitable<ResolveResult> resolve_by_channel_async(std::shared_ptr<const IdentityProvider> provider,
                                                               ChannelKind channel, std::string external_id);

}  // namespace vellomar::identity
