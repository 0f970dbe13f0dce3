/*
 * Checks GUID text conversion, comparison and hashing. GuidToString writes the braced upper-case
 * form, and GuidFromString accepts either case, with or without a matching pair of braces. Parsed
 * values then support equality, ordering and std::hash.
 */
#include "platform/com/guid.h"

#include <gtest/gtest.h>

#include "platform/com/unknown.h"

TEST(Guid, TextFormRoundTrips) {
  EXPECT_EQ(GuidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
  auto parsed = GuidFromString("{6d1e1c01-35a2-4c55-9b1f-217a3b500101}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(GuidToString(*parsed), "{6D1E1C01-35A2-4C55-9B1F-217A3B500101}");
  // The same GUID parses without braces, but only as a pair; the last malformed case below has a
  // closing brace alone.
  EXPECT_EQ(GuidFromString("6D1E1C01-35A2-4C55-9B1F-217A3B500101"), parsed);
}

TEST(Guid, RejectsMalformedText) {
  // The cases are empty text, braces alone, one digit short, a wrong separator, a non-hex digit
  // and an unmatched closing brace.
  for (const char* text : {"", "{}", "{6D1E1C01-35A2-4C55-9B1F-217A3B50010}",
                           "{6D1E1C01+35A2-4C55-9B1F-217A3B500101}",
                           "{6D1E1C01-35A2-4C55-9B1F-217A3B50010G}",
                           "6D1E1C01-35A2-4C55-9B1F-217A3B500101}"}) {
    EXPECT_FALSE(GuidFromString(text)) << text;
  }
}

TEST(Guid, ComparesAndOrders) {
  GUID a = *GuidFromString("00000001-0000-0000-0000-000000000000");
  GUID b = *GuidFromString("00000001-0000-0000-0000-000000000001");
  EXPECT_NE(a, b);
  // a and b differ only in their final byte, and a sorts first.
  EXPECT_LT(a, b);
  EXPECT_EQ(a, a);
  EXPECT_NE(std::hash<GUID>{}(a), std::hash<GUID>{}(b));
}
