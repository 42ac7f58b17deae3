// One error type for parsing and reading, so that a reader's result and the
// parser's pass through the same std::expected<T, Error> unchanged.
#pragma once

#include <optional>
#include <string>

#include "talvenor/json/value.h"

namespace talvenor::json {

struct Error {
  std::string message;
  // Syntax errors always carry one; reading errors only when the reader adds it.
  std::optional<Position> position;

  // The message, plus " at line L column C" when a position is known.
  std::string text() const;

  // The same error located at `where`.
  [[nodiscard]] Error at(Position where) const&;
  [[nodiscard]] Error at(Position where) &&;

  friend bool operator==(const Error&, const Error&) = default;
};

using ParseError = Error;

}  // namespace talvenor::json
