/*
 * Checks the RTCP parser and the PLI builder on hand-written bytes, without GStreamer. The
 * constants hold single well-formed packets that the tests join into compound ones; the malformed
 * cases each break one rule of the format and must be refused as a whole.
 */
#include <gtest/gtest.h>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/rtp_receiver.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {
namespace {

// Takes ints so that values above 127, such as packet type 200, can be written without a cast;
// each is cut to one byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(uint8_t(x)));
  return s;
}

// A sender report of 0x11111111 with one report block about 0x22222222,
// then an SDES chunk for 0x11111111 (CNAME "ab"), then a BYE.
std::string SenderReport() {
  // 0x81 is version 2 with a count of 1. The length field counts 32-bit words less one: 12 means
  // 52 bytes, made of 8 here, 20 of sender info and a 24-byte report block.
  std::string b = Bytes({0x81, 200, 0, 12, 0x11, 0x11, 0x11, 0x11});
  b += std::string(20, '\0');  // sender info
  b += Bytes({0x22, 0x22, 0x22, 0x22}) + std::string(20, '\0');  // one report block
  return b;
}
const std::string kSR = SenderReport();
const std::string kSDES = Bytes({0x81, 202, 0, 3, 0x11, 0x11, 0x11, 0x11, 1, 2, 'a', 'b', 0, 0, 0, 0});
const std::string kBYE = Bytes({0x81, 203, 0, 1, 0x33, 0x33, 0x33, 0x33});

TEST(ParseRTCP, SplitsACompoundPacket) {
  auto p = ParseRTCP(kSR + kSDES + kBYE + PictureLossIndication(0x44444444, 0x55555555).Raw);
  // The fatal ASSERT forms stop the test before a failed result is dereferenced or a missing
  // packet is indexed.
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->size(), 4u);
  const auto& sr = (*p)[0];
  EXPECT_EQ(sr.Type, kRTCPSenderReport);
  EXPECT_EQ(sr.SenderSSRC, 0x11111111u);
  EXPECT_EQ(sr.SSRCs, std::vector<uint32_t>{0x22222222u});
  EXPECT_EQ(sr.Raw, kSR);
  // For SDES the chunk's source is listed in SSRCs, while the BYE below is checked through
  // SenderSSRC.
  EXPECT_EQ((*p)[1].SSRCs, std::vector<uint32_t>{0x11111111u});
  EXPECT_EQ((*p)[2].SenderSSRC, 0x33333333u);
  const auto& pli = (*p)[3];
  EXPECT_EQ(pli.Type, kRTCPPayloadFeedback);
  EXPECT_EQ(pli.Count, kRTCPFormatPLI);
  EXPECT_EQ(pli.SenderSSRC, 0x44444444u);
  EXPECT_EQ(pli.MediaSSRC, 0x55555555u);

  // Which packets concern which stream (a receiver gets those of its SSRC).
  EXPECT_TRUE(sr.Concerns(0x11111111u));
  EXPECT_TRUE(sr.Concerns(0x22222222u));
  EXPECT_FALSE(sr.Concerns(0x55555555u));
  EXPECT_TRUE(pli.Concerns(0x55555555u));
  // The BYE names only 0x33333333, so being in the same compound packet as the sender report does
  // not tie it to that stream.
  EXPECT_FALSE((*p)[2].Concerns(0x11111111u));
}

TEST(PictureLossIndication, IsTheRfc4585Layout) {
  // 0x81 holds version 2 and format 1, and length 2 stands for three words, 12 bytes. Distinct
  // byte values would expose swapped SSRCs or a wrong byte order.
  EXPECT_EQ(PictureLossIndication(0x01020304, 0x0a0b0c0d).Raw,
            Bytes({0x81, 206, 0, 2, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
}

// Most cases turn on a length that disagrees with the data. Length 5 claims 24 bytes where 8
// exist, the SDES item claims 9 bytes of text where 2 follow, and feedback of 8 bytes has no room
// for its media SSRC.
TEST(ParseRTCP, MalformedPacketsAreErrors) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short header", Bytes({0x80, 201})},
      {"version 1", Bytes({0x40, 201, 0, 1, 0, 0, 0, 0})},
      {"length beyond the packet", Bytes({0x80, 201, 0, 5, 0, 0, 0, 0})},
      {"report count beyond the body", Bytes({0x81, 201, 0, 1, 0, 0, 0, 0})},
      {"unterminated SDES", Bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'})},
      {"short feedback", Bytes({0x81, 206, 0, 1, 0, 0, 0, 1})},
      {"padding larger than the body", Bytes({0xa0, 201, 0, 1, 0, 0, 0, 9})},
      {"trailing bytes", kBYE + Bytes({0x81})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseRTCP(c.bytes)) << c.name;
  }
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
