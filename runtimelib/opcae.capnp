@0xdcae24fad7443684;
# The OPC AE interfaces of the event server, its subscriptions and area browser and the client's
# event sink, as they cross a connection of the object broker. The conventions are those of the
# DA schema (opcda.capnp): one method per COM method in slot order, answering the method's
# HRESULT (hr) and its out-parameters; wantX for an out-pointer given, hasX for an [in] pointer
# given; arrays as lists of exactly their count's elements, unset when NULL. The standard
# companions (IOPCCommon, connection points, IEnumString, IOPCShutdown) are the DA schema's.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("opcae_wire");

using B = import "/platform/broker/broker.capnp";
using DA = import "/runtimelib/opcda.capnp";

# --- Records ---

struct Event {
  changeMask @0 :UInt16;
  newState @1 :UInt16;
  source @2 :B.BStr;
  time @3 :B.FileTime;
  message @4 :B.BStr;
  eventType @5 :UInt32;
  eventCategory @6 :UInt32;
  severity @7 :UInt32;
  conditionName @8 :B.BStr;
  subconditionName @9 :B.BStr;
  quality @10 :UInt16;
  reserved @11 :UInt16;
  ackRequired @12 :Int32;
  activeTime @13 :B.FileTime;
  cookie @14 :UInt32;
  numEventAttrs @15 :UInt32;
  # Unset when pEventAttributes is NULL; otherwise exactly numEventAttrs values.
  eventAttributes @16 :List(B.Variant);
  actorID @17 :B.BStr;
}

struct EventServerStatus {
  startTime @0 :B.FileTime;
  currentTime @1 :B.FileTime;
  lastUpdateTime @2 :B.FileTime;
  serverState @3 :UInt32;
  majorVersion @4 :UInt16;
  minorVersion @5 :UInt16;
  buildNumber @6 :UInt16;
  reserved @7 :UInt16;
  vendorInfo @8 :B.BStr;
}

# The sub-condition lists hold numSCs elements each and the attribute lists numEventAttrs
# (unset where the record's pointer is NULL).
struct ConditionState {
  state @0 :UInt16;
  reserved1 @1 :UInt16;
  activeSubCondition @2 :B.BStr;
  ascDefinition @3 :B.BStr;
  ascSeverity @4 :UInt32;
  ascDescription @5 :B.BStr;
  quality @6 :UInt16;
  reserved2 @7 :UInt16;
  lastAckTime @8 :B.FileTime;
  subCondLastActive @9 :B.FileTime;
  condLastActive @10 :B.FileTime;
  condLastInactive @11 :B.FileTime;
  acknowledgerID @12 :B.BStr;
  comment @13 :B.BStr;
  numSCs @14 :UInt32;
  scNames @15 :List(B.BStr);
  scDefinitions @16 :List(B.BStr);
  scSeverities @17 :List(UInt32);
  scDescriptions @18 :List(B.BStr);
  numEventAttrs @19 :UInt32;
  eventAttributes @20 :List(B.Variant);
  errors @21 :List(B.HResult);
}

# --- Event server ---

interface OPCEventServer extends(B.Unknown) {
  getStatus @0 (wantStatus :Bool) -> (hr :B.HResult, status :EventServerStatus);
  createEventSubscription @1 (active :Int32, bufferTime :UInt32, maxSize :UInt32,
                              clientSubscription :UInt32, iid :B.Guid, wantObject :Bool,
                              wantRevisedBufferTime :Bool, revisedBufferTime :UInt32,
                              wantRevisedMaxSize :Bool, revisedMaxSize :UInt32)
      -> (hr :B.HResult, object :B.Unknown, revisedBufferTime :UInt32, revisedMaxSize :UInt32);
  queryAvailableFilters @2 (wantMask :Bool, mask :UInt32) -> (hr :B.HResult, mask :UInt32);
  queryEventCategories @3 (eventType :UInt32, wantCount :Bool, count :UInt32,
                           wantCategories :Bool, wantDescriptions :Bool)
      -> (hr :B.HResult, count :UInt32, categories :List(UInt32), descriptions :List(B.BStr));
  queryConditionNames @4 (eventCategory :UInt32, wantCount :Bool, count :UInt32,
                          wantNames :Bool)
      -> (hr :B.HResult, count :UInt32, names :List(B.BStr));
  querySubConditionNames @5 (conditionName :B.BStr, wantCount :Bool, count :UInt32,
                             wantNames :Bool)
      -> (hr :B.HResult, count :UInt32, names :List(B.BStr));
  querySourceConditions @6 (source :B.BStr, wantCount :Bool, count :UInt32, wantNames :Bool)
      -> (hr :B.HResult, count :UInt32, names :List(B.BStr));
  queryEventAttributes @7 (eventCategory :UInt32, wantCount :Bool, count :UInt32,
                           wantIds :Bool, wantDescriptions :Bool, wantTypes :Bool)
      -> (hr :B.HResult, count :UInt32, ids :List(UInt32), descriptions :List(B.BStr),
          types :List(UInt16));
  translateToItemIDs @8 (source :B.BStr, eventCategory :UInt32, conditionName :B.BStr,
                         subconditionName :B.BStr, count :UInt32, attrIds :List(UInt32),
                         wantItemIDs :Bool, wantNodeNames :Bool, wantClsids :Bool)
      -> (hr :B.HResult, itemIDs :List(B.BStr), nodeNames :List(B.BStr), clsids :List(B.Guid));
  getConditionState @9 (source :B.BStr, conditionName :B.BStr, numEventAttrs :UInt32,
                        attributeIds :List(UInt32), wantState :Bool)
      -> (hr :B.HResult, state :ConditionState);
  enableConditionByArea @10 (count :UInt32, areas :List(B.BStr)) -> (hr :B.HResult);
  enableConditionBySource @11 (count :UInt32, sources :List(B.BStr)) -> (hr :B.HResult);
  disableConditionByArea @12 (count :UInt32, areas :List(B.BStr)) -> (hr :B.HResult);
  disableConditionBySource @13 (count :UInt32, sources :List(B.BStr)) -> (hr :B.HResult);
  ackCondition @14 (count :UInt32, acknowledgerID :B.BStr, comment :B.BStr,
                    sources :List(B.BStr), conditionNames :List(B.BStr),
                    activeTimes :List(B.FileTime), cookies :List(UInt32), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  createAreaBrowser @15 (iid :B.Guid, wantObject :Bool) -> (hr :B.HResult, object :B.Unknown);
}

interface OPCEventServer2 extends(OPCEventServer) {
  enableConditionByArea2 @0 (count :UInt32, areas :List(B.BStr), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  enableConditionBySource2 @1 (count :UInt32, sources :List(B.BStr), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  disableConditionByArea2 @2 (count :UInt32, areas :List(B.BStr), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  disableConditionBySource2 @3 (count :UInt32, sources :List(B.BStr), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  getEnableStateByArea @4 (count :UInt32, areas :List(B.BStr), wantEnabled :Bool,
                           wantEffectivelyEnabled :Bool, wantErrors :Bool)
      -> (hr :B.HResult, enabled :List(Int32), effectivelyEnabled :List(Int32),
          errors :List(B.HResult));
  getEnableStateBySource @5 (count :UInt32, sources :List(B.BStr), wantEnabled :Bool,
                             wantEffectivelyEnabled :Bool, wantErrors :Bool)
      -> (hr :B.HResult, enabled :List(Int32), effectivelyEnabled :List(Int32),
          errors :List(B.HResult));
}

# --- Event subscription ---

interface OPCEventSubscriptionMgt extends(B.Unknown) {
  setFilter @0 (eventType :UInt32, numCategories :UInt32, categories :List(UInt32),
                lowSeverity :UInt32, highSeverity :UInt32, numAreas :UInt32,
                areas :List(B.BStr), numSources :UInt32, sources :List(B.BStr))
      -> (hr :B.HResult);
  getFilter @1 (wantEventType :Bool, eventType :UInt32, wantNumCategories :Bool,
                numCategories :UInt32, wantCategories :Bool, wantLowSeverity :Bool,
                lowSeverity :UInt32, wantHighSeverity :Bool, highSeverity :UInt32,
                wantNumAreas :Bool, numAreas :UInt32, wantAreas :Bool, wantNumSources :Bool,
                numSources :UInt32, wantSources :Bool)
      -> (hr :B.HResult, eventType :UInt32, numCategories :UInt32, categories :List(UInt32),
          lowSeverity :UInt32, highSeverity :UInt32, numAreas :UInt32, areas :List(B.BStr),
          numSources :UInt32, sources :List(B.BStr));
  selectReturnedAttributes @2 (eventCategory :UInt32, count :UInt32,
                               attributeIds :List(UInt32))
      -> (hr :B.HResult);
  getReturnedAttributes @3 (eventCategory :UInt32, wantCount :Bool, count :UInt32,
                            wantIds :Bool)
      -> (hr :B.HResult, count :UInt32, ids :List(UInt32));
  refresh @4 (connection :UInt32) -> (hr :B.HResult);
  cancelRefresh @5 (connection :UInt32) -> (hr :B.HResult);
  getState @6 (wantActive :Bool, active :Int32, wantBufferTime :Bool, bufferTime :UInt32,
               wantMaxSize :Bool, maxSize :UInt32, wantClientSubscription :Bool,
               clientSubscription :UInt32)
      -> (hr :B.HResult, active :Int32, bufferTime :UInt32, maxSize :UInt32,
          clientSubscription :UInt32);
  setState @7 (hasActive :Bool, active :Int32, hasBufferTime :Bool, bufferTime :UInt32,
               hasMaxSize :Bool, maxSize :UInt32, clientSubscription :UInt32,
               wantRevisedBufferTime :Bool, revisedBufferTime :UInt32,
               wantRevisedMaxSize :Bool, revisedMaxSize :UInt32)
      -> (hr :B.HResult, revisedBufferTime :UInt32, revisedMaxSize :UInt32);
}

interface OPCEventSubscriptionMgt2 extends(OPCEventSubscriptionMgt) {
  setKeepAlive @0 (keepAliveTime :UInt32, wantRevised :Bool, revised :UInt32)
      -> (hr :B.HResult, revised :UInt32);
  getKeepAlive @1 (wantKeepAliveTime :Bool, keepAliveTime :UInt32)
      -> (hr :B.HResult, keepAliveTime :UInt32);
}

# --- Area browser ---

interface OPCEventAreaBrowser extends(B.Unknown) {
  changeBrowsePosition @0 (direction :UInt32, text :B.BStr) -> (hr :B.HResult);
  browseOPCAreas @1 (filterType :UInt32, filterCriteria :B.BStr, wantEnum :Bool)
      -> (hr :B.HResult, enum :DA.EnumString);
  getQualifiedAreaName @2 (name :B.BStr, wantName :Bool) -> (hr :B.HResult, name :B.BStr);
  getQualifiedSourceName @3 (name :B.BStr, wantName :Bool) -> (hr :B.HResult, name :B.BStr);
}

# The client's call-back of an event subscription: `count` events (unset when NULL).
interface OPCEventSink extends(B.Unknown) {
  onEvent @0 (clientSubscription :UInt32, refresh :Int32, lastRefresh :Int32, count :UInt32,
              events :List(Event))
      -> (hr :B.HResult);
}
