#include "commands/command_table.h"

#include "commands/app.h"
#include "commands/areas.h"

#include <stdexcept>

namespace talvenor::commands {
namespace {

// The declared rejection form goes with the entry, stand-in or real.
Entry with_declared_errors(std::string_view name, Entry entry) {
  if (const contract::Command* declared = contract::find(name)) entry.errors = declared->errors;
  return entry;
}

}  // namespace

const Entry* StandIns::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void StandIns::put(std::string name, Entry entry) {
  Entry e = with_declared_errors(name, std::move(entry));
  entries_.insert_or_assign(std::move(name), std::move(e));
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

void CommandTable::put(std::string_view name, Entry entry) {
  // Each command has exactly one registration; a second one is a slip.
  if (entries_.contains(name)) throw std::logic_error("command registered twice: " + std::string(name));
  entries_.emplace(std::string(name), with_declared_errors(name, std::move(entry)));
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

}  // namespace talvenor::commands
