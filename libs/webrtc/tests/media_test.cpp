// SRTP keyed as the two DTLS roles, RTP parsing and the packetizers.
#include <gtest/gtest.h>

#include <numeric>

#include "rtcp.h"
#include "rtp_packet.h"
#include "srtp_transport.h"

namespace talvenor::webrtc::detail {
namespace {

// The bytes count up from 1 and, at the 60 or 56 bytes used here, never repeat. A key or salt cut
// from the wrong offset therefore differs from the right one, which filler of a single value would
// hide.
std::vector<std::uint8_t> material_for(SrtpProfile profile) {
  std::vector<std::uint8_t> m(srtp_keying_material_length(profile));
  std::iota(m.begin(), m.end(), std::uint8_t{1});
  return m;
}

// The payload counts up from the low byte of seq and wraps at 256, so packets with different
// numbers carry different bytes. The default of 100 payload bytes after a 12-byte header gives 112
// bytes, and the Srtp test relies on those offsets.
std::vector<std::uint8_t> sample_rtp(std::uint16_t seq, std::size_t payload_size = 100) {
  std::vector<std::uint8_t> payload(payload_size);
  std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(seq));
  return build_rtp(96, true, seq, 9000u * seq, 0x11223344, payload);
}

class Srtp : public ::testing::TestWithParam<SrtpProfile> {};

// Both ends get the same keying material and differ only in the last argument of create, which
// selects the role. One session serves the whole body, so the order of calls matters: each step
// depends on which sequence numbers a side has already accepted.
TEST_P(Srtp, ClientAndServerKeysInterlockAndTamperingOrReplayIsRefused) {
  auto material = material_for(GetParam());
  auto client = SrtpTransport::create(GetParam(), material, true);
  auto server = SrtpTransport::create(GetParam(), material, false);
  ASSERT_TRUE(client && server);

  auto plain = sample_rtp(7);
  auto sealed = (*client)->protect_rtp(plain);
  ASSERT_TRUE(sealed);
  EXPECT_GT(sealed->size(), plain.size());
  // SRTP leaves the 12-byte header in clear at the front, so bytes 12 to 111 are the encrypted
  // form of the 100 payload bytes. The authentication tag makes the sealed packet longer, so the
  // upper bound is written out instead of using end().
  EXPECT_NE(std::vector<std::uint8_t>(sealed->begin() + 12, sealed->begin() + 112),
            std::vector<std::uint8_t>(plain.begin() + 12, plain.end()));

  // A flipped payload bit fails authentication and leaves the session usable.
  auto tampered = *sealed;
  // Byte 40 lies inside the payload. The altered copy has the same sequence number as the genuine
  // packet and is tried first: if a failed check marked number 7 as received, the genuine packet
  // opened next would be refused as a replay.
  tampered[40] ^= 0x01;
  EXPECT_FALSE((*server)->unprotect_rtp(tampered));
  auto opened = (*server)->unprotect_rtp(*sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, plain);
  EXPECT_FALSE((*server)->unprotect_rtp(*sealed)) << "a replayed packet must be refused";

  // A side cannot open its own packets: each direction has its own key.
  auto own = (*server)->protect_rtp(sample_rtp(8));
  ASSERT_TRUE(own);
  // The refusal alone could also come from a badly sealed packet. The client opening the same
  // bytes on the next line shows that only the direction was wrong.
  EXPECT_FALSE((*server)->unprotect_rtp(*own));
  EXPECT_TRUE((*client)->unprotect_rtp(*own));

  // The NACK responder resends a sequence number already sent.
  EXPECT_TRUE((*client)->protect_rtp(plain));

  // A receiver report with one block. The length field counts 32-bit words minus one, so 7 means 8
  // words: 4 header bytes, 4 of sender SSRC and a 24-byte block, 32 in total.
  std::vector<std::uint8_t> rtcp = {0x81, 201, 0, 7, 0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd,
                                    0, 0, 0, 0,   0,    0,    0,    0,    0,    0,    0,    0,
                                    0, 0, 0, 0,   0,    0,    0,    0};
  auto sealed_rtcp = (*server)->protect_rtcp(rtcp);
  ASSERT_TRUE(sealed_rtcp);
  auto opened_rtcp = (*client)->unprotect_rtcp(*sealed_rtcp);
  ASSERT_TRUE(opened_rtcp);
  EXPECT_EQ(*opened_rtcp, rtcp);
}

// Each TEST_P of the suite runs once per profile listed here, so a new profile gets the same
// checks by being added to the list.
INSTANTIATE_TEST_SUITE_P(Profiles, Srtp,
                         ::testing::Values(SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm));

TEST(SrtpSetup, RejectsWrongKeyingMaterialAndUnknownProfiles) {
  // One byte short of the 60 this profile needs, so the length must match and not merely be
  // non-empty.
  auto short_material = std::vector<std::uint8_t>(59);
  auto r = SrtpTransport::create(SrtpProfile::aes128_cm_sha1_80, short_material, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_argument);
  // The material holds a key and a salt for each direction: 2 * (16 + 14) = 60 for counter mode
  // and 2 * (16 + 12) = 56 for GCM, whose salt is shorter.
  EXPECT_EQ(srtp_keying_material_length(SrtpProfile::aes128_cm_sha1_80), 60u);
  EXPECT_EQ(srtp_keying_material_length(SrtpProfile::aead_aes_128_gcm), 56u);
  EXPECT_FALSE(srtp_profile_from_name("SRTP_NULL_SHA1_80"));
  auto client = SrtpTransport::create(SrtpProfile::aes128_cm_sha1_80,
                                      material_for(SrtpProfile::aes128_cm_sha1_80), true);
  ASSERT_TRUE(client);
  // Five bytes cannot hold the 12-byte RTP header. The refusal has to come back as an error
  // result, not as a read past the end.
  EXPECT_FALSE((*client)->unprotect_rtp(std::vector<std::uint8_t>(5, 0x80)));
}

TEST(RtpParse, ReadsHeaderFieldsCsrcExtensionAndPadding) {
  // V=2 P=1 X=1 CC=1, M=1 PT=100, CSRC, one-word extension, 3 payload bytes, 2 padding.
  std::vector<std::uint8_t> p = {0xb1, 0xe4, 0x12, 0x34, 0, 0, 0x01, 0x00, 0xde, 0xad, 0xbe, 0xef,
                                 1,    2,    3,    4,    0xbe, 0xde, 0, 1, 0x10, 0xff, 0, 0,
                                 7,    8,    9,    0,    2};
  auto h = parse_rtp(p);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payload_type, 100);
  EXPECT_EQ(h->sequence_number, 0x1234);
  EXPECT_EQ(h->timestamp, 256u);
  EXPECT_EQ(h->ssrc, 0xdeadbeefu);
  auto packet = parse_rtp_packet(p);
  ASSERT_TRUE(packet);
  // The payload starts at 12 + 4 (CSRC) + 4 (extension header) + 4 (one extension word) = 24. The
  // packet has 29 bytes and the last one gives 2 bytes of padding, itself included, which leaves
  // bytes 24 to 26.
  EXPECT_EQ(packet->payload, (std::vector<std::uint8_t>{7, 8, 9}));
}

TEST(RtpParse, RefusesMalformedPackets) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0},               // shorter than the fixed header
      {0x40, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},            // version 1
      {0x82, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, // two CSRCs, one present
      {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde}, // cut extension header
      {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde, 0, 2, 0, 0, 0, 0},  // extension too long
      {0xa0, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 9},       // padding longer than the payload
      {0xa0, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 0},       // padding count of zero
  };
  // The index is printed because the rows have no names. It counts from 0, so case 0 is the empty
  // packet.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(parse_rtp(cases[i])) << "case " << i;
}

// Puts a four-byte start code before each unit and adds no emulation prevention bytes, so the
// units passed in must not contain a start code themselves.
std::vector<std::uint8_t> annex_b(const std::vector<std::vector<std::uint8_t>>& nals) {
  std::vector<std::uint8_t> out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Neighbouring filler bytes differ by 31 modulo 256, so two zeros never meet and no false start
// code appears in the filler. Single zeros do occur: i = 33 gives 1024, which narrows to 0, so a
// unit of size 34 would end in a zero that can be read as part of the next start code. The sizes
// used here avoid that. A size below the header length returns the header unchanged.
std::vector<std::uint8_t> nal_of(std::vector<std::uint8_t> header, std::size_t size) {
  std::vector<std::uint8_t> n = header;
  for (std::size_t i = n.size(); i < size; ++i) n.push_back(static_cast<std::uint8_t>(i * 31 + 1));
  return n;
}

// An FU-A fragment spends 2 bytes on its indicator and header, leaving 1178 of 1180 for data. The
// unit's own header byte is not sent as data, so 2999 bytes remain: two fragments hold 2356, so a
// third is needed.
TEST(Packetize, H264SmallUnitsStandAloneAndLargeOnesBecomeFuA) {
  auto sps = nal_of({0x67}, 20);
  auto idr = nal_of({0x65}, 3000);
  auto payloads = packetize(Packetization::h264, annex_b({sps, idr}), 1180);
  ASSERT_TRUE(payloads);
  ASSERT_EQ(payloads->size(), 4u);  // SPS, then 3000 bytes in three fragments
  EXPECT_EQ((*payloads)[0], sps);
  // The original header byte is split over the fragment's first two: the top three bits stay in
  // the indicator and the type moves to the FU header. Here 0x60 | 0x05 gives back 0x65.
  std::vector<std::uint8_t> rebuilt = {static_cast<std::uint8_t>(((*payloads)[1][0] & 0xe0) | ((*payloads)[1][1] & 0x1f))};
  for (std::size_t i = 1; i < payloads->size(); ++i) {
    const auto& p = (*payloads)[i];
    EXPECT_LE(p.size(), 1180u);
    EXPECT_EQ(p[0], 0x60 | 28);  // NRI kept, type FU-A
    // Index 0 is the SPS, so the first fragment is at index 1.
    EXPECT_EQ((p[1] & 0x80) != 0, i == 1) << "start bit";
    EXPECT_EQ((p[1] & 0x40) != 0, i + 1 == payloads->size()) << "end bit";
    EXPECT_EQ(p[1] & 0x1f, 5);
    rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(rebuilt, idr);
}

// Each fragment carries 3 bytes of overhead, so 997 of 1000 are data. Without its two-byte header
// the unit has 2498 bytes, more than the 1994 that two fragments hold.
TEST(Packetize, H265FragmentsCarryTheTwoByteHeaderAndType49) {
  auto idr = nal_of({0x26, 0x01}, 2500);  // IDR_W_RADL
  auto payloads = packetize(Packetization::h265, annex_b({idr}), 1000);
  ASSERT_TRUE(payloads);
  ASSERT_EQ(payloads->size(), 3u);
  std::vector<std::uint8_t> rebuilt = {0x26, 0x01};
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    const auto& p = (*payloads)[i];
    EXPECT_EQ(p[0], 49 << 1);
    EXPECT_EQ(p[1], 0x01);
    // The H.265 type sits in bits 1 to 6 of the first header byte, so 0x26 >> 1 = 19. The same
    // shift makes the fragment's first byte 49 << 1 = 98.
    EXPECT_EQ(p[2] & 0x3f, 19);
    EXPECT_EQ((p[2] & 0x80) != 0, i == 0);
    EXPECT_EQ((p[2] & 0x40) != 0, i == 2);
    rebuilt.insert(rebuilt.end(), p.begin() + 3, p.end());
  }
  EXPECT_EQ(rebuilt, idr);
}

TEST(Packetize, RefusesSamplesThatCannotBeCarried) {
  EXPECT_FALSE(packetize(Packetization::h264, {}, 1180));
  std::vector<std::uint8_t> no_start_code(50, 0x41);
  EXPECT_FALSE(packetize(Packetization::h264, no_start_code, 1180));
  EXPECT_FALSE(packetize(Packetization::whole_frame, std::vector<std::uint8_t>(1500, 1), 1180));
  EXPECT_FALSE(packetization_for("VP8"));
  // Names match without regard to case. A bare name selects the fragmenting mode, while the
  // RtpCodec overload used below reads the format parameters and falls back to single units when
  // they name no mode.
  EXPECT_EQ(packetization_for("h264").value(), Packetization::h264);
  // The H.264 mode comes from the format parameters; absent means 0.
  const struct {
    std::string fmtp;
    Packetization kind;
  } modes[] = {{"packetization-mode=1;profile-level-id=42e01f", Packetization::h264},
               {"profile-level-id=42e01f; packetization-mode=0", Packetization::h264_single_nal},
               {"profile-level-id=42e01f", Packetization::h264_single_nal}};
  for (const auto& m : modes) {
    EXPECT_EQ(packetization_for(RtpCodec{102, "H264", 90000, 0, m.fmtp, {}}).value(), m.kind) << m.fmtp;
  }
  std::vector<std::uint8_t> big = {0, 0, 0, 1, 0x65};
  // The start code takes 4 of the 2000 bytes, leaving a unit of 1996, well over the limit of 1180.
  // Fragmenting mode would split such a unit.
  big.resize(2000, 7);
  EXPECT_FALSE(packetize(Packetization::h264_single_nal, big, 1180)) << "mode 0 has no fragments";
  EXPECT_EQ(packetize(Packetization::h264_single_nal, std::vector<std::uint8_t>{0, 0, 1, 0x41, 5}, 1180)->size(), 1u);
  // Three-byte start codes and a trailing zero byte of the next start code.
  std::vector<std::uint8_t> three = {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};
  // The zero at index 6 belongs to the second start code, so the first unit is only bytes 3 to 5.
  // Leaving it on the unit would send a stray byte.
  auto nals = split_annex_b(three);
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(nals[0].begin(), nals[0].end()), (std::vector<std::uint8_t>{0x67, 1, 2}));
  EXPECT_EQ(std::vector<std::uint8_t>(nals[1].begin(), nals[1].end()), (std::vector<std::uint8_t>{0x68, 3}));
}

}  // namespace
}  // namespace talvenor::webrtc::detail

namespace talvenor::webrtc::detail::rtcp {
namespace {

TEST(Rtcp, FeedbackBuildersParseBack) {
  // The numbers sit at the edges of a NACK entry, which names one packet and has a 16-bit mask for
  // those after it. 116 is 16 past 100, the last the mask reaches, and 117 is just beyond. 3 comes
  // four after 65535 across the wrap, so the list is in sending order, not numeric order.
  const std::vector<std::uint16_t> lost = {100, 101, 116, 117, 65535, 3};
  auto nack = build_nack(1, 2, lost);
  auto pli = build_pli(1, 2);
  auto fir = build_fir(1, 2, 9);
  // Cumulative loss is a signed 24-bit field, so -3 travels as 0xfffffd and must be sign-extended
  // when read. 70000 does not fit in 16 bits: it is one wrap of 65536 plus 4464.
  ReportBlock block{2, 64, -3, 70000, 9, 1234, 5678};
  auto rr = build_receiver_report(1, std::span<const ReportBlock>(&block, 1));
  std::vector<std::uint8_t> compound;
  for (const auto* p : {&rr, &nack, &pli, &fir}) compound.insert(compound.end(), p->begin(), p->end());
  auto parsed = parse(compound);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 4u);
  EXPECT_EQ((*parsed)[0].type, Parsed::Type::receiver_report);
  ASSERT_EQ((*parsed)[0].reports.size(), 1u);
  EXPECT_EQ((*parsed)[0].reports[0].ssrc, 2u);
  EXPECT_EQ((*parsed)[0].reports[0].fraction_lost, 64);
  EXPECT_EQ((*parsed)[0].reports[0].cumulative_lost, -3);
  EXPECT_EQ((*parsed)[0].reports[0].highest_sequence, 70000u);
  EXPECT_EQ((*parsed)[1].type, Parsed::Type::nack);
  EXPECT_EQ((*parsed)[1].media_ssrc, 2u);
  EXPECT_EQ((*parsed)[1].lost, lost);
  EXPECT_EQ((*parsed)[2].type, Parsed::Type::pli);
  EXPECT_EQ((*parsed)[3].type, Parsed::Type::fir);
  EXPECT_EQ((*parsed)[3].media_ssrc, 2u);
}

TEST(Rtcp, ReadsRembAndSkipsUnknownPackets) {
  // SDES with one empty chunk, then REMB of 2^3 * 0x12345 for one SSRC.
  std::vector<std::uint8_t> d = {0x81, 202, 0, 1, 0, 0, 0, 1,
                                 0x8f, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
                                 1,    (3 << 2) | 0x01, 0x23, 0x45, 0xaa, 0xbb, 0xcc, 0xdd};
  auto parsed = parse(d);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2u);
  // An unknown packet still takes a place in the result. Its length field lets the parser step
  // over it to the REMB.
  EXPECT_EQ((*parsed)[0].type, Parsed::Type::other);
  EXPECT_EQ((*parsed)[1].type, Parsed::Type::remb);
  // The byte after the SSRC count holds a 6-bit exponent and the top two mantissa bits. Exponent 3
  // and mantissa 0x12345 (74565) give 74565 * 8 = 596520.
  EXPECT_EQ((*parsed)[1].remb_bitrate, std::uint64_t{0x12345} << 3);
  EXPECT_EQ((*parsed)[1].remb_ssrcs, (std::vector<std::uint32_t>{0xaabbccdd}));
}

TEST(Rtcp, RembBuilderRoundTrips) {
  const std::uint32_t ssrcs[] = {5, 6};
  // The mantissa has 18 bits, at most 262143, so only some rates survive exactly. 2,500,000 does,
  // as 156250 * 2^4, and 2^40 has a single bit set. A rate such as 2,500,001 would lose its low
  // bits and fail the equality below.
  for (std::uint64_t bitrate : {std::uint64_t{0}, std::uint64_t{200'000}, std::uint64_t{2'500'000},
                                std::uint64_t{1} << 40}) {
    auto parsed = parse(build_remb(1, bitrate, ssrcs));
    ASSERT_TRUE(parsed) << bitrate;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].type, Parsed::Type::remb);
    EXPECT_EQ((*parsed)[0].remb_bitrate, bitrate);
    EXPECT_EQ((*parsed)[0].remb_ssrcs, (std::vector<std::uint32_t>{5, 6}));
  }
}

TEST(TransportFeedback, EncodesDeltasAndChunksAsTheDraftLaysThemOut) {
  // Received at 0 ms, lost, 1 ms, 70 ms: a small, a missing, a small and a
  // large delta in one two-bit status vector.
  TransportFeedback f{1, 2, 100, 5, 7, {0, std::nullopt, 1000, 70000}};
  // Chunk 0xd180 is two flag bits for a two-bit vector, then the symbols 01 00 01 10 and three
  // unused ones. Deltas count 250 microseconds: 1000 becomes 4, and 70000 - 1000 = 69000 becomes
  // 276 = 0x0114, too big for one byte. That makes 26 bytes, and two zeros fill the last word.
  const std::vector<std::uint8_t> expected = {0x8f, 205,  0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x64,
                                              0x00, 0x04, 0, 0, 5, 7, 0xd1, 0x80, 0x00, 0x04, 0x01, 0x14, 0, 0};
  EXPECT_EQ(build_transport_feedback(f), expected);
  auto parsed = parse(expected);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 1u);
  ASSERT_EQ((*parsed)[0].type, Parsed::Type::transport_feedback);
  const auto& t = (*parsed)[0].transport;
  EXPECT_EQ(t.base_sequence, 100);
  EXPECT_EQ(t.reference_time, 5);
  EXPECT_EQ(t.feedback_count, 7);
  EXPECT_EQ(t.arrivals, f.arrivals);
}

TEST(TransportFeedback, LongRunsReorderingAndNegativeReferenceRoundTrip) {
  // Base 65530 makes the 45 entries run across the sequence wrap, and the reference time of -3
  // needs sign extension from 24 bits. The arrival times are all multiples of 250 microseconds,
  // since anything finer would be rounded and break the equality at the end.
  TransportFeedback f{1, 2, 65530, -3, 0, {}};
  for (int i = 0; i < 30; ++i) f.arrivals.push_back(i * 500);  // one run of small deltas
  for (int i = 0; i < 3; ++i) f.arrivals.push_back(std::nullopt);
  // The run above ends at 29 * 500 = 14500, so this is already a step back of 500 microseconds, or
  // -2 units. Negative deltas need the signed two-byte form.
  f.arrivals.push_back(14000);
  f.arrivals.push_back(12000);  // arrived before the previous one: a negative delta
  for (int i = 0; i < 10; ++i) f.arrivals.push_back(i % 2 ? std::optional<std::int64_t>(20000 + i * 250) : std::nullopt);
  auto parsed = parse(build_transport_feedback(f));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ((*parsed)[0].transport.base_sequence, 65530);
  EXPECT_EQ((*parsed)[0].transport.reference_time, -3);
  EXPECT_EQ((*parsed)[0].transport.arrivals, f.arrivals);
}

// take reports everything from the first number not yet reported up to the highest one received,
// then moves on. The steps share one record, so each expectation depends on the takes before it.
TEST(TransportFeedback, ArrivalsAcrossTheWrapAreReportedOnceWithTheirGaps) {
  ArrivalRecord record;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  record.record(65534, t0);
  record.record(65535, t0 + std::chrono::milliseconds(1));
  record.record(0, t0 + std::chrono::milliseconds(2));
  record.record(2, t0 + std::chrono::milliseconds(4));
  auto first = record.take(7, 8);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].base_sequence, 65534);
  ASSERT_EQ(first[0].arrivals.size(), 5u);
  // Index 3 is sequence number 1: the five entries stand for 65534, 65535, 0, 1 and 2.
  EXPECT_FALSE(first[0].arrivals[3]);
  // Only differences are compared, because the absolute values depend on the reference time chosen
  // for the message. They are in microseconds.
  EXPECT_EQ(*first[0].arrivals[1] - *first[0].arrivals[0], 1000);
  EXPECT_EQ(*first[0].arrivals[4] - *first[0].arrivals[0], 4000);
  EXPECT_TRUE(record.take(7, 8).empty());
  record.record(1, t0 + std::chrono::milliseconds(5));  // reported as lost already
  record.record(4, t0 + std::chrono::milliseconds(6));
  auto second = record.take(7, 8);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].base_sequence, 3);
  // The empty take in between used up no count. A gap in the count would look like a lost feedback
  // message to the other side.
  EXPECT_EQ(second[0].feedback_count, first[0].feedback_count + 1);
  ASSERT_EQ(second[0].arrivals.size(), 2u);
  EXPECT_FALSE(second[0].arrivals[0]);
  // A 20 s silence does not fit a delta: the message is split.
  record.record(5, t0 + std::chrono::seconds(1));
  // 20 s is 80000 units of 250 microseconds, while a signed 16-bit delta ends at 32767, about 8.2
  // s. The second message starts from its own reference time instead.
  record.record(6, t0 + std::chrono::seconds(21));
  auto split = record.take(7, 8);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].base_sequence, 5);
  EXPECT_EQ(split[1].base_sequence, 6);
  for (const auto& m : split) EXPECT_TRUE(parse(build_transport_feedback(m)));
}

// One bad packet fails the whole datagram. In the last two rows the chunk is a run length: 0x2003
// announces three small deltas with only two bytes left, and 0x6001 uses status 3, which has no
// meaning assigned.
TEST(Rtcp, RefusesMalformedDatagrams) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0x80, 201, 0},                                   // cut header
      {0x40, 201, 0, 1, 0, 0, 0, 1},                    // version 1
      {0x80, 201, 0, 5, 0, 0, 0, 1},                    // length past the datagram
      {0x81, 201, 0, 1, 0, 0, 0, 1},                    // one report block announced, none present
      {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2},        // NACK without FCI
      {0x84, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2},        // FIR without FCI
      {0xa0, 201, 0, 1, 0, 0, 0, 9},                    // padding longer than the packet
      {0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0, 0, 0},  // REMB SSRCs missing
      {0x8f, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 9, 0, 0, 0, 0},           // transport feedback without chunks
      {0x8f, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 0, 0, 0x20, 3, 0, 0},  // a small delta missing
      {0x8f, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0x60, 1, 0, 0},  // reserved status
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(parse(cases[i])) << "case " << i;
}

}  // namespace
}  // namespace talvenor::webrtc::detail::rtcp
