/*
 * Checks which accepted-coding headers permit gzip, and that encoded bodies unpack to the same
 * bytes. The encoder's output goes through zlib's own inflate in a local helper, which also
 * insists on a complete stream.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "encoding.hpp"

using namespace hb;

TEST(AcceptsGzip, ReadsTheCodingListWithItsWeights) {
  struct Case {
    const char *header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"deflate , gzip ; q=0.5", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=abc", false},
      {"gzip;q=2", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // the named coding wins over the wildcard
      {"identity, *;q=0.5", true},
      {"gzipped", false},
      {"br", false},
  };
  for (const auto &c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << "\"" << c.header << "\"";
}

namespace {
std::string gunzip(const std::string &in) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib accept the gzip wrapper alone; a raw deflate stream would
  // fail the return-code check below.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // One MiB holds the largest input, 2000 * 45 + 6 = 90,006 bytes; output that did not fit would
  // end without Z_STREAM_END.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}
}  // namespace

TEST(GzipEncode, RoundTripsAsAGzipMember) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += R"({"song_id":"5a1c","songs":{"org_id":"0a00"}},)";
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  body += std::string("\0\xff\x80 ç", 6);
  for (std::string in : {std::string(), std::string("x"), body}) {
    auto packed = gzip_encode(in);
    ASSERT_TRUE(packed);
    // A 10-byte header and an 8-byte trailer make 18 the minimum, even for empty input.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    EXPECT_EQ(gunzip(*packed), in);
  }
  EXPECT_LT(gzip_encode(body)->size(), body.size() / 10);
}
