// The doctor's word on the running gateway's child guard (core/subprocess_guard.hpp): said only
// when a gateway serves the home and no guard runs beside it, when what its turns start may
// outlive it.
#pragma once

#include "core/types.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::cli_doctor {

inline constexpr std::string_view CHILD_GUARD_CHECK = "Child guard";

std::optional<core::CheckResult> check_child_guard(const std::filesystem::path& home);

// What to do about it.
std::string child_guard_hint();

}  // namespace vellomar::cli_doctor
