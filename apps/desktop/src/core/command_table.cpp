#include "core/command_table.h"

#include "commands/app.h"
#include "commands/areas.h"

#include <stdexcept>

namespace talvenor::desktop::core {

Outcome not_implemented(Errors errors) {
  constexpr std::string_view kCode = "not_implemented";
  return errors == Errors::code_object ? fail_object(kCode) : fail(kCode);
}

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

void CommandTable::put(std::string name, Entry entry) {
  // Each command has exactly one registration; a second one is a slip.
  if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
  name_of_last_ = name;
  entries_.emplace(std::move(name), std::move(entry));
}

CommandTable command_table() {
  CommandTable table;
  commands::register_app_commands(table);
  commands::register_shell_commands(table);
  commands::register_host_commands(table);
  commands::register_cloud_commands(table);
  commands::register_viewer_commands(table);
  commands::register_module_commands(table);
  return table;
}

}  // namespace talvenor::desktop::core
