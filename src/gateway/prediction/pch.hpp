// Precompiled for the prediction pieces: core's set is all they share.
#pragma once

#include "core/pch.hpp"
