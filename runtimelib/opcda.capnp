@0x964c31a6791e9d0f;
# The OPC DA interfaces of the server, group and enumerator objects and the client's call-backs,
# as they cross a connection of the object broker: one interface per COM interface, one method
# per COM method in slot order, each answering the method's HRESULT (hr) and its out-parameters.
#
# How a C++ argument travels (opcdabrokermarshal.h holds the C++ side):
# - [in] values as they are; an [in] pointer to one value as hasX (the pointer was given) and x.
# - An out-parameter to one value (DWORD*, BOOL*, ...) as wantX (the pointer was given) and x,
#   the value it held before the call; the result x is the value it holds after the call. So
#   the callee sees NULL where the caller passed NULL and finds what the caller had put there.
# - An out-parameter to an array, string, record or interface (T**, LPWSTR*, IUnknown**) as
#   wantX; the result is unset when the callee answered NULL.
# - An array (in or out) as a list of exactly its count's elements; a NULL array is an unset
#   list, an empty one an empty list. Strings are B.BStr: NULL is not "".
# - Records (OPCITEMDEF, ...) as the structs below, field by field, reserved fields included; a
#   blob as blobSize and blob, unset when pBlob is NULL.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("opcda_wire");

using B = import "/platform/broker/broker.capnp";

# --- Records ---

struct ItemDef {
  accessPath @0 :B.BStr;
  itemID @1 :B.BStr;
  active @2 :Int32;
  clientHandle @3 :UInt32;
  blobSize @4 :UInt32;
  blob @5 :Data;
  requestedDataType @6 :UInt16;
  reserved @7 :UInt16;
}

struct ItemResult {
  serverHandle @0 :UInt32;
  canonicalDataType @1 :UInt16;
  reserved @2 :UInt16;
  accessRights @3 :UInt32;
  blobSize @4 :UInt32;
  blob @5 :Data;
}

struct ItemState {
  clientHandle @0 :UInt32;
  timeStamp @1 :B.FileTime;
  quality @2 :UInt16;
  reserved @3 :UInt16;
  value @4 :B.Variant;
}

struct ItemVQT {
  value @0 :B.Variant;
  qualitySpecified @1 :Int32;
  quality @2 :UInt16;
  reserved @3 :UInt16;
  timeStampSpecified @4 :Int32;
  reserved2 @5 :UInt32;
  timeStamp @6 :B.FileTime;
}

struct ItemAttributes {
  accessPath @0 :B.BStr;
  itemID @1 :B.BStr;
  active @2 :Int32;
  clientHandle @3 :UInt32;
  serverHandle @4 :UInt32;
  accessRights @5 :UInt32;
  blobSize @6 :UInt32;
  blob @7 :Data;
  requestedDataType @8 :UInt16;
  canonicalDataType @9 :UInt16;
  euType @10 :UInt32;
  euInfo @11 :B.Variant;
}

struct ServerStatus {
  startTime @0 :B.FileTime;
  currentTime @1 :B.FileTime;
  lastUpdateTime @2 :B.FileTime;
  serverState @3 :UInt32;
  groupCount @4 :UInt32;
  bandWidth @5 :UInt32;
  majorVersion @6 :UInt16;
  minorVersion @7 :UInt16;
  buildNumber @8 :UInt16;
  reserved @9 :UInt16;
  vendorInfo @10 :B.BStr;
}

struct ItemProperty {
  dataType @0 :UInt16;
  reserved @1 :UInt16;
  propertyID @2 :UInt32;
  itemID @3 :B.BStr;
  description @4 :B.BStr;
  value @5 :B.Variant;
  error @6 :B.HResult;
  reserved2 @7 :UInt32;
}

struct ItemProperties {
  error @0 :B.HResult;
  count @1 :UInt32;
  # Unset when pItemProperties is NULL; otherwise exactly `count` properties.
  properties @2 :List(ItemProperty);
  reserved @3 :UInt32;
}

struct BrowseElement {
  name @0 :B.BStr;
  itemID @1 :B.BStr;
  flags @2 :UInt32;
  reserved @3 :UInt32;
  properties @4 :ItemProperties;
}

struct ConnectData {
  sink @0 :B.Unknown;
  cookie @1 :UInt32;
}

# --- Standard enumerators and connection points ---

interface EnumUnknown extends(B.Unknown) {
  next @0 (count :UInt32, wantElements :Bool, wantFetched :Bool, fetched :UInt32)
      -> (hr :B.HResult, elements :List(B.Unknown), fetched :UInt32);
  skip @1 (count :UInt32) -> (hr :B.HResult);
  reset @2 () -> (hr :B.HResult);
  clone @3 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumUnknown);
}

interface EnumString extends(B.Unknown) {
  next @0 (count :UInt32, wantElements :Bool, wantFetched :Bool, fetched :UInt32)
      -> (hr :B.HResult, elements :List(B.BStr), fetched :UInt32);
  skip @1 (count :UInt32) -> (hr :B.HResult);
  reset @2 () -> (hr :B.HResult);
  clone @3 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumString);
}

interface ConnectionPointContainer extends(B.Unknown) {
  enumConnectionPoints @0 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumConnectionPoints);
  findConnectionPoint @1 (iid :B.Guid, wantPoint :Bool)
      -> (hr :B.HResult, point :ConnectionPoint);
}

interface ConnectionPoint extends(B.Unknown) {
  getConnectionInterface @0 (wantIid :Bool, iid :B.Guid) -> (hr :B.HResult, iid :B.Guid);
  getConnectionPointContainer @1 (wantContainer :Bool)
      -> (hr :B.HResult, container :ConnectionPointContainer);
  advise @2 (sink :B.Unknown, wantCookie :Bool, cookie :UInt32)
      -> (hr :B.HResult, cookie :UInt32);
  unadvise @3 (cookie :UInt32) -> (hr :B.HResult);
  enumConnections @4 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumConnections);
}

interface EnumConnectionPoints extends(B.Unknown) {
  next @0 (count :UInt32, wantElements :Bool, wantFetched :Bool, fetched :UInt32)
      -> (hr :B.HResult, elements :List(ConnectionPoint), fetched :UInt32);
  skip @1 (count :UInt32) -> (hr :B.HResult);
  reset @2 () -> (hr :B.HResult);
  clone @3 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumConnectionPoints);
}

interface EnumConnections extends(B.Unknown) {
  next @0 (count :UInt32, wantElements :Bool, wantFetched :Bool, fetched :UInt32)
      -> (hr :B.HResult, elements :List(ConnectData), fetched :UInt32);
  skip @1 (count :UInt32) -> (hr :B.HResult);
  reset @2 () -> (hr :B.HResult);
  clone @3 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumConnections);
}

# --- Server object ---

interface OPCCommon extends(B.Unknown) {
  setLocaleID @0 (lcid :UInt32) -> (hr :B.HResult);
  getLocaleID @1 (wantLcid :Bool, lcid :UInt32) -> (hr :B.HResult, lcid :UInt32);
  queryAvailableLocaleIDs @2 (wantCount :Bool, count :UInt32, wantLcids :Bool)
      -> (hr :B.HResult, count :UInt32, lcids :List(UInt32));
  getErrorString @3 (error :B.HResult, wantText :Bool) -> (hr :B.HResult, text :B.BStr);
  setClientName @4 (name :B.BStr) -> (hr :B.HResult);
}

interface OPCServer extends(B.Unknown) {
  addGroup @0 (name :B.BStr, active :Int32, requestedUpdateRate :UInt32, clientGroup :UInt32,
               hasTimeBias :Bool, timeBias :Int32, hasPercentDeadband :Bool,
               percentDeadband :Float32, lcid :UInt32, wantServerGroup :Bool,
               serverGroup :UInt32, wantRevisedUpdateRate :Bool, revisedUpdateRate :UInt32,
               iid :B.Guid, wantObject :Bool)
      -> (hr :B.HResult, serverGroup :UInt32, revisedUpdateRate :UInt32, object :B.Unknown);
  getErrorString @1 (error :B.HResult, locale :UInt32, wantText :Bool)
      -> (hr :B.HResult, text :B.BStr);
  getGroupByName @2 (name :B.BStr, iid :B.Guid, wantObject :Bool)
      -> (hr :B.HResult, object :B.Unknown);
  getStatus @3 (wantStatus :Bool) -> (hr :B.HResult, status :ServerStatus);
  removeGroup @4 (serverGroup :UInt32, force :Int32) -> (hr :B.HResult);
  createGroupEnumerator @5 (scope :UInt32, iid :B.Guid, wantObject :Bool)
      -> (hr :B.HResult, object :B.Unknown);
}

interface OPCServerPublicGroups extends(B.Unknown) {
  getPublicGroupByName @0 (name :B.BStr, iid :B.Guid, wantObject :Bool)
      -> (hr :B.HResult, object :B.Unknown);
  removePublicGroup @1 (serverGroup :UInt32, force :Int32) -> (hr :B.HResult);
}

interface OPCBrowseServerAddressSpace extends(B.Unknown) {
  queryOrganization @0 (wantType :Bool, type :UInt32) -> (hr :B.HResult, type :UInt32);
  changeBrowsePosition @1 (direction :UInt32, text :B.BStr) -> (hr :B.HResult);
  browseOPCItemIDs @2 (filterType :UInt32, filterCriteria :B.BStr, dataTypeFilter :UInt16,
                       accessRightsFilter :UInt32, wantEnum :Bool)
      -> (hr :B.HResult, enum :EnumString);
  getItemID @3 (itemDataID :B.BStr, wantItemID :Bool) -> (hr :B.HResult, itemID :B.BStr);
  browseAccessPaths @4 (itemID :B.BStr, wantEnum :Bool) -> (hr :B.HResult, enum :EnumString);
}

interface OPCItemProperties extends(B.Unknown) {
  queryAvailableProperties @0 (itemID :B.BStr, wantCount :Bool, count :UInt32,
                               wantPropertyIDs :Bool, wantDescriptions :Bool,
                               wantDataTypes :Bool)
      -> (hr :B.HResult, count :UInt32, propertyIDs :List(UInt32),
          descriptions :List(B.BStr), dataTypes :List(UInt16));
  getItemProperties @1 (itemID :B.BStr, count :UInt32, propertyIDs :List(UInt32),
                        wantValues :Bool, wantErrors :Bool)
      -> (hr :B.HResult, values :List(B.Variant), errors :List(B.HResult));
  lookupItemIDs @2 (itemID :B.BStr, count :UInt32, propertyIDs :List(UInt32),
                    wantItemIDs :Bool, wantErrors :Bool)
      -> (hr :B.HResult, itemIDs :List(B.BStr), errors :List(B.HResult));
}

interface OPCBrowse extends(B.Unknown) {
  getProperties @0 (count :UInt32, itemIDs :List(B.BStr), returnPropertyValues :Int32,
                    propertyCount :UInt32, propertyIDs :List(UInt32), wantProperties :Bool)
      -> (hr :B.HResult, properties :List(ItemProperties));
  # continuationPoint: [in, out]. hasContinuationPoint says the pointer was given and
  # continuationPoint is the string it pointed to. In the results, continuationPointChanged says
  # the callee replaced that string (the caller's is then freed) with continuationPoint.
  browse @1 (itemID :B.BStr, hasContinuationPoint :Bool, continuationPoint :B.BStr,
             maxElementsReturned :UInt32, browseFilter :UInt32, elementNameFilter :B.BStr,
             vendorFilter :B.BStr, returnAllProperties :Int32, returnPropertyValues :Int32,
             propertyCount :UInt32, propertyIDs :List(UInt32), wantMoreElements :Bool,
             moreElements :Int32, wantCount :Bool, count :UInt32, wantElements :Bool)
      -> (hr :B.HResult, continuationPointChanged :Bool, continuationPoint :B.BStr,
          moreElements :Int32, count :UInt32, elements :List(BrowseElement));
}

interface OPCItemIO extends(B.Unknown) {
  read @0 (count :UInt32, itemIDs :List(B.BStr), maxAge :List(UInt32), wantValues :Bool,
           wantQualities :Bool, wantTimeStamps :Bool, wantErrors :Bool)
      -> (hr :B.HResult, values :List(B.Variant), qualities :List(UInt16),
          timeStamps :List(B.FileTime), errors :List(B.HResult));
  writeVQT @1 (count :UInt32, itemIDs :List(B.BStr), itemVQT :List(ItemVQT), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
}

interface Persist extends(B.Unknown) {
  getClassID @0 (wantClassID :Bool, classID :B.Guid) -> (hr :B.HResult, classID :B.Guid);
}

interface PersistFile extends(Persist) {
  isDirty @0 () -> (hr :B.HResult);
  load @1 (fileName :B.BStr, mode :UInt32) -> (hr :B.HResult);
  save @2 (fileName :B.BStr, remember :Int32) -> (hr :B.HResult);
  saveCompleted @3 (fileName :B.BStr) -> (hr :B.HResult);
  getCurFile @4 (wantFileName :Bool) -> (hr :B.HResult, fileName :B.BStr);
}

# The client's call-back for a server shutting down.
interface OPCShutdown extends(B.Unknown) {
  shutdownRequest @0 (reason :B.BStr) -> (hr :B.HResult);
}

# --- Group object ---

interface OPCItemMgt extends(B.Unknown) {
  addItems @0 (count :UInt32, items :List(ItemDef), wantResults :Bool, wantErrors :Bool)
      -> (hr :B.HResult, results :List(ItemResult), errors :List(B.HResult));
  validateItems @1 (count :UInt32, items :List(ItemDef), blobUpdate :Int32, wantResults :Bool,
                    wantErrors :Bool)
      -> (hr :B.HResult, results :List(ItemResult), errors :List(B.HResult));
  removeItems @2 (count :UInt32, serverHandles :List(UInt32), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  setActiveState @3 (count :UInt32, serverHandles :List(UInt32), active :Int32,
                     wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  setClientHandles @4 (count :UInt32, serverHandles :List(UInt32),
                       clientHandles :List(UInt32), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  setDatatypes @5 (count :UInt32, serverHandles :List(UInt32),
                   requestedDatatypes :List(UInt16), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  createEnumerator @6 (iid :B.Guid, wantObject :Bool) -> (hr :B.HResult, object :B.Unknown);
}

interface OPCGroupStateMgt extends(B.Unknown) {
  getState @0 (wantUpdateRate :Bool, updateRate :UInt32, wantActive :Bool, active :Int32,
               wantName :Bool, wantTimeBias :Bool, timeBias :Int32,
               wantPercentDeadband :Bool, percentDeadband :Float32, wantLcid :Bool,
               lcid :UInt32, wantClientGroup :Bool, clientGroup :UInt32,
               wantServerGroup :Bool, serverGroup :UInt32)
      -> (hr :B.HResult, updateRate :UInt32, active :Int32, name :B.BStr, timeBias :Int32,
          percentDeadband :Float32, lcid :UInt32, clientGroup :UInt32, serverGroup :UInt32);
  setState @1 (hasRequestedUpdateRate :Bool, requestedUpdateRate :UInt32,
               wantRevisedUpdateRate :Bool, revisedUpdateRate :UInt32, hasActive :Bool,
               active :Int32, hasTimeBias :Bool, timeBias :Int32, hasPercentDeadband :Bool,
               percentDeadband :Float32, hasLcid :Bool, lcid :UInt32, hasClientGroup :Bool,
               clientGroup :UInt32)
      -> (hr :B.HResult, revisedUpdateRate :UInt32);
  setName @2 (name :B.BStr) -> (hr :B.HResult);
  cloneGroup @3 (name :B.BStr, iid :B.Guid, wantObject :Bool)
      -> (hr :B.HResult, object :B.Unknown);
}

interface OPCGroupStateMgt2 extends(OPCGroupStateMgt) {
  setKeepAlive @0 (keepAliveTime :UInt32, wantRevised :Bool, revised :UInt32)
      -> (hr :B.HResult, revised :UInt32);
  getKeepAlive @1 (wantKeepAliveTime :Bool, keepAliveTime :UInt32)
      -> (hr :B.HResult, keepAliveTime :UInt32);
}

interface OPCPublicGroupStateMgt extends(B.Unknown) {
  getState @0 (wantPublic :Bool, public :Int32) -> (hr :B.HResult, public :Int32);
  moveToPublic @1 () -> (hr :B.HResult);
}

interface OPCSyncIO extends(B.Unknown) {
  read @0 (source :UInt32, count :UInt32, serverHandles :List(UInt32), wantItemValues :Bool,
           wantErrors :Bool)
      -> (hr :B.HResult, itemValues :List(ItemState), errors :List(B.HResult));
  write @1 (count :UInt32, serverHandles :List(UInt32), itemValues :List(B.Variant),
            wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
}

interface OPCSyncIO2 extends(OPCSyncIO) {
  readMaxAge @0 (count :UInt32, serverHandles :List(UInt32), maxAge :List(UInt32),
                 wantValues :Bool, wantQualities :Bool, wantTimeStamps :Bool, wantErrors :Bool)
      -> (hr :B.HResult, values :List(B.Variant), qualities :List(UInt16),
          timeStamps :List(B.FileTime), errors :List(B.HResult));
  writeVQT @1 (count :UInt32, serverHandles :List(UInt32), itemVQT :List(ItemVQT),
               wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
}

interface OPCItemDeadbandMgt extends(B.Unknown) {
  setItemDeadband @0 (count :UInt32, serverHandles :List(UInt32),
                      percentDeadband :List(Float32), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
  getItemDeadband @1 (count :UInt32, serverHandles :List(UInt32), wantPercentDeadband :Bool,
                      wantErrors :Bool)
      -> (hr :B.HResult, percentDeadband :List(Float32), errors :List(B.HResult));
  clearItemDeadband @2 (count :UInt32, serverHandles :List(UInt32), wantErrors :Bool)
      -> (hr :B.HResult, errors :List(B.HResult));
}

interface EnumOPCItemAttributes extends(B.Unknown) {
  next @0 (count :UInt32, wantItems :Bool, wantFetched :Bool, fetched :UInt32)
      -> (hr :B.HResult, items :List(ItemAttributes), fetched :UInt32);
  skip @1 (count :UInt32) -> (hr :B.HResult);
  reset @2 () -> (hr :B.HResult);
  clone @3 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumOPCItemAttributes);
}

# The client's call-back of a group. The arrays hold `count` records each (unset when NULL).
interface OPCDataCallback extends(B.Unknown) {
  onDataChange @0 (transactionId :UInt32, group :UInt32, masterQuality :B.HResult,
                   masterError :B.HResult, count :UInt32, clientItems :List(UInt32),
                   values :List(B.Variant), qualities :List(UInt16),
                   timeStamps :List(B.FileTime), errors :List(B.HResult))
      -> (hr :B.HResult);
  onReadComplete @1 (transactionId :UInt32, group :UInt32, masterQuality :B.HResult,
                     masterError :B.HResult, count :UInt32, clientItems :List(UInt32),
                     values :List(B.Variant), qualities :List(UInt16),
                     timeStamps :List(B.FileTime), errors :List(B.HResult))
      -> (hr :B.HResult);
  onWriteComplete @2 (transactionId :UInt32, group :UInt32, masterError :B.HResult,
                      count :UInt32, clientHandles :List(UInt32), errors :List(B.HResult))
      -> (hr :B.HResult);
  onCancelComplete @3 (transactionId :UInt32, group :UInt32) -> (hr :B.HResult);
}

# --- Asynchronous I/O ---

interface OPCAsyncIO2 extends(B.Unknown) {
  read @0 (count :UInt32, serverHandles :List(UInt32), transactionId :UInt32,
           wantCancelId :Bool, cancelId :UInt32, wantErrors :Bool)
      -> (hr :B.HResult, cancelId :UInt32, errors :List(B.HResult));
  write @1 (count :UInt32, serverHandles :List(UInt32), itemValues :List(B.Variant),
            transactionId :UInt32, wantCancelId :Bool, cancelId :UInt32, wantErrors :Bool)
      -> (hr :B.HResult, cancelId :UInt32, errors :List(B.HResult));
  refresh2 @2 (source :UInt32, transactionId :UInt32, wantCancelId :Bool, cancelId :UInt32)
      -> (hr :B.HResult, cancelId :UInt32);
  cancel2 @3 (cancelId :UInt32) -> (hr :B.HResult);
  setEnable @4 (enable :Int32) -> (hr :B.HResult);
  getEnable @5 (wantEnable :Bool, enable :Int32) -> (hr :B.HResult, enable :Int32);
}

interface OPCAsyncIO3 extends(OPCAsyncIO2) {
  readMaxAge @0 (count :UInt32, serverHandles :List(UInt32), maxAge :List(UInt32),
                 transactionId :UInt32, wantCancelId :Bool, cancelId :UInt32, wantErrors :Bool)
      -> (hr :B.HResult, cancelId :UInt32, errors :List(B.HResult));
  writeVQT @1 (count :UInt32, serverHandles :List(UInt32), itemVQT :List(ItemVQT),
               transactionId :UInt32, wantCancelId :Bool, cancelId :UInt32, wantErrors :Bool)
      -> (hr :B.HResult, cancelId :UInt32, errors :List(B.HResult));
  refreshMaxAge @2 (maxAge :UInt32, transactionId :UInt32, wantCancelId :Bool, cancelId :UInt32)
      -> (hr :B.HResult, cancelId :UInt32);
}

# --- OPC DA 1.0: IOPCAsyncIO, IDataObject, IAdviseSink ---

# A FORMATETC. A target device does not cross: hasTargetDevice says the caller gave one (the
# server refuses any), and the callee sees a device of no content.
struct FormatEtc {
  format @0 :UInt16;
  hasTargetDevice @1 :Bool;
  aspect @2 :UInt32;
  lindex @3 :Int32;
  tymed @4 :UInt32;
}

# A STGMEDIUM of TYMED_HGLOBAL: the block's bytes exactly as laid out (unset for no block). A
# release object does not cross.
struct StgMedium {
  tymed @0 :UInt32;
  data @1 :Data;
}

struct StatData {
  format @0 :FormatEtc;
  advf @1 :UInt32;
  sink @2 :AdviseSink;
  connection @3 :UInt32;
}

interface AdviseSink extends(B.Unknown) {
  onDataChange @0 (format :FormatEtc, hasFormat :Bool, medium :StgMedium, hasMedium :Bool) -> ();
  onViewChange @1 (aspect :UInt32, lindex :Int32) -> ();
  onRename @2 (moniker :B.Unknown) -> ();
  onSave @3 () -> ();
  onClose @4 () -> ();
}

interface EnumSTATDATA extends(B.Unknown) {
  next @0 (count :UInt32, wantElements :Bool, wantFetched :Bool, fetched :UInt32)
      -> (hr :B.HResult, elements :List(StatData), fetched :UInt32);
  skip @1 (count :UInt32) -> (hr :B.HResult);
  reset @2 () -> (hr :B.HResult);
  clone @3 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumSTATDATA);
}

# EnumFormatEtc hands out no enumerator through this schema (the server has none to give).
interface DataObject extends(B.Unknown) {
  getData @0 (format :FormatEtc, hasFormat :Bool, wantMedium :Bool)
      -> (hr :B.HResult, medium :StgMedium);
  getDataHere @1 (format :FormatEtc, hasFormat :Bool, medium :StgMedium, hasMedium :Bool)
      -> (hr :B.HResult, medium :StgMedium);
  queryGetData @2 (format :FormatEtc, hasFormat :Bool) -> (hr :B.HResult);
  getCanonicalFormatEtc @3 (format :FormatEtc, hasFormat :Bool, wantOut :Bool)
      -> (hr :B.HResult, out :FormatEtc);
  setData @4 (format :FormatEtc, hasFormat :Bool, medium :StgMedium, hasMedium :Bool,
              release :Int32) -> (hr :B.HResult);
  enumFormatEtc @5 (direction :UInt32, wantEnum :Bool) -> (hr :B.HResult);
  dAdvise @6 (format :FormatEtc, hasFormat :Bool, advf :UInt32, sink :AdviseSink,
              wantConnection :Bool, connection :UInt32)
      -> (hr :B.HResult, connection :UInt32);
  dUnadvise @7 (connection :UInt32) -> (hr :B.HResult);
  enumDAdvise @8 (wantEnum :Bool) -> (hr :B.HResult, enum :EnumSTATDATA);
}

interface OPCAsyncIO extends(B.Unknown) {
  read @0 (connection :UInt32, source :UInt32, count :UInt32, serverHandles :List(UInt32),
           wantTransactionId :Bool, transactionId :UInt32, wantErrors :Bool)
      -> (hr :B.HResult, transactionId :UInt32, errors :List(B.HResult));
  write @1 (connection :UInt32, count :UInt32, serverHandles :List(UInt32),
            itemValues :List(B.Variant), wantTransactionId :Bool, transactionId :UInt32,
            wantErrors :Bool)
      -> (hr :B.HResult, transactionId :UInt32, errors :List(B.HResult));
  refresh @2 (connection :UInt32, source :UInt32, wantTransactionId :Bool, transactionId :UInt32)
      -> (hr :B.HResult, transactionId :UInt32);
  cancel @3 (transactionId :UInt32) -> (hr :B.HResult);
}
