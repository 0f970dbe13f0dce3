// What an AE client sees of the event server through its interfaces alone.
#include <optional>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaecategory.h"
#include "tests/aeclient/aeclient.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"

using aeclient::EventSink;
using aeclient::SeenCall;
using aeclient::SeenEvent;
using aeclient::kDigitalCondition;
using aeclient::kLevel;
using aeclient::kLevelRegister;
using aeclient::kLimitCondition;
using aeclient::kPlain;
using aeclient::kPump;
using aeclient::kPumpCoil;

namespace {

// The COM signatures take non-const strings; this const_cast only lets literals be passed, and the
// callee must not write through them.
LPWSTR W(const char16_t* text) { return const_cast<LPWSTR>(text); }

// Only VT_R8 yields a number, so comparing with std::nullopt checks that an attribute is not a
// double, as with an empty limit or neighbour.
std::optional<double> Number(const ComVariant& v) {
  if (v.Type() != VT_R8) return std::nullopt;
  return v.Get().dblVal;
}

// The first event of `source` from index `from` on that makes the condition enter `sub`
// (null: leave to normal).
int WaitRegion(EventSink& sink, const char16_t* source, size_t from, const char16_t* sub) {
  // With sub null the match is the first inactive event; otherwise it must be active with exactly
  // that sub-condition name.
  return sink.WaitForEvent(source, from, [&](const SeenEvent& e) {
    const bool active = (e.newState & OPC_CONDITION_ACTIVE) != 0;
    return sub == nullptr ? !active : active && e.subCondition == sub;
  });
}

}  // namespace

// Each step expects its event to be the very next one (index == from). Example: 15 lies between
// LoLo 10 and Lo 20, so LO is active with exceeded limit 20, next limit 10 and no previous one.
// The return-to-normal steps keep the last active severity (500 after LO, 600 after HI).
TEST_P(AEClientSuite, ALimitAlarmCrossesEveryRegionAsTheRegisterChanges) {
  Subscribe();
  WaitEvaluated(kLevel, kLimitCondition);
  // The start value 50 is normal, so evaluating it sends nothing.
  EXPECT_EQ(sink->EventCount(), 0u) << "a first value in the normal region sends nothing";
  struct Step {
    uint16_t value;
    const char16_t* sub;  // null: normal
    DWORD severity;
    const char16_t* message;
    std::optional<double> exceeded, next, prev;
  } steps[] = {
      {15, u"LO", 500, u"Line.Meter.Tank.Level Level low", 20, 10, std::nullopt},
      {10, u"LO_LO", 900, u"Line.Meter.Tank.Level Level very low", 10, std::nullopt, 20},
      {20, u"LO", 500, u"Line.Meter.Tank.Level Level low", 20, 10, std::nullopt},
      {50, nullptr, 500, u"Line.Meter.Tank.Level Normal", std::nullopt, std::nullopt,
       std::nullopt},
      {80, u"HI", 600, u"Line.Meter.Tank.Level Level high", 80, 90, std::nullopt},
      {95, u"HI_HI", 950, u"Line.Meter.Tank.Level Level very high", 90, std::nullopt, 80},
      {85, u"HI", 600, u"Line.Meter.Tank.Level Level high", 80, 90, std::nullopt},
      {50, nullptr, 600, u"Line.Meter.Tank.Level Normal", std::nullopt, std::nullopt,
       std::nullopt},
  };
  size_t from = 0;
  for (const Step& step : steps) {
    env.PutRegister(kLevelRegister, step.value);
    const int index = WaitRegion(*sink, kLevel, from, step.sub);
    ASSERT_GE(index, 0) << "no event for " << step.value;
    EXPECT_EQ(static_cast<size_t>(index), from) << "an event in between at " << step.value;
    const SeenEvent e = sink->Event(index);
    EXPECT_EQ(e.eventType, OPC_CONDITION_EVENT);
    EXPECT_EQ(e.category, OPCTK_CATEGORY_LIMIT);
    EXPECT_EQ(e.condition, kLimitCondition);
    EXPECT_EQ(e.severity, step.severity) << step.value;
    EXPECT_EQ(e.message, step.message);
    EXPECT_TRUE(e.changeMask & OPC_CHANGE_ATTRIBUTE);
    ASSERT_EQ(e.attributes.size(), 6u);
    // The indices follow Subscribe's limit list: current value, exceeded limit, next limit,
    // previous limit, deadband, loop description; the definition sets no deadband, so it is 0.
    EXPECT_EQ(Number(e.attributes[0]), step.value);
    EXPECT_EQ(Number(e.attributes[1]), step.exceeded) << step.value;
    EXPECT_EQ(Number(e.attributes[2]), step.next) << step.value;
    EXPECT_EQ(Number(e.attributes[3]), step.prev) << step.value;
    EXPECT_EQ(Number(e.attributes[4]), 0.0);
    ASSERT_EQ(e.attributes[5].Type(), VT_BSTR);
    EXPECT_EQ(std::u16string(e.attributes[5].Get().bstrVal), u"Tank level");
    from = index + 1;
  }
  // 77 is the client handle Subscribe passed to CreateEventSubscription.
  for (const SeenCall& call : sink->Calls()) EXPECT_EQ(call.clientHandle, 77u);
}

TEST_P(AEClientSuite, OnlyGoodValuesAreEvaluatedASilentStationNeverRaisesLoLo) {
  // 5 would be LO_LO, but the slave goes silent first, so the value must not be evaluated until
  // the station answers.
  env.PutRegister(kLevelRegister, 5);
  env.Bus().SetBehaviour(1, zvtest::SlaveBehaviour{.silent = true});
  Subscribe();
  // A DA client sees the communication failure the alarm group sees.
  ComPtr<IOPCServer> da;
  ASSERT_EQ(GetParam()->CreateDAServer(da.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCItemMgt> items;
  OPCHANDLE group = 0;
  DWORD rate = 0;
  ASSERT_EQ(da->AddGroup(u"watch", TRUE, 50, 1, nullptr, nullptr, 0, &group, &rate,
                         IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.ReleaseAndGetAddressOf())),
            S_OK);
  OPCITEMDEF def{};
  def.szAccessPath = W(u"");
  def.szItemID = W(kLevel);
  def.bActive = TRUE;
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(items->AddItems(1, &def, &results, &errors), S_OK);
  const OPCHANDLE handle = results[0].hServer;
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  ComPtr<IOPCSyncIO> io;
  ASSERT_EQ(items.As(&io), S_OK);
  bool failed = false;
  // Reads the DA cache every 50 ms, up to 200 times (10 s), until Level shows a communication
  // failure.
  for (int i = 0; i < 200 && !failed; ++i) {
    OPCITEMSTATE* states = nullptr;
    HRESULT* readErrors = nullptr;
    OPCHANDLE h = handle;
    if (SUCCEEDED(io->Read(OPC_DS_CACHE, 1, &h, &states, &readErrors))) {
      failed = states[0].wQuality == OPC_QUALITY_COMM_FAILURE;
      (void)VariantClear(&states[0].vDataValue);
    }
    CoTaskMemFree(states);
    CoTaskMemFree(readErrors);
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(failed) << "the station never looked silent";
  // Several of the alarm group's updates later, the condition is unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  OPCCONDITIONSTATE* state = ConditionState(kLevel, kLimitCondition);
  ASSERT_NE(state, nullptr);
  // Enabled and acknowledged but not active: the bad-quality value has not raised LO_LO.
  EXPECT_EQ(state->wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
  FreeConditionState(state);
  EXPECT_EQ(sink->EventCount(), 0u);
  // The station answers again: its value 5 is LO_LO now.
  env.Bus().SetBehaviour(1, {});
  // From 0, since the silent period sent no events.
  EXPECT_GE(WaitRegion(*sink, kLevel, 0, u"LO_LO"), 0);
  (void)da->RemoveGroup(group, TRUE);
}

TEST_P(AEClientSuite, ADigitalAlarmIsActiveWhileTheCoilDiffersFromItsNormalState) {
  Subscribe();
  // The coil's normal state is false, so true makes the condition active.
  WaitEvaluated(kPump, kDigitalCondition);
  env.PutCoil(kPumpCoil, true);
  const int on = WaitRegion(*sink, kPump, 0, kDigitalCondition);
  ASSERT_GE(on, 0);
  const SeenEvent e = sink->Event(on);
  EXPECT_EQ(e.category, OPCTK_CATEGORY_DIGITAL);
  EXPECT_EQ(e.condition, kDigitalCondition);
  EXPECT_EQ(e.severity, 700u);
  EXPECT_EQ(e.message, u"Line.Meter.Pump Pump running");
  EXPECT_TRUE(e.ackRequired);
  EXPECT_EQ(e.newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
  // The order matches Subscribe's digital list: normal state, current value, loop description,
  // acknowledgement comment.
  ASSERT_EQ(e.attributes.size(), 4u);
  EXPECT_EQ(e.attributes[0].Type(), VT_BOOL);
  EXPECT_EQ(e.attributes[0].Get().boolVal, VARIANT_FALSE);
  EXPECT_EQ(e.attributes[1].Get().boolVal, VARIANT_TRUE);
  EXPECT_EQ(std::u16string(e.attributes[2].Get().bstrVal), u"Pump");
  env.PutCoil(kPumpCoil, false);
  const int off = WaitRegion(*sink, kPump, on + 1, nullptr);
  ASSERT_GE(off, 0);
  // The sub-condition requires acknowledgement, so returning to normal does not set ACKED.
  EXPECT_FALSE(sink->Event(off).newState & OPC_CONDITION_ACKED) << "still to be acknowledged";
}

TEST_P(AEClientSuite, AcknowledgementRules) {
  Subscribe();
  WaitEvaluated(kLevel, kLimitCondition);
  env.PutRegister(kLevelRegister, 85);
  // 85 lies in HI and 95 in HI_HI; each activation carries its own active time, which
  // acknowledgements must name.
  const int hi = WaitRegion(*sink, kLevel, 0, u"HI");
  ASSERT_GE(hi, 0);
  const SeenEvent hiEvent = sink->Event(hi);
  EXPECT_TRUE(hiEvent.ackRequired);
  env.PutRegister(kLevelRegister, 95);
  const int hihi = WaitRegion(*sink, kLevel, hi + 1, u"HI_HI");
  ASSERT_GE(hihi, 0);
  FILETIME hihiTime = sink->Event(hihi).activeTime;

  {
    TraceCapture capture;
    HRESULT* errors = nullptr;
    LPWSTR sources[] = {W(kLevel)};
    LPWSTR conditions[] = {W(kLimitCondition)};
    DWORD cookies[] = {0};
    // dwCount 0 and a null acknowledger are each rejected as a whole, and each rejection leaves a
    // server trace.
    EXPECT_EQ(server->AckCondition(0, W(u"op"), W(u""), sources, conditions, &hihiTime, cookies,
                                   &errors),
              E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture, "IOPCEventServer::AckCondition: unexpected dwCount argument");
    EXPECT_EQ(server->AckCondition(1, nullptr, W(u""), sources, conditions, &hihiTime, cookies,
                                   &errors),
              E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture,
                        "IOPCEventServer::AckCondition: unexpected szAcknowledgerID argument");
  }
  // The HI activation is not the latest; an unknown condition; then the right one.
  LPWSTR sources[] = {W(kLevel), W(kLevel), W(kLevel)};
  LPWSTR conditions[] = {W(kLimitCondition), W(u"NO_SUCH"), W(kLimitCondition)};
  FILETIME times[] = {hiEvent.activeTime, hihiTime, hihiTime};
  DWORD cookies[] = {0, 0, 0};
  HRESULT* errors = nullptr;
  // The items are checked one by one: the HI time is no longer the latest activation
  // (OPC_E_INVALIDTIME), NO_SUCH is unknown (E_INVALIDARG), and the third succeeds; mixed results
  // give S_FALSE.
  EXPECT_EQ(server->AckCondition(3, W(u"operator"), W(u"on it"), sources, conditions, times,
                                 cookies, &errors),
            S_FALSE);
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors[0], OPC_E_INVALIDTIME);
  EXPECT_EQ(errors[1], E_INVALIDARG);
  EXPECT_EQ(errors[2], S_OK);
  CoTaskMemFree(errors);
  // The acknowledgement event changes only the ack state; the condition stays active in HI_HI.
  const int ack = sink->WaitForEvent(
      kLevel, hihi + 1, [](const SeenEvent& e) { return e.changeMask == OPC_CHANGE_ACK_STATE; });
  ASSERT_GE(ack, 0);
  const SeenEvent ackEvent = sink->Event(ack);
  EXPECT_EQ(ackEvent.newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
  EXPECT_EQ(ackEvent.actor, u"operator");
  EXPECT_EQ(ackEvent.subCondition, u"HI_HI");

  // Acknowledging again reports OPC_S_ALREADYACKED for that item, and the call returns S_FALSE.
  EXPECT_EQ(server->AckCondition(1, W(u"operator"), W(u""), &sources[2], &conditions[2],
                                 &hihiTime, cookies, &errors),
            S_FALSE);
  EXPECT_EQ(errors[0], OPC_S_ALREADYACKED);
  CoTaskMemFree(errors);

  OPCCONDITIONSTATE* state = ConditionState(kLevel, kLimitCondition);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(std::u16string(state->szAcknowledgerID), u"operator");
  EXPECT_EQ(std::u16string(state->szComment), u"on it");
  EXPECT_EQ(std::u16string(state->szActiveSubCondition), u"HI_HI");
  EXPECT_EQ(state->dwASCSeverity, 950u);
  // The sub-condition arrays follow the definition order LoLo, Lo, Hi, HiHi: index 1 is LO with
  // severity 500, and index 3 carries the HiHi message as its description.
  ASSERT_EQ(state->dwNumSCs, 4u);
  EXPECT_EQ(std::u16string(state->pszSCNames[0]), u"LO_LO");
  EXPECT_EQ(std::u16string(state->pszSCDescriptions[3]), u"Level very high");
  EXPECT_EQ(state->pdwSCSeverities[1], 500u);
  FreeConditionState(state);
}

TEST_P(AEClientSuite, ConditionsAreEnabledAndDisabledBySourceAndByArea) {
  Subscribe();
  WaitEvaluated(kLevel, kLimitCondition);
  env.PutRegister(kLevelRegister, 85);
  const int hi = WaitRegion(*sink, kLevel, 0, u"HI");
  ASSERT_GE(hi, 0);

  LPWSTR level[] = {W(kLevel)};
  ASSERT_EQ(server->DisableConditionBySource(1, level), S_OK);
  // Disabling sends an event carrying the enable-state change; the test expects only ACKED in its
  // new state.
  const int off = sink->WaitForEvent(kLevel, hi + 1, [](const SeenEvent& e) {
    return (e.changeMask & OPC_CHANGE_ENABLE_STATE) != 0;
  });
  ASSERT_GE(off, 0);
  EXPECT_EQ(sink->Event(off).newState, OPC_CONDITION_ACKED);

  ComPtr<IOPCEventServer2> server2;
  ASSERT_EQ(server.As(&server2), S_OK);
  LPWSTR names[] = {W(kLevel), W(kPump), W(u"Line.Nothing")};
  BOOL* enabled = nullptr;
  BOOL* effective = nullptr;
  HRESULT* errors = nullptr;
  // The unknown third source gets E_INVALIDARG while the others succeed, hence S_FALSE; Pump is
  // still enabled.
  ASSERT_EQ(server2->GetEnableStateBySource(3, names, &enabled, &effective, &errors), S_FALSE);
  EXPECT_FALSE(enabled[0]);
  EXPECT_TRUE(enabled[1]);
  EXPECT_EQ(errors[2], E_INVALIDARG);
  CoTaskMemFree(enabled);
  CoTaskMemFree(effective);
  CoTaskMemFree(errors);

  // While disabled the value moves and nothing is sent.
  const size_t before = sink->EventCount();
  // 5 would be LO_LO, but while the condition is disabled no event may arrive within 400 ms.
  env.PutRegister(kLevelRegister, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(sink->EventCount(), before);

  // An unknown area refuses the whole call; the area above both sources enables the level.
  LPWSTR unknown[] = {W(u"Line.Meter"), W(u"Elsewhere")};
  // The plain call refuses everything for one unknown area, while the version with errors enables
  // Line.Meter and flags Elsewhere.
  EXPECT_EQ(server->EnableConditionByArea(2, unknown), E_INVALIDARG);
  ASSERT_EQ(server2->EnableConditionByArea2(2, unknown, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], E_INVALIDARG);
  CoTaskMemFree(errors);
  // Enabled again, the condition takes up the value (with the enable-state change when the
  // group saw it while disabled, which the evaluation's own tests show exactly).
  ASSERT_GE(WaitRegion(*sink, kLevel, before, u"LO_LO"), 0);

  LPWSTR areas[] = {W(u"Line"), W(u"Line.Meter.Tank"), W(u"Line.Meter.Tank.Level")};
  // Line and Line.Meter.Tank are areas; the Level source is rejected as an area, so the call
  // returns S_FALSE.
  ASSERT_EQ(server2->DisableConditionByArea2(3, areas, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], S_OK);
  EXPECT_EQ(errors[2], E_INVALIDARG) << "a source is not an area";
  CoTaskMemFree(errors);
  // Only the two real areas are queried, so every item succeeds.
  ASSERT_EQ(server2->GetEnableStateByArea(2, areas, &enabled, &effective, &errors), S_OK);
  EXPECT_FALSE(enabled[0]);
  EXPECT_FALSE(enabled[1]);
  CoTaskMemFree(enabled);
  CoTaskMemFree(effective);
  CoTaskMemFree(errors);
  // Pump lies under Line, so disabling that area also disables the digital condition.
  OPCCONDITIONSTATE* state = ConditionState(kPump, kDigitalCondition);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->wState & OPC_CONDITION_ENABLED);
  FreeConditionState(state);
}

TEST_P(AEClientSuite, RefreshSendsTheActiveAndUnacknowledgedConditions) {
  Subscribe();
  WaitEvaluated(kLevel, kLimitCondition);
  WaitEvaluated(kPump, kDigitalCondition);
  env.PutRegister(kLevelRegister, 85);
  ASSERT_GE(WaitRegion(*sink, kLevel, 0, u"HI"), 0);

  // A mismatched cookie is rejected, and cancelling with no refresh running fails.
  EXPECT_EQ(subscription->Refresh(cookie + 100), E_INVALIDARG);
  EXPECT_EQ(subscription->CancelRefresh(cookie), E_FAIL);
  // Holding before Refresh parks the first refresh call inside OnEvent, so the refresh is
  // certainly running when the next calls are made.
  sink->Hold();
  ASSERT_EQ(subscription->Refresh(cookie), S_OK);
  ASSERT_TRUE(sink->WaitHeld());
  // While a refresh runs, both a second Refresh and SetFilter answer OPC_E_BUSY.
  EXPECT_EQ(subscription->Refresh(cookie), OPC_E_BUSY);
  EXPECT_EQ(subscription->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr),
            OPC_E_BUSY);
  sink->Unhold();
  ASSERT_TRUE(sink->WaitFor([](const std::vector<SeenCall>& calls) {
    return !calls.empty() && calls.back().lastRefresh;
  }));
  const std::vector<SeenCall> calls = sink->Calls();
  const SeenCall& refresh = calls.back();
  EXPECT_TRUE(refresh.refresh);
  // Pump is inactive and acknowledged, so only the Level HI condition is sent.
  ASSERT_EQ(refresh.events.size(), 1u) << "only the level is active or unacknowledged";
  EXPECT_EQ(refresh.events[0].source, kLevel);
  EXPECT_EQ(refresh.events[0].subCondition, u"HI");
  EXPECT_EQ(refresh.events[0].attributes.size(), 6u);

  // The refresh runs until its last call has returned; then the filter may change again.
  LPWSTR pump[] = {W(kPump)};
  HRESULT filtered = OPC_E_BUSY;
  // Retries every 25 ms, up to 400 times (10 s), until the refresh has ended; the new filter keeps
  // only the Pump source.
  for (int i = 0; i < 400 && filtered == OPC_E_BUSY; ++i) {
    filtered = subscription->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 1, pump);
    if (filtered == OPC_E_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(filtered, S_OK);
  // An empty refresh still carries the last-refresh flag.
  const size_t count = sink->Calls().size();
  // Pump is inactive and acknowledged, so this refresh has no events, yet one call must still
  // arrive with both refresh flags set.
  ASSERT_EQ(subscription->Refresh(cookie), S_OK);
  ASSERT_TRUE(sink->WaitFor([&](const std::vector<SeenCall>& c) { return c.size() > count; }));
  const SeenCall empty = std::move(sink->Calls()[count]);
  EXPECT_TRUE(empty.refresh);
  EXPECT_TRUE(empty.lastRefresh);
  EXPECT_TRUE(empty.events.empty());
}

TEST_P(AEClientSuite, StateRevision) {
  struct Case {
    DWORD bufferTime, maxSize;
    DWORD revisedTime, revisedSize;
    HRESULT expected;
  } cases[] = {
      {0, 0, 50, 10000, OPC_S_INVALIDMAXSIZE},   // both revised: the size wins
      {40, 100, 50, 100, OPC_S_INVALIDBUFFERTIME},
      {1000, 20000, 1000, 10000, OPC_S_INVALIDMAXSIZE},
      {50, 10000, 50, 10000, S_OK},
      {250, 1, 250, 1, S_OK},
  };
  for (const Case& c : cases) {
    ComPtr<IOPCEventSubscriptionMgt> made;
    DWORD revisedTime = 0, revisedSize = 0;
    EXPECT_EQ(server->CreateEventSubscription(FALSE, c.bufferTime, c.maxSize, 5,
                                              IID_IOPCEventSubscriptionMgt,
                                              reinterpret_cast<LPUNKNOWN*>(made.ReleaseAndGetAddressOf()),
                                              &revisedTime, &revisedSize),
              c.expected)
        << c.bufferTime << "/" << c.maxSize;
    EXPECT_EQ(revisedTime, c.revisedTime);
    EXPECT_EQ(revisedSize, c.revisedSize);
    ASSERT_TRUE(made);
    // SetState revises the same way; absent values stay as they are.
    DWORD time = c.bufferTime, size = c.maxSize;
    BOOL active = TRUE;
    EXPECT_EQ(made->SetState(&active, &time, &size, 9, &revisedTime, &revisedSize), c.expected);
    // Null pointers leave the state unchanged but still report the current revised values.
    EXPECT_EQ(made->SetState(nullptr, nullptr, nullptr, 9, &revisedTime, &revisedSize), S_OK);
    EXPECT_EQ(revisedTime, c.revisedTime);
    EXPECT_EQ(revisedSize, c.revisedSize);
    BOOL gotActive = FALSE;
    DWORD gotTime = 0, gotSize = 0;
    OPCHANDLE handle = 0;
    ASSERT_EQ(made->GetState(&gotActive, &gotTime, &gotSize, &handle), S_OK);
    EXPECT_TRUE(gotActive);
    EXPECT_EQ(gotTime, c.revisedTime);
    EXPECT_EQ(gotSize, c.revisedSize);
    EXPECT_EQ(handle, 9u);
  }
  ComPtr<IOPCEventSubscriptionMgt> made;
  DWORD revisedTime = 0, revisedSize = 0;
  ASSERT_EQ(server->CreateEventSubscription(TRUE, 100, 10, 1, IID_IOPCEventSubscriptionMgt,
                                            reinterpret_cast<LPUNKNOWN*>(made.ReleaseAndGetAddressOf()),
                                            &revisedTime, &revisedSize),
            S_OK);
  TraceCapture capture;
  DWORD time = 100;
  // A null revised-time pointer is refused even though only the time changes.
  EXPECT_EQ(made->SetState(nullptr, &time, nullptr, 1, nullptr, &revisedSize), E_INVALIDARG);
  EXPECT_SERVER_TRACE(capture, "IOPCEventSubscriptionMgt::SetState: unexpected NULL argument");
  ComPtr<IUnknown> none;
  // The subscription does not support IOPCItemMgt, so creation fails with E_NOINTERFACE.
  EXPECT_EQ(server->CreateEventSubscription(TRUE, 100, 10, 1, IID_IOPCItemMgt,
                                            none.ReleaseAndGetAddressOf(), &revisedTime,
                                            &revisedSize),
            E_NOINTERFACE);
  // Keep-alive: below the minimum it is revised; 0 turns it off.
  ComPtr<IOPCEventSubscriptionMgt2> made2;
  ASSERT_EQ(made.As(&made2), S_OK);
  DWORD keepAlive = 0;
  // 10 is below the minimum and is revised up to 50; 0 is accepted and reads back as 0.
  EXPECT_EQ(made2->SetKeepAlive(10, &keepAlive), OPC_S_INVALIDKEEPALIVETIME);
  EXPECT_EQ(keepAlive, 50u);
  EXPECT_EQ(made2->SetKeepAlive(0, &keepAlive), S_OK);
  EXPECT_EQ(made2->GetKeepAlive(&keepAlive), S_OK);
  EXPECT_EQ(keepAlive, 0u);
}

TEST_P(AEClientSuite, FilterChecks) {
  Subscribe();
  DWORD categories[] = {OPCTK_CATEGORY_LIMIT};
  DWORD unknown[] = {0x12345678};
  LPWSTR areas[] = {W(u"Line.Meter.Tank")};
  struct Case {
    DWORD low, high, numCategories;
    DWORD* categories;
    DWORD numAreas;
    LPWSTR* areas;
    DWORD numSources;
    LPWSTR* sources;
    HRESULT expected;
    const char* trace;
  } cases[] = {
      {1, 1001, 0, nullptr, 0, nullptr, 0, nullptr, E_INVALIDARG,
       "IOPCEventSubscriptionMgt::SetFilter: dwHighSeverity is greater than 1000"},
      {0, 1000, 0, nullptr, 0, nullptr, 0, nullptr, E_INVALIDARG,
       "IOPCEventSubscriptionMgt::SetFilter: dwLowSeverity is 0"},
      {600, 500, 0, nullptr, 0, nullptr, 0, nullptr, E_INVALIDARG,
       "IOPCEventSubscriptionMgt::SetFilter: dwLowSeverity is greater than dwHighSeverity"},
      {1, 1000, 1, unknown, 0, nullptr, 0, nullptr, E_INVALIDARG,
       "IOPCEventSubscriptionMgt::SetFilter: invalid dwEventCategory"},
      {1, 1000, 1, nullptr, 0, nullptr, 0, nullptr, E_INVALIDARG,
       "IOPCEventSubscriptionMgt::SetFilter: pdwEventCategories is NULL while dwNumCategories "
       "is not 0"},
      {1, 1000, 0, nullptr, 2, nullptr, 0, nullptr, E_INVALIDARG,
       "IOPCEventSubscriptionMgt::SetFilter: pszAreaList is NULL while dwNumAreas is not 0"},
      {1, 1000, 0, nullptr, 0, nullptr, 1, nullptr, E_INVALIDARG,
       "IOPCEventSubscriptionMgt::SetFilter: pszSourceList is NULL while dwNumSources is not 0"},
      {1, 1000, 0, nullptr, 0, nullptr, 0, nullptr, S_OK, nullptr},
      {550, 700, 1, categories, 1, areas, 0, nullptr, S_OK, nullptr},
  };
  // Every case gets a fresh TraceCapture, so each expected trace is matched only against its own
  // call; rejected filters leave the previous filter in place.
  for (const Case& c : cases) {
    TraceCapture capture;
    EXPECT_EQ(subscription->SetFilter(OPC_ALL_EVENTS, c.numCategories, c.categories, c.low,
                                      c.high, c.numAreas, c.areas, c.numSources, c.sources),
              c.expected)
        << (c.trace != nullptr ? c.trace : "success");
    if (c.trace != nullptr) {
      EXPECT_SERVER_TRACE(capture, c.trace);
    }
  }
  // The last filter holds: limit events of severities 550..700 below the tank.
  DWORD type = 0, numCategories = 0, low = 0, high = 0, numAreas = 0, numSources = 0;
  DWORD* gotCategories = nullptr;
  LPWSTR* gotAreas = nullptr;
  LPWSTR* gotSources = nullptr;
  ASSERT_EQ(subscription->GetFilter(&type, &numCategories, &gotCategories, &low, &high, &numAreas,
                                    &gotAreas, &numSources, &gotSources),
            S_OK);
  EXPECT_EQ(type, OPC_ALL_EVENTS);
  ASSERT_EQ(numCategories, 1u);
  EXPECT_EQ(gotCategories[0], OPCTK_CATEGORY_LIMIT);
  EXPECT_EQ(low, 550u);
  EXPECT_EQ(high, 700u);
  ASSERT_EQ(numAreas, 1u);
  EXPECT_EQ(std::u16string(gotAreas[0]), u"Line.Meter.Tank");
  EXPECT_EQ(numSources, 0u);
  CoTaskMemFree(gotCategories);
  CoTaskMemFree(gotAreas[0]);
  CoTaskMemFree(gotAreas);

  WaitEvaluated(kLevel, kLimitCondition);
  WaitEvaluated(kPump, kDigitalCondition);
  // Pump at 700 is within the severity range but outside the Limit category; Level LO at 500 is
  // below 550.
  env.PutCoil(kPumpCoil, true);         // digital, 700: another category
  env.PutRegister(kLevelRegister, 15);  // LO, 500: below the severity range
  OPCCONDITIONSTATE* state = nullptr;
  // Polls every 25 ms, up to 400 times, until both conditions are active, so their filtered events
  // have already been generated before HI is set.
  for (int i = 0; i < 400; ++i) {
    state = ConditionState(kPump, kDigitalCondition);
    const bool pumpActive = state != nullptr && (state->wState & OPC_CONDITION_ACTIVE);
    FreeConditionState(state);
    state = ConditionState(kLevel, kLimitCondition);
    const bool levelActive = state != nullptr && (state->wState & OPC_CONDITION_ACTIVE);
    FreeConditionState(state);
    if (pumpActive && levelActive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  env.PutRegister(kLevelRegister, 85);  // HI, 600: passes
  const int hi = WaitRegion(*sink, kLevel, 0, u"HI");
  ASSERT_GE(hi, 0);
  // Index 0 means none of the earlier events passed the filter.
  EXPECT_EQ(hi, 0) << "the filtered events never arrived";
}

TEST_P(AEClientSuite, WithMaximumSizeThreeAFourthEventSendsTheFirstThreeAtOnce) {
  // With a 60 s buffer time, only reaching the size limit of 3 can trigger a send.
  Subscribe(60000, 3);  // the buffer time never comes in this test
  // A live condition (and a line at rest: a stop in the middle of the first exchange has left
  // the station unreachable for the next test).
  WaitEvaluated(kLevel, kLimitCondition);
  LPWSTR level[] = {W(kLevel)};
  // Each toggle produces one event: disable, enable and disable fill the buffer of three, and
  // nothing is sent yet.
  ASSERT_EQ(server->DisableConditionBySource(1, level), S_OK);
  ASSERT_EQ(server->EnableConditionBySource(1, level), S_OK);
  ASSERT_EQ(server->DisableConditionBySource(1, level), S_OK);
  EXPECT_TRUE(sink->Calls().empty());
  // The fourth event makes the server send the three buffered events synchronously, so Calls sees
  // them as soon as this call returns.
  ASSERT_EQ(server->EnableConditionBySource(1, level), S_OK);
  const std::vector<SeenCall> calls = sink->Calls();
  ASSERT_EQ(calls.size(), 1u) << "the fourth event sent the full buffer on the caller's thread";
  ASSERT_EQ(calls[0].events.size(), 3u);
  EXPECT_FALSE(calls[0].events[0].newState & OPC_CONDITION_ENABLED);
  EXPECT_TRUE(calls[0].events[1].newState & OPC_CONDITION_ENABLED);
  EXPECT_FALSE(calls[0].events[2].newState & OPC_CONDITION_ENABLED);
}

TEST_P(AEClientSuite, ReturnedAttributesAreTheSelectedOnesInTheirOrder) {
  Subscribe();
  TraceCapture capture;
  DWORD ids[] = {OPCTK_ATTR_LOOP_DESC, OPCTK_ATTR_CV};
  DWORD wrong[] = {OPCTK_ATTR_CV, OPCTK_ATTR_NORMAL_STATE};
  // The three refusals are an unknown category, null IDs, and NORMAL_STATE, which is not a Limit
  // attribute.
  EXPECT_EQ(subscription->SelectReturnedAttributes(0x1234, 2, ids), E_INVALIDARG);
  EXPECT_SERVER_TRACE(
      capture, "IOPCEventSubscriptionMgt::SelectReturnedAttributes: invalid dwEventCategory");
  EXPECT_EQ(subscription->SelectReturnedAttributes(OPCTK_CATEGORY_LIMIT, 2, nullptr), E_INVALIDARG);
  EXPECT_SERVER_TRACE(
      capture,
      "IOPCEventSubscriptionMgt::SelectReturnedAttributes: Unexpected NULL dwAttributeIDs");
  EXPECT_EQ(subscription->SelectReturnedAttributes(OPCTK_CATEGORY_LIMIT, 2, wrong), E_INVALIDARG);
  EXPECT_SERVER_TRACE(capture,
                      "IOPCEventSubscriptionMgt::SelectReturnedAttributes: At least "
                      "one invalid value in dwAttributeIDs");
  // The selection order is kept as given (loop description, then current value), not the server's
  // own order.
  ASSERT_EQ(subscription->SelectReturnedAttributes(OPCTK_CATEGORY_LIMIT, 2, ids), S_OK);
  DWORD count = 0;
  DWORD* got = nullptr;
  ASSERT_EQ(subscription->GetReturnedAttributes(OPCTK_CATEGORY_LIMIT, &count, &got), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(got[0], OPCTK_ATTR_LOOP_DESC);
  EXPECT_EQ(got[1], OPCTK_ATTR_CV);
  CoTaskMemFree(got);

  WaitEvaluated(kLevel, kLimitCondition);
  env.PutRegister(kLevelRegister, 15);
  const int lo = WaitRegion(*sink, kLevel, 0, u"LO");
  ASSERT_GE(lo, 0);
  const SeenEvent e = sink->Event(lo);
  ASSERT_EQ(e.attributes.size(), 2u);
  EXPECT_EQ(std::u16string(e.attributes[0].Get().bstrVal), u"Tank level");
  EXPECT_EQ(Number(e.attributes[1]), 15.0);
}

TEST_P(AEClientSuite, TheServerPublishesItsCategoriesConditionsAndAreas) {
  DWORD mask = 0;
  ASSERT_EQ(server->QueryAvailableFilters(&mask), S_OK);
  EXPECT_EQ(mask, 0x1Fu);
  {
    TraceCapture capture;
    EXPECT_EQ(server->QueryAvailableFilters(nullptr), E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture, "IOPCEventServer::QueryAvailableFilters: pdwFilterMask = NULL");
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* texts = nullptr;
    EXPECT_EQ(server->QueryEventCategories(0, &count, &ids, &texts), E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture, "IOPCEventServer::QueryEventCategories: dwEventType = 0");
    EXPECT_EQ(server->QueryConditionNames(0x42, &count, &texts), E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture, "IOPCEventServer::QueryConditionNames: unknown dwEventCategory");
    EXPECT_EQ(server->QuerySubConditionNames(W(u"NONE"), &count, &texts), E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture,
                        "IOPCEventServer::QuerySubConditionNames: unknown szConditionName");
    VARTYPE* types = nullptr;
    EXPECT_EQ(server->QueryEventAttributes(0x42, &count, &ids, &texts, &types), E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture, "IOPCEventServer::QueryEventAttributes: unknown dwEventCategory");
    OPCCONDITIONSTATE* state = nullptr;
    EXPECT_EQ(server->GetConditionState(W(kPlain), W(kLimitCondition), 0, nullptr, &state),
              E_INVALIDARG);
    EXPECT_SERVER_TRACE(
        capture, "IOPCEventServer::GetConditionState: invalid szSource or/and szConditionName");
    EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
    EXPECT_SERVER_TRACE(capture, "IOPCEventServer::GetStatus: unexpected NULL argument");
  }
  auto strings = [](DWORD count, LPWSTR* texts) {
    std::vector<std::u16string> out;
    for (DWORD i = 0; i < count; ++i) {
      out.emplace_back(texts[i]);
      CoTaskMemFree(texts[i]);
    }
    CoTaskMemFree(texts);
    return out;
  };
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* texts = nullptr;
  ASSERT_EQ(server->QueryEventCategories(OPC_ALL_EVENTS, &count, &ids, &texts), S_OK);
  // All nine categories must come in this exact order; the second one is named "Limit".
  ASSERT_EQ(count, 9u);
  const DWORD order[] = {0xEC000102, 0xEC000100, 0xEC000101, 0xEC000008, 0xEC000009,
                         0xEC00000A, 0xEC000007, 0xEC000006, 0xEC000005};
  for (DWORD i = 0; i < 9; ++i) EXPECT_EQ(ids[i], order[i]);
  CoTaskMemFree(ids);
  EXPECT_EQ(strings(count, texts)[1], u"Limit");
  // Only three of the categories are simple-event categories.
  ASSERT_EQ(server->QueryEventCategories(OPC_SIMPLE_EVENT, &count, &ids, &texts), S_OK);
  EXPECT_EQ(count, 3u);
  CoTaskMemFree(ids);
  (void)strings(count, texts);

  // The test expects exactly these three condition names, in this order.
  ASSERT_EQ(server->QueryConditionNames(OPCTK_CATEGORY_LIMIT, &count, &texts), S_OK);
  EXPECT_EQ(strings(count, texts),
            (std::vector<std::u16string>{u"ALARM_ACTIVE", u"DIGITAL_EXCEPTION", u"LIMIT_EXCEEDED"}));
  ASSERT_EQ(server->QuerySubConditionNames(W(kLimitCondition), &count, &texts), S_OK);
  EXPECT_EQ(strings(count, texts),
            (std::vector<std::u16string>{u"LO_LO", u"LO", u"HI", u"HI_HI"}));
  // Pump's only condition is the digital one from its definition.
  ASSERT_EQ(server->QuerySourceConditions(W(kPump), &count, &texts), S_OK);
  EXPECT_EQ(strings(count, texts), std::vector<std::u16string>{kDigitalCondition});
  VARTYPE* types = nullptr;
  ASSERT_EQ(server->QueryEventAttributes(OPCTK_CATEGORY_DIGITAL, &count, &ids, &texts, &types),
            S_OK);
  // Digital events have four attributes: the normal state is VT_BOOL, the third is VT_BSTR, and
  // the fourth is named "ACK COMMENT".
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(ids[0], OPCTK_ATTR_NORMAL_STATE);
  EXPECT_EQ(types[0], VT_BOOL);
  EXPECT_EQ(types[2], VT_BSTR);
  CoTaskMemFree(ids);
  CoTaskMemFree(types);
  EXPECT_EQ(strings(count, texts)[3], u"ACK COMMENT");

  OPCEVENTSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server->GetStatus(&status), S_OK);
  EXPECT_EQ(status->dwServerState, OPCAE_STATUS_RUNNING);
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);

  ComPtr<IOPCCommon> common;
  ASSERT_EQ(server.As(&common), S_OK);
  LPWSTR text = nullptr;
  ASSERT_EQ(common->GetErrorString(MakeHResult(0xC0040203), &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"The string was not recognized as an area name.");
  CoTaskMemFree(text);
}

TEST_P(AEClientSuite, TheAreaBrowserWalksTheBranchesAboveTheSources) {
  ComPtr<IOPCEventAreaBrowser> browser;
  ASSERT_EQ(server->CreateAreaBrowser(IID_IOPCEventAreaBrowser,
                                      reinterpret_cast<LPUNKNOWN*>(browser.ReleaseAndGetAddressOf())),
            S_OK);
  auto list = [&](OPCAEBROWSETYPE type, const char16_t* filter = u"") {
    std::vector<std::u16string> names;
    ComPtr<IEnumString> e;
    EXPECT_TRUE(SUCCEEDED(browser->BrowseOPCAreas(type, filter, e.ReleaseAndGetAddressOf())));
    LPOLESTR name = nullptr;
    ULONG fetched = 0;
    while (e && e->Next(1, &name, &fetched) == S_OK) {
      names.emplace_back(name);
      CoTaskMemFree(name);
    }
    return names;
  };
  // The root holds only the Line area and no sources.
  EXPECT_EQ(list(OPC_AREA), std::vector<std::u16string>{u"Line"});
  EXPECT_TRUE(list(OPC_SOURCE).empty());
  ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_DOWN, u"Line"), S_OK);
  ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_DOWN, u"Meter"), S_OK);
  EXPECT_EQ(list(OPC_AREA), std::vector<std::u16string>{u"Tank"});
  // Plain has no alarm definition, so it is not a source; the filter X* matches nothing.
  EXPECT_EQ(list(OPC_SOURCE), std::vector<std::u16string>{u"Pump"}) << "Plain has no alarm";
  EXPECT_TRUE(list(OPC_SOURCE, u"X*").empty());
  LPWSTR qualified = nullptr;
  ASSERT_EQ(browser->GetQualifiedAreaName(u"Tank", &qualified), S_OK);
  EXPECT_EQ(std::u16string(qualified), u"Line.Meter.Tank");
  CoTaskMemFree(qualified);
  ASSERT_EQ(browser->GetQualifiedSourceName(u"Pump", &qualified), S_OK);
  EXPECT_EQ(std::u16string(qualified), kPump);
  CoTaskMemFree(qualified);
  // Plain is not a source and Pump is not an area, so both are rejected.
  EXPECT_EQ(browser->GetQualifiedSourceName(u"Plain", &qualified), E_INVALIDARG);
  EXPECT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_DOWN, u"Pump"), E_INVALIDARG);
  ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_UP, u""), S_OK);
  EXPECT_EQ(list(OPC_AREA), std::vector<std::u16string>{u"Meter"});
  ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_TO, u"Line.Meter.Tank"), S_OK);
  EXPECT_EQ(list(OPC_SOURCE), std::vector<std::u16string>{u"Level"});
  // An empty name browses to the root, and UP from the root fails with E_FAIL.
  ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_TO, u""), S_OK);
  EXPECT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_UP, u""), E_FAIL);
  TraceCapture capture;
  // 7 is not a browse direction, so the call is rejected with a trace.
  EXPECT_EQ(browser->ChangeBrowsePosition(static_cast<OPCAEBROWSEDIRECTION>(7), u""),
            E_INVALIDARG);
  EXPECT_SERVER_TRACE(capture,
                      "IOPCEventAreaBrowser::ChangeBrowsePosition: invalid dwBrowseDirection");
}

TEST_P(AEClientSuite, TrackedWritesReachTheSubscriptions) {
  Subscribe();
  ComPtr<IOPCServer> da;
  ASSERT_EQ(GetParam()->CreateDAServer(da.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCItemMgt> items;
  OPCHANDLE group = 0;
  DWORD rate = 0;
  // The group is inactive; the synchronous write still goes to the device.
  ASSERT_EQ(da->AddGroup(u"writer", FALSE, 1000, 1, nullptr, nullptr, 0, &group, &rate,
                         IID_IOPCItemMgt,
                         reinterpret_cast<LPUNKNOWN*>(items.ReleaseAndGetAddressOf())),
            S_OK);
  OPCITEMDEF def{};
  def.szAccessPath = W(u"");
  def.szItemID = W(kPlain);
  def.bActive = TRUE;
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(items->AddItems(1, &def, &results, &errors), S_OK);
  OPCHANDLE handle = results[0].hServer;
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  ComPtr<IOPCSyncIO> io;
  ASSERT_EQ(items.As(&io), S_OK);
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I2;
  value.iVal = 42;
  ASSERT_EQ(io->Write(1, &handle, &value, &errors), S_OK);
  CoTaskMemFree(errors);
  // The write's source is the tag's name.
  const int tracked = sink->WaitForEvent(u"Plain", 0);
  ASSERT_GE(tracked, 0);
  const SeenEvent e = sink->Event(tracked);
  EXPECT_EQ(e.eventType, OPC_TRACKING_EVENT);
  EXPECT_EQ(e.category, OPCTK_CATEGORY_ADVANCED_CONTROL);
  EXPECT_EQ(e.severity, 100u);
  EXPECT_EQ(e.message, u"Write operation succeeded.");
  // A non-empty request log shows the write reached the bus.
  EXPECT_EQ(env.Bus().Requests().empty(), false);
  (void)da->RemoveGroup(group, TRUE);
}

TEST_P(AEClientSuite, KeepAliveSendsEmptyCallsWhileNothingHappens) {
  Subscribe();
  ComPtr<IOPCEventSubscriptionMgt2> mgt2;
  ASSERT_EQ(subscription.As(&mgt2), S_OK);
  DWORD revised = 0;
  // 100 is accepted as given, so empty calls follow while nothing changes; at least two are
  // expected, and the first is not a refresh.
  ASSERT_EQ(mgt2->SetKeepAlive(100, &revised), S_OK);
  EXPECT_EQ(revised, 100u);
  ASSERT_TRUE(sink->WaitFor([](const std::vector<SeenCall>& calls) {
    return calls.size() >= 2 && calls[0].events.empty() && calls[1].events.empty() &&
           !calls[0].refresh;
  }));
}

TEST_P(AEClientSuite, AlarmItemsFollowConfigurationUpdates) {
  Subscribe();
  WaitEvaluated(kPump, kDigitalCondition);
  zvtest::ModbusDatabase& db = env.Database();
  // A second digital definition whose normal state is true; the pump moves to it; a new item
  // with the limit definition joins.
  db.Write(zvtest::Row{"DigitalAlarmDefinitions",
                       {{"ID", "2"},
                        {"Name", zvtest::Text("PumpStopped")},
                        {"DefinitionFlag8", "-1"},
                        {"DefinitionFlag9", "-1"},
                        {"Message", zvtest::Text("Pump stopped")},
                        {"Severity", "300"}}});
  // The Pump row moves to definition 2, and Extra uses limit definition 1, so UpdateConfiguration
  // must add a limit condition for Extra.
  db.Write(zvtest::ItemRow("DataItemsRoot", 31, 11, "Pump", 0, kPumpCoil + 1, 1)
               .Set("DigitalAlarmDefinitionID", 2L));
  db.Write(zvtest::ItemRow("DataItemsRoot", 33, 11, "Extra", 4, 7, 3)
               .Set("LimitAlarmDefinitionID", 1L));
  ASSERT_EQ(GetParam()->UpdateConfiguration(), S_OK);

  DWORD count = 0;
  LPWSTR* names = nullptr;
  ASSERT_EQ(server->QuerySourceConditions(W(u"Line.Meter.Extra"), &count, &names), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(names[0]), kLimitCondition);
  CoTaskMemFree(names[0]);
  CoTaskMemFree(names);
  // The coil is off, which is an exception for the new definition.
  const int stopped = WaitRegion(*sink, kPump, 0, kDigitalCondition);
  ASSERT_GE(stopped, 0);
  EXPECT_EQ(sink->Event(stopped).message, u"Line.Meter.Pump Pump stopped");
  EXPECT_EQ(sink->Event(stopped).severity, 300u);

  // Back as it was: the extra item goes, the pump takes definition 1 again.
  db.Delete("DataItemsRoot", 33);
  db.Write(zvtest::ItemRow("DataItemsRoot", 31, 11, "Pump", 0, kPumpCoil + 1, 1)
               .Set("DigitalAlarmDefinitionID", 1L));
  ASSERT_EQ(GetParam()->UpdateConfiguration(), S_OK);
  // Once removed, Extra is no longer a known source.
  EXPECT_EQ(server->QuerySourceConditions(W(u"Line.Meter.Extra"), &count, &names), E_INVALIDARG);
  WaitEvaluated(kPump, kDigitalCondition);
  OPCCONDITIONSTATE* state = ConditionState(kPump, kDigitalCondition);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
  // Severity 1 is what the test expects of a freshly created item for definition 1 that has never
  // been active.
  EXPECT_EQ(state->dwASCSeverity, 1u) << "a new item for the first definition";
  FreeConditionState(state);
}
