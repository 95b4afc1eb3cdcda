#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

using namespace wendlo;

TEST(Base64, RoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto d = base64::decode(base64::encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
}
