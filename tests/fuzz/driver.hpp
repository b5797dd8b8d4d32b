// A small in-process fuzzer for one parser: every seed of seeds/<parser>/ is replayed as it is,
// then seeded random mutations of them (bit flips, byte values that tend to matter, deleted,
// repeated and spliced runs) are checked for as long as the run lasts. A crash or a sanitizer
// report ends the run; a broken invariant calls fuzz_fail, which prints the input.
//
// VELLOMAR_FUZZ_SECONDS sets the length (default 3 s), VELLOMAR_FUZZ_SEED the random seed (1 by
// default, so a test run is repeatable; the run prints the one it used).
#pragma once

#include <functional>
#include <string_view>

namespace vellomar::fuzz {

using Check = std::function<void(std::string_view input)>;

int run(std::string_view parser, const Check& check);

[[noreturn]] void fail(std::string_view what, std::string_view input);

}  // namespace vellomar::fuzz
