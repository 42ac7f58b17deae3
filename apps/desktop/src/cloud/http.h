// The one HTTPS client of the cloud API: short API paths under the two API
// prefixes, the headers every request carries, the bearer token of the
// signed-in account, and the two rules for every caller (429 always carries
// "too_many_requests"; a 401 to a request that carried the token ends the
// session as "expired"). An HTTP status is never an error here.
#pragma once

#include "talvenor/rt/clock.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <utility>
#include <vector>

namespace talvenor::cloud::http {

struct ApiResponse {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when empty or not JSON
};
using Result = std::expected<ApiResponse, std::string>;
using Header = std::pair<std::string, std::string>;

// The base built in (TALVENOR_API_BASE_URL), unless TALVENOR_API_BASE names
// another https address (tests, self-hosting). No trailing slash.
std::string base_url();
std::string url(std::string_view path);

// Larger bodies are not read: the answer's body counts as null.
inline constexpr std::size_t kMaxBody = 8u << 20;

boost::asio::awaitable<Result> request_with_header(std::string method, std::string path,
                                                   std::optional<nlohmann::json> body, bool authenticated,
                                                   std::optional<rt::Duration> timeout,
                                                   std::optional<Header> extra);
boost::asio::awaitable<Result> request_with_deadline(std::string method, std::string path,
                                                     std::optional<nlohmann::json> body, bool authenticated,
                                                     std::optional<rt::Duration> timeout);
boost::asio::awaitable<Result> request(std::string method, std::string path, std::optional<nlohmann::json> body,
                                       bool authenticated);
boost::asio::awaitable<Result> get(std::string path, bool authenticated);
boost::asio::awaitable<Result> post(std::string path, nlohmann::json body, bool authenticated);

// One request with `token` as the bearer in place of the session's (a token
// not yet adopted); its 401 changes no session.
boost::asio::awaitable<Result> request_as(std::string token, std::string method, std::string path);

// A request of a caller that keeps its own bearer (the pairing sync): no
// language header, and its 401 changes no session.
boost::asio::awaitable<Result> request_bearer(std::string token, std::string method, std::string path,
                                              std::optional<nlohmann::json> body, rt::Duration timeout);

// The body's "data" when the status is exactly 200 and it is not null.
std::optional<nlohmann::json> data_of(const ApiResponse& response);
nlohmann::json normalize_body(std::uint16_t status, nlohmann::json body);
// An HTTP method token (RFC 9110 tchar).
bool valid_method(std::string_view method);

struct Asset {
  std::string bytes;
  std::string content_type;
};
// A plain GET of an absolute https address, without the cloud's headers.
boost::asio::awaitable<std::expected<Asset, std::string>> download_asset(std::string url, std::size_t max_size);

// A streamed GET of an absolute https address with `headers` added. When the
// answer is 200 every piece of its body goes to `sink` with the length the
// answer announced (none without Content-Length); a sink's error stops the
// read with that error, and a body beyond `max_size` stops it with
// "too_large". Any other status is answered without reading the body.
using ChunkSink = std::function<std::expected<void, std::string>(std::string_view chunk,
                                                                  std::optional<std::uint64_t> total)>;
boost::asio::awaitable<std::expected<unsigned, std::string>> get_streamed(std::string url, std::vector<Header> headers,
                                                                          std::uint64_t max_size, ChunkSink sink);

}  // namespace talvenor::cloud::http
