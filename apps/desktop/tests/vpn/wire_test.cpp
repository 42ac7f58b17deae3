/*
 * Feeds hand-built bytes to the tunnel's codecs and per-packet decisions and compares the answers
 * with literal values. Packets come from udp_packet or ip::build_ipv4, often have a few bytes
 * altered, and then go to the function under test, so that one rule at a time decides the result.
 * Encoders are checked against their decoders as well as against fixed bytes. The tests share
 * helpers but no state, and can run in any order. Those that need a system table or a resolver
 * file write their own in the temporary directory, under a name with the process id.
 */
#include "vpn/bridge.h"
#include "vpn/chanstat.h"
#include "vpn/devices.h"
#include "vpn/dgram.h"
#include "vpn/dns_steer.h"
#include "vpn/frame.h"
#include "vpn/host/policy_gate.h"
#include "vpn/ip.h"
#include "vpn/neighbors.h"
#include "vpn/net_info.h"
#include "vpn/udp_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

using namespace talvenor::vpn;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A frame is one header byte and its body; the size given here is that of the body, as in the
// limits and error values below.
Bytes with(std::uint8_t header, std::size_t body) {
  Bytes b(1 + body, 0xAB);
  b[0] = header;
  return b;
}

std::uint32_t a(std::string_view text) { return ip::to_u32(*ip::parse_addr(text)); }
// Host bits are cleared by the parser, and the text must be valid because the result is
// dereferenced unchecked.
net_info::Net net(std::string_view cidr) { return *net_info::from_cidr(cidr); }

// Builds a complete IPv4/UDP packet of 28 + n bytes with both checksums filled in. The UDP field
// is zero while it is summed.
Bytes udp_packet(std::string_view src, std::string_view dst, std::uint16_t sport, std::uint16_t dport, std::size_t n) {
  Bytes seg(8 + n, 7);
  seg[0] = static_cast<std::uint8_t>(sport >> 8);
  seg[1] = static_cast<std::uint8_t>(sport);
  seg[2] = static_cast<std::uint8_t>(dport >> 8);
  seg[3] = static_cast<std::uint8_t>(dport);
  seg[4] = static_cast<std::uint8_t>(seg.size() >> 8);
  seg[5] = static_cast<std::uint8_t>(seg.size());
  seg[6] = seg[7] = 0;
  const auto s = *ip::parse_addr(src), d = *ip::parse_addr(dst);
  const auto sum = ip::transport_checksum(s, d, 17, seg);
  seg[6] = static_cast<std::uint8_t>(sum >> 8);
  seg[7] = static_cast<std::uint8_t>(sum);
  return ip::build_ipv4(s, d, 17, seg);
}

}  // namespace

// The upper half of the header byte is the version and the lower half the kind: 0x20 is version 2,
// 0x05 version 0, and 0x1A kind 10 of version 1.
TEST(Frame, DecodeTable) {
  using K = frame::FrameError::Kind;
  // The rows also pin the order of the checks. 0x1F is no known kind, but with 1501 bytes it is
  // reported as too large, so size comes before kind. Nack bodies must be whole ten-byte ranges,
  // at least one and at most 32 of them.
  struct Case {
    Bytes in;
    std::optional<frame::FrameError> error;
  } cases[] = {
      {{}, frame::FrameError{K::Empty}},
      {{0x10}, frame::FrameError{K::EmptyPacket}},
      {{0x11}, std::nullopt},
      {{0x11, 0}, frame::FrameError{K::UnexpectedBody}},
      {{0x12, 1}, frame::FrameError{K::UnexpectedBody}},
      {{0x14, 1}, frame::FrameError{K::UnexpectedBody}},
      {{0x20, 1, 2}, frame::FrameError{K::UnsupportedVersion, 2}},
      {{0x05}, frame::FrameError{K::UnsupportedVersion, 0}},
      {{0x1A}, frame::FrameError{K::UnknownKind, 10}},
      {with(0x10, 1500), std::nullopt},
      {with(0x10, 1501), frame::FrameError{K::TooLarge, 1501}},
      {with(0x1F, 1501), frame::FrameError{K::TooLarge, 1501}},
      {{0x13}, std::nullopt},
      {with(0x16, 7), frame::FrameError{K::BadToken, 7}},
      {with(0x18, 23), frame::FrameError{K::BadReport, 23}},
      {with(0x19, 0), frame::FrameError{K::BadNack, 0}},
      {with(0x19, 15), frame::FrameError{K::BadNack, 15}},
      {with(0x19, 330), frame::FrameError{K::BadNack, 330}},
  };
  for (const auto& c : cases) {
    auto got = frame::decode(c.in);
    if (c.error) {
      // Must stop the test on failure: reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(got) << c.error->debug();
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().debug();
    }
  }
  EXPECT_EQ(frame::FrameError(K::UnexpectedBody).to_string(), "canli-tutma cercevesinde govde var");
  EXPECT_EQ(frame::FrameError(K::BadToken, 7).to_string(), "sinama jetonu 7 bayt (8 olmali)");
  // The largest nack allowed: 320 bytes at ten per range make 32.
  auto nack = frame::decode(with(0x19, 320));
  ASSERT_TRUE(nack);
  EXPECT_EQ(std::get<frame::Nack>(*nack).ranges.size(), 32u);
}

TEST(Frame, NackEncoding) {
  // The error value is the body length that would have resulted, here 0 for no ranges and 33 * 10
  // = 330 for one range too many.
  EXPECT_EQ(frame::encode_dgram_nack({}).error().value, 0u);
  std::vector<frame::NackRange> many(33);
  EXPECT_EQ(frame::encode_dgram_nack(many).error().value, 330u);
  const frame::NackRange one{5, 3};
  // A range is an eight-byte counter and a two-byte count, both with the high byte first.
  EXPECT_EQ(*frame::encode_dgram_nack(std::span(&one, 1)), (Bytes{0x19, 0, 0, 0, 0, 0, 0, 0, 5, 0, 3}));
  // A count of zero is carried both ways unchanged. The parser takes the body alone, hence the
  // skipped header byte.
  const frame::NackRange zero{9, 0};
  auto body = frame::encode_dgram_nack(std::span(&zero, 1));
  EXPECT_EQ(*frame::parse_nack(std::span(*body).subspan(1)), (std::vector<frame::NackRange>{{9, 0}}));
}

TEST(Ip, BuildAndErrors) {
  auto p = ip::build_ipv4({1, 2, 3, 4}, {5, 6, 7, 8}, 1, {});
  ASSERT_EQ(p.size(), 20u);
  // Version 4 with five header words, total length 20, "don't fragment", a time to live of 64 and
  // protocol 1.
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 10), (Bytes{0x45, 0, 0, 0x14, 0, 0, 0x40, 0, 0x40, 1}));
  EXPECT_EQ(ip::checksum(p), 0);
  using K = ip::IpError::Kind;
  Bytes short19(19, 0x45);
  EXPECT_EQ(ip::transport_ports(short19).error().kind, K::TooShort);
  auto v6 = p;
  // The low half still gives a valid header length, so the version is the sole reason to refuse.
  v6[0] = 0x65;
  EXPECT_EQ(ip::transport_ports(v6).error(), (ip::IpError{K::NotIpv4, 6}));
  auto bad_hl = p;
  // Four words make 16 bytes, less than the 20 of the smallest IPv4 header; the error reports the
  // computed length.
  bad_hl[0] = 0x44;
  EXPECT_EQ(ip::transport_ports(bad_hl).error(), (ip::IpError{K::BadHeaderLen, 16}));
  Bytes trunc(40, 0);
  trunc[0] = 0x45;
  trunc[3] = 60;
  EXPECT_EQ(ip::transport_ports(trunc).error(), (ip::IpError{K::TruncatedBody, 60, 40}));
  // The same cut packet that has no readable ports can still be readdressed, because that touches
  // the header alone.
  EXPECT_TRUE(ip::rewrite_dst(trunc, {9, 9, 9, 9}));
  // An ICMP header takes eight bytes. With seven the call reports false and must leave the buffer
  // as it was.
  Bytes seven(7, 1);
  EXPECT_FALSE(ip::rewrite_icmp_checksum(seven));
  EXPECT_EQ(seven, Bytes(7, 1));
}

// Changes the source address, lets the checksum be adjusted from the old and new address alone,
// and compares it with a full sum over the moved packet.
TEST(Ip, IncrementalChecksumMatchesRecompute) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const bool tcp = i % 2 == 0;
    // Lengths run from 20 to 56 for TCP and from 8 to 48 for UDP, so odd ones occur, where the
    // last byte is summed with padding.
    Bytes seg(tcp ? 20 + i % 37 : 8 + i % 41);
    for (auto& b : seg) b = static_cast<std::uint8_t>(rng());
    // Position of the checksum within the segment: byte 16 in TCP, byte 6 in UDP.
    const std::size_t at = tcp ? 16 : 6;
    seg[at] = seg[at + 1] = 0;
    const ip::Addr src{10, 0, static_cast<std::uint8_t>(i), 1}, dst{192, 168, 1, 2};
    auto sum = ip::transport_checksum(src, dst, tcp ? 6 : 17, seg);
    // In UDP a stored zero means "no checksum", so a computed zero is sent as 0xFFFF. The adjusted
    // value has to keep to this rule as well.
    if (!tcp && sum == 0) sum = 0xFFFF;
    seg[at] = static_cast<std::uint8_t>(sum >> 8);
    seg[at + 1] = static_cast<std::uint8_t>(sum);
    auto packet = ip::build_ipv4(src, dst, tcp ? 6 : 17, seg);
    const ip::Addr moved{172, 16, static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
    // Repairs the IPv4 header checksum but not the transport one, which also covers the addresses;
    // the next call does that part.
    ASSERT_TRUE(ip::rewrite_src(packet, moved));
    ASSERT_TRUE(*ip::adjust_transport_checksum(packet, src, moved));
    Bytes check(packet.begin() + 20, packet.end());
    check[at] = check[at + 1] = 0;
    auto expect = ip::transport_checksum(moved, dst, tcp ? 6 : 17, check);
    if (!tcp && expect == 0) expect = 0xFFFF;
    EXPECT_EQ((packet[20 + at] << 8) | packet[21 + at], expect);
    EXPECT_EQ(ip::checksum(std::span(packet).first(20)), 0);
  }
  auto no_sum = udp_packet("10.0.0.1", "10.0.0.2", 1, 2, 4);
  // Bytes 26 and 27 are the UDP checksum. Zero says the sender gave none, so there is nothing to
  // adjust and the answer is false, not an error.
  no_sum[26] = no_sum[27] = 0;
  EXPECT_FALSE(*ip::adjust_transport_checksum(no_sum, {10, 0, 0, 1}, {10, 0, 0, 3}));
  // 19 bytes cannot hold a TCP header, which is an error here, unlike the absent UDP checksum
  // above.
  Bytes tcp_short = ip::build_ipv4({1, 1, 1, 1}, {2, 2, 2, 2}, 6, Bytes(19, 0));
  EXPECT_EQ(ip::adjust_transport_checksum(tcp_short, {1, 1, 1, 1}, {3, 3, 3, 3}).error().kind, ip::IpError::Kind::TooShort);
}

namespace {
struct Keys {
  dgram::DgramKeys host, viewer;
};
// Both ends derive their keys from the same 64 bytes; the flag picks the side, so one side's
// sealer matches the other's opener. The pattern gives 64 different bytes, so a mix-up of two
// parts would show.
Keys keys() {
  Bytes material(64);
  for (std::size_t i = 0; i < 64; ++i) material[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return {*dgram::DgramKeys::make(material, false), *dgram::DgramKeys::make(material, true)};
}
}  // namespace

TEST(Dgram, SealOpenReplayAndTamper) {
  auto k = keys();
  auto first = k.host.sealer->seal(Bytes{0x10, 1, 2, 3});
  ASSERT_TRUE(first);
  // Counters start at 1, which leaves 0 free to be refused at all times.
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(*k.viewer.opener->open(first->second), (Bytes{0x10, 1, 2, 3}));
  auto again = k.viewer.opener->open(first->second);
  EXPECT_EQ(again.error(), (dgram::DgramError{dgram::DgramError::Kind::Replayed, 1}));
  EXPECT_EQ(again.error().to_string(), "tekrar eden sayac: 1");
  // Own direction's datagram does not open with the own opener.
  auto own = k.host.sealer->seal(Bytes{0x10, 9});
  // Each direction has its own key, so a datagram sent back to its sender does not open there.
  EXPECT_EQ(k.host.opener->open(own->second).error().kind, dgram::DgramError::Kind::SealBroken);
  // Starts at byte 9, past the marker and the eight-byte counter, where a change could give a
  // different error. Steps of 13 bits reach differing bit positions from byte to byte.
  for (std::size_t bit = 9 * 8; bit < own->second.size() * 8; bit += 13) {
    auto bad = own->second;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    EXPECT_EQ(k.viewer.opener->open(bad).error().kind, dgram::DgramError::Kind::SealBroken);
  }
  auto marker = own->second;
  marker[0] = 0x57;
  EXPECT_EQ(k.viewer.opener->open(marker).error().kind, dgram::DgramError::Kind::NotDatagram);
  // The intact datagram still opens after all the damaged copies with the same counter: a failed
  // attempt must not mark the counter as seen, or forged packets could block real ones.
  EXPECT_TRUE(k.viewer.opener->open(own->second));
  // Sealing adds 25 bytes, so 24 cannot even hold an empty frame.
  EXPECT_EQ(k.viewer.opener->open(Bytes(24, 0x56)).error().kind, dgram::DgramError::Kind::TooShort);
  Bytes zero(30, 0);
  zero[0] = 0x56;
  // Counter 0 is turned away as a replay before the broken seal is noticed.
  EXPECT_EQ(k.viewer.opener->open(zero).error(), (dgram::DgramError{dgram::DgramError::Kind::Replayed, 0}));
  // 1375 bytes of frame and 25 of overhead fill a datagram of 1400; one byte more is refused, with
  // the frame's length in the error.
  EXPECT_EQ(k.host.sealer->seal(Bytes(1376, 0x10)).error().value, 1376u);
  auto big = k.host.sealer->seal(Bytes(1375, 0x10));
  EXPECT_EQ(big->second.size(), 1400u);
  EXPECT_EQ(big->first, 3u);  // the refused frame used no counter
  EXPECT_EQ(dgram::DgramKeys::make(Bytes(63), true).error().kind, dgram::DgramError::Kind::BadKeyMaterial);
}

TEST(Dgram, ReplayWindowAndMissing) {
  dgram::ReplayWindow w;
  EXPECT_TRUE(w.accept(100));
  EXPECT_TRUE(w.accept(3000));
  // The window spans 2048 counters. With 3000 as the highest, 953 is the oldest still accepted,
  // and 952 lies exactly 2048 back.
  EXPECT_FALSE(w.accept(952));
  EXPECT_TRUE(w.accept(953));
  dgram::ReplayWindow v;
  EXPECT_TRUE(v.accept(10));
  // Late arrival is allowed once: 9 passes after 10, and is refused the second time.
  EXPECT_TRUE(v.accept(9));
  EXPECT_TRUE(v.accept(11));
  EXPECT_FALSE(v.accept(9));
  EXPECT_FALSE(v.accept(0));
  // Shifts that are not multiples of 64 keep older bits in place.
  dgram::ReplayWindow s;
  // The step from 2 to 70 shifts by 68 and the one from 71 to 200 by 129, that is by whole words
  // and some bits each time.
  for (std::uint64_t c : {1, 2, 70, 71, 200}) EXPECT_TRUE(s.accept(c));
  for (std::uint64_t c : {1, 2, 70, 71, 200}) EXPECT_FALSE(s.accept(c));
  // 3 was skipped before and must still count as unseen, so the shifts may not set stray bits
  // either.
  EXPECT_TRUE(s.accept(3));

  auto k = keys();
  std::vector<Bytes> sent;
  // Counters start at 1, so the datagram with counter c is at index c - 1.
  for (int i = 0; i < 130; ++i) sent.push_back(k.host.sealer->seal(Bytes{0x10, 1})->second);
  for (int c = 101; c <= 130; ++c) {
    // These two are held back to leave gaps.
    if (c != 105 && c != 117) {
      ASSERT_TRUE(k.viewer.opener->open(sent[static_cast<std::size_t>(c - 1)]));
    }
  }
  // 100 was not opened either and yet is not listed, so the lower bound is exclusive.
  EXPECT_EQ(k.viewer.opener->missing_in(100, 120), (std::vector<std::uint64_t>{105, 117}));
}

TEST(NetInfo, DecodeForms) {
  // A body may end after the count. The upstream flag then stays unset, which is different from
  // false.
  auto empty = net_info::decode(Bytes{0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nets.empty());
  EXPECT_FALSE(empty->internet);
  EXPECT_FALSE(empty->upstream);
  EXPECT_EQ(empty->protocol, 0);
  // One network 10.1.2.3/16, flags internet+upstream, version 2, entries.
  Bytes body{2, 10, 1, 2, 3, 16, 192, 168, 1, 0, 24, 3, 2};
  // The flag byte 3 sets both bits and the 2 after it is the version. Interface names are
  // optional, so without entries the networks simply have none.
  auto bare = net_info::decode(body);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->nets[0].net.to_string(), "10.1.0.0/16");
  EXPECT_TRUE(bare->upstream && *bare->upstream);
  EXPECT_FALSE(bare->nets[0].iface);
  auto entries = body;
  // Each entry is a kind, a length and the name. A name of 16 characters is too long and is
  // dropped, but its bytes must still be skipped, or the next entry, "en1", would be read from the
  // wrong place.
  const std::string long_name(16, 'e');
  entries.insert(entries.end(), {2, 16});
  entries.insert(entries.end(), long_name.begin(), long_name.end());
  entries.insert(entries.end(), {2, 3, 'e', 'n', '1'});
  auto named = net_info::decode(entries);
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->nets[0].iface);
  ASSERT_TRUE(named->nets[1].iface);
  EXPECT_EQ(named->nets[1].iface->name, "en1");
  EXPECT_EQ(named->nets[1].iface->kind, net_info::IfaceKind::Wifi);
  EXPECT_EQ(net_info::decode(Bytes{1, 10, 0, 0, 0, 31}).error().kind, net_info::DecodeError::Kind::BadPrefixLen);
  EXPECT_EQ(net_info::decode(Bytes{1, 169, 254, 1, 0, 24}).error().kind, net_info::DecodeError::Kind::Unroutable);
  // The count alone is enough to refuse: no network follows it here, and the answer is still "too
  // many" rather than "malformed".
  EXPECT_EQ(net_info::decode(Bytes{17}).error().kind, net_info::DecodeError::Kind::TooMany);
  EXPECT_EQ(net_info::decode(Bytes{1, 10, 0}).error().kind, net_info::DecodeError::Kind::Malformed);
}

// A network whose address is routable but whose masked network is not: it is
// refused, so no announcement decodes to something its encoding fails to read.
TEST(NetInfo, MaskedNetworkMustBeRoutable) {
  for (const Bytes& body : {Bytes{1, 0, 0, 0, 16, 19, 1}, Bytes{1, 0, 1, 2, 3, 8}, Bytes{1, 0, 0, 1, 0, 20}}) {
    auto decoded = net_info::decode(body);
    ASSERT_FALSE(decoded) << decoded->nets[0].net.to_string();
    EXPECT_EQ(decoded.error().kind, net_info::DecodeError::Kind::Unroutable);
    EXPECT_EQ(decoded.error().value, 0U);
  }
  // The frame the fuzzer found, whole.
  const Bytes frame_bytes{0x13, 0x01, 0x00, 0x00, 0x00, 0x10, 0x13, 0x01};
  // The frame layer hands the body on without judging it, so it accepts these bytes and the
  // refusal comes from net_info::decode.
  auto f = frame::decode(frame_bytes);
  ASSERT_TRUE(f);
  ASSERT_TRUE(std::holds_alternative<frame::NetInfo>(*f));
  EXPECT_FALSE(net_info::decode(std::get<frame::NetInfo>(*f).body));
  // Parsing from text follows the same rule, so such a network cannot enter from that side.
  EXPECT_FALSE(net_info::from_cidr("0.0.0.16/19"));
  ASSERT_TRUE(net_info::from_cidr("10.1.2.3/16"));
  EXPECT_EQ(net_info::from_cidr("10.1.2.3/16")->to_string(), "10.1.0.0/16");
}

TEST(NetInfo, EncodeRoundTrip) {
  std::vector<net_info::SharedNet> nets;
  for (int i = 0; i < 17; ++i) {
    nets.push_back({net_info::Net{a("10.0.0.0") + (static_cast<std::uint32_t>(i) << 8), 24},
                    net_info::IfaceIdent{i == 0 ? std::string(16, 'x') : "eth" + std::to_string(i),
                                         net_info::IfaceKind::Ethernet}});
  }
  auto body = net_info::encode(nets, true, false);
  // Of 17 networks the first 16 are written, since the decoder refuses a larger count.
  EXPECT_EQ(body[0], 16);
  // One count byte, 16 networks of five bytes, then the flags and the version: the first interface
  // entry starts at 83.
  EXPECT_EQ(body[1 + 5 * 16 + 2], 0);  // the over-long name is written as 0, 0
  EXPECT_EQ(body[1 + 5 * 16 + 3], 0);
  auto back = net_info::decode(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nets.size(), 16u);
  EXPECT_TRUE(back->internet);
  EXPECT_FALSE(*back->upstream);
  // The network itself survives when its name does not.
  EXPECT_FALSE(back->nets[0].iface);
  EXPECT_EQ(back->nets[5], nets[5]);
}

TEST(Devices, ListsAndMacs) {
  EXPECT_EQ(devices::MacAddr::from_text("0A:1b:2c:3d:4e:5f")->to_text(), "0a:1b:2c:3d:4e:5f");
  // Six groups of exactly two hex digits are required: too few, too many, a single digit, a wrong
  // letter and empty text all fail.
  for (auto bad : {"0a:1b:2c:3d:4e", "0a:1b:2c:3d:4e:5f:00", "a:1b:2c:3d:4e:5f", "0g:1b:2c:3d:4e:5f", ""}) {
    EXPECT_FALSE(devices::MacAddr::from_text(bad)) << bad;
  }
  EXPECT_EQ(devices::vendor(*devices::MacAddr::from_text("b8:27:eb:00:00:01")), "Raspberry Pi");
  EXPECT_FALSE(devices::vendor(*devices::MacAddr::from_text("02:00:00:00:00:01")));
  devices::DeviceList list;
  // Encoding keeps the first 128 of the 200 devices and sets the second byte to say that the list
  // was cut.
  for (std::uint32_t i = 0; i < 200; ++i) list.devices.push_back({a("10.0.0.0") + i, devices::MacAddr{{2, 0, 0, 0, 0, 1}}});
  auto body = devices::encode(list);
  EXPECT_EQ(body[0], 128);
  EXPECT_EQ(body[1], 1);
  auto back = devices::decode(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->devices.size(), 128u);
  EXPECT_TRUE(back->truncated);
  EXPECT_EQ(back->devices[3], list.devices[3]);
  EXPECT_TRUE(devices::decode(Bytes{0, 0})->devices.empty());
  // A device takes ten bytes, four for the address and six for the hardware address, after a
  // two-byte head. A count of 0 leaves ten bytes over, and a count of 2 would need 22; both are
  // refused.
  EXPECT_EQ(devices::decode(Bytes(12, 0)).error().kind, devices::DecodeError::Kind::Malformed);
  Bytes two(12, 0);
  two[0] = 2;
  EXPECT_EQ(devices::decode(two).error().kind, devices::DecodeError::Kind::Malformed);
}

TEST(Neighbors, BudgetAndTableLines) {
  // Small networks are served in full and the remainder goes to the large one: 1024 - 254 = 770.
  EXPECT_EQ(neighbors::split_budget(std::vector<std::size_t>{254, 65534}, 1024), (std::vector<std::size_t>{254, 770}));
  // An even split of 1024 by three is 341 with one left over, which goes to the first.
  EXPECT_EQ(neighbors::split_budget(std::vector<std::size_t>{1022, 1022, 1022}, 1024),
            (std::vector<std::size_t>{342, 341, 341}));
  EXPECT_EQ(neighbors::split_budget(std::vector<std::size_t>{0, 5, 3}, 2), (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_FALSE(neighbors::parse_neighbor_line("IP address       HW type     Flags       HW address            Mask     Device"));
  auto ok = neighbors::parse_neighbor_line("192.168.1.7      0x1         0x2         aa:bb:cc:00:11:22     *        eth0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ip, a("192.168.1.7"));
  EXPECT_EQ(ok->mac.to_text(), "aa:bb:cc:00:11:22");
  // Flags 0x6 mark a permanent entry as well as a complete one. It never expires, so it gets the
  // largest value and outranks the others.
  EXPECT_EQ(neighbors::parse_neighbor_line("192.168.1.8 0x1 0x6 aa:bb:cc:00:11:23 * eth0")->expires, 4294967295U);
  // Without the 0x2 flag the address was never resolved, and the hardware address means nothing.
  EXPECT_FALSE(neighbors::parse_neighbor_line("192.168.1.9 0x1 0x0 00:00:00:00:00:00 * eth0"));
}

// A table on loopback: entries outside the nets, multicast and incomplete
// ones and a second entry of one address are left out; of two addresses
// behind one hardware address the one kept longest wins (whether or not the
// echo socket opens, both answer alike); the list comes sorted.
TEST(Neighbors, CollectReadsTheTableWithinTheNets) {
  const auto table = std::filesystem::temp_directory_path() / ("neighbors-" + std::to_string(::getpid()));
  {
    // The enclosing braces close the stream, so the whole table is on disk before it is read.
    std::ofstream out(table);
    out << "IP address       HW type     Flags       HW address            Mask     Device\n"
        << "127.0.0.3 0x1 0x2 aa:bb:cc:00:00:03 * lo\n"
        << "127.0.0.1 0x1 0x2 aa:bb:cc:00:00:01 * lo\n"
        << "127.0.0.2 0x1 0x6 aa:bb:cc:00:00:01 * lo\n"
        << "127.0.0.1 0x1 0x2 aa:bb:cc:00:00:09 * lo\n"
        << "127.0.0.4 0x1 0x2 01:00:5e:00:00:01 * lo\n"
        << "127.0.0.5 0x1 0x0 aa:bb:cc:00:00:05 * lo\n"
        << "10.0.0.5 0x1 0x2 aa:bb:cc:00:00:06 * lo\n";
  }
  const std::vector<net_info::Net> nets{net_info::Net{a("127.0.0.0"), 29}};
  neighbors::ScanOptions options;
  options.table = table;
  // No settling time and a short wait for echoes keep the test fast; the expected result does not
  // depend on replies.
  options.settle = std::chrono::milliseconds(0);
  options.echo_wait = std::chrono::milliseconds(100);
  const auto list = neighbors::collect(nets, options);
  std::filesystem::remove(table);
  ASSERT_EQ(list.devices.size(), 2u);
  EXPECT_FALSE(list.truncated);
  EXPECT_EQ(list.devices[0].ip, a("127.0.0.2"));
  EXPECT_EQ(list.devices[0].mac.to_text(), "aa:bb:cc:00:00:01");
  EXPECT_EQ(list.devices[1].ip, a("127.0.0.3"));
  EXPECT_EQ(list.devices[1].mac.to_text(), "aa:bb:cc:00:00:03");

  // A table that cannot be read gives an empty list rather than a failure.
  options.table = table.string() + ".missing";
  EXPECT_TRUE(neighbors::collect(nets, options).devices.empty());
}

TEST(Chanstat, Lines) {
  const auto t0 = talvenor::rt::TimePoint{};
  chanstat::ChannelStat s(t0);
  // Over the first five seconds 1000 packets make 200 a second, 2500 ms of work makes 2.50 ms each
  // and 50% busy, and 5 of 10 frames went as datagrams.
  s.packets = 1000;
  s.busy = std::chrono::milliseconds(2500);
  chanstat::Sample sample;
  sample.sent_frames = 10;
  sample.datagram_frames = 5;
  EXPECT_EQ(s.render("v", t0 + std::chrono::seconds(5), sample),
            "[VPN] kanal cikisi (v): 200 paket/sn, paket basina 2.50 ms, dolu 50%, datagram 50%");
  // The sample holds running totals, so the second line works on differences: (15 - 5) of (20 -
  // 10) is 100%. The packet and busy counts were reset by the first render, hence the zeros.
  sample.sent_frames = 20;
  sample.datagram_frames = 15;
  // 90 of 100 delivered is a loss of 10.0%. Of the diagnostics, 3 of 10 gives the 30%, and a share
  // of nothing prints as "-" instead of dividing by zero.
  sample.delivery = chanstat::Delivery{90, 100};
  sample.diag = chanstat::Diag{10, 3, 2, 0, 0};
  sample.inbox_dropped = 4;
  EXPECT_EQ(s.render("v", t0 + std::chrono::seconds(10), sample),
            "[VPN] kanal cikisi (v): 0 paket/sn, paket basina 0.00 ms, dolu 0%, datagram 100%, gelen kayip 10.0%, "
            "kuyruk tasmasi 4, alt katman 2, buyuk giden 30% alinan -");
}

TEST(Bridge, Classify) {
  using K = bridge::Verdict::Kind;
  // Two shared networks, one blocked network, and internet access switched off; the cases turn the
  // last one on where they need it.
  bridge::GateSnapshot gate{{net("192.168.1.0/24"), net("10.0.0.0/8")}, {net("172.16.5.0/24")}, false};
  auto icmp = [](std::string_view dst, std::uint8_t type, std::size_t len) {
    Bytes m(len, 0);
    // A length of zero gives an empty message, which has no first byte to set.
    if (!m.empty()) m[0] = type;
    return ip::build_ipv4({192, 168, 9, 2}, *ip::parse_addr(dst), 1, m);
  };
  struct Case {
    Bytes packet;
    K kind;
    bool internet = false;
  } cases[] = {
      {udp_packet("192.168.9.2", "192.168.1.255", 1, 2, 4), K::NotUnicast},
      {udp_packet("192.168.9.2", "192.168.1.254", 1, 2, 4), K::Stream},
      {udp_packet("192.168.9.2", "10.255.255.255", 1, 2, 4), K::NotUnicast},
      {udp_packet("192.168.9.2", "10.255.255.254", 1, 2, 4), K::Stream},
      {udp_packet("192.168.9.2", "224.0.0.251", 1, 2, 4), K::NotUnicast},
      {udp_packet("192.168.9.2", "8.8.8.8", 1, 53, 4), K::TargetNotAllowed},
      {udp_packet("192.168.9.2", "8.8.8.8", 1, 53, 4), K::Stream, true},
      {udp_packet("192.168.9.2", "127.0.0.1", 1, 53, 4), K::TargetNotAllowed, true},
      {udp_packet("192.168.9.2", "169.254.1.1", 1, 53, 4), K::TargetNotAllowed, true},
      {udp_packet("192.168.9.2", "172.16.5.9", 1, 53, 4), K::TargetNotAllowed, true},
      {icmp("192.168.1.5", 8, 7), K::Invalid},
      {icmp("192.168.1.5", 0, 8), K::NotEchoRequest},
      {icmp("192.168.1.5", 8, 8), K::Probe},
      {ip::build_ipv4({1, 1, 1, 1}, {192, 168, 1, 5}, 47, Bytes(4)), K::UnsupportedProto},
      {Bytes{0x60, 0, 0}, K::NotIpv4},
  };
  for (const auto& c : cases) {
    // A copy for each case, so the internet setting does not carry over to the next one.
    auto g = gate;
    g.internet = c.internet;
    EXPECT_EQ(bridge::classify(c.packet, g).kind, c.kind) << bridge::classify(c.packet, g).debug();
  }
  auto ping = icmp("192.168.1.5", 8, 8);
  // After the 20-byte header the identifier is in bytes 24 and 25 and the sequence number in 26
  // and 27, high byte first: 0x12 in byte 24 gives 0x1200 = 4608.
  ping[24] = 0x12;
  ping[27] = 0x07;
  auto v = bridge::classify(ping, gate);
  EXPECT_EQ(v.id, 0x1200);
  EXPECT_EQ(v.seq, 7);
  EXPECT_EQ(v.debug(), "Probe { target: 192.168.1.5, source: 192.168.9.2, id: 4608, seq: 7 }");
  // Bytes past the total length do not count.
  auto padded = udp_packet("192.168.9.2", "192.168.1.4", 1, 2, 4);
  padded.resize(padded.size() + 10, 0xEE);
  EXPECT_EQ(bridge::classify(padded, gate).kind, K::Stream);
  // Every piece of a fragmented datagram, the first included, is a
  // fragment; "don't fragment" alone is a whole datagram.
  auto piece = [](Bytes p, std::uint8_t flags_high, std::uint8_t offset_low) {
    // The top three bits are flags and the other 13 the offset in units of eight bytes, so 0x03
    // means 24. The header checksum is redone to keep the packet valid.
    p[6] = flags_high;
    p[7] = offset_low;
    p[10] = p[11] = 0;
    const auto sum = ip::checksum(std::span(p).first(20));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    return p;
  };
  const auto whole = udp_packet("192.168.9.2", "192.168.1.4", 1, 2, 4);
  EXPECT_EQ(bridge::classify(piece(whole, 0x20, 0), gate).kind, K::Fragment);   // first, more to come
  EXPECT_EQ(bridge::classify(piece(whole, 0x00, 0x03), gate).kind, K::Fragment);  // last, at offset 24
  EXPECT_EQ(bridge::classify(piece(whole, 0x21, 0x00), gate).kind, K::Fragment);  // middle
  EXPECT_EQ(bridge::classify(piece(whole, 0x40, 0), gate).kind, K::Stream);
  // Whole, this would be a Probe. Fragments are sorted out before the protocol is looked at, since
  // later pieces carry no ICMP or UDP header.
  EXPECT_EQ(bridge::classify(piece(icmp("192.168.1.5", 8, 8), 0x20, 0), gate).debug(), "Fragment(192.168.1.5)");
}

TEST(Policy, Decide) {
  using P = host::policy::Permission::Kind;
  const std::vector<net_info::SharedNet> local{
      {net("192.168.1.0/24"), net_info::IfaceIdent{"en0", net_info::IfaceKind::Ethernet}},
      {net("10.0.0.0/24"), net_info::IfaceIdent{"en1", net_info::IfaceKind::Wifi}},
      {net("192.168.1.0/24"), net_info::IfaceIdent{"en2", net_info::IfaceKind::Ethernet}},
      {net("172.20.0.0/16"), std::nullopt},
  };
  // With a list of chosen interfaces just those are shared. The other three entries count as
  // blocked, including the one on en2 with the same network as en0.
  auto only_en0 = host::policy::decide(local, std::vector<std::string>{"en0"}, false, true, {P::Allow}, false);
  EXPECT_EQ(only_en0.shared, (std::vector<net_info::Net>{net("192.168.1.0/24")}));
  EXPECT_EQ(only_en0.blocked.size(), 3u);
  // An empty list shares nothing, while no list at all, as in the next call, shares each network
  // that has a named interface.
  EXPECT_TRUE(host::policy::decide(local, std::vector<std::string>{}, false, true, {P::Allow}, false).shared.empty());
  auto all = host::policy::decide(local, std::nullopt, false, true, {P::Allow}, false);
  EXPECT_EQ(all.shared.size(), 3u);  // the same network twice, the unnamed one blocked
  EXPECT_EQ(all.blocked, (std::vector<net_info::Net>{net("172.20.0.0/16")}));
  // The answer to the prompt matters for Ask alone: Allow passes without it, and Deny stays denied
  // even if it was accepted.
  struct Case {
    P permission;
    bool accepted;
    bool denied;
  } cases[] = {{P::Allow, false, false}, {P::Deny, true, true}, {P::Ask, true, false}, {P::Ask, false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(host::policy::decide(local, std::nullopt, false, false, {c.permission}, c.accepted).denied, c.denied);
  }
}

TEST(DnsSteer, ResolverAndRedirect) {
  EXPECT_EQ(dns_steer::parse_resolver("  nameserver\t192.168.1.1  \n"), a("192.168.1.1"));
  EXPECT_EQ(dns_steer::parse_resolver("# c\nsearch x\nnameserver ::1\nnameserver 0.0.0.0\r\n"), std::nullopt);
  EXPECT_EQ(dns_steer::parse_resolver("nameserver 0.0.0.0\nnameserver 10.0.0.53\r\n"), a("10.0.0.53"));
  const auto dir = std::filesystem::temp_directory_path() / ("vpn-dns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.53\n";
  }
  auto shared = [](std::uint32_t x) { return net("192.168.1.0/24").contains(x); };
  dns_steer::DnsSteer steer(shared, [] { return false; }, dir / "resolv.conf");
  using K = dns_steer::Decision::Kind;
  auto key = [](std::string_view dst, std::uint16_t port) { return flow::FlowKey{a("10.1.1.1"), a(dst), 999, port, 17}; };
  EXPECT_EQ(steer.redirect(key("10.9.9.9", 53)).kind, K::Redirect);
  EXPECT_EQ(steer.redirect(key("10.9.9.9", 53)).target.addr, a("127.0.0.53"));
  // A server inside the shared network can be reached as it is and is left alone; so is traffic to
  // ports other than 53, such as 5353 and 853.
  EXPECT_EQ(steer.redirect(key("192.168.1.1", 53)).kind, K::Direct);
  EXPECT_EQ(steer.redirect(key("10.9.9.9", 5353)).kind, K::Direct);
  EXPECT_EQ(steer.redirect(key("10.9.9.9", 853)).kind, K::Direct);
  // No resolver of the host's own and no internet: nothing to steer to.
  dns_steer::DnsSteer none(shared, [] { return false; }, dir / "missing.conf");
  EXPECT_EQ(none.redirect(key("10.9.9.9", 53)).kind, K::Drop);
  std::filesystem::remove_all(dir);
}

TEST(UdpHost, ReplyComesFromTheAskedAddress) {
  const flow::FlowKey key{a("10.8.0.2"), a("10.9.9.9"), 40000, 53, 17};
  auto reply = udp_host::build_reply(key, Bytes{1, 2, 3});
  ASSERT_TRUE(reply);
  EXPECT_EQ(ip::to_u32({(*reply)[12], (*reply)[13], (*reply)[14], (*reply)[15]}), a("10.9.9.9"));
  EXPECT_EQ(((*reply)[20] << 8) | (*reply)[21], 53);
  EXPECT_EQ(((*reply)[22] << 8) | (*reply)[23], 40000);
  Bytes seg(reply->begin() + 20, reply->end());
  EXPECT_EQ(ip::transport_checksum({10, 9, 9, 9}, {10, 8, 0, 2}, 17, seg), 0);
  // 1472 bytes with 8 of UDP and 20 of IPv4 header make exactly 1500. One more gives no reply
  // instead of a fragmented one.
  EXPECT_TRUE(udp_host::build_reply(key, Bytes(1472)));
  EXPECT_FALSE(udp_host::build_reply(key, Bytes(1473)));
}
