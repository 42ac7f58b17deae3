// One page command call as a command body sees it, and what a body answers.
#pragma once

#include "talvenor/json/value.h"
#include "talvenor/webview/command.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace talvenor::commands {

class AppServices;

// Success is the result's JSON (null for none); failure the rejection value
// unchanged: a code string, or an object whose `code` holds it. Records that
// keep their declared key order are built as ordered_json; objects put
// together key by key as nlohmann::json (sorted) and converted.
using Outcome = std::expected<nlohmann::ordered_json, nlohmann::json>;

inline Outcome ok() { return nlohmann::ordered_json(nullptr); }
inline Outcome ok(nlohmann::ordered_json value) { return value; }
inline Outcome ok(const nlohmann::json& value) { return nlohmann::ordered_json(value); }
inline Outcome fail(std::string_view code) { return std::unexpected(nlohmann::json(std::string(code))); }
inline Outcome fail_object(std::string_view code) {
  return std::unexpected(nlohmann::json{{"code", std::string(code)}});
}

struct Call {
  Call(std::string command, std::string window_label, std::string page_uri, json::Value args, webview::Reply reply,
       std::shared_ptr<AppServices> services)
      : command(std::move(command)),
        window_label(std::move(window_label)),
        page_uri(std::move(page_uri)),
        args(std::move(args)),
        reply(std::move(reply)),
        services(std::move(services)) {}

  std::string command;
  std::string window_label;  // "main", "tray-popup", "viewer-<id>"
  std::string page_uri;
  json::Value args;          // the argument object
  webview::Reply reply;
  std::shared_ptr<AppServices> services;  // the application handle

  // For a call that must never be answered (the program restarts): the slot
  // is kept open for the rest of the process instead of answering.
  void leave_unanswered();
  bool left_unanswered() const { return left_unanswered_; }

 private:
  bool left_unanswered_ = false;
};

// Answers the call with `outcome` unless it is to stay unanswered. A success
// value that cannot be written as JSON text rejects with the writer's message.
void deliver(Call& call, Outcome outcome);

}  // namespace talvenor::commands
