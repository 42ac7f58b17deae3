#include "commands/command_table.h"

#include "commands/app.h"
#include "commands/areas.h"

#include <fmt/format.h>

#include <stdexcept>

namespace talvenor::desktop::commands {
namespace {

std::string_view kind_name(contract::ArgKind kind) {
  using contract::ArgKind;
  switch (kind) {
    case ArgKind::string: return "string";
    case ArgKind::boolean: return "boolean";
    case ArgKind::number: return "number";
    case ArgKind::u8: return "u8";
    case ArgKind::u16: return "u16";
    case ArgKind::u32: return "u32";
    case ArgKind::u64: return "u64";
    case ArgKind::any: return "any";
    case ArgKind::channel: return "channel";
    case ArgKind::object: return "object";
    case ArgKind::array: return "array";
  }
  return "?";
}

template <class Args>
std::string shape_text(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}{}: {}", a.key, a.optional ? "?" : "", kind_name(a.kind));
  }
  return "(" + out + ")";
}

}  // namespace

const Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void CommandTable::replace(std::string_view name, Entry entry) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("no such command: " + std::string(name));
  it->second = std::move(entry);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

void CommandTable::put(std::string name, Entry entry, const std::vector<Shape>& args) {
  // Each command has exactly one registration; a second one is a slip.
  if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
  const contract::Command* declared = contract::find(name);
  if (declared != nullptr) entry.errors = declared->errors;
  if (checked_) {
    if (declared == nullptr) throw std::logic_error("command not declared: " + name);
    if (declared->mode != entry.mode) {
      throw std::logic_error(fmt::format("command {} is declared {}", name, declared->mode == Mode::sync ? "sync" : "task"));
    }
    const bool same = std::equal(args.begin(), args.end(), declared->args.begin(), declared->args.end(),
                                 [](const Shape& a, const contract::Arg& b) {
                                   return a.key == b.key && a.kind == b.kind && a.optional == b.optional;
                                 });
    if (!same) {
      throw std::logic_error(fmt::format("command {} reads {}, declared {}", name, shape_text(args),
                                         shape_text(declared->args)));
    }
  }
  entries_.emplace(std::move(name), std::move(entry));
}

void CommandTable::check_complete() const {
  std::string missing;
  for (const auto& c : contract::commands()) {
    if (!entries_.contains(c.name)) missing += (missing.empty() ? "" : ", ") + std::string(c.name);
  }
  if (!missing.empty()) throw std::logic_error("declared commands without a body: " + missing);
}

CommandTable command_table() {
  CommandTable table;
  commands::register_app_commands(table);
  commands::register_shell_commands(table);
  commands::register_host_commands(table);
  commands::register_cloud_commands(table);
  commands::register_viewer_commands(table);
  commands::register_module_commands(table);
  table.check_complete();
  return table;
}

}  // namespace talvenor::desktop::commands
