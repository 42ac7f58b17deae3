/*
 * Turns session description text into structs and back. parse() cuts the text into a Session of
 * lines and attributes, with little regard for their meaning, and serialize() writes such a
 * Session out again. interpret() reads a Session into a DescriptionInfo in three steps: the bundle
 * group, then each media section by itself, then what bundled sections take over from one another.
 * build() goes the other way, straight from a LocalDescription to text, without a Session.
 * Failures in reading come back as invalid_sdp errors made by bad(), and the first one ends the
 * work. same_format() stands apart and tells whether two codec entries mean the same format.
 */
#include "sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

namespace talvenor::webrtc::detail::sdp {

namespace {

// 1 MiB (1048576 bytes), tested before any splitting, so an oversized text costs no allocations
// for its lines.
constexpr std::size_t kMaxSdpBytes = 1 << 20;

std::unexpected<Error> bad(std::string message) {
  return std::unexpected(Error{ErrorCode::invalid_sdp, std::move(message)});
}

// Keeps empty pieces: "a//b" cut at '/' gives "a", "" and "b", and an empty text gives one empty
// piece. The result therefore has at least one element, which lets callers take [0] unchecked. The
// pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Runs of spaces count as one separator, and leading or trailing ones vanish. Unlike split(), this
// can return an empty vector, so callers check the size before indexing.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto w : split(text, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// Accepts a value only if the whole text is a number that fits T. For uint16_t, "5000" passes,
// while "5000x", " 5000", "-1", "70000" and "" give nullopt.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holding a non-ASCII byte may be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The first attribute of that name wins. One without a value, such as a=rtcp-mux, yields an empty
// view, so nullopt means absent and nothing else; has() relies on that.
template <typename Attrs>
std::optional<std::string_view> find_attr(const Attrs& attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (a.name == name) return a.value ? std::string_view(*a.value) : std::string_view();
  }
  return std::nullopt;
}

template <typename Attrs>
std::vector<std::string_view> find_attrs(const Attrs& attrs, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& a : attrs) {
    if (a.name == name) out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
  }
  return out;
}

// Keys are lowercased and values keep their case: "Profile-ID=1; Foo" becomes {"profile-id": "1",
// "foo": ""}. Spaces are dropped only in front of a parameter, and a repeated key keeps its last
// value.
std::map<std::string, std::string> fmtp_params(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  for (auto part : split(fmtp, ';')) {
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (!part.empty()) out[lower(part)] = "";
    } else {
      out[lower(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    }
  }
  return out;
}

std::optional<Direction> direction_from(std::string_view name) {
  if (name == "sendrecv") return Direction::sendrecv;
  if (name == "sendonly") return Direction::sendonly;
  if (name == "recvonly") return Direction::recvonly;
  if (name == "inactive") return Direction::inactive;
  return std::nullopt;
}

// Seeds one codec for each payload type on the m-line, lets rtpmap, fmtp and rtcp-fb fill in those
// entries, and only then copies them to info.codecs. Attributes for payload types not on the
// m-line are passed over, not treated as errors.
std::expected<void, Error> read_rtp(const Media& m, MediaInfo& info) {
  std::map<int, RtpCodec> codecs;
  std::vector<int> order;
  for (const auto& f : m.formats) {
    auto pt = number<int>(f);
    if (!pt || *pt < 0 || *pt > 127) return bad(fmt::format("bad payload type \"{}\" in m={}", f, m.kind));
    RtpCodec codec;
    codec.payload_type = static_cast<std::uint8_t>(*pt);
    // Static payload types may come without a=rtpmap (RFC 3551).
    if (*pt == 0) codec = {0, "PCMU", 8000, 0, "", {}};
    if (*pt == 8) codec = {8, "PCMA", 8000, 0, "", {}};
    if (*pt == 9) codec = {9, "G722", 8000, 0, "", {}};
    // The map sorts by number, so the m-line's own order is kept separately. Formats "111 96 111"
    // give the order 111, 96, with the repeat listed once.
    if (!codecs.contains(*pt)) order.push_back(*pt);
    codecs[*pt] = codec;
  }
  for (auto value : m.attributes_named("rtpmap")) {
    auto parts = words(value);
    // For "111 opus/48000/2" the words are "111" and "opus/48000/2", and the second splits into
    // name, clock rate and an optional channel count.
    if (parts.size() != 2) return bad(fmt::format("bad a=rtpmap \"{}\"", value));
    auto pt = number<int>(parts[0]);
    if (!pt || !codecs.contains(*pt)) continue;  // a map for a format not listed
    auto enc = split(parts[1], '/');
    auto clock = enc.size() >= 2 ? number<std::uint32_t>(enc[1]) : std::nullopt;
    if (enc.size() < 2 || enc.size() > 3 || enc[0].empty() || !clock) {
      return bad(fmt::format("bad a=rtpmap \"{}\"", value));
    }
    auto& codec = codecs[*pt];
    codec.name = std::string(enc[0]);
    codec.clock_rate = *clock;
    // 0 stands for a count that was not given; same_format() treats it as 1.
    codec.channels = 0;
    if (enc.size() == 3) {
      auto channels = number<unsigned>(enc[2]);
      if (!channels || *channels > 255) return bad(fmt::format("bad a=rtpmap \"{}\"", value));
      codec.channels = static_cast<std::uint8_t>(*channels);
    }
  }
  for (auto value : m.attributes_named("fmtp")) {
    // Only the first space separates, since the parameters may contain spaces: "96 a=1; b=2"
    // leaves "a=1; b=2" as the fmtp text.
    auto space = value.find(' ');
    if (space == std::string_view::npos) return bad(fmt::format("bad a=fmtp \"{}\"", value));
    auto pt = number<int>(value.substr(0, space));
    if (!pt) return bad(fmt::format("bad a=fmtp \"{}\"", value));
    if (auto it = codecs.find(*pt); it != codecs.end()) it->second.fmtp = std::string(value.substr(space + 1));
  }
  for (auto value : m.attributes_named("rtcp-fb")) {
    auto space = value.find(' ');
    if (space == std::string_view::npos) return bad(fmt::format("bad a=rtcp-fb \"{}\"", value));
    auto target = value.substr(0, space);
    std::string fb(value.substr(space + 1));
    // A "*" target applies to every payload type of the section, so this has to run after the
    // codec map is filled.
    if (target == "*") {
      for (auto& [pt, codec] : codecs) codec.rtcp_feedback.push_back(fb);
    } else if (auto pt = number<int>(target); pt && codecs.contains(*pt)) {
      codecs[*pt].rtcp_feedback.push_back(fb);
    }
  }
  // Checked last, once every rtpmap has been applied. The static types 0, 8 and 9 got their names
  // above and pass without one.
  for (int pt : order) {
    if (codecs[pt].name.empty()) return bad(fmt::format("payload type {} has no a=rtpmap", pt));
    info.codecs.push_back(codecs[pt]);
  }
  for (auto value : m.attributes_named("extmap")) {
    auto parts = words(value);
    if (parts.size() < 2) return bad(fmt::format("bad a=extmap \"{}\"", value));
    // The id may carry a direction, as in "3/sendonly"; only the 3 is kept.
    auto id = number<int>(split(parts[0], '/')[0]);
    if (!id || *id < 1 || *id > 255) return bad(fmt::format("bad a=extmap \"{}\"", value));
    info.extensions.push_back({*id, std::string(parts[1])});
  }
  std::set<std::uint32_t> ssrcs;
  for (auto value : m.attributes_named("ssrc")) {
    // The id is the first word, as in "1234 cname:x". A blank value has no words, so it is handed
    // to number() as it is and fails there instead of indexing an empty vector.
    auto id = number<std::uint32_t>(words(value).empty() ? value : words(value)[0]);
    if (!id) return bad(fmt::format("bad a=ssrc \"{}\"", value));
    // One source usually spans several a=ssrc lines; the set lets each id through once, in order
    // of first appearance.
    if (ssrcs.insert(*id).second) info.ssrcs.push_back(*id);
  }
  if (auto msid = m.attribute("msid")) info.msid = std::string(*msid);
  info.rtcp_mux = m.has("rtcp-mux");
  // If a section has more than one direction attribute, the last one stands; with none,
  // info.direction keeps its initial value.
  for (const auto& a : m.attributes) {
    if (auto d = direction_from(a.name)) info.direction = *d;
  }
  return {};
}

}  // namespace

std::optional<std::string_view> Media::attribute(std::string_view name) const { return find_attr(attributes, name); }
std::vector<std::string_view> Media::attributes_named(std::string_view name) const {
  return find_attrs(attributes, name);
}
bool Media::has(std::string_view name) const { return find_attr(attributes, name).has_value(); }
std::optional<std::string_view> Session::attribute(std::string_view name) const {
  return find_attr(attributes, name);
}
std::vector<std::string_view> Session::attributes_named(std::string_view name) const {
  return find_attrs(attributes, name);
}

// Both tests must hold. A section that is neither RTP nor data still gets its transport attributes
// read, but no codecs or SCTP settings.
bool MediaInfo::is_rtp() const {
  return (kind == "audio" || kind == "video") && protocol.find("RTP/") != std::string::npos;
}
bool MediaInfo::is_data() const { return kind == "application" && protocol.find("SCTP") != std::string::npos; }

// Lines before the first m= belong to the session, and later ones to the latest media section.
// Attributes are kept apart from the other lines, each group in its original order.
std::expected<Session, Error> parse(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return bad("session description too large");
  Session session;
  bool first = true;
  for (auto line : split(text, '\n')) {
    // Takes both CRLF and bare LF endings. The empty piece after a final newline is skipped with
    // the other blank lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      return bad(fmt::format("malformed line \"{}\"", line.substr(0, 80)));
    }
    if (first) {
      if (line != "v=0") return bad("the description does not start with v=0");
      first = false;
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      auto parts = words(value);
      if (parts.size() < 3) return bad(fmt::format("malformed m-line \"{}\"", value));
      Media m;
      m.kind = std::string(parts[0]);
      // The port may carry a count, as in "9/2"; only the number before the slash is read.
      auto port = number<std::uint16_t>(split(parts[1], '/')[0]);
      if (!port) return bad(fmt::format("bad port in m-line \"{}\"", value));
      m.port = *port;
      m.protocol = std::string(parts[2]);
      for (std::size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
      session.media.push_back(std::move(m));
      continue;
    }
    if (type == 'a') {
      Attribute a;
      auto colon = value.find(':');
      // Only the first colon separates, so values may contain more of them. Without a colon the
      // value stays unset, which differs from "a=name:", whose value is empty; serialize() writes
      // the two differently.
      if (colon == std::string_view::npos) {
        a.name = std::string(value);
      } else {
        a.name = std::string(value.substr(0, colon));
        a.value = std::string(value.substr(colon + 1));
      }
      if (a.name.empty()) return bad("attribute without a name");
      (session.media.empty() ? session.attributes : session.media.back().attributes).push_back(std::move(a));
      continue;
    }
    (session.media.empty() ? session.lines : session.media.back().lines).emplace_back(line);
  }
  // `first` is still set only when the text held nothing but blank lines.
  if (first) return bad("empty session description");
  return session;
}

// Writes a section's plain lines before its attributes, so a=lines that stood between other lines
// in a parsed text move behind them.
std::string serialize(const Session& session) {
  std::string out;
  auto attr = [&](const Attribute& a) {
    out += "a=" + a.name;
    if (a.value) out += ":" + *a.value;
    out += "\r\n";
  };
  for (const auto& l : session.lines) out += l + "\r\n";
  for (const auto& a : session.attributes) attr(a);
  for (const auto& m : session.media) {
    out += fmt::format("m={} {} {}", m.kind, m.port, m.protocol);
    for (const auto& f : m.formats) out += " " + f;
    out += "\r\n";
    for (const auto& l : m.lines) out += l + "\r\n";
    for (const auto& a : m.attributes) attr(a);
  }
  return out;
}

namespace {

// The mids of the first BUNDLE group that names any; later groups are not used.
std::vector<std::string> first_bundle(const Session& session) {
  std::vector<std::string> bundle;
  for (auto group : session.attributes_named("group")) {
    auto parts = words(group);
    if (!parts.empty() && parts[0] == "BUNDLE" && bundle.empty()) {
      for (std::size_t i = 1; i < parts.size(); ++i) bundle.emplace_back(parts[i]);
    }
  }
  return bundle;
}

// Of several fingerprints the strongest hash is checked: a SHA-1 (or
// SHA-224) one beside a SHA-2 one of 256 bits or more is never used.
std::expected<void, Error> read_fingerprint(const std::vector<std::string_view>& fps, MediaInfo& info) {
  // Starting at -1 lets an unranked hash (rank 0) be taken when nothing better is there. Offered
  // sha-1, sha-256 and sha-384, ranks 0, 2 and 3, the result is sha-384. Between equal ranks the
  // first one stays.
  int best_rank = -1;
  for (auto fp : fps) {
    auto fp_parts = words(fp);
    if (fp_parts.size() != 2) return bad(fmt::format("bad a=fingerprint \"{}\"", fp));
    auto algorithm = lower(fp_parts[0]);
    const int rank = algorithm == "sha-512" ? 4 : algorithm == "sha-384" ? 3 : algorithm == "sha-256" ? 2
                   : algorithm == "sha-224" ? 1 : 0;
    if (rank <= best_rank) continue;
    best_rank = rank;
    info.fingerprint = Fingerprint{std::move(algorithm), std::string(fp_parts[1])};
  }
  return {};
}

std::expected<void, Error> read_data(const Media& m, MediaInfo& info) {
  if (auto port = m.attribute("sctp-port")) {
    auto value = number<std::uint16_t>(*port);
    if (!value) return bad(fmt::format("bad a=sctp-port \"{}\"", *port));
    info.sctp_port = *value;
  } else if (!m.formats.empty()) {
    // A modern m-line has "webrtc-datachannel" here, which is no number, so the port is then left
    // unset instead of failing.
    info.sctp_port = number<std::uint16_t>(m.formats[0]);  // older "DTLS/SCTP 5000" form
  }
  if (auto size = m.attribute("max-message-size")) {
    auto value = number<std::size_t>(*size);
    if (!value) return bad(fmt::format("bad a=max-message-size \"{}\"", *size));
    info.max_message_size = *value;
  }
  if (auto size = m.attribute(kMaxSctpPacketAttribute)) {
    // Only a size this side would use matters; anything else reads as unsaid.
    info.max_sctp_packet = number<std::size_t>(*size);
  }
  return {};
}

// An accepted section; where it has no ICE credentials, fingerprint or setup
// of its own, the session's stand in.
std::expected<void, Error> read_section(const Session& session, const Media& m, MediaInfo& info) {
  auto ufrag = m.attribute("ice-ufrag");
  auto pwd = m.attribute("ice-pwd");
  if (!ufrag) ufrag = session.attribute("ice-ufrag");
  if (!pwd) pwd = session.attribute("ice-pwd");
  // Checked after all sections: a bundled section may leave them to the bundle.
  if (ufrag && pwd && !ufrag->empty() && !pwd->empty()) {
    info.ice_ufrag = std::string(*ufrag);
    info.ice_pwd = std::string(*pwd);
  }
  auto fps = m.attributes_named("fingerprint");
  // All or nothing: a single fingerprint in the section hides every one at session level, and the
  // two lists are not merged.
  if (fps.empty()) fps = session.attributes_named("fingerprint");
  if (auto read = read_fingerprint(fps, info); !read) return read;
  auto setup = m.attribute("setup");
  if (!setup) setup = session.attribute("setup");
  if (setup) {
    if (*setup != "actpass" && *setup != "active" && *setup != "passive") {
      return bad(fmt::format("bad a=setup \"{}\"", *setup));
    }
    info.setup = std::string(*setup);
  }
  // parse() cut the name off at the colon; putting it back gives the "candidate:..." form, to
  // which build() only has to add "a=".
  for (auto c : m.attributes_named("candidate")) info.candidates.push_back("candidate:" + std::string(c));
  info.end_of_candidates = m.has("end-of-candidates");
  if (info.is_rtp()) return read_rtp(m, info);
  if (info.is_data()) return read_data(m, info);
  return {};
}

// A bundled section takes what it lacks of ICE credentials and fingerprint
// from the first bundled one; after that every accepted section has both.
std::expected<void, Error> complete_from_bundle(DescriptionInfo& out) {
  // Points into out.media, which stays valid because the loop changes elements but does not add or
  // remove them.
  const MediaInfo* tag = nullptr;
  for (auto& info : out.media) {
    if (info.rejected) continue;
    bool bundled = std::find(out.bundle.begin(), out.bundle.end(), info.mid) != out.bundle.end();
    if (bundled && tag) {
      // Testing the ufrag alone is enough: read_section() sets ufrag and password together or not
      // at all, so a pair is not mixed from two sections here.
      if (info.ice_ufrag.empty()) {
        info.ice_ufrag = tag->ice_ufrag;
        info.ice_pwd = tag->ice_pwd;
      }
      if (!info.fingerprint) info.fingerprint = tag->fingerprint;
    }
    if (info.ice_ufrag.empty()) return bad(fmt::format("m-line {} has no ICE credentials", info.mid));
    if (!info.fingerprint) return bad(fmt::format("m-line {} has no a=fingerprint", info.mid));
    // Set only after both checks above, so the section others copy from is known to have
    // credentials and a fingerprint. Rejected sections were skipped and cannot take this role.
    if (bundled && !tag) tag = &info;
  }
  return {};
}

}  // namespace

std::expected<DescriptionInfo, Error> interpret(const Session& session) {
  DescriptionInfo out;
  out.bundle = first_bundle(session);
  out.ice_lite = session.attribute("ice-lite").has_value();
  std::set<std::string> mids;
  for (const auto& m : session.media) {
    MediaInfo info;
    info.kind = m.kind;
    info.protocol = m.protocol;
    // Port 0 normally means rejected, but with a=bundle-only the section is live and uses the
    // bundle's transport.
    info.rejected = m.port == 0 && !m.has("bundle-only");
    auto mid = m.attribute("mid");
    // Required of rejected sections too, since the bundle check below looks mids up among all
    // sections.
    if (!mid || mid->empty()) return bad(fmt::format("m={} has no a=mid", m.kind));
    info.mid = std::string(*mid);
    if (!mids.insert(info.mid).second) return bad(fmt::format("a=mid:{} appears twice", info.mid));
    if (!info.rejected) {
      if (auto read = read_section(session, m, info); !read) return std::unexpected(read.error());
    }
    out.media.push_back(std::move(info));
  }
  // Has to wait until every section's mid is known, because the group line comes before them. A
  // mid of a rejected section counts as known.
  for (const auto& mid : out.bundle) {
    if (!mids.contains(mid)) return bad(fmt::format("BUNDLE names unknown mid \"{}\"", mid));
  }
  if (auto complete = complete_from_bundle(out); !complete) return std::unexpected(complete.error());
  return out;
}

// Every accepted section repeats the same ICE credentials, fingerprint, setup role and candidates,
// as they all come from the one LocalDescription.
std::string build(const LocalDescription& d) {
  std::string out;
  out += "v=0\r\n";
  out += fmt::format("o=- {} {} IN IP4 127.0.0.1\r\n", d.session_id, d.version);
  out += "s=-\r\nt=0 0\r\n";
  std::string bundle;
  for (const auto& m : d.media) {
    // Each mid brings its own leading space, so mids 0 and 1 give "a=group:BUNDLE 0 1". Rejected
    // sections stay out, and if none is left the group line is dropped.
    if (!m.rejected) bundle += " " + m.mid;
  }
  if (!bundle.empty()) out += "a=group:BUNDLE" + bundle + "\r\n";
  out += "a=msid-semantic: WMS *\r\n";
  for (const auto& m : d.media) {
    if (m.rejected) {
      std::string formats;
      for (const auto& f : m.rejected_formats) formats += " " + f;
      // An m-line needs at least one format even when rejected, so a placeholder fills in if none
      // was kept.
      if (formats.empty()) formats = m.kind == "application" ? " webrtc-datachannel" : " 0";
      out += fmt::format("m={} 0 {}{}\r\nc=IN IP4 0.0.0.0\r\na=mid:{}\r\n", m.kind, m.protocol, formats, m.mid);
      if (m.kind != "application") out += "a=inactive\r\n";
      continue;
    }
    if (m.kind == "application") {
      out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    } else {
      std::string formats;
      for (const auto& c : m.codecs) formats += fmt::format(" {}", c.payload_type);
      out += fmt::format("m={} 9 UDP/TLS/RTP/SAVPF{}\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n", m.kind,
                         formats);
    }
    out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n", d.ice_ufrag, d.ice_pwd);
    out += fmt::format("a=fingerprint:sha-256 {}\r\na=setup:{}\r\na=mid:{}\r\n", d.fingerprint_sha256, d.setup, m.mid);
    if (m.kind == "application") {
      out += fmt::format("a=sctp-port:{}\r\na=max-message-size:{}\r\n", m.sctp_port, m.max_message_size);
      // 0 means there is no size to announce, and the attribute is left out.
      if (m.max_sctp_packet != 0) out += fmt::format("a={}:{}\r\n", kMaxSctpPacketAttribute, m.max_sctp_packet);
    } else {
      for (const auto& e : m.extensions) out += fmt::format("a=extmap:{} {}\r\n", e.id, e.uri);
      out += fmt::format("a={}\r\n", direction_name(m.direction));
      // The msid and ssrc lines are written only for a section that has an SSRC and a direction
      // that sends; recvonly and inactive sections announce no source.
      bool sending = m.ssrc != 0 && (m.direction == Direction::sendrecv || m.direction == Direction::sendonly);
      if (sending) out += fmt::format("a=msid:{} {}\r\n", m.stream_id.empty() ? "-" : m.stream_id, m.track_id);
      out += "a=rtcp-mux\r\na=rtcp-rsize\r\n";
      for (const auto& c : m.codecs) {
        out += fmt::format("a=rtpmap:{} {}/{}", c.payload_type, c.name, c.clock_rate);
        // A count of 0 or 1 is left implicit: "PCMU/8000", but "opus/48000/2".
        if (c.channels > 1) out += fmt::format("/{}", c.channels);
        out += "\r\n";
        for (const auto& fb : c.rtcp_feedback) out += fmt::format("a=rtcp-fb:{} {}\r\n", c.payload_type, fb);
        if (!c.fmtp.empty()) out += fmt::format("a=fmtp:{} {}\r\n", c.payload_type, c.fmtp);
      }
      if (sending) {
        out += fmt::format("a=ssrc:{} cname:{}\r\n", m.ssrc, m.cname);
        out += fmt::format("a=ssrc:{} msid:{} {}\r\n", m.ssrc, m.stream_id.empty() ? "-" : m.stream_id, m.track_id);
      }
    }
    for (const auto& c : d.candidates) out += "a=" + c + "\r\n";
    if (d.end_of_candidates) out += "a=end-of-candidates\r\n";
  }
  return out;
}

// Compares name, clock rate, channels and, for some video codecs, the fmtp parameters that make
// streams incompatible. Payload types and feedback are ignored, as each side may number the same
// format differently.
bool same_format(const RtpCodec& a, const RtpCodec& b) {
  if (lower(a.name) != lower(b.name) || a.clock_rate != b.clock_rate) return false;
  auto channels = [](const RtpCodec& c) { return c.channels == 0 ? 1 : c.channels; };
  if (channels(a) != channels(b)) return false;
  auto pa = fmtp_params(a.fmtp);
  auto pb = fmtp_params(b.fmtp);
  // A missing parameter counts as its fallback, so leaving out packetization-mode matches an
  // explicit "0". Values are lowercased, which makes hex such as "42E01F" and "42e01f" equal.
  auto param = [](const std::map<std::string, std::string>& p, const std::string& key, std::string fallback) {
    auto it = p.find(key);
    return it == p.end() ? fallback : lower(it->second);
  };
  std::string name = lower(a.name);
  if (name == "h264") {
    if (param(pa, "packetization-mode", "0") != param(pb, "packetization-mode", "0")) return false;
    // profile_idc and profile_iop decide the profile; the level may differ.
    auto profile = [&](const std::map<std::string, std::string>& p) {
      // The first four hex digits are the two profile bytes: "42e01f" and "42e034" both give
      // "42e0" and match, while "42001f" gives "4200" and does not.
      return param(p, "profile-level-id", "42001f").substr(0, 4);
    };
    return profile(pa) == profile(pb);
  }
  if (name == "vp9" || name == "av1") return param(pa, "profile-id", "0") == param(pb, "profile-id", "0");
  if (name == "h265") return param(pa, "profile-id", "1") == param(pb, "profile-id", "1");
  // For other codecs, Opus for instance, differing fmtp parameters do not keep the formats from
  // matching.
  return true;
}

}  // namespace talvenor::webrtc::detail::sdp
