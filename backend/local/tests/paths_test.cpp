/*
 * Checks that an object path splits into bucket and normalised path, and that parent steps,
 * backslashes and a missing object name are refused.
 */
#include <gtest/gtest.h>

#include "paths.hpp"

using namespace hb;

TEST(ObjectPath, NormalisesAndStaysInsideTheBucket) {
  struct Case {
    const char *in;
    bool ok;
    const char *bucket, *path;
  } cases[] = {
      {"app-releases/latest.json", true, "app-releases", "latest.json"},
      {"app-releases//v1/./a.tar.gz", true, "app-releases", "v1/a.tar.gz"},
      {"app-releases/../secret", false, "", ""},
      {"app-releases/v1/../../x", false, "", ""},
      {"../etc/passwd", false, "", ""},
      {"app-releases/a\\..\\b", false, "", ""},
      {"app-releases", false, "", ""},
      {"app-releases/", false, "", ""},
  };
  for (const auto &c : cases) {
    auto r = parse_object_path(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    // Refused cases carry empty placeholders, so the parts are compared for accepted ones alone.
    if (r && c.ok) {
      EXPECT_EQ(r->bucket, c.bucket);
      EXPECT_EQ(r->path, c.path);
    }
  }
  // The length of 5 keeps the embedded NUL in the input; a plain literal would stop at "b/a".
  EXPECT_FALSE(parse_object_path(std::string("b/a\0b", 5)));
}
