// The line protocol both ends share: request and reply lines, the address
// checks, and descriptor passing over a real socket pair.
#include "helper_proto/fd_passing.h"
#include "helper_proto/helper_proto.h"
#include "helper_proto/iface_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvenor::helper_proto {
namespace {

// Reduces a parse to one word for the table below. An error with an empty code means the line was
// no known request at all, and is given the name "unknown_request".
std::string code_of(std::string_view line) {
  auto parsed = parse_request(line);
  if (parsed) return "ok";
  return parsed.error().code.empty() ? "unknown_request" : parsed.error().code;
}

std::string routes(int count, std::string_view last = "") {
  std::string out;
  for (int i = 0; i < count; ++i) out += " 10." + std::to_string(i + 1) + ".0.0/16";
  if (!last.empty()) out += " " + std::string(last);
  return out;
}

TEST(HelperProto, RequestLinesReadAsTheirCodes) {
  // Ends in a blank so that the mode comes next; alone, it is an "up" line that stops before the
  // mode.
  const std::string base = "up 10.0.0.2 10.0.0.1 ";
  // Fields are checked from left to right and the first bad one gives the code. Counts come before
  // content: a fifth keep-out "x" is "too_many_keep_out" and a seventeenth route "nonsense" is
  // "too_many_routes". An MTU that cannot be read, such as 14o0 or 70000, is "bad_mtu", while 575
  // and 1501 read well and are out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ping", "ok"},
      {"ping\r\n", "ok"},
      {"ping   ", "ok"},
      {"ping\xE2\x80\x83", "ok"},  // trailing Unicode white space
      {"PING", "unknown_request"},
      {" ping", "unknown_request"},
      {"ping now", "unknown_request"},
      {"", "unknown_request"},
      {"open\n", "ok"},
      {"down", "ok"},
      {"up", "bad_address"},
      {"up  10.0.0.2 10.0.0.1 shared - 1400", "bad_address"},
      {"up 10.0.0.2", "bad_address"},
      {base + "shared - 1400", "ok"},
      {base + "shared - 1400\n", "ok"},
      {"up 010.0.0.2 10.0.0.1 shared - 1400", "bad_address"},
      {"up 127.0.0.2 10.0.0.1 shared - 1400", "unroutable_address"},
      {"up 240.0.0.1 10.0.0.1 shared - 1400", "ok"},
      {base, "bad_mode"},
      {base + "Shared - 1400", "bad_mode"},
      {base + "shared", "bad_keep_out"},
      {base + "shared+internet - 1400", "missing_keep_out"},
      {base + "shared 192.0.2.7 1400", "unexpected_keep_out"},
      {base + "shared+internet 192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4,x 1400", "too_many_keep_out"},
      {base + "shared+internet 192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4 1400", "ok"},
      {base + "shared+internet 192.0.2.1, 1400", "bad_address"},
      {base + "shared -", "bad_mtu"},
      {base + "shared - 575", "mtu_out_of_range"},
      {base + "shared - 1501", "mtu_out_of_range"},
      {base + "shared - 70000", "bad_mtu"},
      {base + "shared - -1400", "bad_mtu"},
      {base + "shared - +", "bad_mtu"},
      {base + "shared - 14o0", "bad_mtu"},
      {base + "shared - +1400", "ok"},
      {base + "shared - 01400", "ok"},
      {base + "shared - 1400 10.1.0.0/31", "bad_prefix"},
      {base + "shared - 1400 10.1.0.0/7", "bad_prefix"},
      {base + "shared - 1400 10.1.0.0/08", "bad_prefix"},
      {base + "shared - 1400 10.1.0.0/", "bad_prefix"},
      {base + "shared - 1400 10.1.0.0", "bad_prefix"},
      {base + "shared - 1400 10.1.0.9/24", "ok"},  // host bits pass as written
      // Trailing white space goes before the fields are cut; a blank between
      // routes still makes an empty one.
      {base + "shared - 1400 10.1.0.0/24 ", "ok"},
      {base + "shared - 1400 10.1.0.0/24  10.2.0.0/24", "bad_prefix"},
      {base + "shared - 1400" + routes(16), "ok"},
      {base + "shared - 1400" + routes(16, "nonsense"), "too_many_routes"},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(code_of(line), code) << line;
}

TEST(HelperProto, UpKeepsEveryFieldInLineOrder) {
  // Both lists are deliberately out of numeric order, so a parser that sorted them would fail, and
  // the MTU has a plus sign that the writer drops.
  auto parsed = parse_request("up 10.0.0.2 10.0.0.1 shared+internet 198.51.100.9,192.0.2.7 +1400 10.2.0.0/16 10.1.0.0/24");
  ASSERT_TRUE(parsed);
  const auto& config = std::get<Up>(*parsed).config;
  EXPECT_EQ(config.mode, TunMode::SharedInternet);
  ASSERT_EQ(config.keep_out.size(), 2u);
  EXPECT_EQ(config.keep_out[0].to_string(), "198.51.100.9");
  EXPECT_EQ(config.mtu, 1400);
  ASSERT_EQ(config.routes.size(), 2u);
  EXPECT_EQ(config.routes[0].to_string(), "10.2.0.0/16");
  // What the writer makes, the reader takes back unchanged.
  EXPECT_EQ(format_request(Up{config}),
            "up 10.0.0.2 10.0.0.1 shared+internet 198.51.100.9,192.0.2.7 1400 10.2.0.0/16 10.1.0.0/24\n");
  // Reading the written line gives an equal config, so the two ends agree on the fields even where
  // the text differs, as with "+1400" and "1400".
  EXPECT_EQ(std::get<Up>(*parse_request(format_request(Up{config}))).config, config);
  // An empty keep-out list is written as "-", because the field must hold its place before the
  // MTU. An empty route list adds nothing.
  EXPECT_EQ(format_request(Up{TunConfig{*parse_addr("10.0.0.2"), *parse_addr("10.0.0.1"), TunMode::Shared, {}, 1340, {}}}),
            "up 10.0.0.2 10.0.0.1 shared - 1340\n");
  EXPECT_EQ(format_request(Ping{}), "ping\n");
  EXPECT_EQ(format_request(Down{}), "down\n");
}

TEST(HelperProto, AddressChecks) {
  for (auto [text, code] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.1", ""}, {"0.1.2.3", ""}, {"240.0.0.1", ""}, {"255.255.255.254", ""},
           {"10.0.0.01", "bad_address"}, {"+10.0.0.1", "bad_address"}, {" 10.0.0.1", "bad_address"},
           {"10.0.0", "bad_address"}, {"10.0.0.256", "bad_address"}, {"10.0.0.1.2", "bad_address"},
           {"", "bad_address"}, {"127.1.2.3", "unroutable_address"}, {"169.254.1.1", "unroutable_address"},
           {"224.0.0.1", "unroutable_address"}, {"239.255.255.255", "unroutable_address"},
           {"0.0.0.0", "unroutable_address"}, {"255.255.255.255", "unroutable_address"}}) {
    auto parsed = parse_addr(text);
    EXPECT_EQ(parsed ? std::string() : parsed.error(), code) << text;
  }
  EXPECT_EQ(parse_cidr("127.0.0.0/8").error(), "unroutable_address");
  EXPECT_EQ(parse_cidr("10.0.0.0/30")->prefix, 30);
}

TEST(HelperProto, ReplyLines) {
  EXPECT_EQ(format_response(Ok{}), "ok\n");
  EXPECT_EQ(format_response(Version{7}), "ok 7\n");
  EXPECT_EQ(format_response(Err{"bad_mtu"}), "err bad_mtu\n");
  EXPECT_EQ(*parse_response("ok\n"), Response(Ok{}));
  // 4294967295 is 2^32 - 1, the largest version that fits; one more is BadVersion in the table
  // below.
  EXPECT_EQ(*parse_response("ok 4294967295"), Response(Version{4294967295u}));
  EXPECT_EQ(*parse_response("ok +7\r\n"), Response(Version{7}));
  EXPECT_EQ(*parse_response("err forbidden\n"), Response(Err{"forbidden"}));
  // Trimmed first, so "ok " is a plain "ok".
  EXPECT_EQ(*parse_response("ok "), Response(Ok{}));
  // Only the line's end is trimmed before the split, so "ok  7" leaves a blank in front of the
  // number and fails, and "err " shrinks to "err", which has no code. What follows "ok " must be
  // one number; what follows "err " must be one word.
  for (auto [line, error] : std::vector<std::pair<std::string, ProtoError>>{
           {"", ProtoError::Empty}, {" \n", ProtoError::Empty}, {"ok 4294967296", ProtoError::BadVersion},
           {"ok -1", ProtoError::BadVersion}, {"ok  7", ProtoError::BadVersion}, {"ok 7 8", ProtoError::BadVersion},
           {"err", ProtoError::Unrecognised}, {"err ", ProtoError::Unrecognised},
           {"err two words", ProtoError::Unrecognised}, {"okay", ProtoError::Unrecognised},
           {"o", ProtoError::Unrecognised}}) {
    auto parsed = parse_response(line);
    ASSERT_FALSE(parsed) << line;
    EXPECT_EQ(parsed.error(), error) << line;
  }
  EXPECT_EQ(to_text(ProtoError::Unrecognised), "taninmayan satir bicimi");
}

// A connected pair of stream sockets that closes itself at the end of a test, also when an
// assertion returns early.
struct Pair {
  int a = -1, b = -1;
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0); }
  ~Pair() {
    // A negative value marks an end the test has already closed.
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// F_GETFD only asks for the descriptor's flags, so the check changes nothing and fails when the
// number is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(HelperProtoFdPassing, ALineAndItsDescriptorArriveTogether) {
  Pair pair;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ASSERT_TRUE(fd_passing::send_line_with_fd(pair.a, "ok\n", pipe[1]));
  ::close(pipe[1]);  // the sender keeps its own copy until it closes it
  auto received = fd_passing::recv_line_with_fd(pair.b);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->line, "ok\n");
  ASSERT_TRUE(received->fd);
  // The receiver's copy is close-on-exec although the pipe was made without that flag, so a
  // program started later does not inherit it.
  EXPECT_EQ(::fcntl(*received->fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A byte written to the received descriptor comes out of the original pipe, which proves it is
  // the same pipe and not merely some open number.
  ASSERT_EQ(::write(*received->fd, "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(*received->fd);
  ::close(pipe[0]);
}

TEST(HelperProtoFdPassing, LengthLimitsAndAClosedPeer) {
  Pair pair;
  EXPECT_EQ(fd_passing::send_line_with_fd(pair.a, "", std::nullopt).error().text, "protokol satiri bos ya da cok uzun");
  // One byte above the limit. The length is checked on the sending side, as is the empty line
  // above.
  EXPECT_EQ(fd_passing::send_line_with_fd(pair.a, std::string(kMaxLine + 1, 'x'), std::nullopt).error().text,
            "protokol satiri bos ya da cok uzun");
  // A full "up" line with four keep-out hosts and sixteen long routes fits.
  std::string up = "up 100.100.100.100 100.100.100.101 shared+internet "
                   "100.100.100.1,100.100.100.2,100.100.100.3,100.100.100.4 1500";
  // The last parts run from 100 to 115, so each route has its full length of 18 characters plus a
  // blank, which makes 16 x 19 = 304 for the routes.
  for (int i = 0; i < 16; ++i) up += " 100.100.100." + std::to_string(100 + i) + "/30";
  up += "\n";
  ASSERT_TRUE(parse_request(up));
  ASSERT_TRUE(fd_passing::send_line_with_fd(pair.a, up, std::nullopt));
  // This is the first line to arrive, so the two refused sends put no bytes on the socket.
  EXPECT_EQ(fd_passing::recv_line_with_fd(pair.b)->line, up);
  ::close(pair.a);
  // Marks the end as closed for the destructor. Closing the number again could hit another
  // descriptor that has since been given it.
  pair.a = -1;
  EXPECT_EQ(fd_passing::recv_line_with_fd(pair.b).error().text, "hat kapandi");
}

TEST(HelperProtoFdPassing, InvalidUtf8ReadsAsReplacementCharacters) {
  Pair pair;
  // 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte character whose second byte is missing.
  // Each becomes one U+FFFD, written EF BF BD, and the rest of the line survives.
  ASSERT_TRUE(fd_passing::send_line_with_fd(pair.a, "ok \xFF\xC3\n", std::nullopt));
  EXPECT_EQ(fd_passing::recv_line_with_fd(pair.b)->line, "ok \xEF\xBF\xBD\xEF\xBF\xBD\n");
}

TEST(HelperProtoFdPassing, ExtraDescriptorsAreClosedNotLeaked) {
  Pair pair;
  int pipes[2][2];
  ASSERT_EQ(::pipe(pipes[0]), 0);
  ASSERT_EQ(::pipe(pipes[1]), 0);
  // Two descriptors in one message, sent by hand.
  char text[] = "ok\n";
  // Three bytes, leaving out the string's closing zero, which is not part of the protocol.
  iovec data{text, 3};
  // CMSG_SPACE counts the padding after the data and sizes the buffer, whereas cmsg_len below
  // takes CMSG_LEN, which leaves that padding out. The alignment lets the buffer be read as a
  // cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  auto* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(2 * sizeof(int));
  int fds[2] = {pipes[0][1], pipes[1][1]};
  std::memcpy(CMSG_DATA(header), fds, sizeof(fds));
  ASSERT_EQ(::sendmsg(pair.a, &message, 0), 3);
  ::close(pipes[0][1]);
  ::close(pipes[1][1]);
  // The sender's copies are closed by now, so the write ends live on only through the message. The
  // receiver keeps the first and has to close the second.
  auto received = fd_passing::recv_line_with_fd(pair.b);
  ASSERT_TRUE(received && received->fd);
  // The second write end is gone everywhere: its pipe reads end of file.
  char byte;
  // End of file is reported only when no write end remains; a leaked second descriptor would leave
  // this read waiting.
  EXPECT_EQ(::read(pipes[1][0], &byte, 1), 0);
  EXPECT_TRUE(is_open(*received->fd));
  ::close(*received->fd);
  ::close(pipes[0][0]);
  ::close(pipes[1][0]);
}

TEST(HelperProtoIfaceName, NotATunnelDescriptorIsTheSystemError) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  // A pipe is a valid descriptor but no tunnel device, so the kernel rejects the question for its
  // name.
  auto name = iface_name::read_interface_name(pipe[0]);
  ASSERT_FALSE(name);
  // Only the start of the error number's wording is compared, so the test does not depend on which
  // number the system gives.
  EXPECT_NE(name.error().find("(os error "), std::string::npos);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace talvenor::helper_proto
