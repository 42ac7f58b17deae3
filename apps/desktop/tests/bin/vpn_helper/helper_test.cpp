// The real helper program, started as its socket unit starts it, inside
// network namespaces of the test's own: the request loop, tunnel interfaces
// with their addresses and routes, and the pins file.
#include "harness.h"
#include "helper_client/helper_client.h"
#include "helper_proto/fd_passing.h"
#include "helper_proto/iface_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using helper_client::HelperConn;
using helper_client::OwnedFd;
namespace fdp = helper_proto::fd_passing;

// Connects without the client library, so tests can send malformed lines or nothing at all. The
// receive timeout of 20 seconds turns a missing answer into an error instead of a hang. The caller
// closes the descriptor.
int connect_raw(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// One answer from the helper: its line and the descriptor that came with it, if any. Holding the
// descriptor keeps a tunnel interface alive, so the life of a Round matters.
struct Round {
  std::string line;
  OwnedFd fd;
};

// Sends one request and waits for its answer. A receive error comes back as its text in angle
// brackets, which equals no real reply and so shows up in the failed comparison.
Round ask(int socket, const std::string& line, std::optional<int> fd = std::nullopt) {
  EXPECT_TRUE(fdp::send_line_with_fd(socket, line, fd)) << line;
  auto received = fdp::recv_line_with_fd(socket);
  if (!received) return {"<" + received.error().text + ">", OwnedFd()};
  // Without a descriptor the owner is built from -1 and tests as false.
  return {received->line, OwnedFd(received->fd.value_or(-1))};
}

// A file that can't be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The marker keeps a failed command apart from one that succeeded and printed nothing; several
// tests expect exactly the empty output.
std::string ip_out(const test::Netns& ns, const std::vector<std::string>& args) { return ns.ip(args).value_or("<failed>"); }

// The listing is limited to tun devices, so the veth end h0 does not count.
bool has_tun(const test::Netns& ns) { return ip_out(ns, {"-o", "link", "show", "type", "tun"}).find("tun") != std::string::npos; }

// Polls, because changes made by the helper process become visible at no fixed moment. The
// condition is tried once more after the deadline, so one that came true during the last sleep
// still counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The tests connect as the user they run under, so this is the uid the helper has to allow.
std::string uid_arg() { return std::to_string(::getuid()); }

TEST(VpnHelper, BadArgumentsAndAMissingSocketExitOne) {
  // No option, an option without a value, a negative number, 2 to the power of 32 (one more than
  // 32 bits hold) and a leading space: each must end in the same message.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--allowed-uid"}, {"--allowed-uid", "-1"}, {"--allowed-uid", "4294967296"}, {"--allowed-uid", " 1"}}) {
    test::HelperProcess helper(nullptr, args);
    EXPECT_EQ(helper.wait_exit(20s), 1) << args.size();
    // The whole log can be compared here, because wait_exit has joined the reader thread.
    EXPECT_EQ(helper.log(), "[vpn-helper] --allowed-uid eksik/bozuk, cikiliyor\n");
  }
  // The complaint is about the socket and not the arguments, which shows that an unknown word
  // before the option and a plus sign before the number are both accepted.
  test::HelperProcess no_socket(nullptr, {"x", "--allowed-uid", "+0"}, false);
  EXPECT_EQ(no_socket.wait_exit(20s), 1);
  EXPECT_EQ(no_socket.log(), "[vpn-helper] systemd soketi devralinamadi (rc=0), cikiliyor\n");
  // A socket under another name is not the helper's.
  test::HelperProcess wrong_name(nullptr, {"--allowed-uid", "0"}, true, "other");
  EXPECT_EQ(wrong_name.wait_exit(20s), 1);
}

TEST(VpnHelper, AnotherUserIsForbiddenThenTheAllowedOneIsServed) {
  // Must differ from the uid the test runs under. That one has to be root, since the log is
  // expected to name caller 0 and the child below has to change its user.
  constexpr uid_t kAllowed = 4242;
  test::Netns ns("f");
  test::HelperProcess helper(&ns, {"--allowed-uid", std::to_string(kAllowed), "--verbose"});
  {
    const int socket = connect_raw(helper.socket_path());
    // Nothing is sent first: the refusal depends on who connects, not on a request.
    auto reply = fdp::recv_line_with_fd(socket);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->line, "err forbidden\n");
    // Then the helper closes the connection.
    EXPECT_EQ(fdp::recv_line_with_fd(socket).error().text, "hat kapandi");
    ::close(socket);
  }
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] izinsiz cagiran reddedildi: Some(0) (izinli: 4242)\n", 20s));
  // The allowed user, from a child that dropped to that uid.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because a process that has given up root may no longer change it. The
    // saved ids are set as well, so there is no way back.
    if (::setresgid(kAllowed, kAllowed, kAllowed) != 0 || ::setresuid(kAllowed, kAllowed, kAllowed) != 0) ::_exit(2);
    // The child reports only through exit codes, 3 for the connection and 4 for the ping, and
    // leaves by _exit so that it never runs the rest of the parent's test.
    auto conn = HelperConn::connect_to(helper.socket_path());
    if (!conn) ::_exit(3);
    auto version = conn->ping();
    ::_exit(version && *version == 7 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(VpnHelper, OneConnectionCarriesRequestsInOrderAndRefusalsKeepItOpen) {
  test::Netns ns("r");
  test::HelperProcess helper(&ns, {"--allowed-uid", uid_arg()});
  const int socket = connect_raw(helper.socket_path());
  // A valid start for the requests below, so that each of them fails at the field under test.
  const std::string base = "up 10.0.0.2 10.0.0.1 ";
  // Requests must match exactly apart from trailing spaces and a carriage return. Some rows also
  // fix which check comes first: the list of five keep-out hosts is refused for its length
  // although its last entry is no address. Numbers are strict too, so a prefix length of 08 and an
  // address with a leading zero are refused, and an MTU of 575 is just too small. The closing ping
  // shows that the connection survived the refusals.
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"ping\r\n", "ok 7\n"},
      {"ping   \n", "ok 7\n"},
      {"PING\n", "err unknown_request\n"},
      {" ping\n", "err unknown_request\n"},
      {"ping now\n", "err unknown_request\n"},
      {"up\n", "err bad_address\n"},
      {"up  10.0.0.2 10.0.0.1 shared - 1400\n", "err bad_address\n"},
      {"up 010.0.0.2 10.0.0.1 shared - 1400\n", "err bad_address\n"},
      {"up 127.0.0.2 10.0.0.1 shared - 1400\n", "err unroutable_address\n"},
      {base + "shared+internet - 1400\n", "err missing_keep_out\n"},
      {base + "shared 192.0.2.7 1400\n", "err unexpected_keep_out\n"},
      {base + "shared+internet 192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4,bogus 1400\n", "err too_many_keep_out\n"},
      {base + "shared - 575\n", "err mtu_out_of_range\n"},
      {base + "shared - 14o0\n", "err bad_mtu\n"},
      {base + "shared - 1400 10.1.0.0/31\n", "err bad_prefix\n"},
      {base + "shared - 1400 10.1.0.0/08\n", "err bad_prefix\n"},
      {base + "bogus - 1400\n", "err bad_mode\n"},
      {base + "shared\n", "err bad_keep_out\n"},
      {"down\n", "ok\n"},
      {"ping\n", "ok 7\n"},
  };
  for (const auto& [line, reply] : rounds) {
    auto round = ask(socket, line);
    EXPECT_EQ(round.line, reply) << line;
    // No answer in this list may carry a descriptor, the successful ones included.
    EXPECT_FALSE(round.fd) << line;
  }
  ::close(socket);
  // This line belongs to the down request near the end of the list, so once it is there the
  // earlier refusals are in the log too.
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] civi temizligi: 0 kayit\n", 20s));
  const auto log = helper.log();
  EXPECT_NE(log.find("[vpn-helper] istek argumani reddedildi: bad_mtu\n"), std::string::npos);
  // Unknown lines are answered without a log line.
  EXPECT_EQ(log.find("unknown_request"), std::string::npos);
  // Refused up requests must leave no interface behind.
  EXPECT_FALSE(has_tun(ns));
}

TEST(VpnHelper, ADescriptorSentAlongIsClosedByTheHelper) {
  test::Netns ns("d");
  test::HelperProcess helper(&ns, {"--allowed-uid", uid_arg()});
  const int socket = connect_raw(helper.socket_path());
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // Passing a descriptor gives the helper a duplicate, so the test's own write end still has to be
  // closed afterwards.
  EXPECT_EQ(ask(socket, "ping\n", pipe[1]).line, "ok 7\n");
  ::close(pipe[1]);
  // The last write end was the helper's copy: the pipe ends once it closed it.
  pollfd entry{pipe[0], POLLIN, 0};
  // A closed write end is reported as a hang-up even though only input was asked for, so one ready
  // entry is expected either way.
  ASSERT_EQ(::poll(&entry, 1, 20000), 1);
  char byte;
  // Zero bytes means end of file: the helper closed its copy without writing to it.
  EXPECT_EQ(::read(pipe[0], &byte, 1), 0);
  ::close(pipe[0]);
  ::close(socket);
}

TEST(VpnHelper, OpenAndSharedUpGiveWorkingInterfacesThatGoWithTheirDescriptor) {
  test::HelperNetwork net;
  test::HelperProcess helper(&net.helper, {"--allowed-uid", uid_arg()});
  auto conn = HelperConn::connect_to(helper.socket_path());
  ASSERT_TRUE(conn);
  // Asks for a bare interface. It stays open through most of the test, so the second one has to
  // get another name.
  auto opened = conn->open_tun();
  ASSERT_TRUE(opened) << opened.error().display();
  auto open_name = helper_proto::iface_name::read_interface_name(opened->get());
  ASSERT_TRUE(open_name);
  EXPECT_TRUE(open_name->starts_with("tun"));
  // With close-on-exec set, a program started later can't inherit the descriptor and keep the
  // interface alive.
  EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Unconfigured: no address.
  EXPECT_EQ(ip_out(net.helper, {"-o", "-4", "addr", "show", "dev", *open_name}), "");

  // Shared mode with no keep-out hosts, an MTU of 1340 and two networks; each value is looked up
  // again in the output of ip below.
  helper_proto::TunConfig config{*helper_proto::parse_addr("10.77.0.2"), *helper_proto::parse_addr("10.77.0.1"),
                                 helper_proto::TunMode::Shared, {}, 1340,
                                 {*helper_proto::parse_cidr("10.1.0.0/24"), *helper_proto::parse_cidr("172.20.0.0/16")}};
  auto up = conn->open_tun_configured(config);
  ASSERT_TRUE(up) << up.error().display() << helper.log();
  auto name = helper_proto::iface_name::read_interface_name(up->get());
  ASSERT_TRUE(name);
  EXPECT_NE(*name, *open_name);
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] kart yapilandirildi: " + *name + "\n", 20s));
  const auto addr = ip_out(net.helper, {"-o", "-4", "addr", "show", "dev", *name});
  // The tunnel is a point-to-point link, so ip shows the far end as a peer with a /32 and no
  // subnet.
  EXPECT_NE(addr.find("inet 10.77.0.2 peer 10.77.0.1/32"), std::string::npos) << addr;
  EXPECT_NE(ip_out(net.helper, {"-o", "link", "show", "dev", *name}).find("mtu 1340"), std::string::npos);
  const auto routes = ip_out(net.helper, {"route", "show", "dev", *name});
  EXPECT_NE(routes.find("10.1.0.0/24"), std::string::npos) << routes;
  EXPECT_NE(routes.find("172.20.0.0/16"), std::string::npos) << routes;
  // Shared mode leaves the rest of the table and the pins file alone.
  EXPECT_NE(ip_out(net.helper, {"route", "get", "8.8.8.8"}).find("dev h0"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(helper.pins_file()));
  // The same sharing again: its routes are there already.
  auto again = conn->open_tun_configured(config);
  // The first interface still holds the routes, so a second one with the same networks must be
  // refused.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "yardimci reddetti: utun_config_failed");

  *up = OwnedFd();
  // The ip command fails once the interface is gone, and that failure is what is waited for.
  EXPECT_TRUE(wait_until([&] { return !net.helper.ip({"link", "show", "dev", *name}); }));
  // The kernel drops routes together with their interface, so no request is needed to remove them.
  EXPECT_EQ(ip_out(net.helper, {"route", "show", "10.1.0.0/24"}), "");
  *opened = OwnedFd();
  // The bare interface goes only now, with its own descriptor.
  EXPECT_TRUE(wait_until([&] { return !has_tun(net.helper); }));
}

TEST(VpnHelper, InternetModePinsKeepOutHostsBlocksIpv6AndRecordsThePins) {
  test::HelperNetwork net;
  test::HelperProcess helper(&net.helper, {"--allowed-uid", uid_arg()});
  // A pin left by an earlier run, and a host route of someone else's.
  std::filesystem::create_directories(helper.pins_file().parent_path());
  // Written through the helper's root directory, whose /var/lib starts empty, which is why the
  // directory had to be created first.
  std::ofstream(helper.pins_file()) << "203.0.113.5\n";
  // Protocol 231 is the mark that the helper's own pins carry, as the check on the new pin below
  // shows. The route added next lacks it and so stands for one made by somebody else.
  net.helper.must({"route", "add", "203.0.113.5/32", "via", "10.99.0.1", "proto", "231"});
  net.helper.must({"route", "add", "198.51.100.9/32", "via", "10.99.0.1"});

  const int socket = connect_raw(helper.socket_path());
  // The three keep-out hosts take three different ways: one needs a pin, one is the gateway on the
  // same link, and one already has a route of its own.
  auto round = ask(socket, "up 10.77.0.2 10.77.0.1 shared+internet 192.0.2.7,10.99.0.1,198.51.100.9 1400 10.1.0.0/24\n");
  ASSERT_EQ(round.line, "ok\n") << helper.log();
  ASSERT_TRUE(round.fd);
  const auto name = *helper_proto::iface_name::read_interface_name(round.fd.get());
  // The targets lie in both halves of the address space and in the shared network. Two /1 routes
  // are more specific than the default route, so they win without replacing it.
  for (const auto* target : {"8.8.8.8", "10.1.0.9", "1.1.1.1", "200.1.1.1"}) {
    EXPECT_NE(ip_out(net.helper, {"route", "get", target}).find("dev " + name), std::string::npos) << target;
  }
  // IPv6 is drawn into the tunnel interface as well, so it can't pass beside it through h0.
  EXPECT_NE(ip_out(net.helper, {"-6", "route", "get", "2001:4860:4860::8888"}).find("dev " + name), std::string::npos);
  EXPECT_NE(ip_out(net.helper, {"-6", "addr", "show", "dev", name}).find("fe80::1/64"), std::string::npos);
  // The keep-out host through the real gateway, the on-link one untouched.
  EXPECT_NE(ip_out(net.helper, {"route", "show", "192.0.2.7/32"}).find("via 10.99.0.1 dev h0 proto 231"), std::string::npos);
  // The gateway is on the link already: it gets no host route, and traffic to it still leaves
  // through h0.
  EXPECT_EQ(ip_out(net.helper, {"route", "show", "10.99.0.1/32"}), "");
  EXPECT_NE(ip_out(net.helper, {"route", "get", "10.99.0.1"}).find("dev h0"), std::string::npos);
  // The old pin is gone; the foreign route to a keep-out host stays as it was.
  EXPECT_EQ(ip_out(net.helper, {"route", "show", "203.0.113.5/32"}), "");
  const auto foreign = ip_out(net.helper, {"route", "show", "198.51.100.9/32"});
  EXPECT_NE(foreign.find("via 10.99.0.1 dev h0"), std::string::npos) << foreign;
  // Every requested host is recorded in the order of the request, also those that needed no pin,
  // and the old entry is replaced. That is why the later sweep counts three records.
  EXPECT_EQ(read_file(helper.pins_file()), "192.0.2.7\n10.99.0.1\n198.51.100.9\n");
  // Waits for the line that reports success before taking a copy of the log, because the log
  // arrives through another thread and may lag behind the reply.
  ASSERT_TRUE(helper.wait_for_log("[vpn-helper] kart yapilandirildi: " + name + "\n", 20s));
  const auto log = helper.log();
  EXPECT_NE(log.find("[vpn-helper] kendi yolu var, civileme gerekmedi: 198.51.100.9\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[vpn-helper] civi kaldirildi: 203.0.113.5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[vpn-helper] ayni bagli agda, civileme gerekmedi: 10.99.0.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[vpn-helper] tunel disinda tutuluyor: 192.0.2.7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[vpn-helper] tum trafik kipi kuruldu: " + name + "\n"), std::string::npos) << log;

  // Closing the descriptor takes everything but the pins.
  round.fd = OwnedFd();
  EXPECT_TRUE(wait_until([&] { return !has_tun(net.helper); }));
  // Both /1 routes belonged to the tunnel interface and went with it, which leaves the untouched
  // default route in force again.
  EXPECT_EQ(ip_out(net.helper, {"route", "show", "0.0.0.0/1"}), "");
  EXPECT_EQ(ip_out(net.helper, {"-6", "route", "show", "::/1"}), "");
  // The pin is a route on h0, so it outlives the tunnel until a down request sweeps it.
  EXPECT_NE(ip_out(net.helper, {"route", "show", "192.0.2.7/32"}).find("proto 231"), std::string::npos);

  EXPECT_EQ(ask(socket, "down\n").line, "ok\n");
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] civi temizligi: 3 kayit\n", 20s));
  EXPECT_EQ(ip_out(net.helper, {"route", "show", "192.0.2.7/32"}), "");
  // The sweep goes through this host's record too, but its route lacks the mark and has to stay.
  EXPECT_NE(ip_out(net.helper, {"route", "show", "198.51.100.9/32"}).find("via 10.99.0.1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(helper.pins_file()));
  // Repeating the request is allowed: the file is gone, so the second sweep finds no records and
  // still answers ok.
  EXPECT_EQ(ask(socket, "down\n").line, "ok\n");
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] civi temizligi: 0 kayit\n", 20s));
  ::close(socket);
}

TEST(VpnHelper, AnInterfaceOnlyDefaultRoutePinsThroughTheInterface) {
  test::HelperNetwork net(false);
  // A default route without a gateway, as on a point-to-point uplink; that is why the network
  // above was built without its usual one.
  net.helper.must({"route", "add", "default", "dev", "h0"});
  test::HelperProcess helper(&net.helper, {"--allowed-uid", uid_arg()});
  const int socket = connect_raw(helper.socket_path());
  auto round = ask(socket, "up 10.77.0.2 10.77.0.1 shared+internet 192.0.2.7 1400\n");
  ASSERT_EQ(round.line, "ok\n") << helper.log();
  const auto pin = ip_out(net.helper, {"route", "show", "192.0.2.7/32"});
  EXPECT_NE(pin.find("dev h0 proto 231"), std::string::npos) << pin;
  // With no gateway to copy, the pin must name only the interface.
  EXPECT_EQ(pin.find("via"), std::string::npos) << pin;
  ::close(socket);
}

// Each failing internet-mode step: its reply code, no interface left
// behind, and the keep-out hosts listed for the next sweep.
TEST(VpnHelper, InternetModeFailuresMapToTheirCodesAndRemoveTheInterface) {
  struct Case {
    std::string name;
    // False leaves the helper's namespace without a way to hosts beyond its own link.
    bool default_route;
    std::vector<std::vector<std::string>> prepare;  // ip -n <helper ns> ...
    std::vector<std::string> sysctls;
    std::string keep_out;
    std::string code;
  };
  // Each case breaks one step. Without a default route there is nothing to pin the host through; a
  // route on the upper half of the address space blocks one of the two /1 routes; with IPv6
  // switched off its block can't be set up; and the last host lies inside the /24 that every
  // request here shares, so it would have to be both inside and outside the tunnel.
  const std::vector<Case> cases = {
      {"no route to a keep-out host", false, {}, {}, "192.0.2.7", "keep_out_failed"},
      {"a half already taken", true, {{"route", "add", "128.0.0.0/1", "dev", "h0"}}, {}, "192.0.2.7",
       "default_route_failed"},
      {"IPv6 off", true, {}, {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"},
       "192.0.2.7", "ipv6_block_failed"},
      {"a keep-out host inside a shared network", true, {}, {}, "10.1.0.5", "keep_out_verify_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh network for each case, so that no route or setting carries over to the next.
    test::HelperNetwork net(c.default_route);
    for (const auto& args : c.prepare) net.helper.must(args);
    // Runs after the constructor has switched IPv6 on, so these settings win.
    for (const auto& sysctl : c.sysctls) {
      ASSERT_TRUE(test::run_tool({"ip", "netns", "exec", net.helper.name(), "sysctl", "-q", "-w", sysctl}));
    }
    test::HelperProcess helper(&net.helper, {"--allowed-uid", uid_arg()});
    const int socket = connect_raw(helper.socket_path());
    auto round = ask(socket, "up 10.77.0.2 10.77.0.1 shared+internet " + c.keep_out + " 1400 10.1.0.0/24\n");
    EXPECT_EQ(round.line, "err " + c.code + "\n") << helper.log();
    EXPECT_FALSE(round.fd);
    // The helper has to give up its own descriptor on failure, as the test never received one that
    // it could close.
    EXPECT_TRUE(wait_until([&] { return !has_tun(net.helper); }));
    // The host is recorded even though the request failed, so a pin that was already set can still
    // be found by the next sweep.
    EXPECT_EQ(read_file(helper.pins_file()), c.keep_out + "\n");
    EXPECT_NE(helper.log().find("[vpn-helper] kart yapilandirilamadi: "), std::string::npos);
    EXPECT_EQ(ask(socket, "down\n").line, "ok\n");
    // One record, the single keep-out host of the case.
    EXPECT_TRUE(helper.wait_for_log("[vpn-helper] civi temizligi: 1 kayit\n", 20s));
    ::close(socket);
  }
}

TEST(VpnHelper, AFileOfPinsIsReadLineByLine) {
  test::Netns ns("p");
  test::HelperProcess helper(&ns, {"--allowed-uid", uid_arg()});
  std::filesystem::create_directories(helper.pins_file().parent_path());
  // Blank lines and text that is no address are passed over, and spaces and a carriage return
  // around an address are ignored, so these four lines give two records.
  std::ofstream(helper.pins_file()) << "192.0.2.7\n\nfoo\n 198.51.100.9 \r\n";
  const int socket = connect_raw(helper.socket_path());
  EXPECT_EQ(ask(socket, "down\n").line, "ok\n");
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] civi temizligi: 2 kayit\n", 20s));
  const auto log = helper.log();
  // The namespace holds no such routes, so a pin that has already vanished is reported as removed
  // all the same.
  EXPECT_NE(log.find("civi kaldirildi: 192.0.2.7\n"), std::string::npos);
  EXPECT_NE(log.find("civi kaldirildi: 198.51.100.9\n"), std::string::npos);
  ::close(socket);
}

// Callers that say nothing or trickle bytes hold nobody out: the desktop
// program's own ping is answered beside them, and each of them is dropped at
// its connection's deadline.
TEST(VpnHelper, SilentAndTricklingCallersDoNotHoldTheHelper) {
  test::Netns ns("t");
  test::HelperProcess helper(&ns, {"--allowed-uid", uid_arg()});
  // These connections never send a byte, so only a deadline in the helper can end them.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(helper.socket_path()));
  const int trickler = connect_raw(helper.socket_path());
  const auto opened = std::chrono::steady_clock::now();
  // Sends the ping line over and over, one byte every 100 ms, so a whole request takes about half
  // a second. The limit of 400 bytes ends the thread after roughly 40 seconds even without a stop
  // request.
  std::jthread drip([&](std::stop_token stop) {
    const std::string line = "ping\n";
    for (std::size_t i = 0; !stop.stop_requested() && i < 400; ++i) {
      // Without MSG_NOSIGNAL, a send after the helper has dropped the connection would kill the
      // test with SIGPIPE; this way it returns an error and the thread ends.
      if (::send(trickler, &line[i % line.size()], 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Gives the helper time to accept the idle callers, so the pings really run beside them.
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 3; ++round) {
    auto conn = HelperConn::connect_to(helper.socket_path());
    ASSERT_TRUE(conn) << round;
    // A failed ping turns into 0 and can't pass for version 7.
    EXPECT_EQ(conn->ping().value_or(0), 7u) << round;
  }
  // The silent callers are dropped at their deadline, well before the
  // helper's idle exit.
  for (int fd : silent) {
    // Blocks until the helper closes the connection; the receive timeout from connect_raw limits
    // the wait and would give another error text.
    auto end = fdp::recv_line_with_fd(fd);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text, "hat kapandi");
    ::close(fd);
  }
  // The limit stays below the 30 seconds of the idle exit, so the connections can't have ended
  // merely because the helper quit.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 20s);
  // The thread must have ended before its socket is closed, or it could send to a descriptor
  // number that has been reused.
  drip.request_stop();
  drip.join();
  ::close(trickler);
}

TEST(VpnHelper, ExitsZeroAfterThirtySecondsWithoutAConnection) {
  test::Netns ns("i");
  test::HelperProcess helper(&ns, {"--allowed-uid", uid_arg()});
  {
    // The inner block closes this connection at its end, and the idle time counts from there.
    auto conn = HelperConn::connect_to(helper.socket_path());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->ping().value_or(0), 7u);
  }
  // Still running after 20 seconds. The next wait adds up to 60 more, so an exit at about 30
  // seconds fits both checks with room for a slow machine.
  EXPECT_FALSE(helper.wait_exit(20s));
  EXPECT_EQ(helper.wait_exit(60s), 0);
  // Neither serving a ping nor the idle exit writes to the log.
  EXPECT_EQ(helper.log(), "");
}

}  // namespace
}  // namespace talvenor
