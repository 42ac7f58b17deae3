#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvenor/rt/rt.h"
