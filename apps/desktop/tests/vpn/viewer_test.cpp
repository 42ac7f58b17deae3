// The viewer's tunnel end without a network: translation, planning, the
// mappings file and the pumps over an in-memory card.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/ip.h"
#include "vpn/viewer/addr_alloc.h"
#include "vpn/viewer/addr_map.h"
#include "vpn/viewer/mappings.h"
#include "vpn/viewer/pump.h"
#include "vpn/viewer/tun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace talvenor::vpn {
namespace {

using namespace talvenor::vpn::viewer;

using namespace std::chrono_literals;
using addr_map::AddressTable;
using addr_map::Block;
using addr_map::Host;
using addr_map::Outbound;
using addr_map::Reserved;
using net_info::Net;
using Bytes = std::vector<std::uint8_t>;

// The text must parse, since the result is dereferenced without a check. The first octet ends up
// most significant, so addresses compare as plain numbers.
std::uint32_t A(const char* text) { return ip::to_u32(*ip::parse_addr(text)); }
Net N(const char* addr, std::uint8_t len) { return Net{A(addr), len}; }

// Builds a whole IPv4/UDP packet from port 4096 (0x1000) to port 53 (0x35). With the default
// payload the segment is 8 + 12 = 20 bytes and the packet 40.
Bytes udp(const char* src, const char* dst, std::size_t payload = 12) {
  Bytes seg(8 + payload, 0x33);
  seg[0] = 0x10;
  seg[1] = 0x00;
  seg[2] = 0x00;
  seg[3] = 0x35;
  seg[4] = static_cast<std::uint8_t>(seg.size() >> 8);
  seg[5] = static_cast<std::uint8_t>(seg.size());
  // The checksum field lies inside the bytes being summed, so it has to be zero until the sum is
  // known.
  seg[6] = seg[7] = 0;
  const auto s = *ip::parse_addr(src), d = *ip::parse_addr(dst);
  const auto sum = ip::transport_checksum(s, d, 17, seg);
  seg[6] = static_cast<std::uint8_t>(sum >> 8);
  seg[7] = static_cast<std::uint8_t>(sum);
  return ip::build_ipv4(s, d, 17, seg);
}

// Reads the fixed address offsets of the IPv4 header without a bounds check; the packet needs at
// least 20 bytes.
std::uint32_t src_of(const Bytes& p) { return ip::to_u32({p[12], p[13], p[14], p[15]}); }
std::uint32_t dst_of(const Bytes& p) { return ip::to_u32({p[16], p[17], p[18], p[19]}); }

// Summing a range together with its stored checksum gives 0 when the two agree, so nothing has to
// be cut out first. Assumes a 20-byte IPv4 header, without options.
void expect_valid_udp(const Bytes& p) {
  EXPECT_EQ(ip::checksum(std::span(p).first(20)), 0) << "IPv4 header checksum";
  const ip::Addr s{p[12], p[13], p[14], p[15]}, d{p[16], p[17], p[18], p[19]};
  EXPECT_EQ(ip::transport_checksum(s, d, 17, std::span(p).subspan(20)), 0) << "UDP checksum";
}

// A time-exceeded message from `router` quoting a packet from `qsrc` to `qdst`.
Bytes time_exceeded(const char* router, const char* to, const char* qsrc, const char* qdst) {
  // 20 + 8 + 8 = 36 bytes, of which the first 28 are quoted: the IPv4 header and the UDP header.
  // The quoted length field still says 36, as in a real error that cuts the packet short.
  const Bytes quoted = udp(qsrc, qdst, 8);
  Bytes icmp(8, 0);
  icmp[0] = 11;
  icmp.insert(icmp.end(), quoted.begin(), quoted.begin() + 28);
  // Bytes 2 and 3 are still zero here from the initial fill, as the sum requires.
  const auto sum = ip::checksum(icmp);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
  return ip::build_ipv4(*ip::parse_addr(router), *ip::parse_addr(to), 1, icmp);
}

TEST(AddressTable, BlocksHostsAndReservedAddresses) {
  const AddressTable empty;
  // Three bytes are no full header, yet an empty table answers "unchanged" instead of an error in
  // both directions.
  Bytes tiny = {0x45, 0, 3};
  EXPECT_EQ(empty.apply_outbound(tiny)->kind, Outbound::Kind::Unchanged);
  EXPECT_EQ(*empty.apply_inbound(tiny), false);

  const AddressTable block({Block{N("192.168.2.0", 24), N("192.168.1.0", 24)}});
  auto out = udp("10.7.0.2", "192.168.2.17");
  EXPECT_EQ(block.apply_outbound(out)->kind, Outbound::Kind::Rewritten);
  EXPECT_EQ(dst_of(out), A("192.168.1.17"));
  expect_valid_udp(out);
  auto in = udp("192.168.1.17", "10.7.0.2");
  EXPECT_TRUE(*block.apply_inbound(in));
  EXPECT_EQ(src_of(in), A("192.168.2.17"));
  expect_valid_udp(in);
  // A destination outside the block's local range passes as it is, without counting as an error.
  auto internet = udp("10.7.0.2", "8.8.8.8");
  EXPECT_EQ(block.apply_outbound(internet)->kind, Outbound::Kind::Unchanged);

  const AddressTable mapped({Block{N("192.168.2.0", 24), N("192.168.1.0", 24)},
                             Host{A("192.168.2.50"), A("192.168.1.17")}, Reserved{A("192.168.2.60")}});
  out = udp("10.7.0.2", "192.168.2.50");
  EXPECT_EQ(mapped.apply_outbound(out)->kind, Outbound::Kind::Rewritten);
  EXPECT_EQ(dst_of(out), A("192.168.1.17"));
  for (const char* gone : {"192.168.2.17", "192.168.2.60"}) {
    auto p = udp("10.7.0.2", gone);
    EXPECT_EQ(*mapped.apply_outbound(p), (Outbound{Outbound::Kind::Vacated, A(gone)})) << gone;
  }
  in = udp("192.168.1.17", "10.7.0.2");
  // The reverse path must use the Host rule too: the block alone would give .17, and the reply
  // would not match the address the viewer sent to.
  EXPECT_TRUE(*mapped.apply_inbound(in));
  EXPECT_EQ(src_of(in), A("192.168.2.50"));
}

// An ICMP error carries the start of the packet that caused it. That inner header must be
// translated along with the outer one, or the receiving system could not match the error to a
// connection it knows.
TEST(AddressTable, QuotedHeadersOfIcmpErrors) {
  const AddressTable block({Block{N("192.168.2.0", 24), N("192.168.1.0", 24)}});
  auto err = time_exceeded("192.168.1.1", "10.7.0.2", "10.7.0.2", "192.168.1.17");
  EXPECT_TRUE(*block.apply_inbound(err));
  EXPECT_EQ(src_of(err), A("192.168.2.1"));
  // The quote starts after the 20-byte outer header and the 8-byte ICMP header.
  const Bytes quoted(err.begin() + 28, err.end());
  EXPECT_EQ(dst_of(quoted), A("192.168.2.17"));
  EXPECT_EQ(ip::checksum(std::span(quoted).first(20)), 0);
  // The ICMP checksum covers the quote, so changing the inner addresses means repairing it as well
  // as the inner header's own checksum.
  EXPECT_EQ(ip::checksum(std::span(err).subspan(20)), 0) << "ICMP checksum";

  // The other way: the viewer's error quotes a packet it received in the local view.
  auto back = time_exceeded("10.7.0.2", "192.168.2.17", "192.168.2.17", "10.7.0.2");
  EXPECT_EQ(block.apply_outbound(back)->kind, Outbound::Kind::Rewritten);
  EXPECT_EQ(src_of(Bytes(back.begin() + 28, back.end())), A("192.168.1.17"));

  // An echo reply carries nothing quoted; 27 bytes of error are too few; a quoted IPv6 header fails.
  auto echo = ip::build_ipv4(*ip::parse_addr("192.168.1.1"), *ip::parse_addr("10.7.0.2"), 1,
                             ip::build_icmp_echo(0, 1, 1, Bytes(40, 0x45)));
  // The echo payload is filled with 0x45, which looks like the first byte of an IPv4 header; the
  // ICMP type decides, not the look of the bytes.
  EXPECT_FALSE(*block.translate_embedded(echo, false));
  auto short_err = err;
  // 27 bytes are the 8-byte ICMP header and 19 of the quote, one short of an IPv4 header. The
  // total length is set to 47 to match, so the outer packet itself is complete.
  short_err.resize(20 + 27);
  short_err[2] = 0;
  short_err[3] = 47;
  EXPECT_FALSE(*block.translate_embedded(short_err, false));
  auto v6 = time_exceeded("192.168.1.1", "10.7.0.2", "10.7.0.2", "192.168.1.17");
  // Byte 28 is the first of the quoted header; its high half is the version, which the error
  // reports as 6.
  v6[28] = 0x60;
  EXPECT_EQ(block.translate_embedded(v6, false).error(), (ip::IpError{ip::IpError::Kind::NotIpv4, 6}));

  // 20 + 8 + 32 = 60 bytes are announced but 40 remain after the cut. The error gives both
  // numbers, the announced one first.
  auto truncated = udp("10.7.0.2", "192.168.2.17", 32);
  truncated[2] = 0;
  truncated[3] = 60;
  truncated.resize(40);
  EXPECT_EQ(block.apply_outbound(truncated).error(), (ip::IpError{ip::IpError::Kind::TruncatedBody, 60, 40}));
}

// The planner takes the announced remote networks, the viewer's own networks and the stored pairs.
// It answers with the networks to route, the translation rules for those that collide, and a block
// for the tunnel itself.
TEST(Planning, PicksStableBlocks) {
  using addr_alloc::plan;
  const std::vector<Net> none;
  // No conflicts.
  const std::vector<Net> lan = {N("192.168.1.0", 24), N("172.20.0.0", 16)};
  auto p = plan(lan, std::vector<Net>{N("10.1.0.0", 16)}, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->routes, lan);
  EXPECT_TRUE(p->rules.empty() && p->blocks.empty() && p->moved.empty());
  EXPECT_EQ(p->tunnel, N("10.7.0.0", 24));
  EXPECT_EQ(p->local, A("10.7.0.2"));
  EXPECT_EQ(p->peer, A("10.7.0.1"));
  // The tunnel block moves out of the way.
  EXPECT_EQ(plan(lan, std::vector<Net>{N("10.7.0.0", 16)}, {})->tunnel, N("10.8.0.0", 24));
  EXPECT_EQ(plan(lan, std::vector<Net>{N("10.0.0.0", 8)}, {})->tunnel, N("100.64.0.0", 24));

  // A colliding /24 gets the next free one; a public one goes to the first pool.
  const std::vector<Net> ann = {N("192.168.1.0", 24), N("203.0.113.0", 24)};
  const std::vector<Net> local = {N("192.168.1.0", 24), N("203.0.113.0", 24)};
  p = plan(ann, local, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->routes, (std::vector<Net>{N("192.168.2.0", 24), N("100.64.0.0", 24)}));
  EXPECT_EQ(p->rules.size(), 2u);
  // A rule lists local then remote, whereas a stored Pair lists remote then local. Swapping them
  // would translate in the wrong direction.
  EXPECT_EQ(std::get<Block>(p->rules[0]), (Block{N("192.168.2.0", 24), N("192.168.1.0", 24)}));

  // A stored pair is kept while it fits, and moved (and reported) once it does not.
  const std::vector<addr_alloc::Pair> stored = {{N("192.168.1.0", 24), N("192.168.9.0", 24)}};
  EXPECT_EQ(plan(ann, local, stored)->routes[0], N("192.168.9.0", 24));
  const std::vector<Net> local2 = {N("192.168.1.0", 24), N("192.168.9.0", 24)};
  p = plan(std::vector<Net>{N("192.168.1.0", 24)}, local2, stored);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->moved.size(), 1u);
  EXPECT_EQ(p->moved[0], (addr_alloc::Moved{N("192.168.1.0", 24), N("192.168.9.0", 24), N("192.168.2.0", 24)}));

  // Two networks moved in one pass never share a block, even when both stored the same one.
  const std::vector<Net> two = {N("192.168.1.0", 24), N("192.168.5.0", 24)};
  const std::vector<addr_alloc::Pair> clash = {{N("192.168.1.0", 24), N("192.168.9.0", 24)},
                                               {N("192.168.5.0", 24), N("192.168.9.0", 24)}};
  p = plan(two, two, clash);
  ASSERT_TRUE(p);
  EXPECT_NE(p->blocks[0].local, p->blocks[1].local);

  // A colliding /8 fits only 10.0.0.0/8 as a whole.
  auto fail = plan(std::vector<Net>{N("10.0.0.0", 8)}, std::vector<Net>{N("10.0.0.0", 8)}, {});
  // A network that cannot be placed fails the plan, and the error names the announced network
  // rather than a candidate block.
  ASSERT_FALSE(fail);
  EXPECT_STREQ(fail.error().code(), "vpn_no_free_block");
  EXPECT_EQ(fail.error().network, N("10.0.0.0", 8));
}

// Suggestions and validation follow different rules for the first address: suggestions start at
// .2, while .1 is accepted when it is entered by hand.
TEST(Planning, HostAddresses) {
  const Net b = N("10.1.2.0", 24);
  EXPECT_EQ(addr_alloc::suggest_host_addresses(b, {}, 1), (std::vector<std::uint32_t>{A("10.1.2.2")}));
  const std::vector<std::uint32_t> used = {A("10.1.2.2"), A("10.1.2.3")};
  // Used addresses are skipped and the count is still met: .2 and .3 are taken, so two suggestions
  // give .4 and .5.
  EXPECT_EQ(addr_alloc::suggest_host_addresses(b, used, 2), (std::vector<std::uint32_t>{A("10.1.2.4"), A("10.1.2.5")}));
  EXPECT_TRUE(addr_alloc::suggest_host_addresses(N("10.1.2.0", 31), {}, 3).empty());
  // The count is an upper limit. A /30 has four addresses; without the network .0, the skipped .1
  // and the broadcast .3, one is left although nine were asked for.
  EXPECT_EQ(addr_alloc::suggest_host_addresses(N("10.1.2.0", 30), {}, 9), (std::vector<std::uint32_t>{A("10.1.2.2")}));
  using addr_alloc::HostCheck;
  // The first and last address of the block, its network and broadcast address, are refused even
  // when nobody uses them.
  EXPECT_EQ(addr_alloc::validate_host_address(A("10.1.2.255"), b, {}), HostCheck::Reserved);
  EXPECT_EQ(addr_alloc::validate_host_address(A("10.1.2.0"), b, {}), HostCheck::Reserved);
  EXPECT_EQ(addr_alloc::validate_host_address(A("10.1.3.1"), b, {}), HostCheck::OutOfRange);
  EXPECT_EQ(addr_alloc::validate_host_address(A("10.1.2.3"), b, used), HostCheck::Taken);
  EXPECT_EQ(addr_alloc::validate_host_address(A("10.1.2.1"), b, used), HostCheck::Ok);
}

// Gives each test a HOME of its own, so the mappings file starts out absent and the user's real
// one is not touched.
class Mappings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs, and the counter separates the tests within one run.
    home_ = std::filesystem::temp_directory_path() / fmt::format("tvt-map-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(home_);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
    // unset HOME becomes an empty string, since a std::string cannot be built from null.
    old_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  // A missing file reads as an empty string, because the stream then yields no characters.
  std::string text() {
    std::ifstream in(mappings::path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The parent directory may not exist yet when a test writes before the first save. The temporary
  // stream closes at the end of the statement, so the text is on disk on return.
  void write(const std::string& t) {
    std::filesystem::create_directories(mappings::path().parent_path());
    std::ofstream(mappings::path()) << t;
  }
  std::filesystem::path home_;
  std::string old_;
  // Static because googletest builds a new fixture object for each test; a plain member would
  // start at 0 every time.
  static inline int counter_ = 0;
};

TEST_F(Mappings, BlocksAndDevicesRoundTrip) {
  EXPECT_TRUE(mappings::load("h1").empty());
  EXPECT_TRUE(mappings::load_devices("h1").empty());
  // Saving no pairs for a host without devices leaves no entry at all, rather than a host with
  // empty lists.
  mappings::save("h1", {});
  EXPECT_EQ(text(), "{}");

  mappings::save("h1", std::vector<addr_alloc::Pair>{{N("192.168.1.0", 24), N("192.168.2.0", 24)}});
  EXPECT_EQ(mappings::load("h1"), (std::vector<addr_alloc::Pair>{{N("192.168.1.0", 24), N("192.168.2.0", 24)}}));
  const auto mac = *devices::MacAddr::from_text("02:00:00:00:00:aa");
  const auto mac2 = *devices::MacAddr::from_text("02:00:00:00:00:bb");
  // Rows are keyed by hardware address. The third call replaces the first one's row and puts it at
  // the end, which is why mac2 comes first in the expected list.
  mappings::set_device("h1", mac, A("192.168.2.50"), true);
  mappings::set_device("h1", mac2, A("192.168.2.51"), false);
  mappings::set_device("h1", mac, A("192.168.2.52"), false);
  EXPECT_EQ(mappings::load_devices("h1"),
            (std::vector<mappings::Device>{{mac2, A("192.168.2.51"), false}, {mac, A("192.168.2.52"), false}}));
  // Pins the layout on disk: two-space indentation, and "remote" written before "local" instead of
  // in alphabetical order.
  EXPECT_NE(text().find("\n  \"h1\": {\n    \"blocks\": [\n      {\n        \"remote\": \"192.168.1.0/24\",\n        \"local\": "
                        "\"192.168.2.0/24\""),
            std::string::npos)
      << text();

  // h2 holds nothing but this device, so clearing it must remove the whole host entry.
  mappings::set_device("h2", mac, A("10.1.1.5"), true);
  mappings::clear_device("h2", mac);
  EXPECT_EQ(mappings::read_all().count("h2"), 0u);
}

TEST_F(Mappings, BadRowsAreDroppedAlone) {
  write(R"({"h1": {"blocks": [{"remote": "192.168.1.0/24", "local": "192.168.2.7/24"},
                              {"remote": "192.168.01.0/24", "local": "192.168.3.0/24"},
                              {"remote": "192.168.4.0/31", "local": "192.168.5.0/31"}],
                   "devices": [{"mac": "02:00:00:00:00:AA", "local": "192.168.2.9", "manual": true}]},
            "h2": {"blocks": [{"remote": "10.0.0.0/24"}]},
            "h3": {"blocks": [{"remote": "10.9.0.0/24", "local": "10.8.0.0/24"}], "devices": []}})");
  // Host bits cleared; the leading zero and the /31 dropped.
  EXPECT_EQ(mappings::load("h1"), (std::vector<addr_alloc::Pair>{{N("192.168.1.0", 24), N("192.168.2.0", 24)}}));
  // The row without "local" is dropped; the other hosts stay, and the original is kept aside.
  EXPECT_TRUE(std::filesystem::exists(mappings::path().string() + ".bad"));
  EXPECT_TRUE(mappings::load("h2").empty());
  EXPECT_EQ(mappings::load("h3").size(), 1u);
  // An upper-case address is read, and not replaced by set_device (the comparison is exact).
  const auto mac = *devices::MacAddr::from_text("02:00:00:00:00:aa");
  EXPECT_EQ(mappings::load_devices("h1").size(), 1u);
  mappings::set_device("h1", mac, A("192.168.2.10"), false);
  EXPECT_EQ(mappings::load_devices("h1").size(), 2u);

  // Text that is not JSON reads as no hosts, and a later save starts a new file with just its own
  // host.
  write("not json");
  EXPECT_TRUE(mappings::read_all().empty());
  mappings::save("h9", std::vector<addr_alloc::Pair>{{N("10.2.0.0", 16), N("10.3.0.0", 16)}});
  EXPECT_EQ(mappings::read_all().size(), 1u);
}

// A TCP segment from 192.168.2.17:8080 to 10.7.0.2:40000 with a 12-byte
// timestamp option, checksums right.
Bytes tcp(std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10, std::uint32_t ack = 7000,
          std::uint16_t sport = 8080) {
  // 20 bytes of TCP header and 12 of options come before the payload, so in the finished packet
  // the data starts at byte 20 + 32 = 52.
  Bytes seg(32 + payload, 0x5A);
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    seg[at] = static_cast<std::uint8_t>(v >> 8);
    seg[at + 1] = static_cast<std::uint8_t>(v);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v >> 16);
    put16(at + 2, v & 0xFFFF);
  };
  put16(0, sport);
  put16(2, 40000);
  put32(4, seq);
  put32(8, ack);
  // The header length is counted in 32-bit words in the upper half of the byte: 8 words are 32
  // bytes.
  seg[12] = 8 << 4;
  seg[13] = flags;
  put16(14, 512);
  put16(16, 0);
  put16(18, 0);
  // Two one-byte fillers, then option 8 of length 10 with the value 9 and the echoed value 4. The
  // fillers bring the options to a multiple of four bytes.
  const std::uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 4};
  std::copy(std::begin(ts), std::end(ts), seg.begin() + 20);
  const auto s = *ip::parse_addr("192.168.2.17"), d = *ip::parse_addr("10.7.0.2");
  put16(16, ip::transport_checksum(s, d, 6, seg));
  auto p = ip::build_ipv4(s, d, 6, seg);
  p[6] |= 0x40;  // DF, as a TCP stack sends
  // The IPv4 checksum covers the flags byte, so it is computed afresh after the flag is set, with
  // its own field zeroed first.
  p[10] = p[11] = 0;
  const auto sum = ip::checksum(std::span(p).first(20));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

// Joining is wanted where the receiver cannot tell the difference, so any change in headers,
// options or order has to end the run.
TEST(Card, OnlyConsecutiveSegmentsOfOneFlowAreJoined) {
  constexpr std::size_t M = 1288;  // a full segment's data
  // Sequence numbers of back-to-back full segments: 1000, 2288, 3576 and so on.
  const auto seq = [](int i) { return static_cast<std::uint32_t>(1000 + i * M); };
  Bytes bad_sum = tcp(seq(1), M);
  // Byte 60 lies in the payload, so the headers still match and just the TCP checksum is wrong.
  bad_sum[60] ^= 1;
  Bytes options = tcp(seq(1), M);
  options[20 + 27] = 5;  // another timestamp
  // Changing the flags or the type of service breaks the IPv4 checksum but not the TCP one.
  // Repairing it makes sure the packet is turned away for the changed field and not for a bad sum.
  const auto fix_ip = [](Bytes p) {
    p[10] = p[11] = 0;
    const auto sum = ip::checksum(std::span(p).first(20));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    return p;
  };
  Bytes fragment = tcp(seq(1), M);
  fragment[6] = 0x20;  // more fragments
  fragment = fix_ip(fragment);
  Bytes tos = tcp(seq(1), M);
  tos[1] = 0x03;  // congestion seen
  tos = fix_ip(tos);
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::size_t run;
  };
  // The run is counted from the front, and a first packet that cannot be joined still counts as 1.
  // A segment shorter than the first may only come last: after 100 bytes at 2288 the next one at
  // 2388 is in sequence, yet the run stays at 2.
  const std::vector<Case> cases = {
      {"three in sequence", {tcp(seq(0), M), tcp(seq(1), M), tcp(seq(2), M)}, 3},
      {"a short last one ends the run", {tcp(seq(0), M), tcp(seq(1), 100), tcp(seq(1) + 100, M)}, 2},
      {"a longer one after the first", {tcp(seq(0), 100), tcp(seq(0) + 100, M)}, 1},
      {"a push ends the run with it", {tcp(seq(0), M), tcp(seq(1), M, 0x18), tcp(seq(2), M)}, 2},
      {"a push on the first stays alone", {tcp(seq(0), M, 0x18), tcp(seq(1), M)}, 1},
      {"a gap in sequence", {tcp(seq(0), M), tcp(seq(2), M)}, 1},
      {"another port", {tcp(seq(0), M), tcp(seq(1), M, 0x10, 7000, 8081)}, 1},
      {"another ack", {tcp(seq(0), M), tcp(seq(1), M, 0x10, 7001)}, 1},
      {"other options", {tcp(seq(0), M), options}, 1},
      {"a bad checksum", {tcp(seq(0), M), bad_sum}, 1},
      {"a fragment", {tcp(seq(0), M), fragment}, 1},
      {"another IP type of service", {tcp(seq(0), M), tos}, 1},
      {"a bare ack", {tcp(seq(0), 0), tcp(seq(0), 0)}, 1},
      {"a FIN", {tcp(seq(0), M), tcp(seq(1), M, 0x11)}, 1},
      {"UDP", {udp("192.168.2.17", "10.7.0.2", M), udp("192.168.2.17", "10.7.0.2", M)}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(tun::coalescible_run(c.packets), c.run) << c.what;
  // At most 64 KiB in one packet: 50 full segments are cut after 50 * M would pass it.
  std::vector<Bytes> long_run;
  for (int i = 0; i < 60; ++i) long_run.push_back(tcp(seq(i), M));
  // 52 bytes of headers leave 65483 for data, which holds 50 segments: 50 * 1288 + 52 = 64452
  // fits, while 51 would give 65740.
  EXPECT_EQ(tun::coalescible_run(long_run), (65535 - 52) / M);
  EXPECT_EQ(tun::coalescible_run({}), 0u);
}

// An in-memory card: reads come from a queue (WouldBlock when empty), writes are kept.
struct FakeCard : tun::TunDevice {
  // Held by the reading card, the writing card and the test at once; the mutex guards all the
  // fields, as the pumps work on other threads.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Bytes> reads;
    std::vector<Bytes> written;
    bool fail = false;
  };
  std::shared_ptr<Shared> s;
  explicit FakeCard(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
  std::string name() const override { return "fake0"; }
  // Waits at most 20 ms for a packet, so a reader gets control back regularly on an idle card. A
  // failed card reports its error even while packets are queued. The destination must be large
  // enough for the packet, as the copy does not check.
  std::expected<std::size_t, tun::IoError> read_packet(std::span<std::uint8_t> dest) override {
    std::unique_lock lock(s->m);
    s->cv.wait_for(lock, 20ms, [&] { return !s->reads.empty() || s->fail; });
    if (s->fail) return std::unexpected(tun::IoError{tun::IoError::Kind::Other, 5, "gone"});
    if (s->reads.empty()) return std::unexpected(tun::IoError{tun::IoError::Kind::WouldBlock, 11, "again"});
    auto p = std::move(s->reads.front());
    s->reads.pop_front();
    std::copy(p.begin(), p.end(), dest.begin());
    return p.size();
  }
  std::expected<void, tun::IoError> write_packet(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(s->m);
    s->written.emplace_back(packet.begin(), packet.end());
    return {};
  }
  void push(Bytes p) {
    std::lock_guard lock(s->m);
    s->reads.push_back(std::move(p));
    s->cv.notify_all();
  }
};

// Polls for up to 20 seconds and then tries once more, so a condition that comes true during the
// last sleep still counts. Conditions that lock the card's mutex must not be waited for while the
// caller holds it.
bool eventually(const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(Pumps, KillSwitchAndFiltering) {
  auto card = std::make_shared<FakeCard::Shared>();
  // A third handle on the same state, used just to queue packets as if the system had sent them.
  FakeCard feeder(card);
  auto table = std::make_shared<pump::SharedTable>();
  table->replace(AddressTable({Block{N("192.168.2.0", 24), N("192.168.1.0", 24)}}));
  auto [to_link, link_rx] = rt::bounded<Bytes>(256);
  auto [to_card, card_rx] = rt::unbounded<Bytes>();
  auto h = pump::spawn("p", std::make_unique<FakeCard>(card), std::make_unique<FakeCard>(card), table, std::move(to_link),
                       std::move(card_rx), true);
  // IPv6 and vacated packets never reach the link; a translated one does.
  Bytes v6(40, 0);
  v6[0] = 0x60;
  feeder.push(v6);
  feeder.push(udp("10.7.0.2", "192.168.2.17"));
  // The IPv6 packet was queued first, so receiving the UDP one next shows that it was dropped on
  // the way and not merely delayed.
  auto got = link_rx.blocking_recv(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(dst_of(*got), A("192.168.1.17"));
  EXPECT_EQ(h.counters().dropped.load(), 1u);
  // The pump marks the state after the packet is on its way.
  EXPECT_TRUE(eventually([&] { return h.state() == pump::PumpState::Flowing; }));

  // Blocked: what the card gives is discarded, what the host sends is still written (translated).
  h.block();
  feeder.push(udp("10.7.0.2", "192.168.2.18"));
  // Waiting for the count matters twice: the empty link checked below then proves something, and
  // the packet cannot slip through after unblock().
  EXPECT_TRUE(eventually([&] { return h.counters().dropped.load() == 2; }));
  ASSERT_TRUE(to_card.try_send(udp("192.168.1.18", "10.7.0.2")));
  EXPECT_TRUE(eventually([&] { return h.counters().to_card.load() == 1; }));
  {
    std::lock_guard lock(card->m);
    EXPECT_EQ(src_of(card->written.at(0)), A("192.168.2.18"));
  }
  EXPECT_FALSE(link_rx.try_recv());
  h.unblock();

  // The link's consumer gone with the kill switch on: the card is kept, the state goes to Blocked.
  link_rx.close();
  // The reader notices the closed link when it has something to send, so a packet is needed to
  // bring about the change of state.
  feeder.push(udp("10.7.0.2", "192.168.2.19"));
  EXPECT_TRUE(eventually([&] { return h.state() == pump::PumpState::Blocked; }));
  h.stop();
  EXPECT_EQ(h.state(), pump::PumpState::Stopped);
  h.stop();  // again: nothing left to join
}

// Runs with the kill switch off and on and expects the same from both, because the link closes
// before a first packet has passed.
TEST(Pumps, ClosedLinkEndsTheReaderWithoutTheKillSwitch) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    auto card = std::make_shared<FakeCard::Shared>();
    auto [to_link, link_rx] = rt::bounded<Bytes>(4);
    auto [to_card, card_rx] = rt::unbounded<Bytes>();
    auto h = pump::spawn("p", std::make_unique<FakeCard>(card), std::make_unique<FakeCard>(card),
                         std::make_shared<pump::SharedTable>(), std::move(to_link), std::move(card_rx), hold);
    link_rx.close();
    // Nothing ever passed, so even the kill switch does not hold the card: the
    // reader ends on the first packet and leaves the second unread.
    {
      // Both packets are queued under one lock, so the second is already waiting when the reader
      // takes the first.
      std::lock_guard lock(card->m);
      card->reads.push_back(udp("10.7.0.2", "192.168.2.19"));
      card->reads.push_back(udp("10.7.0.2", "192.168.2.20"));
      card->cv.notify_all();
    }
    const auto unread = [&] {
      std::lock_guard lock(card->m);
      return card->reads.size();
    };
    EXPECT_TRUE(eventually([&] { return unread() <= 1; }));
    // Proving that something does not happen takes time: the queue is watched for 300 ms, and the
    // loop ends early if the second packet is taken after all.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end && unread() == 1) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(unread(), 1u);
    // The writer still runs until its own queue closes.
    ASSERT_TRUE(to_card.try_send(udp("192.168.1.18", "10.7.0.2")));
    EXPECT_TRUE(eventually([&] { return h.counters().to_card.load() == 1; }));
    // The end of the reader alone does not change the reported state.
    EXPECT_EQ(h.state(), pump::PumpState::Flowing);
  }
}

}  // namespace
}  // namespace talvenor::vpn
