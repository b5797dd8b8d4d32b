// Precompiled for the soul evolution loop's pieces: core's set is all they share so far.
#pragma once

#include "core/pch.hpp"
