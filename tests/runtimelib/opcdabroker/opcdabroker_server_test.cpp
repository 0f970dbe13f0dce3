// The server object's interfaces through the broker, against the recording server in another
// process (testpeer.h): every argument reaches the object as the client passed it (the server
// records each call as text), and every result, record and out-pointer comes back as the object
// left it, NULL kept apart from empty.
#include <gtest/gtest.h>

#include "platform/com/taskmem.h"
#include "runtimelib/opcda.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"

namespace {

class OPCServerBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestPeerInterfaces(); }
  void SetUp() override {
    ASSERT_TRUE(m_Server.Start());
    ASSERT_EQ(m_Server.CreateServer(&m_OPC), S_OK);
  }
  void TearDown() override {
    m_OPC = nullptr;
    EXPECT_EQ(m_Server.Stop(), 0);
  }
  template <class I>
  ComPtr<I> As() {
    ComPtr<I> out;
    EXPECT_EQ(m_OPC.As(&out), S_OK);
    return out;
  }

  PeerServer m_Server;
  ComPtr<IOPCServer> m_OPC;
};

TEST_F(OPCServerBrokerTest, Common) {
  auto common = As<IOPCCommon>();
  ASSERT_TRUE(common);
  EXPECT_EQ(common->SetLocaleID(0x409), E_INVALIDARG);
  EXPECT_EQ(m_Server.LastCall(), "SetLocaleID(lcid=0x409)");
}

}  // namespace
