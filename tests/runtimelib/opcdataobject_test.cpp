// OPC DA 1.0 data transfer of a group: the byte streams (checked by the tests' own decoder),
// the FORMATETC checks of IDataObject, GetData and GetDataHere, data changes sent once built to
// the 2.0 call-back and every 1.0 advise, and the IOPCAsyncIO requests with their streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcdataobject.h"
#include "runtimelib/opcgroup.h"
#include "tests/runtimelib/opcasync_test_support.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using asynctest::Decode;
using asynctest::DecodedStream;
using asynctest::Format;
using asynctest::Stream;
using asynctest::StreamSink;

// A stream built by the server from records, as a client receives it.
Stream Built(CLIPFORMAT format, std::vector<OPCTKItemState>& records, DWORD transactionId = 0) {
  // Builds the stream with the group's client handle fixed at 9, which is why the stream tests
  // expect hClientGroup 9. The bytes are copied out of the block and the block is freed, so the
  // returned Stream no longer depends on the HGLOBAL.
  HGLOBAL block = nullptr;
  EXPECT_EQ(BuildDataStream(format, 9, transactionId, static_cast<DWORD>(records.size()),
                            records.data(), &block),
            S_OK);
  Stream stream;
  stream.format = format;
  const auto* bytes = static_cast<const BYTE*>(GlobalLock(block));
  // GlobalSize gives the size of the block the server allocated, so the size checks in the tests
  // measure exactly what BuildDataStream produced.
  stream.bytes.assign(bytes, bytes + GlobalSize(block));
  (void)GlobalFree(block);
  return stream;
}

// The record takes the VARIANT as it is, without a copy, so its value must be freed exactly once,
// through Clear, after the stream is built.
OPCTKItemState Record(OPCHANDLE hClient, VARIANT value, WORD quality = OPC_QUALITY_GOOD) {
  OPCTKItemState record;
  record.hClient = hClient;
  record.value = value;  // owned by the record
  record.quality = quality;
  // A fixed timestamp: the low part 0x11223344 and the high part 0x01D00000 make the 64-bit value
  // 0x01D0000011223344 that the timed-format check reads back.
  record.timeStamp = FILETIME{0x11223344, 0x01D00000};
  return record;
}

// Frees each record's value; the vector itself stays, holding empty values.
void Clear(std::vector<OPCTKItemState>& records) {
  for (OPCTKItemState& record : records) (void)VariantClear(&record.value);
}

// With one VT_I4 value, the plain format is 48 bytes with the value at offset 32, and the timed
// format is 56 bytes with the value at 40. The 8 extra bytes, both in size and in offset, are the
// timestamp placed before the value.
TEST(DataStreamTest, SizesAndOffsetsOfOneValue) {
  struct Case {
    CLIPFORMAT format;
    size_t size;
    DWORD valueOffset;
  };
  // Each case builds and clears its own record, so no value is freed twice across the iterations.
  for (const Case& c : {Case{CF_OPCSTMFORMATDATA, 48, 32}, Case{CF_OPCSTMFORMATDATATIME, 56, 40}}) {
    std::vector<OPCTKItemState> records{Record(3, enginetest::I4(-123456))};
    // The transaction ID 77 must come back unchanged in the decoded header.
    const Stream stream = Built(c.format, records, 77);
    ASSERT_EQ(stream.bytes.size(), c.size);
    const DecodedStream decoded = Decode(stream);
    EXPECT_EQ(decoded.itemCount, 1u);
    EXPECT_EQ(decoded.hClientGroup, 9u);
    EXPECT_EQ(decoded.transactionId, 77u);
    EXPECT_EQ(decoded.status, S_OK);
    ASSERT_EQ(decoded.items.size(), 1u);
    EXPECT_EQ(decoded.items[0].hClient, 3u);
    EXPECT_EQ(decoded.items[0].valueOffset, c.valueOffset);
    EXPECT_EQ(decoded.items[0].vt, VT_I4);
    EXPECT_EQ(decoded.items[0].number, -123456);
    // The reserved field of each item is expected to be written as zero.
    EXPECT_EQ(decoded.items[0].reserved, 0);
    if (c.format == CF_OPCSTMFORMATDATATIME) {
      EXPECT_EQ(decoded.items[0].timeStamp, 0x01D0000011223344ull);
    }
    Clear(records);
  }
}

TEST(DataStreamTest, StringsArraysAndStatus) {
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"abc");
  VARIANT numbers;
  VariantInit(&numbers);
  numbers.vt = VT_ARRAY | VT_I4;
  // A vector with lower bound 2 and three LONGs, filled with 10, 20 and 30 in the loop below; the
  // decoded array must keep both the values and the lower bound.
  numbers.parray = SafeArrayCreateVector(VT_I4, 2, 3);
  for (LONG i = 0; i < 3; ++i) static_cast<LONG*>(numbers.parray->pvData)[i] = 10 * (i + 1);
  VARIANT texts;
  VariantInit(&texts);
  texts.vt = VT_ARRAY | VT_BSTR;
  // A two-element BSTR array whose elements are left unset; the stream does not carry it at all.
  texts.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  VARIANT empty;
  VariantInit(&empty);
  VARIANT nullText;
  VariantInit(&nullText);
  // VariantInit leaves bstrVal null, so this is a VT_BSTR with no string. It must encode as a
  // string of zero bytes (22 in all), not fail.
  nullText.vt = VT_BSTR;

  std::vector<OPCTKItemState> records{Record(1, text), Record(2, numbers), Record(3, empty),
                                      Record(4, nullText)};
  DecodedStream decoded = Decode(Built(CF_OPCSTMFORMATDATA, records));
  ASSERT_EQ(decoded.items.size(), 4u);
  EXPECT_EQ(decoded.items[0].valueSize, 28u);  // 16 + 4 + 6 + 2
  EXPECT_EQ(decoded.items[0].text, u"abc");
  // The 12 bytes at the end are the three 4-byte LONGs; the rest is the fixed part the test's
  // decoder expects before them.
  EXPECT_EQ(decoded.items[1].valueSize, 16u + 24u + 12u);
  EXPECT_EQ(decoded.items[1].array, (std::vector<LONG>{10, 20, 30}));
  EXPECT_EQ(decoded.items[1].lowerBound, 2);
  // A VT_EMPTY value carries only its 16-byte VARIANT part.
  EXPECT_EQ(decoded.items[2].valueSize, 16u);
  EXPECT_EQ(decoded.items[3].valueSize, 22u);  // an empty string: no bytes
  EXPECT_EQ(decoded.status, S_OK);

  // An array of strings is not carried; an uncertain quality makes the status S_FALSE too.
  for (OPCTKItemState& record : records) record.quality = OPC_QUALITY_GOOD;
  // Both records here would make the status S_FALSE: the string array, sent as VT_EMPTY with bad
  // quality, and the item with the uncertain quality 0x40. The single record below shows that the
  // uncertain quality alone is enough.
  std::vector<OPCTKItemState> more{Record(5, texts), Record(6, enginetest::I4(1), 0x40)};
  decoded = Decode(Built(CF_OPCSTMFORMATDATATIME, more));
  EXPECT_EQ(decoded.items[0].vt, VT_EMPTY);
  EXPECT_EQ(decoded.items[0].quality, OPC_QUALITY_BAD);
  EXPECT_EQ(decoded.status, S_FALSE);
  std::vector<OPCTKItemState> uncertain{Record(6, enginetest::I4(1), 0x40)};
  EXPECT_EQ(Decode(Built(CF_OPCSTMFORMATDATA, uncertain)).status, S_FALSE);
  // Each vector frees its own values; the BSTR array is freed through more.
  Clear(records);
  Clear(more);
  Clear(uncertain);
}

// A write-complete stream has a 16-byte header and 8 bytes per item (handle and HRESULT): 16 + 2 *
// 8 = 32 bytes for two items. Because one item failed, the status is S_FALSE.
TEST(DataStreamTest, WriteCompleteStream) {
  const OPCHANDLE handles[] = {4, 5};
  const HRESULT errors[] = {S_OK, OPC_E_BADRIGHTS};
  HGLOBAL block = nullptr;
  ASSERT_EQ(BuildWriteCompleteStream(9, 31, 2, handles, errors, &block), S_OK);
  Stream stream;
  stream.format = CF_OPCSTMFORMATWRITECOMPLETE;
  const auto* bytes = static_cast<const BYTE*>(GlobalLock(block));
  stream.bytes.assign(bytes, bytes + GlobalSize(block));
  (void)GlobalFree(block);
  ASSERT_EQ(stream.bytes.size(), 16u + 2 * 8u);
  const DecodedStream decoded = Decode(stream);
  EXPECT_EQ(decoded.transactionId, 31u);
  EXPECT_EQ(decoded.status, S_FALSE);
  EXPECT_EQ(decoded.writeResults[1], std::make_pair(DWORD{5}, OPC_E_BADRIGHTS));
}

// Registering the format names returns the library's constants, so client and server agree on the
// numbers. Registered formats always fall at 0xC000 or above.
TEST(DataStreamTest, TheFormatsAreFixedRegisteredNumbers) {
  EXPECT_EQ(RegisterClipboardFormat(u"OPCSTMFORMATDATA"), CF_OPCSTMFORMATDATA);
  EXPECT_EQ(RegisterClipboardFormat(u"OPCSTMFORMATDATATIME"), CF_OPCSTMFORMATDATATIME);
  EXPECT_EQ(RegisterClipboardFormat(u"OPCSTMFORMATWRITECOMPLETE"), CF_OPCSTMFORMATWRITECOMPLETE);
  for (CLIPFORMAT format :
       {CF_OPCSTMFORMATDATA, CF_OPCSTMFORMATDATATIME, CF_OPCSTMFORMATWRITECOMPLETE}) {
    EXPECT_GE(format, 0xC000);
  }
}

// Client handles of the four plant items, used to recognise the items in the decoded streams.
constexpr OPCHANDLE kLevel = 21, kCount = 22, kFlag = 23, kSetpoint = 24;

class DataObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.AddPlant());
    // The group's client handle 6 is what every stream of this fixture must carry as hClientGroup.
    group = engine.AddGroup(u"OneDotZero", TRUE, 100, 6, 0.0f, &hGroup);
    ASSERT_TRUE(group);
    // Plant.Setpoint is added inactive, so only three items are active. This is why GetData and
    // Refresh count 3, and why the delivered set below leaves kSetpoint out.
    AddResult added = AddItems(group.Get(), {{u"Plant.Level", kLevel},
                                             {u"Plant.Count", kCount},
                                             {u"Plant.Flag", kFlag},
                                             {u"Plant.Setpoint", kSetpoint, FALSE}});
    ASSERT_EQ(added.hr, S_OK);
    // Server handles in the order the items were added: [1] Count, [2] Flag, [3] Setpoint.
    handles = added.Handles();
    data = As<IDataObject>(group.Get());
    asyncIO = As<IOPCAsyncIO>(group.Get());
    ASSERT_TRUE(data && asyncIO);
  }
  // Advises the sink with advise flags 0 and returns the connection. A failed advise is reported
  // as a test failure and returns 0.
  DWORD Advise(StreamSink* sink, CLIPFORMAT format) {
    FORMATETC f = Format(format);
    DWORD connection = 0;
    EXPECT_EQ(data->DAdvise(&f, 0, sink, &connection), S_OK);
    return connection;
  }

  GroupEngine engine;
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE hGroup = 0;
  std::vector<OPCHANDLE> handles;
  ComPtr<IDataObject> data;
  ComPtr<IOPCAsyncIO> asyncIO;
};

// COM identity: asking any tear-off for IUnknown must give the group's own pointer, and each
// tear-off must answer the group's other interfaces.
TEST_F(DataObjectTest, TheTearOffsShareTheGroupsIdentity) {
  ComPtr<IUnknown> fromGroup = As<IUnknown>(group.Get());
  ComPtr<IUnknown> fromData = As<IUnknown>(data.Get());
  ComPtr<IUnknown> fromAsync = As<IUnknown>(asyncIO.Get());
  EXPECT_EQ(fromGroup.Get(), fromData.Get());
  EXPECT_EQ(fromGroup.Get(), fromAsync.Get());
  EXPECT_TRUE(As<IOPCItemMgt>(data.Get()));
  EXPECT_TRUE(As<IDataObject>(asyncIO.Get()));
}

TEST_F(DataObjectTest, FormatChecks) {
  ComPtr<StreamSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  DVTARGETDEVICE device{};
  struct Case {
    FORMATETC format;
    HRESULT advise;
    HRESULT query;
  };
  FORMATETC withDevice = Format(CF_OPCSTMFORMATDATA);
  withDevice.ptd = &device;
  FORMATETC otherAspect = Format(CF_OPCSTMFORMATDATA);
  // Aspect 2 instead of the aspect Format sets is refused like a foreign format.
  otherAspect.dwAspect = 2;
  const Case cases[] = {
      {Format(CF_OPCSTMFORMATDATA), S_OK, S_OK},
      {Format(CF_OPCSTMFORMATWRITECOMPLETE, TYMED_HGLOBAL | TYMED_ISTREAM), S_OK, S_OK},
      {Format(CF_OPCSTMFORMATDATA, TYMED_HGLOBAL, 0), DV_E_LINDEX, DV_E_LINDEX},
      {Format(CF_OPCSTMFORMATDATATIME, TYMED_ISTREAM), DV_E_TYMED, S_OK},
      {Format(0x1234), DV_E_FORMATETC, DV_E_FORMATETC},
      {withDevice, DV_E_FORMATETC, DV_E_FORMATETC},
      {otherAspect, DV_E_FORMATETC, DV_E_FORMATETC},
  };
  // The table shows that DAdvise and QueryGetData differ only in the medium: an IStream-only
  // request is refused for advises (DV_E_TYMED) but accepted for queries.
  for (const Case& c : cases) {
    FORMATETC format = c.format;
    DWORD connection = 0;
    EXPECT_EQ(data->DAdvise(&format, 0, sink.Get(), &connection), c.advise) << format.cfFormat;
    // A connection number is handed out only when the advise succeeds; a failed advise leaves it
    // 0.
    EXPECT_EQ(connection != 0, c.advise == S_OK);
    EXPECT_EQ(data->QueryGetData(&format), c.query);
    FORMATETC canonical{};
    // GetCanonicalFormatEtc answers DATA_S_SAMEFORMATETC for every format QueryGetData accepts,
    // and the same error for every format it refuses.
    EXPECT_EQ(data->GetCanonicalFormatEtc(&format, &canonical),
              c.query == S_OK ? DATA_S_SAMEFORMATETC : c.query);
  }
  TraceCapture trace;
  EXPECT_EQ(data->QueryGetData(nullptr), E_INVALIDARG);
  // The NULL argument is refused and also traced under the subscription's name.
  EXPECT_TRUE(trace.Contains("COPCSubscription::QueryGetData: unexpected NULL argument"));
  FORMATETC format = Format(CF_OPCSTMFORMATDATA);
  STGMEDIUM medium{};
  EXPECT_EQ(data->SetData(&format, &medium, FALSE), E_NOTIMPL);
  IEnumFORMATETC* formats = nullptr;
  // EnumFormatEtc checks its arguments (a null out-pointer, direction 3) before it answers
  // E_NOTIMPL.
  EXPECT_EQ(data->EnumFormatEtc(DATADIR_GET, nullptr), E_INVALIDARG);
  EXPECT_EQ(data->EnumFormatEtc(3, &formats), E_INVALIDARG);
  EXPECT_EQ(data->EnumFormatEtc(DATADIR_GET, &formats), E_NOTIMPL);
}

TEST_F(DataObjectTest, AdvisesAreEnumeratedAndRemoved) {
  ComPtr<StreamSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  const DWORD first = Advise(sink.Get(), CF_OPCSTMFORMATDATA);
  const DWORD second = Advise(sink.Get(), CF_OPCSTMFORMATWRITECOMPLETE);
  EXPECT_NE(first, second);
  ComPtr<IEnumSTATDATA> advises;
  ASSERT_EQ(data->EnumDAdvise(advises.ReleaseAndGetAddressOf()), S_OK);
  STATDATA records[3]{};
  ULONG fetched = 0;
  // Asking for three records when only two advises exist returns S_FALSE with fetched set to 2, in
  // the order the advises were made.
  EXPECT_EQ(advises->Next(3, records, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(records[0].dwConnection, first);
  EXPECT_EQ(records[1].formatetc.cfFormat, CF_OPCSTMFORMATWRITECOMPLETE);
  EXPECT_EQ(records[1].pAdvSink, static_cast<IAdviseSink*>(sink.Get()));
  // Each STATDATA holds a reference on its sink, which the caller must release.
  for (ULONG i = 0; i < fetched; ++i) records[i].pAdvSink->Release();
  EXPECT_EQ(data->DUnadvise(first), S_OK);
  // A connection can be removed only once; the second DUnadvise finds nothing.
  EXPECT_EQ(data->DUnadvise(first), OLE_E_NOCONNECTION);
}

// One tick's change set goes to the 2.0 call-back and every 1.0 advise; in the streams the
// transaction ID is 0 and the values are the device's.
TEST_F(DataObjectTest, ADataChangeReachesEveryFormOfClient) {
  ComPtr<TestSink> callback;
  ASSERT_EQ(CreateComObject(&callback), S_OK);
  // Qualified, because the fixture's own Advise member hides the namespace function inside the
  // test body.
  ASSERT_NE(grouptest::Advise(group.Get(), callback.Get()), 0u);
  ComPtr<StreamSink> plain, timed;
  ASSERT_EQ(CreateComObject(&plain), S_OK);
  ASSERT_EQ(CreateComObject(&timed), S_OK);
  Advise(plain.Get(), CF_OPCSTMFORMATDATA);
  Advise(timed.Get(), CF_OPCSTMFORMATDATATIME);
  // A new device value for Count; the test then waits until both 1.0 sinks and the 2.0 call-back
  // have seen 4242.
  engine.as->device->Set(u"Plant.Count", enginetest::I4(4242));
  // Looks through every stream received so far, since the change may arrive in any tick's stream.
  auto hasCount = [](const std::vector<Stream>& streams) {
    for (const Stream& stream : streams) {
      for (const auto& item : Decode(stream).items) {
        if (item.hClient == kCount && item.number == 4242) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(plain->streams.WaitFor(hasCount));
  ASSERT_TRUE(timed->streams.WaitFor(hasCount));
  ASSERT_GE(callback->WaitForRecord(kCount, [](const grouptest::Record& r) {
    return AsDouble(r.value.Get()) == 4242;
  }), 0);
  for (StreamSink* sink : {plain.Get(), timed.Get()}) {
    for (const Stream& stream : sink->streams.Items()) {
      EXPECT_EQ(stream.tymed, TYMED_HGLOBAL);
      const DecodedStream decoded = Decode(stream);
      EXPECT_EQ(decoded.transactionId, 0u);
      EXPECT_EQ(decoded.hClientGroup, 6u);
      for (const auto& item : decoded.items) {
        if (item.hClient == kLevel) {
          EXPECT_EQ(item.number, 50);  // device 500 scaled to 0..100
        }
        if (item.hClient == kFlag) {
          EXPECT_EQ(item.number, 1);
        }
      }
    }
  }
  // The first streams of both sinks carry the same items: the same change set.
  auto firstItems = [](StreamSink* sink) {
    std::vector<DWORD> items;
    // The items of each sink's first stream, sorted so that the comparison does not depend on
    // their order within the stream.
    for (const auto& item : Decode(sink->streams.Items()[0]).items) items.push_back(item.hClient);
    std::sort(items.begin(), items.end());
    return items;
  };
  EXPECT_EQ(firstItems(plain.Get()), firstItems(timed.Get()));
  // Every active item reached the 1.0 client (their first values may come in separate ticks
  // when the device's reads of them finish in separate cycles).
  std::set<DWORD> delivered;
  // The union over all streams, because the first values of the items can arrive in separate
  // ticks.
  for (const Stream& stream : plain->streams.Items()) {
    for (const auto& item : Decode(stream).items) delivered.insert(item.hClient);
  }
  EXPECT_EQ(delivered, (std::set<DWORD>{kLevel, kCount, kFlag}));
}

TEST_F(DataObjectTest, GetDataAndGetDataHere) {
  ComPtr<TestSink> callback;
  ASSERT_EQ(CreateComObject(&callback), S_OK);
  ASSERT_NE(grouptest::Advise(group.Get(), callback.Get()), 0u);
  // Waits for a first data change, so the group's cache holds values before GetData reads it.
  ASSERT_GE(callback->WaitForRecord(kCount, [](const grouptest::Record&) { return true; }), 0);
  FORMATETC format = Format(CF_OPCSTMFORMATDATATIME);
  STGMEDIUM medium{};
  ASSERT_EQ(data->GetData(&format, &medium), S_OK);
  ASSERT_EQ(medium.tymed, TYMED_HGLOBAL);
  Stream stream;
  stream.format = CF_OPCSTMFORMATDATATIME;
  // The caller owns the HGLOBAL that GetData returns: it is copied into the stream and then freed.
  const auto* bytes = static_cast<const BYTE*>(GlobalLock(medium.hGlobal));
  stream.bytes.assign(bytes, bytes + GlobalSize(medium.hGlobal));
  (void)GlobalFree(medium.hGlobal);
  const DecodedStream decoded = Decode(stream);
  EXPECT_EQ(decoded.itemCount, 3u);  // the active items
  EXPECT_EQ(decoded.transactionId, 0u);

  STGMEDIUM here{};
  here.tymed = TYMED_HGLOBAL;
  // A block one byte smaller than the stream is refused with STG_E_MEDIUMFULL, and nothing is
  // written into it.
  here.hGlobal = GlobalAlloc(GMEM_ZEROINIT, stream.bytes.size() - 1);
  EXPECT_EQ(data->GetDataHere(&format, &here), STG_E_MEDIUMFULL);
  (void)GlobalFree(here.hGlobal);
  // A larger block is accepted; the spare 8 bytes show that only a minimum size is required.
  here.hGlobal = GlobalAlloc(GMEM_ZEROINIT, stream.bytes.size() + 8);
  ASSERT_EQ(data->GetDataHere(&format, &here), S_OK);
  EXPECT_EQ(std::memcmp(GlobalLock(here.hGlobal), stream.bytes.data(), 20), 0);
  (void)GlobalFree(here.hGlobal);
  format.cfFormat = CF_OPCSTMFORMATWRITECOMPLETE;
  // GetData refuses the write-complete format, which is only sent on advises.
  EXPECT_EQ(data->GetData(&format, &medium), DV_E_FORMATETC);
}

TEST_F(DataObjectTest, AsyncIOReadWriteAndRefreshSendStreams) {
  ComPtr<StreamSink> reads, writes;
  ASSERT_EQ(CreateComObject(&reads), S_OK);
  ASSERT_EQ(CreateComObject(&writes), S_OK);
  const DWORD readConnection = Advise(reads.Get(), CF_OPCSTMFORMATDATATIME);
  const DWORD writeConnection = Advise(writes.Get(), CF_OPCSTMFORMATWRITECOMPLETE);
  // The read below uses OPC_DS_DEVICE, so it must return this -8 from the device.
  engine.as->device->Set(u"Plant.Count", enginetest::I4(-8));

  DWORD transactionId = 0;
  HRESULT* errors = nullptr;
  // A bad handle between Count and Flag. The read still goes ahead (S_FALSE), and only the two
  // valid items, in their order, appear in the stream.
  std::vector<OPCHANDLE> items{handles[1], 0xDEAD0001, handles[2]};
  ASSERT_EQ(asyncIO->Read(readConnection, OPC_DS_DEVICE, 3, items.data(), &transactionId, &errors),
            S_FALSE);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  EXPECT_NE(transactionId, 0u);
  // Data changes carry transaction ID 0, so matching the ID picks out the read's stream. The
  // lambda captures transactionId by reference, so it matches the Refresh's ID later.
  const auto isRead = [&](const std::vector<Stream>& streams) {
    for (const Stream& s : streams) {
      if (Decode(s).transactionId == transactionId) return true;
    }
    return false;
  };
  ASSERT_TRUE(reads->streams.WaitFor(isRead));
  for (const Stream& s : reads->streams.Items()) {
    const DecodedStream decoded = Decode(s);
    if (decoded.transactionId != transactionId) continue;
    ASSERT_EQ(decoded.itemCount, 2u);
    EXPECT_EQ(decoded.items[0].hClient, kCount);
    EXPECT_EQ(decoded.items[0].number, -8);
    EXPECT_EQ(decoded.items[1].hClient, kFlag);
    EXPECT_EQ(decoded.status, S_OK);
  }

  VARIANT values[] = {enginetest::I4(61)};
  OPCHANDLE setpoint = handles[3];
  // A write to the inactive Setpoint is accepted. Its completion arrives on the write-complete
  // advise with the same transaction ID and the item's client handle.
  ASSERT_EQ(asyncIO->Write(writeConnection, 1, &setpoint, values, &transactionId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(writes->streams.WaitForCount(1));
  const DecodedStream written = Decode(writes->streams.Items()[0]);
  EXPECT_EQ(written.transactionId, transactionId);
  EXPECT_EQ(written.writeResults, (std::vector<std::pair<DWORD, HRESULT>>{{kSetpoint, S_OK}}));
  EXPECT_EQ(AsDouble(engine.as->device->Value(u"Plant.Setpoint").Get()), 61);

  // A cache refresh returns every active item (three), not the inactive Setpoint.
  ASSERT_EQ(asyncIO->Refresh(readConnection, OPC_DS_CACHE, &transactionId), S_OK);
  ASSERT_TRUE(reads->streams.WaitFor(isRead));
  for (const Stream& s : reads->streams.Items()) {
    const DecodedStream decoded = Decode(s);
    if (decoded.transactionId == transactionId) {
      EXPECT_EQ(decoded.itemCount, 3u);
    }
  }
}

TEST_F(DataObjectTest, AsyncIOErrors) {
  ComPtr<StreamSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  const DWORD readConnection = Advise(sink.Get(), CF_OPCSTMFORMATDATA);
  const DWORD writeConnection = Advise(sink.Get(), CF_OPCSTMFORMATWRITECOMPLETE);
  // Starts at 5 to show that a refused Read sets the transaction ID back to 0.
  DWORD transactionId = 5;
  HRESULT* errors = nullptr;
  OPCHANDLE item = handles[1];
  VARIANT value = enginetest::I4(1);
  // A data-format connection is needed for Read and a write-complete connection for Write; using
  // the other kind gives CONNECT_E_NOCONNECTION. An unknown connection gives OLE_E_NOCONNECTION
  // instead.
  EXPECT_EQ(asyncIO->Read(writeConnection, OPC_DS_CACHE, 1, &item, &transactionId, &errors),
            CONNECT_E_NOCONNECTION);
  EXPECT_EQ(transactionId, 0u);
  EXPECT_EQ(asyncIO->Write(readConnection, 1, &item, &value, &transactionId, &errors),
            CONNECT_E_NOCONNECTION);
  EXPECT_EQ(asyncIO->Read(0xBAD, OPC_DS_CACHE, 1, &item, &transactionId, &errors),
            OLE_E_NOCONNECTION);
  // A data source of 0 is neither the cache nor the device, and is refused.
  EXPECT_EQ(asyncIO->Read(readConnection, static_cast<OPCDATASOURCE>(0), 1, &item,
                          &transactionId, &errors),
            E_INVALIDARG);
  {
    TraceCapture trace;
    // Null values are refused and traced under the internal _Write name.
    EXPECT_EQ(asyncIO->Write(writeConnection, 1, &item, nullptr, &transactionId, &errors),
              E_INVALIDARG);
    EXPECT_TRUE(trace.Contains("COPCGroupAsIOPCAsyncIO::_Write: ppItemValues = NULL"));
  }
  // Cancelling an unknown transaction fails with E_FAIL.
  EXPECT_EQ(asyncIO->Cancel(0xFFFFFF00), E_FAIL);
  BOOL inactive = FALSE;
  DWORD revised = 0;
  // Passes only the active flag, FALSE, to make the group inactive; a refresh of an inactive group
  // fails with E_FAIL.
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get())->SetState(nullptr, &revised, &inactive, nullptr,
                                                          nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(asyncIO->Refresh(readConnection, OPC_DS_CACHE, &transactionId), E_FAIL);
  // None of the refused calls set the errors array, so it is still null.
  EXPECT_EQ(errors, nullptr);
}

}  // namespace
