#include "cli/runtime.hpp"

#include "core/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace vellomar::cli {

namespace {
std::mutex runtime_mu;
std::unique_ptr<core::Runtime> the_runtime;
}  // namespace

core::Runtime& runtime(unsigned first_threads) {
    std::lock_guard lock(runtime_mu);
    if (!the_runtime) {
        try {
            the_runtime = std::make_unique<core::Runtime>(0, first_threads);
        } catch (const std::exception&) {
            std::fputs("Failed building the Runtime\n", stderr);
            std::exit(1);
        }
    }
    return *the_runtime;
}

void shutdown_runtime() {
    std::unique_ptr<core::Runtime> ending;
    {
        std::lock_guard lock(runtime_mu);
        ending = std::move(the_runtime);
    }
}

}  // namespace vellomar::cli
