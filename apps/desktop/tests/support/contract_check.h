// Checks a command's answer against its declaration (apps/desktop/contract):
// a success value against the declared answer type, a rejection against the
// declared error codes and error form. The command tests' dispatch helper
// runs it on every answer.
#pragma once

#include "commands/contract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::test_contract {

inline const nlohmann::json& declaration() {
  static const nlohmann::json parsed = nlohmann::json::parse(commands::contract::declaration_json());
  return parsed;
}

namespace detail {

inline std::string describe(const nlohmann::json& v) {
  std::string text = v.dump();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

inline void walk(const nlohmann::json& v, const nlohmann::json& type, const std::string& where,
                 std::vector<std::string>& out);

inline void walk_name(const nlohmann::json& v, std::string_view t, const std::string& where,
                      std::vector<std::string>& out) {
  auto bad = [&] { out.push_back(where + ": " + describe(v) + " is not " + std::string(t)); };
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    if (!v.is_string() || v.get<std::string>() != t.substr(1, t.size() - 2)) bad();
    return;
  }
  if (t.starts_with('@')) {
    walk(v, declaration()["types"][std::string(t.substr(1))], where, out);
    return;
  }
  const auto in_range = [&](std::uint64_t max) {
    return v.is_number_unsigned() ? v.get<std::uint64_t>() <= max
                                  : (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                                     static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max);
  };
  if (t == "any") return;
  if (t == "null") return v.is_null() ? void() : bad();
  if (t == "string") return v.is_string() ? void() : bad();
  if (t == "boolean") return v.is_boolean() ? void() : bad();
  if (t == "number") return v.is_number() ? void() : bad();
  if (t == "integer") return v.is_number_integer() ? void() : bad();
  if (t == "object") return v.is_object() ? void() : bad();
  if (t == "array") return v.is_array() ? void() : bad();
  if (t == "u8") return in_range(0xff) ? void() : bad();
  if (t == "u16") return in_range(0xffff) ? void() : bad();
  if (t == "u32") return in_range(0xffffffffu) ? void() : bad();
  if (t == "u64") return in_range(std::numeric_limits<std::uint64_t>::max()) ? void() : bad();
  out.push_back(where + ": undeclared type " + std::string(t));
}

inline void walk(const nlohmann::json& v, const nlohmann::json& type, const std::string& where,
                 std::vector<std::string>& out) {
  if (type.is_string()) {
    const std::string t = type.get<std::string>();
    if (t.find('|') == std::string::npos) return walk_name(v, t, where, out);
    for (std::size_t at = 0; at <= t.size();) {
      const std::size_t bar = std::min(t.find('|', at), t.size());
      std::vector<std::string> trial;
      walk_name(v, std::string_view(t).substr(at, bar - at), where, trial);
      if (trial.empty()) return;
      at = bar + 1;
    }
    out.push_back(where + ": " + describe(v) + " is none of " + t);
    return;
  }
  if (type.is_array()) {
    if (!v.is_array()) return out.push_back(where + ": " + describe(v) + " is not a list");
    for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], type[0], where + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (!v.is_object()) return out.push_back(where + ": " + describe(v) + " is not an object");
  const nlohmann::json* rest = type.contains("*") ? &type["*"] : nullptr;
  for (const auto& [key, member] : type.items()) {
    if (key == "*") continue;
    const bool optional = key.ends_with('?');
    const std::string name = optional ? key.substr(0, key.size() - 1) : key;
    if (!v.contains(name)) {
      if (!optional) out.push_back(where + "." + name + ": missing");
      continue;
    }
    walk(v[name], member, where + "." + name, out);
  }
  for (const auto& [key, value] : v.items()) {
    if (type.contains(key) || type.contains(key + "?")) continue;
    if (rest != nullptr) {
      walk(value, *rest, where + "." + key, out);
    } else {
      out.push_back(where + "." + key + ": not declared");
    }
  }
}

}  // namespace detail

// The ways `answer` (the value of a success) differs from `command`'s declared answer.
inline std::vector<std::string> answer_problems(std::string_view command, const nlohmann::json& answer) {
  const auto& commands = declaration()["commands"];
  if (!commands.contains(command)) return {std::string(command) + ": not declared"};
  std::vector<std::string> out;
  detail::walk(answer, commands[std::string(command)]["answer"], std::string(command), out);
  return out;
}

// The ways `value` differs from the declared type `type_name` (a type of types.json).
inline std::vector<std::string> type_problems(std::string_view type_name, const nlohmann::json& value) {
  const auto& types = declaration()["types"];
  if (!types.contains(type_name)) return {"@" + std::string(type_name) + ": not declared"};
  std::vector<std::string> out;
  detail::walk(value, types[std::string(type_name)], "@" + std::string(type_name), out);
  return out;
}

// For a gtest check: no problem found, or each one listed.
inline ::testing::AssertionResult no_problems(const std::vector<std::string>& problems) {
  if (problems.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "not as declared:";
  for (const auto& p : problems) failure << "\n  " << p;
  return failure;
}

// The ways a rejection differs from the command's declared errors. The
// framework's own texts (bad arguments, a window's refusal, a body that
// failed unexpectedly) are every command's.
inline std::vector<std::string> rejection_problems(std::string_view command, const nlohmann::json& error) {
  const auto& commands = declaration()["commands"];
  if (!commands.contains(command)) return {std::string(command) + ": not declared"};
  const auto& c = commands[std::string(command)];
  if (error.is_string()) {
    const std::string text = error.get<std::string>();
    if (text.starts_with("invalid args") || text.ends_with("not allowed by ACL") || text == "internal_error") return {};
  }
  const bool object_form = c.value("error_form", "") == "object";
  std::string code;
  if (object_form) {
    if (!error.is_object() || !error.contains("code") || !error["code"].is_string()) {
      return {std::string(command) + ": rejection " + detail::describe(error) + " is not {\"code\": ...}"};
    }
    // Beside its code: the blockers of a refused removal, or the members the command declares.
    const nlohmann::json beside = c.value("error_members", nlohmann::json::object());
    std::vector<std::string> member_problems;
    for (const auto& [key, value] : error.items()) {
      if (key == "code" || key == "blockers") continue;
      const std::string declared = beside.contains(key) ? key : beside.contains(key + "?") ? key + "?" : "";
      if (declared.empty()) return {std::string(command) + ": rejection member " + key + " not declared"};
      detail::walk(value, beside[declared], std::string(command) + " rejection." + key, member_problems);
    }
    if (!member_problems.empty()) return member_problems;
    code = error["code"].get<std::string>();
  } else if (error.is_null()) {
    code = "null";
  } else if (error.is_string()) {
    code = error.get<std::string>();
  } else {
    return {std::string(command) + ": rejection " + detail::describe(error) + " is not a code"};
  }
  for (const auto& e : c["errors"]) {
    const std::string declared = e.get<std::string>();
    if (declared.ends_with('*') ? code.starts_with(declared.substr(0, declared.size() - 1)) : code == declared) return {};
  }
  return {std::string(command) + ": error \"" + code + "\" not declared"};
}

// For an answer envelope as the page receives it ({"ok": value} or {"err": value}).
inline ::testing::AssertionResult answers_as_declared(std::string_view command, const nlohmann::json& envelope) {
  std::vector<std::string> problems;
  if (envelope.contains("ok")) {
    problems = answer_problems(command, envelope["ok"]);
  } else if (envelope.contains("err")) {
    problems = rejection_problems(command, envelope["err"]);
  } else {
    problems.push_back("not an answer envelope: " + envelope.dump());
  }
  if (problems.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the answer of " << command << " is not as declared:";
  for (const auto& p : problems) failure << "\n  " << p;
  return failure;
}

// Off while a test runs stand-in bodies that answer outside the declaration.
inline std::atomic<bool>& checking() {
  static std::atomic<bool> on{true};
  return on;
}
struct Unchecked {
  Unchecked() { checking() = false; }
  ~Unchecked() { checking() = true; }
  Unchecked(const Unchecked&) = delete;
  Unchecked& operator=(const Unchecked&) = delete;
};

}  // namespace talvenor::test_contract
