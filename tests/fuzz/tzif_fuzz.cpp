// The TZif reader: no file crashes it, and a zone it accepts answers for any instant, from the
// calendar's ends to the 64-bit ones.
#include "driver.hpp"

#include "core/tzif.hpp"

#include <cstdint>
#include <limits>

namespace {

void check(std::string_view input) {
    auto zone = vellomar::core::ZoneInfo::parse("Fuzz/Zone", input);
    if (!zone) return;
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t t : {lo, lo / 2, std::int64_t{-5'000'000'000}, std::int64_t{0}, std::int64_t{1'700'000'000},
                           std::int64_t{4'102'444'800}, std::int64_t{1} << 40, hi / 2, hi}) {
        (void)zone->type_at(t);
        (void)zone->resolve_local(t);
    }
}

}  // namespace

int main() { return vellomar::fuzz::run("tzif", check); }
