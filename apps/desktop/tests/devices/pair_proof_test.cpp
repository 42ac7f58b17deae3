// The viewer's proof of its pairing token: it holds only for the token and
// the connection it was made for.
#include "devices/pair_proof.h"

#include <gtest/gtest.h>

namespace talvenor::devices::pair_proof {
namespace {

// Builds a description with a single data channel section. The user fragment, password and
// fingerprint are the parts the tests vary or leave out.
std::string sdp(const std::string& ufrag, const std::string& pwd, const std::string& fingerprint) {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=fingerprint:sha-256 " + fingerprint +
         "\r\na=setup:actpass\r\n";
}

TEST(PairProof, HoldsOnlyForItsTokenAndItsConnection) {
  const std::string token(128, 'a');
  const auto host = sdp("hufr", "hostpassword0123456789", "AA:BB");
  const auto viewer = sdp("vufr", "viewerpassword01234567", "CC:DD");
  auto binding = binding_of(host, viewer);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->host_ufrag, "hufr");
  EXPECT_EQ(binding->viewer_fingerprint, "sha-256 CC:DD");
  const auto proof = make(token, *binding);
  // 64 hex digits are 32 bytes.
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_TRUE(verify(token, *binding, proof));
  EXPECT_EQ(read_message(message(proof)), proof);

  auto upper = proof;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string token;
    std::optional<Binding> binding;
    std::string proof;
  };
  // Each row spoils one input of the call that passed above. The cut proof keeps an even number of
  // hex digits, so only its length is wrong, while the row of z has the right length but cannot be
  // decoded.
  const Case refused[] = {
      {"another token", std::string(128, 'b'), binding, proof},
      {"no token", "", binding, proof},
      {"another connection of the host", token, binding_of(sdp("hufr2", "hostpassword0123456789", "AA:BB"), viewer), proof},
      {"another viewer certificate", token, binding_of(host, sdp("vufr", "viewerpassword01234567", "EE:FF")), proof},
      {"a cut proof", token, binding, proof.substr(0, 62)},
      {"not hex", token, binding, std::string(64, 'z')},
      {"the bare token", token, binding, token},
  };
  for (const auto& c : refused) {
    // The binding must exist, both to be dereferenced and to show that the refusal comes from
    // verify.
    ASSERT_TRUE(c.binding) << c.what;
    EXPECT_FALSE(verify(c.token, *c.binding, c.proof)) << c.what;
  }
  // Hex case is no secret: the same bytes prove the same.
  EXPECT_TRUE(verify(token, *binding, upper));
}

TEST(PairProof, DescriptionsAndMessagesWithoutTheirPartsGiveNothing) {
  // The first host lacks a password and a fingerprint, the second viewer lacks everything, and in
  // the third an empty user fragment counts as missing.
  EXPECT_FALSE(binding_of("v=0\r\na=ice-ufrag:x\r\n", sdp("v", "p", "F")));
  EXPECT_FALSE(binding_of(sdp("h", "p", "F"), "v=0\r\n"));
  EXPECT_FALSE(binding_of(sdp("", "p", "F"), sdp("v", "p", "F")));
  // A missing proof, a proof that is a number, another message type, broken JSON and an array must
  // all give an empty result and not throw.
  for (const char* text : {R"({"type":"pairProof"})", R"({"type":"pairProof","proof":7})", R"({"type":"getStatus"})",
                           "not json", R"(["pairProof"])"}) {
    EXPECT_FALSE(read_message(text)) << text;
  }
}

}  // namespace
}  // namespace talvenor::devices::pair_proof
