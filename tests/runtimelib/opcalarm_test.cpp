// The evaluation of limit and digital alarm items: regions, deadband, disabled sub-conditions,
// the limits reported, the message rule, acknowledgement and enabling.
#include <gtest/gtest.h>

#include <optional>

#include "platform/com/variant.h"
#include "runtimelib/opcaecategory.h"
#include "runtimelib/opcalarm.h"

namespace {

// Splits a 64-bit tick count into the low and high 32-bit halves of a FILETIME. For example,
// 0x100000005 gives low 5 and high 1. The tests use it only to give each call a distinct,
// increasing timestamp.
constexpr FILETIME At(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// VariantInit first leaves the VARIANT as VT_EMPTY, then the tag and the double are set together
// so the type and the payload agree.
VARIANT R8(double x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}

// Stores the COM boolean encoding, VARIANT_TRUE or VARIANT_FALSE, rather than the C++ bool value
// itself.
VARIANT Bool(bool x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// Builds the settings every limit test starts from: LO_LO at 10, LO at 20, HI at 80 and HI_HI at
// 90, all enabled. The three arrays are in that order, which must match the sub-condition indices
// the tests use, since subConditions[OPCTK_LIMIT_HI] is expected to carry severity 600.
OPCTKLimitAlarmSettings Limits(double deadband = 0.0) {
  OPCTKLimitAlarmSettings s;
  s.name = u"Level";
  s.deadband = deadband;
  s.description = u"Tank level";
  const double limits[] = {10, 20, 80, 90};
  const char16_t* messages[] = {u"very low", u"low", u"high", u"very high"};
  const LONG severities[] = {900, 500, 600, 950};
  for (int i = 0; i < 4; ++i) {
    s.subConditions[i].enabled = TRUE;
    s.subConditions[i].limit = limits[i];
    s.subConditions[i].message = messages[i];
    s.subConditions[i].severity = severities[i];
    // LO is the only level that needs no acknowledgement. The acknowledgement tests rely on
    // entering LO leaving the condition acknowledged.
    s.subConditions[i].acknowledgeRequired = i != OPCTK_LIMIT_LO;
  }
  return s;
}

// Creates a limit definition, applies the settings and binds an item named Line.Meter.Level to it.
// The constructor uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
// void functions.
struct LimitFixture {
  explicit LimitFixture(const OPCTKLimitAlarmSettings& settings) {
    EXPECT_EQ(CreateComObject(&definition), S_OK);
    EXPECT_EQ(definition->SetLimitSettings(settings), S_OK);
    // The item is optional so it can be built only after the definition exists and its settings
    // are in place.
    item.emplace(u"Line.Meter.Level", definition.Get());
  }
  // The event of one good value, or none.
  std::optional<OPCTKEventRecord> Value(double x, WORD quality = OPC_QUALITY_GOOD,
                                        HRESULT error = S_OK) {
    OPCTKEventRecord event;
    const VARIANT v = R8(x);
    // Time is advanced before each use, so the first value is stamped 1001 and every later event
    // is stamped later. The "%s %s" format puts the source name before the sub-condition message.
    if (!item->Evaluate(v, quality, error, At(++time), u"%s %s", &event)) return std::nullopt;
    return event;
  }
  // The fixture holds a COM reference to the definition, while the item is given only the raw
  // pointer.
  ComPtr<COPCLimitAlarmDefinition> definition;
  std::optional<COPCLimitAlarmItem> item;
  // Start of the tick counter; Value pre-increments it.
  ULONGLONG time = 1000;
};

// With no previous region (-1) and a deadband of 0, the limits are inclusive: exactly 10 is LO_LO,
// exactly 20 is LO and exactly 80 is HI, while 20.5 and 79.9 are normal.
TEST(LimitRegion, LimitsAreInclusiveAndDisabledRegionsFoldTowardsNormal) {
  struct Case {
    double x;
    int expected;
    int disabled;  // a sub-condition switched off, or -1
  } cases[] = {
      {10, OPCTK_LIMIT_LO_LO, -1}, {5, OPCTK_LIMIT_LO_LO, -1}, {10.5, OPCTK_LIMIT_LO, -1},
      {15, OPCTK_LIMIT_LO, -1},    {20, OPCTK_LIMIT_LO, -1},   {20.5, -1, -1},
      {50, -1, -1},                {79.9, -1, -1},             {80, OPCTK_LIMIT_HI, -1},
      {89, OPCTK_LIMIT_HI, -1},    {90, OPCTK_LIMIT_HI_HI, -1}, {1e9, OPCTK_LIMIT_HI_HI, -1},
      // LO_LO off: its region is LO's; HI off: HI_HI stays, 85 is normal.
      {5, OPCTK_LIMIT_LO, OPCTK_LIMIT_LO_LO}, {85, -1, OPCTK_LIMIT_HI},
      {95, OPCTK_LIMIT_HI_HI, OPCTK_LIMIT_HI}, {15, -1, OPCTK_LIMIT_LO},
      {5, OPCTK_LIMIT_LO_LO, OPCTK_LIMIT_LO},
  };
  for (const Case& c : cases) {
    OPCTKLimitAlarmSettings s = Limits();
    // With one level off, its region folds into the neighbouring level nearer normal. With LO_LO
    // off, 5 becomes LO. With HI off, 85 is normal, yet 95 is still HI_HI. With LO off, 15 is
    // normal, yet 5 is still LO_LO.
    if (c.disabled >= 0) s.subConditions[c.disabled].enabled = FALSE;
    EXPECT_EQ(LimitRegion(c.x, s, -1), c.expected) << c.x << " disabled " << c.disabled;
  }
}

// With a deadband of 2, a region already held is kept until the value clears its limit by 2. LO
// stays until above 22 (21 holds, 22.5 is normal). LO_LO stays until above 12, and 12.5 drops only
// to LO. HI stays down to 78, and HI_HI down to 88. The deadband applies only when the previous
// region is on the same side.
TEST(LimitRegion, DeadbandHoldsARegionNearItsLimitOnlyOnTheWayBack) {
  const OPCTKLimitAlarmSettings s = Limits(2.0);
  struct Case {
    double x;
    int last;
    int expected;
  } cases[] = {
      {21, OPCTK_LIMIT_LO, OPCTK_LIMIT_LO},        // within 2 of Lo: still LO
      {22.5, OPCTK_LIMIT_LO, -1},                  // beyond the deadband: normal
      {11.5, OPCTK_LIMIT_LO_LO, OPCTK_LIMIT_LO_LO},
      {12.5, OPCTK_LIMIT_LO_LO, OPCTK_LIMIT_LO},
      {79, OPCTK_LIMIT_HI, OPCTK_LIMIT_HI},
      {77.5, OPCTK_LIMIT_HI, -1},
      {88.5, OPCTK_LIMIT_HI_HI, OPCTK_LIMIT_HI_HI},
      {21, -1, -1},                                // entering uses the plain limits
      {79, -1, -1},
      {79, OPCTK_LIMIT_LO, -1},                    // the other side: no hold
  };
  // The third argument is the region of the previous evaluation, which decides whether the
  // deadband applies.
  for (const Case& c : cases) {
    EXPECT_EQ(LimitRegion(c.x, s, c.last), c.expected) << c.x << " from " << c.last;
  }
}

// Only the first two %s are filled, with the source and then the message. "%%" becomes "%". A
// third %s is replaced by nothing, so "A x  %d %n" keeps two spaces. Other specifiers and a
// trailing lone % are copied as they are. An empty format gives an empty message.
TEST(FormatAlarmMessage, ReplacesOnlyTheFirstTwoStrings) {
  EXPECT_EQ(FormatAlarmMessage(u"%s %s", u"A.B", u"high"), u"A.B high");
  EXPECT_EQ(FormatAlarmMessage(u"%s: %s (100%%)", u"A", u"x"), u"A: x (100%)");
  EXPECT_EQ(FormatAlarmMessage(u"%s %s %s %d %n", u"A", u"x"), u"A x  %d %n");
  EXPECT_EQ(FormatAlarmMessage(u"alarm %", u"A", u"x"), u"alarm %");
  EXPECT_EQ(FormatAlarmMessage(u"", u"A", u"x"), u"");
}

// No region has been entered yet, so a normal first value is not a change.
TEST(LimitAlarmItem, EachRegionChangeMakesOneEventWithItsLimits) {
  LimitFixture f(Limits());
  EXPECT_FALSE(f.Value(50)) << "a first value in the normal region sends nothing";
  struct Step {
    double x;
    const char16_t* subCondition;  // null: normal
    DWORD severity;
    const char16_t* message;
    // The limit crossed, the next more severe limit and the previous, less severe limit; nullopt
    // means the attribute must be VT_EMPTY. For example, at 15 (LO) these are 20, 10 and none, and
    // at 10 (LO_LO) they are 10, none and 20.
    std::optional<double> exceeded, next, prev;
  } steps[] = {
      {15, u"LO", 500, u"Line.Meter.Level low", 20, 10, std::nullopt},
      {10, u"LO_LO", 900, u"Line.Meter.Level very low", 10, std::nullopt, 20},
      {50, nullptr, 900, u"Line.Meter.Level Normal", std::nullopt, std::nullopt, std::nullopt},
      {80, u"HI", 600, u"Line.Meter.Level high", 80, 90, std::nullopt},
      {90, u"HI_HI", 950, u"Line.Meter.Level very high", 90, std::nullopt, 80},
  };
  for (const Step& step : steps) {
    auto event = f.Value(step.x);
    ASSERT_TRUE(event) << step.x;
    EXPECT_EQ(event->eventType, OPC_CONDITION_EVENT);
    EXPECT_EQ(event->category, OPCTK_CATEGORY_LIMIT);
    EXPECT_EQ(event->condition, u"LIMIT_EXCEEDED");
    EXPECT_EQ(event->source, u"Line.Meter.Level");
    EXPECT_EQ(event->message, step.message);
    EXPECT_EQ(event->severity, step.severity);
    EXPECT_EQ((event->newState & OPC_CONDITION_ACTIVE) != 0, step.subCondition != nullptr);
    if (step.subCondition != nullptr) {
      EXPECT_EQ(event->subCondition, step.subCondition);
    }
    // Attribute 0 is the current value, attributes 1 to 3 are the limits and attribute 5 is the
    // definition's description. Attribute 4 is not checked here.
    ASSERT_EQ(event->attributes.size(), 6u);
    EXPECT_EQ(event->attributes[0].vt, VT_R8);
    EXPECT_EQ(event->attributes[0].number, step.x);
    const std::optional<double>* limits[] = {&step.exceeded, &step.next, &step.prev};
    for (int i = 0; i < 3; ++i) {
      const OPCTKAttributeValue& a = event->attributes[1 + i];
      if (limits[i]->has_value()) {
        EXPECT_EQ(a.vt, VT_R8) << step.x << " attribute " << 1 + i;
        EXPECT_EQ(a.number, **limits[i]) << step.x << " attribute " << 1 + i;
      } else {
        EXPECT_EQ(a.vt, VT_EMPTY) << step.x << " attribute " << 1 + i;
      }
    }
    EXPECT_EQ(event->attributes[5].text, u"Tank level");
    // Repeating a value in the same region must stay silent, which is why each step expects
    // exactly one event.
    EXPECT_FALSE(f.Value(step.x)) << "the same region again sends nothing";
  }
}

// Comm failure, uncertain quality, a failing HRESULT and a bad empty VARIANT are all rejected
// without an event. The state stays inactive, and its quality stays 0.
TEST(LimitAlarmItem, OnlyGoodValuesAreEvaluated) {
  LimitFixture f(Limits());
  EXPECT_FALSE(f.Value(0, OPC_QUALITY_COMM_FAILURE));
  EXPECT_FALSE(f.Value(0, OPC_QUALITY_UNCERTAIN));
  EXPECT_FALSE(f.Value(0, OPC_QUALITY_GOOD, E_FAIL));
  OPCTKEventRecord event;
  VARIANT empty;
  VariantInit(&empty);
  EXPECT_FALSE(f.item->Evaluate(empty, OPC_QUALITY_BAD, S_OK, At(5), u"%s %s", &event));
  EXPECT_FALSE(f.item->GetState().active);
  EXPECT_EQ(f.item->GetState().quality, 0);
  // A good value still finds the condition where it was: normal, so LO_LO is a change.
  auto lolo = f.Value(0);
  // The rejected values never moved the condition out of normal, so 0 enters LO_LO as a change.
  ASSERT_TRUE(lolo);
  EXPECT_EQ(lolo->subCondition, u"LO_LO");
}

// The HI event needs acknowledgement because only LO is exempt, and it arrives enabled and active.
TEST(LimitAlarmItem, AcknowledgementNamesTheLatestActivation) {
  LimitFixture f(Limits());
  auto hi = f.Value(85);
  ASSERT_TRUE(hi);
  EXPECT_TRUE(hi->ackRequired);
  EXPECT_EQ(hi->newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
  auto hihi = f.Value(95);
  ASSERT_TRUE(hihi);
  OPCTKEventRecord ack;
  // After HI_HI the latest activation is HI_HI's, so acknowledging with HI's activeTime is refused
  // with OPC_E_INVALIDTIME.
  EXPECT_EQ(f.item->Acknowledge(u"op", u"seen", hi->activeTime, At(9000), &ack),
            OPC_E_INVALIDTIME);
  ASSERT_EQ(f.item->Acknowledge(u"op", u"seen", hihi->activeTime, At(9000), &ack), S_OK);
  EXPECT_EQ(ack.changeMask, OPC_CHANGE_ACK_STATE);
  EXPECT_EQ(ack.newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
  EXPECT_EQ(ack.actor, u"op");
  EXPECT_FALSE(ack.ackRequired);
  // A second acknowledgement returns OPC_S_ALREADYACKED. The state shown next still holds the
  // first comment, "seen", not "again".
  EXPECT_EQ(f.item->Acknowledge(u"op", u"again", hihi->activeTime, At(9001), &ack),
            OPC_S_ALREADYACKED);
  const COPCEventConditionStateData state = f.item->GetState();
  EXPECT_EQ(state.acknowledger, u"op");
  EXPECT_EQ(state.comment, u"seen");
  // LO needs no acknowledgement: entering it leaves the condition acknowledged; the return to
  // normal needs none without the definition's flag.
  auto lo = f.Value(15);
  ASSERT_TRUE(lo);
  EXPECT_TRUE(lo->newState & OPC_CONDITION_ACKED);
  auto normal = f.Value(50);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
}

// With acknowledgeReturnToNormal set, the return to normal clears ACKED and sets ackRequired, even
// after a level that needed no acknowledgement.
TEST(LimitAlarmItem, ReturnToNormalNeedsAnAcknowledgementWhenTheDefinitionSaysSo) {
  OPCTKLimitAlarmSettings s = Limits();
  s.acknowledgeReturnToNormal = TRUE;
  LimitFixture f(s);
  ASSERT_TRUE(f.Value(15));  // LO: no acknowledgement needed
  auto normal = f.Value(50);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->newState, OPC_CONDITION_ENABLED);
  EXPECT_TRUE(normal->ackRequired);
  EXPECT_TRUE(normal->changeMask & OPC_CHANGE_ACK_STATE);
}

// While the item is disabled, values are stored without events, and enabling it evaluates the
// stored value.
TEST(LimitAlarmItem, ADisabledConditionIsSilentAndTakesUpItsValueWhenEnabled) {
  LimitFixture f(Limits());
  ASSERT_TRUE(f.Value(85));
  OPCTKEventRecord event;
  ASSERT_TRUE(f.item->SetEnabled(FALSE, At(5000), u"%s %s", &event));
  // The disable event clears ENABLED and ACTIVE, leaves ACKED set, and flags both the enable and
  // the active changes.
  EXPECT_EQ(event.newState, OPC_CONDITION_ACKED);
  EXPECT_TRUE(event.changeMask & OPC_CHANGE_ENABLE_STATE);
  EXPECT_TRUE(event.changeMask & OPC_CHANGE_ACTIVE_STATE);
  // Disabling an item that is already disabled is not a change and yields no event.
  EXPECT_FALSE(f.item->SetEnabled(FALSE, At(5001), u"%s %s", &event));
  EXPECT_FALSE(f.Value(5));
  // CurrentEvent reports nothing while the item is disabled.
  EXPECT_FALSE(f.item->CurrentEvent(&event));
  ASSERT_TRUE(f.item->SetEnabled(TRUE, At(6000), u"%s %s", &event));
  // The value 5, received while disabled, is taken up on enabling, so the condition comes back
  // active in LO_LO.
  EXPECT_EQ(event.subCondition, u"LO_LO");
  EXPECT_EQ(event.newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
  EXPECT_TRUE(event.changeMask & OPC_CHANGE_ENABLE_STATE);
  // Disabled in the normal region, enabled again: only the enable state changes.
  ASSERT_TRUE(f.Value(50));
  ASSERT_TRUE(f.item->SetEnabled(FALSE, At(7000), u"%s %s", &event));
  ASSERT_TRUE(f.item->SetEnabled(TRUE, At(7001), u"%s %s", &event));
  EXPECT_EQ(event.changeMask, OPC_CHANGE_ENABLE_STATE);
  EXPECT_EQ(event.newState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
}

// Severities are clamped into 1 to 1000, so 5000 becomes 1000 and -3 becomes 1. An empty message
// is replaced by "Default Definition Text".
TEST(LimitAlarmItem, SeveritiesAreClampedAndAnEmptyMessageIsTheDefaultText) {
  OPCTKLimitAlarmSettings s = Limits();
  s.subConditions[OPCTK_LIMIT_HI].severity = 5000;
  s.subConditions[OPCTK_LIMIT_HI].message.clear();
  s.subConditions[OPCTK_LIMIT_LO].severity = -3;
  LimitFixture f(s);
  auto hi = f.Value(85);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->severity, 1000u);
  EXPECT_EQ(hi->message, u"Line.Meter.Level Default Definition Text");
  auto lo = f.Value(15);
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->severity, 1u);
}

// The condition is active while the value differs from normalState (FALSE here). A first value
// equal to the normal state sends nothing.
TEST(DigitalAlarmItem, ExceptionWhileTheValueDiffersFromTheNormalState) {
  ComPtr<COPCDigitalAlarmDefinition> definition;
  ASSERT_EQ(CreateComObject(&definition), S_OK);
  OPCTKDigitalAlarmSettings s;
  s.normalState = FALSE;
  s.description = u"Pump";
  // Supplies enabled TRUE, the message "running", severity 700 and acknowledgement required, as
  // the expectations below confirm. The 0.0 is the limit field, which this test does not check.
  s.subCondition = {TRUE, 0.0, u"running", 700, TRUE};
  ASSERT_EQ(definition->SetDigitalSettings(s), S_OK);
  COPCDigitalAlarmItem item(u"Line.Meter.Pump", definition.Get());
  OPCTKEventRecord event;
  EXPECT_FALSE(item.Evaluate(Bool(false), OPC_QUALITY_GOOD, S_OK, At(1), u"%s %s", &event));
  ASSERT_TRUE(item.Evaluate(Bool(true), OPC_QUALITY_GOOD, S_OK, At(2), u"%s %s", &event));
  EXPECT_EQ(event.category, OPCTK_CATEGORY_DIGITAL);
  EXPECT_EQ(event.condition, u"DIGITAL_EXCEPTION");
  EXPECT_EQ(event.subCondition, u"DIGITAL_EXCEPTION");
  EXPECT_EQ(event.severity, 700u);
  EXPECT_EQ(event.message, u"Line.Meter.Pump running");
  EXPECT_TRUE(event.ackRequired);
  // A digital event carries four attributes: here 0 and 1 as numbers, then the description.
  ASSERT_EQ(event.attributes.size(), 4u);
  EXPECT_EQ(event.attributes[0].vt, VT_BOOL);
  EXPECT_EQ(event.attributes[0].number, 0.0);
  EXPECT_EQ(event.attributes[1].number, 1.0);
  EXPECT_EQ(event.attributes[2].text, u"Pump");
  // A number converts: non-zero is true.
  EXPECT_FALSE(item.Evaluate(R8(3), OPC_QUALITY_GOOD, S_OK, At(3), u"%s %s", &event));
  ASSERT_TRUE(item.Evaluate(R8(0), OPC_QUALITY_GOOD, S_OK, At(4), u"%s %s", &event));
  EXPECT_FALSE(event.newState & OPC_CONDITION_ACTIVE);

  // A disabled sub-condition never makes the condition active.
  s.subCondition.enabled = FALSE;
  // The item reads the shared definition, so turning its sub-condition off takes effect without
  // rebuilding the item, and true no longer activates it.
  ASSERT_EQ(definition->SetDigitalSettings(s), S_OK);
  EXPECT_FALSE(item.Evaluate(Bool(true), OPC_QUALITY_GOOD, S_OK, At(5), u"%s %s", &event));
}

}  // namespace
