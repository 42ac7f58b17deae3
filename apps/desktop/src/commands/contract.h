// The page commands as declared in apps/desktop/contract: for each its name,
// how it runs, the windows that may call it, its arguments and its error
// codes. The build makes this table and the pages' /js/api.js from the same
// files; the command table refuses a registration that does not match it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace talvenor::commands {

enum class Mode { sync, task };
// How the command's own failures reach the page: a code string, or an object
// {"code": ...}. Bad arguments are always the bad-argument text.
enum class Errors { code, code_object };

namespace contract {

// The JSON an argument reader takes.
enum class ArgKind { string, boolean, number, u8, u16, u32, u64, any, channel, object, array };

struct Arg {
  std::string_view key;
  ArgKind kind;
  bool optional;  // may be absent or null
};

inline constexpr unsigned kWindowMain = 1;
inline constexpr unsigned kWindowTray = 2;    // "tray-popup"
inline constexpr unsigned kWindowViewer = 4;  // "viewer-<id>"

struct Command {
  std::string_view name;
  Mode mode;
  Errors errors;
  unsigned windows;  // kWindow* bits
  std::span<const Arg> args;
  // The codes of the command's own failures; "x*" stands for every code
  // starting with "x", "*" for codes passed on from another service.
  std::span<const std::string_view> error_codes;
};

// Every declared command, by name.
std::span<const Command> commands();
// nullptr when `name` is not, byte for byte, a declared command.
const Command* find(std::string_view name);
// The whole declaration with the answer types, as JSON text.
std::string_view declaration_json();

}  // namespace contract
}  // namespace talvenor::commands
