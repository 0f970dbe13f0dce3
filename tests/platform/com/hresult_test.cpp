/*
 * Pins the numeric values of named HRESULT codes and checks FAILED and SUCCEEDED against each one,
 * then checks the text that HResultToString and HResultName produce.
 */
#include "platform/com/hresult.h"

#include <gtest/gtest.h>

TEST(HResult, PublishedValuesAndPredicates) {
  struct Case {
    HRESULT code;
    uint32_t value;
    bool failed;
  } cases[] = {
      {S_OK, 0, false},
      {S_FALSE, 1, false},
      {E_FAIL, 0x80004005, true},
      {E_INVALIDARG, 0x80070057, true},
      {E_OUTOFMEMORY, 0x8007000E, true},
      {E_POINTER, 0x80004003, true},
      {E_UNEXPECTED, 0x8000FFFF, true},
      {DISP_E_OVERFLOW, 0x8002000A, true},
      {DISP_E_TYPEMISMATCH, 0x80020005, true},
      {CONNECT_E_NOCONNECTION, 0x80040200, true},
      {DATA_S_SAMEFORMATETC, 0x00040130, false},
      {OPC_E_BADRIGHTS, 0xC0040006, true},
      {OPC_E_INVALID_PID, 0xC0040203, true},
      {OPC_S_UNSUPPORTEDRATE, 0x0004000D, false},
  };
  // FAILED follows the top bit, so the 0x8… and 0xC… codes fail. S_FALSE and the 0x0004… success
  // codes are non-zero yet succeed.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
    EXPECT_EQ(FAILED(c.code), c.failed) << HResultToString(c.code);
    EXPECT_EQ(SUCCEEDED(c.code), !c.failed);
  }
}

TEST(HResult, Text) {
  EXPECT_EQ(HResultToString(E_FAIL), "E_FAIL (0x80004005)");
  // An unnamed code prints as hex only; a named one prints its name with the hex in parentheses.
  EXPECT_EQ(HResultToString(MakeHResult(0x80001234)), "0x80001234");
  EXPECT_STREQ(HResultName(OPC_E_INVALID_PID), "OPC_E_INVALID_PID");
}
