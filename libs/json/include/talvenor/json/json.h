// Everything of talvenor::json in one include.
#pragma once

#include "talvenor/json/convert.h"
#include "talvenor/json/error.h"
#include "talvenor/json/parse.h"
#include "talvenor/json/read.h"
#include "talvenor/json/value.h"
#include "talvenor/json/write.h"
