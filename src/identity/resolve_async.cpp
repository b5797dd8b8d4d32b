#include "identity/resolve_async.hpp"

#include "core/async.hpp"

namespace vellomar::identity {

boost::asio::awaitable<ResolveResult> resolve_by_channel_async(std::shared_ptr<const IdentityProvider> provider,
                                                               ChannelKind channel, std::string external_id) {
    // Named first: g++ 12 destroys an owning lambda made inside the co_await expression twice.
    auto resolve = [provider = std::move(provider), channel = std::move(channel), id = std::move(external_id)] {
        return provider->resolve_by_channel(channel, id);
    };
    co_return co_await core::on_blocking_pool(std::move(resolve));
}

}  // namespace vellomar::identity
