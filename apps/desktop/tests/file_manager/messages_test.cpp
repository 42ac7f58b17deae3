/*
 * Pins the exact JSON text of the replies a viewer receives, by comparing whole strings rather
 * than parsed values. The reply builders and the thumbnail message are called with fixed
 * arguments, and the base64 encoder is also checked alone. No file manager or fixture is involved.
 */
#include <gtest/gtest.h>

#include "file_manager/messages.h"

namespace talvenor::file_manager {
namespace {

TEST(FmMessages, GoldenTexts) {
  const std::vector<FmEntry> one{{"a.txt", "/h/a.txt", false, 3, 1700000000}};
  // Key order and left-out fields count here: the "home" location has no fsType or sizes, and an
  // error without a transfer id has no such key. The largest 32-bit and 64-bit values must come
  // out digit for digit, not rounded as a double would be.
  const std::pair<std::string, std::string> cases[] = {
      {reply::fm_list("/h", {}), R"({"type":"fmList","path":"/h","entries":[]})"},
      {reply::fm_list("/h", one),
       R"({"type":"fmList","path":"/h","entries":[{"name":"a.txt","path":"/h/a.txt","isDir":false,"size":3,"modified":1700000000}]})"},
      {reply::fm_search_done(7, 500, true), R"({"type":"fmSearchDone","searchId":7,"total":500,"truncated":true})"},
      {reply::fm_upload_ready(4294967295u, "a (1).txt", 0),
       R"({"type":"fmUploadReady","transferId":4294967295,"name":"a (1).txt","offset":0})"},
      {reply::fm_upload_done(1, "x"), R"({"type":"fmUploadDone","transferId":1,"name":"x"})"},
      {reply::fm_download_meta(2, "f", 18446744073709551615ull),
       R"({"type":"fmDownloadMeta","transferId":2,"name":"f","size":18446744073709551615})"},
      {reply::fm_download_done(2), R"({"type":"fmDownloadDone","transferId":2})"},
      {reply::fm_error("fmList", "access_denied"), R"({"type":"fmError","command":"fmList","error":"access_denied"})"},
      {reply::fm_error("fmUploadStart", "io_error", 9),
       R"({"type":"fmError","command":"fmUploadStart","error":"io_error","transferId":9})"},
      {reply::fm_pending("/h/x"), R"({"type":"fmPending","reason":"awaiting_permission","path":"/h/x"})"},
      {reply::fm_ejected("USB"), R"({"type":"fmEjected","name":"USB"})"},
      {reply::fm_locations({{"h", "/h", "home", {}, {}, {}}, {"USB", "/m/USB", "external_disk", "vfat", 10, 4}}, "trash"),
       R"({"type":"fmLocations","locations":[{"name":"h","path":"/h","locationType":"home"},)"
       R"({"name":"USB","path":"/m/USB","locationType":"external_disk","fsType":"vfat","totalBytes":10,"usedBytes":4}],"deleteMode":"trash"})"},
      {FmThumbData::make("/h/bad.png", std::nullopt), R"({"type":"fmThumbData","path":"/h/bad.png"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(FmMessages, ThumbDataIsPaddedStandardBase64) {
  // The first three bytes are the 6-bit groups 62, 63, 60, 0, which give "+/8A"; the fourth gives
  // 24 and 16, "YQ", and two pad signs. Both '+' and '/' appear, so the URL-safe alphabet would
  // fail.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x61};
  EXPECT_EQ(FmThumbData::make("/p", std::span<const std::uint8_t>(bytes)),
            R"({"type":"fmThumbData","path":"/p","data":"+/8AYQ=="})");
  EXPECT_EQ(base64(std::span<const std::uint8_t>(bytes, 3)), "+/8A");
  EXPECT_EQ(base64(std::span<const std::uint8_t>(bytes, 2)), "+/8=");
}

// The byte 0xff occurs nowhere in valid UTF-8. The builder must give back a fixed error text
// instead of throwing, and that text names "fmList" even though another reply was asked for.
TEST(FmMessages, TextThatIsNotUtf8FallsBack) {
  EXPECT_EQ(reply::fm_ejected("\xff"), R"({"type":"fmError","command":"fmList","error":"fm_serialize"})");
}

}  // namespace
}  // namespace talvenor::file_manager
