/*
 * Translates between text lines and the typed requests and responses of the helper protocol. A
 * request is a bare word or an `up` line whose fields sit at fixed positions, separated by single
 * spaces, so format_request and parse_request must agree on their order. Parsing trims the end of
 * the line, splits it and checks the fields from left to right; the first bad one decides the
 * error code returned. The functions share no mutable state and report bad input as
 * std::unexpected.
 */
#include "helper_proto/helper_proto.h"

#include <arpa/inet.h>

#include <charconv>

namespace talvenor::helper_proto {
namespace {

// The UTF-8 forms of the white-space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Keeps empty fields: "a  b" split at spaces gives "a", "" and "b", and an empty text gives one
// empty field. Callers can therefore read element 0 without a size check. The views point into
// `text` and live no longer than its storage.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Refuses signs and empty text, which is why callers need not check the result of from_chars
// afterwards.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Ipv4::to_string() const {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

// `value` is in host order, while s_addr must be in network order.
in_addr Ipv4::to_in_addr() const {
  in_addr out{};
  out.s_addr = htonl(value);
  return out;
}

std::string Cidr::to_string() const { return address.to_string() + "/" + std::to_string(prefix); }

// Takes one character per round, because ASCII and wider spaces may be mixed at the end. A wide
// space goes only when its whole UTF-8 sequence matches, so another character that shares its last
// byte stays intact.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    for (auto space : kWideSpaces) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

namespace tun_mode {
std::expected<TunMode, std::string> parse(std::string_view text) {
  if (text == "shared") return TunMode::Shared;
  if (text == "shared+internet") return TunMode::SharedInternet;
  return std::unexpected(std::string("bad_mode"));
}
std::string_view text(TunMode mode) { return mode == TunMode::Shared ? "shared" : "shared+internet"; }
}  // namespace tun_mode

std::string_view to_text(ProtoError error) {
  switch (error) {
    case ProtoError::Empty: return "bos satir";
    case ProtoError::Unrecognised: return "taninmayan satir bicimi";
    case ProtoError::BadVersion: return "surum alani sayi degil";
  }
  // Reached only by a value outside the enumerators.
  return "taninmayan satir bicimi";
}

// Tells two failures apart: "bad_address" for text that is not a plain dotted quad, and
// "unroutable_address" for a well-formed address from a refused range.
std::expected<Ipv4, std::string> parse_addr(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return std::unexpected(std::string("bad_address"));
  std::uint32_t value = 0;
  for (auto part : parts) {
    // At most three digits keep the octet at 999 or below, so the conversion cannot overflow
    // before the range check.
    if (!all_digits(part) || part.size() > 3) return std::unexpected(std::string("bad_address"));
    unsigned octet = 0;
    std::from_chars(part.data(), part.data() + part.size(), octet);
    if (octet > 255) return std::unexpected(std::string("bad_address"));
    value = (value << 8) | octet;
  }
  const Ipv4 address{value};
  // Only the canonical form passes: no leading zeros.
  if (address.to_string() != text) return std::unexpected(std::string("bad_address"));
  const auto first = value >> 24;
  // Refuses loopback, link-local (169.254.x.x), multicast, the all-zero address and the broadcast
  // address. The rest of the range above 239 passes.
  if (first == 127 || (value >> 16) == 0xA9FE || (first >= 224 && first <= 239) || value == 0 ||
      value == 0xFFFFFFFF) {
    return std::unexpected(std::string("unroutable_address"));
  }
  return address;
}

std::expected<Cidr, std::string> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("bad_prefix"));
  auto address = parse_addr(text.substr(0, slash));
  if (!address) return std::unexpected(address.error());
  const auto prefix_text = text.substr(slash + 1);
  // A leading zero is refused here because the number is not compared with its printed form later:
  // "08" is a bad prefix.
  if (!all_digits(prefix_text) || prefix_text.size() > 3 || (prefix_text.size() > 1 && prefix_text[0] == '0')) {
    return std::unexpected(std::string("bad_prefix"));
  }
  unsigned prefix = 0;
  std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  if (prefix < 8 || prefix > 30) return std::unexpected(std::string("bad_prefix"));
  return Cidr{*address, static_cast<std::uint8_t>(prefix)};
}

// More lenient than the address fields: one leading plus sign and leading zeros are accepted, so
// "+1500" and "01500" both give 1500.
std::expected<std::uint16_t, std::string> parse_mtu(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::unexpected(std::string("bad_mtu"));
  std::uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the sum stays far below the 32-bit limit however long the text
    // is. The two codes differ: 70000 is "bad_mtu", 9000 is "mtu_out_of_range".
    if (value > 65535) return std::unexpected(std::string("bad_mtu"));
  }
  if (value < 576 || value > 1500) return std::unexpected(std::string("mtu_out_of_range"));
  return static_cast<std::uint16_t>(value);
}

std::string format_request(const Request& request) {
  if (std::holds_alternative<Ping>(request)) return "ping\n";
  if (std::holds_alternative<Open>(request)) return "open\n";
  if (std::holds_alternative<Down>(request)) return "down\n";
  const auto& config = std::get<Up>(request).config;
  std::string line = "up " + config.local.to_string() + " " + config.peer.to_string() + " ";
  line += tun_mode::text(config.mode);
  line += ' ';
  // The dash holds the field's place; without it the MTU would move into the keep-out position.
  if (config.keep_out.empty()) {
    line += '-';
  } else {
    for (std::size_t i = 0; i < config.keep_out.size(); ++i) {
      if (i) line += ',';
      line += config.keep_out[i].to_string();
    }
  }
  line += ' ';
  line += std::to_string(config.mtu);
  for (const auto& route : config.routes) {
    line += ' ';
    line += route.to_string();
  }
  line += '\n';
  return line;
}

std::expected<Request, RequestError> parse_request(std::string_view line) {
  const auto text = trim_end(line);
  if (text == "ping") return Ping{};
  if (text == "open") return Open{};
  if (text == "down") return Down{};
  const auto fields = split(text, ' ');
  // An unknown first word gives a default RequestError, without one of the codes used for a faulty
  // `up` line.
  if (fields[0] != "up") return std::unexpected(RequestError{});
  auto fail = [](std::string code) { return std::unexpected(RequestError{std::move(code)}); };
  TunConfig config;
  // Field 1 is the local address and field 2 the peer.
  for (std::size_t i : {1u, 2u}) {
    if (fields.size() <= i) return fail("bad_address");
    auto address = parse_addr(fields[i]);
    if (!address) return fail(address.error());
    (i == 1 ? config.local : config.peer) = *address;
  }
  if (fields.size() <= 3) return fail("bad_mode");
  auto mode = tun_mode::parse(fields[3]);
  if (!mode) return fail(mode.error());
  config.mode = *mode;
  if (fields.size() <= 4) return fail("bad_keep_out");
  if (fields[4] != "-") {
    const auto items = split(fields[4], ',');
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Tested before the item is read, so exactly kMaxKeepOut addresses pass and the next one
      // gives this code even when it is malformed.
      if (i == kMaxKeepOut) return fail("too_many_keep_out");
      auto address = parse_addr(items[i]);
      if (!address) return fail(address.error());
      config.keep_out.push_back(*address);
    }
  }
  // The mode and the list must agree: sharing the internet needs at least one address, plain
  // sharing takes none. This comes before the MTU, so a line wrong in both reports the keep-out
  // error.
  if (config.mode == TunMode::SharedInternet && config.keep_out.empty()) return fail("missing_keep_out");
  if (config.mode == TunMode::Shared && !config.keep_out.empty()) return fail("unexpected_keep_out");
  if (fields.size() <= 5) return fail("bad_mtu");
  auto mtu = parse_mtu(fields[5]);
  if (!mtu) return fail(mtu.error());
  config.mtu = *mtu;
  for (std::size_t i = 6; i < fields.size(); ++i) {
    // Routes start at field 6, so i - 6 is the number already accepted.
    if (i - 6 == kMaxRoutes) return fail("too_many_routes");
    auto route = parse_cidr(fields[i]);
    if (!route) return fail(route.error());
    config.routes.push_back(*route);
  }
  return Up{std::move(config)};
}

std::string format_response(const Response& response) {
  if (std::holds_alternative<Ok>(response)) return "ok\n";
  if (const auto* version = std::get_if<Version>(&response)) return "ok " + std::to_string(version->number) + "\n";
  return "err " + std::get<Err>(response).code + "\n";
}

// Trimming comes first, so "ok " followed by a newline is a plain Ok, and "err" without a code is
// unrecognised.
std::expected<Response, ProtoError> parse_response(std::string_view line) {
  const auto text = trim_end(line);
  if (text.empty()) return std::unexpected(ProtoError::Empty);
  if (text == "ok") return Ok{};
  if (text.starts_with("ok ")) {
    auto rest = text.substr(3);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (!all_digits(rest)) return std::unexpected(ProtoError::BadVersion);
    std::uint64_t value = 0;
    for (char c : rest) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Stops at the first digit that passes the 32-bit range, before the 64-bit sum could wrap:
      // 4294967295 is the largest version.
      if (value > 0xFFFFFFFFull) return std::unexpected(ProtoError::BadVersion);
    }
    return Version{static_cast<std::uint32_t>(value)};
  }
  if (text.starts_with("err ") && text.size() > 4) {
    const auto code = text.substr(4);
    // A code is a single word; format_response writes it unchecked, so a code with a space would
    // not read back.
    if (code.find(' ') != std::string_view::npos) return std::unexpected(ProtoError::Unrecognised);
    return Err{std::string(code)};
  }
  return std::unexpected(ProtoError::Unrecognised);
}

}  // namespace talvenor::helper_proto
