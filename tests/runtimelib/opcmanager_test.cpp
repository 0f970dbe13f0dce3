// The manager: its holds on the subcomponents and the component's administration interface.
#include "runtimelib/opcmanager.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/runtimelib/engine_test_support.h"

namespace {

// A minimal subcomponent for the counting component to hand out: it reports the DA ID whatever ID
// it was locked for, has no component, and succeeds at every other call, so the manager tests
// depend only on the lock counts.
class FakeSubcomponent : public ComObject<IOPCTKSubcomponent> {
 public:
  HRESULT GetID(DWORD* id) override {
    *id = OPCTK_SUBCOMPID_DA;
    return S_OK;
  }
  // Answers S_FALSE with a null component, so a caller sees that there is no component and not a
  // failure.
  HRESULT GetComponent(IOPCTKComponent** component) override {
    *component = nullptr;
    return S_FALSE;
  }
  HRESULT SetComponent(IOPCTKComponent*) override { return S_OK; }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT IsStarted(BOOL* started) override {
    *started = TRUE;
    return S_OK;
  }
  HRESULT OnConfigurationUpdated(WORD) override { return S_OK; }
};

// A component that counts the subcomponent locks it hands out.
class LockCountingComponent : public enginetest::TestComponent {
 public:
  // The net lock count per subcomponent ID: each lock adds one and each unlock takes one away, so
  // balanced calls leave zero; an ID that was never locked also reads as zero through operator[].
  std::map<DWORD, int> locks;
  // When set to a failure code, every lock request returns that code at once, without counting and
  // without writing the out pointer.
  HRESULT failLocks = S_OK;
  WString shutdownReason;

  // Counts the lock before creating the object, then hands out whatever CreateComObject produced
  // and returns its result.
  HRESULT LockSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) override {
    if (FAILED(failLocks)) return failLocks;
    ++locks[id];
    ComPtr<FakeSubcomponent> made;
    const HRESULT hr = CreateComObject(&made);
    *subcomponent = made.Detach();
    return hr;
  }
  HRESULT UnlockSubcomponent(DWORD id) override {
    --locks[id];
    return S_OK;
  }
  // Keeps the reason, so a test can check that the administration interface passed it on
  // unchanged.
  HRESULT ShutdownRequest(WStringView reason) override {
    shutdownReason = WString(reason);
    return S_OK;
  }
};

TEST(OPCManagerTest, AHoldTakesOneLockUntilItIsClearedAndKeepsTheManager) {
  ComPtr<LockCountingComponent> component;
  ASSERT_EQ(CreateComObject(&component), S_OK);
  ComPtr<COPCManager> manager;
  ASSERT_EQ(CreateComObject(&manager, component.Get()), S_OK);

  // One hold property under test: a trace name, the subcomponent ID it locks, and pointers to its
  // setter and getter, so that one loop body runs the same checks for DA and AE.
  struct Hold {
    const char* name;
    DWORD id;
    HRESULT (IOPCTKManager::*put)(VARIANT_BOOL);
    HRESULT (IOPCTKManager::*get)(VARIANT_BOOL*);
  };
  for (const Hold& h : {Hold{"HoldDA", OPCTK_SUBCOMPID_DA, &IOPCTKManager::put_HoldDA,
                             &IOPCTKManager::get_HoldDA},
                        Hold{"HoldAE", OPCTK_SUBCOMPID_AE, &IOPCTKManager::put_HoldAE,
                             &IOPCTKManager::get_HoldAE}}) {
    SCOPED_TRACE(h.name);
    IOPCTKManager* m = manager.Get();
    VARIANT_BOOL held = VARIANT_TRUE;
    // A fresh manager holds nothing.
    EXPECT_EQ((m->*h.get)(&held), S_OK);
    EXPECT_EQ(held, VARIANT_FALSE);
    EXPECT_EQ((m->*h.put)(VARIANT_TRUE), S_OK);
    EXPECT_EQ((m->*h.put)(VARIANT_TRUE), S_OK);  // as it is: no second lock
    EXPECT_EQ(component->locks[h.id], 1);
    EXPECT_EQ((m->*h.get)(&held), S_OK);
    EXPECT_EQ(held, VARIANT_TRUE);
    // Held, the manager keeps a reference of its own besides the caller's.
    EXPECT_EQ(manager->AddRef(), 3u);
    // Gives back the probe reference that AddRef just took, so the count returns to the caller's
    // reference plus the hold's.
    manager->Release();
    EXPECT_EQ((m->*h.put)(VARIANT_FALSE), S_OK);
    // Clearing twice unlocks only once, so the count stays at zero and does not go below it.
    EXPECT_EQ((m->*h.put)(VARIANT_FALSE), S_OK);
    EXPECT_EQ(component->locks[h.id], 0);
    // With the hold cleared, only the caller's reference and this probe remain: 1 + 1 = 2.
    EXPECT_EQ(manager->AddRef(), 2u);
    manager->Release();
  }

  // Both held, ReleaseHolds gives both back.
  EXPECT_EQ(manager->put_HoldDA(VARIANT_TRUE), S_OK);
  EXPECT_EQ(manager->put_HoldAE(VARIANT_TRUE), S_OK);
  // Both holds are dropped in one call; the lock counts and the reference count then show that
  // both were given back.
  manager->ReleaseHolds();
  EXPECT_EQ(component->locks[OPCTK_SUBCOMPID_DA], 0);
  EXPECT_EQ(component->locks[OPCTK_SUBCOMPID_AE], 0);
  EXPECT_EQ(manager->AddRef(), 2u);
  manager->Release();
}

TEST(OPCManagerTest, AHoldThatCannotLockIsAnsweredAndStaysClear) {
  ComPtr<LockCountingComponent> component;
  ASSERT_EQ(CreateComObject(&component), S_OK);
  // Makes every lock request fail, so no hold can be taken.
  component->failLocks = E_FAIL;
  ComPtr<COPCManager> manager;
  ASSERT_EQ(CreateComObject(&manager, component.Get()), S_OK);
  // The lock failure is passed to the caller, and the hold flag stays false.
  EXPECT_EQ(manager->put_HoldDA(VARIANT_TRUE), E_FAIL);
  VARIANT_BOOL held = VARIANT_TRUE;
  EXPECT_EQ(manager->get_HoldDA(&held), S_OK);
  EXPECT_EQ(held, VARIANT_FALSE);
  EXPECT_EQ(manager->get_HoldDA(nullptr), E_POINTER);
}

TEST(OPCManagerTest, TheComponentManagerAnswersForTheComponent) {
  ComPtr<LockCountingComponent> component;
  ASSERT_EQ(CreateComObject(&component), S_OK);
  ComPtr<COPCManager> manager;
  ASSERT_EQ(CreateComObject(&manager, component.Get()), S_OK);
  ComPtr<IOPCTKComponentManager> administration;
  ASSERT_EQ(manager->GetComponentManager(administration.ReleaseAndGetAddressOf()), S_OK);

  BSTR name = nullptr;
  ASSERT_EQ(administration->GetApplicationName(&name), S_OK);
  EXPECT_EQ(BStrView(name), u"ZudaraVid");
  SysFreeString(name);
  ASSERT_EQ(administration->GetCompanyName(&name), S_OK);
  EXPECT_EQ(BStrView(name), u"Orvane");
  SysFreeString(name);
  // The shutdown request reaches the component's ShutdownRequest with its reason unchanged.
  EXPECT_EQ(administration->ShutdownOPCServerRequest(u"Maintenance"), S_OK);
  EXPECT_EQ(component->shutdownReason, u"Maintenance");
  DWORD bandWidth = 0;
  EXPECT_EQ(administration->get_BandWidth(&bandWidth), S_OK);
  EXPECT_EQ(bandWidth, 0xFFFFFFFFu);
  EXPECT_EQ(administration->ClearTagPerformanceCounts(), S_FALSE);
  EXPECT_EQ(administration->GetApplicationName(nullptr), E_POINTER);

  // Seeded with a non-null pointer, so the check proves that GetDAComponentManager writes null to
  // its output even while it fails with E_NOTIMPL.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(manager->GetDAComponentManager(&none), E_NOTIMPL);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
