#pragma once
#include "core/pch.hpp"
#include <gtest/gtest.h>
#include <gmock/gmock.h>
