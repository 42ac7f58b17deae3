// Between Value and nlohmann trees, for readers that keep a piece of free JSON
// and for values that arrive already parsed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "talvenor/json/value.h"

namespace talvenor::json {

// Integer kinds and floats carry over as they are (5 stays an integer, 5.0 a
// float). Of a key named twice the later value wins, at the earlier key's
// place.
nlohmann::ordered_json to_nlohmann(const Value& value);

// Non-negative integers become unsigned, negative ones negative; binary values
// become arrays of their bytes; discarded values null. Positions are unknown.
Value from_nlohmann(const nlohmann::json& value);
Value from_nlohmann(const nlohmann::ordered_json& value);

}  // namespace talvenor::json
