// Support tickets: the help page's categories, list with an unread badge,
// submit, detail and reply, the device's records of guest tickets (with their
// access tokens) in tickets.json, and the redacted diagnostics text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::cloud::ticket {

struct TicketRecord {
  std::uint64_t id = 0;
  std::optional<std::string> token;
  std::optional<std::string> category_key;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_seen_at_ms = 0;
  bool operator==(const TicketRecord&) const = default;
};

using Outcome = std::expected<nlohmann::json, nlohmann::json>;

std::vector<TicketRecord> load_records();
void persist_records(const std::vector<TicketRecord>& records);
std::string serialize_records(const std::vector<TicketRecord>& records);
std::optional<std::vector<TicketRecord>> parse_records(std::string_view text);
std::optional<std::pair<std::string, std::string>> token_header_of(std::uint64_t id);
void mark_seen(std::uint64_t id, std::int64_t t);
void publish_items(nlohmann::json items);
void on_reply_signal(std::uint64_t id);
// Told of each reply after the badge is updated (the user notification); set
// at start-up, none before.
void set_reply_hook(std::function<void(std::uint64_t id)> hook);
void open_from_notification(std::uint64_t id);
std::uint32_t unread();

boost::asio::awaitable<Outcome> categories();
boost::asio::awaitable<Outcome> submit(std::string category_key, nlohmann::json form_data,
                                       std::optional<std::string> email, bool include_diag);
boost::asio::awaitable<Outcome> list();
boost::asio::awaitable<Outcome> detail(std::uint64_t id);
boost::asio::awaitable<Outcome> reply(std::uint64_t id, std::string message);

nlohmann::json network_err();
nlohmann::json err_of(const nlohmann::json& body);
nlohmann::json merge_lists(const nlohmann::json& first, const nlohmann::json& second);
std::optional<std::int64_t> parse_ts(std::string_view text);
std::string diag_dump();
std::string tail_of_file(const std::filesystem::path& path, std::uint64_t n);
std::string trim_to_utf8_start(std::string_view bytes);
std::string redact(std::string_view text);

}  // namespace talvenor::cloud::ticket
