/*
 * Checks that each command path of the grammar has a handler, and that a command's error keeps the
 * shared error's text.
 */
#include "cli/dispatch.hpp"
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

namespace vellomar::cli {
namespace {

TEST(Dispatch, EveryCommandOfTheGrammarHasARoutine) {
    auto paths = command_paths();
    // Adding or removing a command means changing this count.
    EXPECT_EQ(paths.size(), 38u);
    for (const auto& path : paths) EXPECT_TRUE(handler_for(path)) << path;
}

TEST(Dispatch, CommandErrorCarriesTheSharedErrorsText) {
    CommandResult r = core::fail(core::Error::config("missing agent"));
    EXPECT_EQ(r.error().message(), std::string("config error: missing agent"));
    auto quiet = CommandError::exit_quietly(2);
    EXPECT_FALSE(quiet.message());
    EXPECT_EQ(quiet.exit_status(), 2);
}

}  // namespace
}  // namespace vellomar::cli
