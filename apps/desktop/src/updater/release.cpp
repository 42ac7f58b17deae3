#include "updater/release.h"

#include "base/percent.h"

#include <charconv>

namespace talvenor::updater {

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  while (true) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

namespace {

// Dot-separated identifiers: numeric ones by value and before words.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    if (a.empty()) return std::strong_ordering::less;
    if (b.empty()) return std::strong_ordering::greater;
    const auto da = a.find('.'), db = b.find('.');
    std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    std::uint64_t na = 0, nb = 0;
    auto ra = std::from_chars(pa.data(), pa.data() + pa.size(), na);
    auto rb = std::from_chars(pb.data(), pb.data() + pb.size(), nb);
    const bool numa = ra.ec == std::errc() && ra.ptr == pa.data() + pa.size();
    const bool numb = rb.ec == std::errc() && rb.ptr == pb.data() + pb.size();
    std::strong_ordering c = std::strong_ordering::equal;
    if (numa && numb) c = na <=> nb;
    else if (numa != numb) c = numa ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = pa.compare(pb) <=> 0;
    if (c != std::strong_ordering::equal) return c;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
}

}  // namespace

std::strong_ordering compare(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_pre(a.pre, b.pre);
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto c = parse_version(candidate);
  auto r = parse_version(current);
  return c && r && compare(*c, *r) == std::strong_ordering::greater;
}

std::expected<Release, std::string> parse_release(const nlohmann::json& body) {
  if (!body.is_object()) return std::unexpected(std::string("release: not an object"));
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release r;
  auto version = text("version");
  auto url = text("url");
  auto signature = text("signature");
  if (!version || !parse_version(*version)) return std::unexpected(std::string("release: no valid version"));
  if (!url || !url->starts_with("https://")) return std::unexpected(std::string("release: no https url"));
  if (!signature) return std::unexpected(std::string("release: no signature"));
  r.version = *version;
  r.url = *url;
  r.signature = *signature;
  if (auto notes = text("notes"); notes && !notes->empty()) r.notes = notes;
  return r;
}

std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kKey = "version:";
  std::size_t pos = 0;
  while (pos < comment.size()) {
    const auto space = comment.find_first_of(" \t", pos);
    std::string_view token = comment.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    if (token.starts_with(kKey)) return std::string(token.substr(kKey.size()));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return std::nullopt;
}

namespace {

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string endpoint_url(std::string_view templ, std::string_view target, std::string_view arch,
                         std::string_view current_version) {
  std::string url(templ);
  replace_all(url, "{{target}}", base::percent_encode(target));
  replace_all(url, "{{arch}}", base::percent_encode(arch));
  replace_all(url, "{{current_version}}", base::percent_encode(current_version));
  return url;
}

}  // namespace talvenor::updater
