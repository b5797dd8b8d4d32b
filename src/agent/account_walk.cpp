/*
 * Drives one model call through the accounts an AccountRotation hands out, one at a time. An
 * answer returns at once, a failure put down to the account moves on to the next, and other
 * failures leave the loop for the rotation's closing error.
 */
#include "agent/account_walk.hpp"

namespace vellomar::agent {

boost::asio::awaitable<ModelResult> walk_accounts(AccountRotator& rotator, std::size_t prompt_bytes, AccountAttempt attempt,
                                                  WalkNotices notices) {
    AccountRotation rotation(rotator);
    while (auto account = rotation.next()) {
        const auto i = rotation.attempts() - 1;
        if (notices.before && !notices.before(*account, i)) continue;
        auto reply = co_await attempt(*account, i);
        if (reply) {
            if (notices.answered) co_await notices.answered(*account, *reply);
            rotation.succeeded(*account, account_charge(account->auth_method, reply->usage, reply->cost_usd, prompt_bytes, reply->text.size()));
            co_return reply;
        }
        if (notices.unanswered) co_await notices.unanswered(*account, reply.error());
        // A command that could not be made here blames nobody, and would not be made for another.
        if (reply.error().local) {
            rotation.note_error(std::move(reply.error()));
            break;
        }
        // The error is classified and reported as `unanswered` left it, since that notice may
        // change it; keep the notice first.
        const auto failure = account_failure(reply.error().outcome);
        if (notices.failed) notices.failed(*account, failure, reply.error());
        rotation.failed(*account, reply.error());
        if (!failure) break;
    }
    co_return std::unexpected(rotation.exhausted());
}

}  // namespace vellomar::agent
