/*
 * Tests the ComObject and ComExtends templates and ComPtr. QueryInterface answers only the listed
 * interfaces and the parents they name through InterfaceBase, and every interface leads to one
 * IUnknown identity. Reference counts survive concurrent use, and the last Release destroys the
 * object. CreateComObject allocates, runs FinalConstruct and hands back either a referenced
 * pointer or an error. g_Live counts the test objects still alive, so each test can check that
 * failures and releases destroyed what was made.
 */
#include "platform/com/unknown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct IAlpha : IUnknown {
  // The four interface IDs differ only in their last byte.
  static constexpr IID kIID{0x6d1e1c01, 0x35a2, 0x4c55, {0x9b, 0x1f, 0x21, 0x7a, 0x3b, 0x50, 0x01, 0x01}};
  virtual int Alpha() = 0;
};
struct IBeta : IUnknown {
  static constexpr IID kIID{0x6d1e1c01, 0x35a2, 0x4c55, {0x9b, 0x1f, 0x21, 0x7a, 0x3b, 0x50, 0x01, 0x02}};
  virtual int Beta() = 0;
};
// Derives from IAlpha: an object implementing IAlphaPlus answers IAlpha too.
struct IAlphaPlus : IAlpha {
  using InterfaceBase = IAlpha;
  static constexpr IID kIID{0x6d1e1c01, 0x35a2, 0x4c55, {0x9b, 0x1f, 0x21, 0x7a, 0x3b, 0x50, 0x01, 0x03}};
  virtual int Plus() = 0;
};
struct IGamma : IUnknown {
  static constexpr IID kIID{0x6d1e1c01, 0x35a2, 0x4c55, {0x9b, 0x1f, 0x21, 0x7a, 0x3b, 0x50, 0x01, 0x04}};
  virtual int Gamma() = 0;
};

// Each test class's constructor increments it and its destructor decrements it, so 0 means no test
// object is left.
std::atomic<int> g_Live{0};

class CAlphaBeta : public ComObject<IAlphaPlus, IBeta> {
 public:
  CAlphaBeta() { ++g_Live; }
  ~CAlphaBeta() override { --g_Live; }
  int Alpha() override { return 1; }
  int Plus() override { return 3; }
  int Beta() override { return 2; }
};

// Adds IGamma to everything CAlphaBeta answers; CAlphaBeta's constructor still counts the object
// in g_Live.
class CWithGamma : public ComExtends<CAlphaBeta, IGamma> {
 public:
  int Gamma() override { return 4; }
};

class CFailing : public ComObject<IAlpha> {
 public:
  CFailing() { ++g_Live; }
  ~CFailing() override { --g_Live; }
  // A failing FinalConstruct makes CreateComObject return this code and destroy the new object.
  HRESULT FinalConstruct() { return E_UNEXPECTED; }
  int Alpha() override { return 0; }
};

TEST(ComObject, QueryInterfaceAnswersImplementedInterfacesOnly) {
  ComPtr<CAlphaBeta> object;
  ASSERT_EQ(CreateComObject(&object), S_OK);

  ComPtr<IAlpha> alpha;
  ComPtr<IAlphaPlus> plus;
  ComPtr<IBeta> beta;
  ComPtr<IGamma> gamma;
  EXPECT_EQ(object.As(&alpha), S_OK);
  EXPECT_EQ(alpha->Alpha(), 1);
  EXPECT_EQ(object.As(&plus), S_OK);
  EXPECT_EQ(plus->Plus(), 3);
  EXPECT_EQ(object.As(&beta), S_OK);
  EXPECT_EQ(beta->Beta(), 2);
  // IGamma is not implemented, so As fails and leaves gamma null.
  EXPECT_EQ(object.As(&gamma), E_NOINTERFACE);
  EXPECT_FALSE(gamma);

  // Preset to a non-null value so the test can see a failed call write null.
  void* raw = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->QueryInterface(IGamma::kIID, &raw), E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr) << "a failed QueryInterface clears its out-parameter";
  // A null out-parameter is E_POINTER.
  EXPECT_EQ(object->QueryInterface(IAlpha::kIID, nullptr), E_POINTER);
}

TEST(ComObject, IUnknownIdentityIsTheSameFromEveryInterface) {
  ComPtr<CWithGamma> object;
  ASSERT_EQ(CreateComObject(&object), S_OK);
  ComPtr<IBeta> beta;
  ComPtr<IGamma> gamma;
  ASSERT_EQ(object.As(&beta), S_OK);
  ASSERT_EQ(object.As(&gamma), S_OK);
  EXPECT_EQ(gamma->Gamma(), 4);

  ComPtr<IUnknown> fromBeta, fromGamma;
  ASSERT_EQ(beta.As(&fromBeta), S_OK);
  ASSERT_EQ(gamma.As(&fromGamma), S_OK);
  // Asking for IUnknown gives the same pointer whichever interface asks.
  EXPECT_EQ(fromBeta.Get(), fromGamma.Get());
  EXPECT_TRUE(IsSameObject(beta.Get(), gamma.Get()));

  ComPtr<CAlphaBeta> other;
  ASSERT_EQ(CreateComObject(&other), S_OK);
  EXPECT_FALSE(IsSameObject(other->GetUnknown(), gamma.Get()));
}

TEST(ComObject, LastReleaseDestroysTheObject) {
  ASSERT_EQ(g_Live.load(), 0);
  {
    ComPtr<CAlphaBeta> object;
    ASSERT_EQ(CreateComObject(&object), S_OK);
    EXPECT_EQ(g_Live.load(), 1);
    IBeta* raw = nullptr;
    ASSERT_EQ(object->QueryInterface(IBeta::kIID, reinterpret_cast<void**>(&raw)), S_OK);
    // The count is 1 for object's ComPtr, 2 after QueryInterface and 3 after this AddRef. The two
    // Releases bring it back to 1, and the ComPtr's destructor drops the last reference.
    EXPECT_EQ(raw->AddRef(), 3u);
    EXPECT_EQ(raw->Release(), 2u);
    EXPECT_EQ(raw->Release(), 1u);
  }
  EXPECT_EQ(g_Live.load(), 0);
}

TEST(ComObject, FailingFinalConstructDestroysTheObject) {
  ComPtr<CFailing> object;
  EXPECT_EQ(CreateComObject(&object), E_UNEXPECTED);
  EXPECT_FALSE(object);
  EXPECT_EQ(g_Live.load(), 0);
}

TEST(ComObject, CreationHonorsAllocationFailure) {
  // Only the first allocation fails, so the second creation succeeds inside the same scope.
  ScopedAllocationFailure failure(0, 1);
  ComPtr<CAlphaBeta> object;
  EXPECT_EQ(CreateComObject(&object), E_OUTOFMEMORY);
  EXPECT_EQ(CreateComObject(&object), S_OK);
}

TEST(ComObject, ConcurrentAddRefReleaseKeepsTheCount) {
  ComPtr<CAlphaBeta> object;
  ASSERT_EQ(CreateComObject(&object), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each iteration adds two references and drops them while the other threads do the same; a
    // lost update would change the final count.
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        ComPtr<IBeta> beta;
        ASSERT_EQ(object.As(&beta), S_OK);
        ComPtr<IBeta> copy = beta;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Back to the single reference object holds, AddRef returns 2 and Release returns 1.
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  // Dropping the last reference destroys the object.
  object = nullptr;
  EXPECT_EQ(g_Live.load(), 0);
}

TEST(ComPtr, CopyMoveAttachDetach) {
  ComPtr<CAlphaBeta> object;
  ASSERT_EQ(CreateComObject(&object), S_OK);
  ComPtr<IBeta> a;
  ASSERT_EQ(object.As(&a), S_OK);
  ComPtr<IBeta> b = a;        // 3 references: object, a, b
  ComPtr<IBeta> c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c.Get(), a.Get());
  // Detach and Attach hand the reference out and back without changing the count.
  IBeta* raw = c.Detach();
  EXPECT_FALSE(c);
  c.Attach(raw);
  IBeta* out = nullptr;
  // CopyTo adds a reference, raising the count to 4, and out->Release brings it back to 3.
  EXPECT_EQ(c.CopyTo(&out), S_OK);
  EXPECT_EQ(out->Release(), 3u);
  // Constructing this ComPtr adds a reference (4), and the manual Release brings it to 3. The
  // AddRef below restores the reference that unknown's destructor will release.
  ComPtr<IUnknown> unknown = object->GetUnknown();
  EXPECT_EQ(unknown->Release(), 3u);
  unknown->AddRef();
}

}  // namespace
