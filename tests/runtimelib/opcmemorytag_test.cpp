// The memory tag: made by the address space through the real scanner, bound to its leaf by its
// path, answering the leaf's metadata, taking a data item's conversion and simulation, and
// serving the value of a leaf that keeps its own.
#include "runtimelib/opcmemorytag.h"

#include <gtest/gtest.h>

#include "platform/com/filetime.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcmemoryas.h"
#include "tests/runtimelib/engine_test_support.h"
#include "tests/runtimelib/opcmemoryas_test_support.h"

using namespace memoryastest;

namespace {

// A signal that answers a fixed value for the item's value.
class FixedSignal : public ComObject<IOPCTKSignal> {
 public:
  // Read returns this value for property 0; every other property is refused with
  // OPCTK_E_SIGNAL_PROPERTY.
  LONG value = 33;
  // Read clears the out variant before overwriting it, and always answers GOOD quality stamped
  // with the current time.
  HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* out) override {
    if (propertyId != 0) return OPCTK_E_SIGNAL_PROPERTY;
    (void)VariantClear(out);
    *out = enginetest::I4(value);
    *quality = OPC_QUALITY_GOOD;
    *timeStamp = FileTimeNow();
    return S_OK;
  }
  // Writes are accepted and dropped, and linking to a signal is not supported.
  HRESULT Write(DWORD, const FILETIME*, WORD, const VARIANT*) override { return S_OK; }
  HRESULT SetSignal(IOPCTKSignalBaseType*) override { return E_NOTIMPL; }
  HRESULT GetSignal(IOPCTKSignalBaseType**) override { return E_NOTIMPL; }
};

// A conversion that doubles device values for clients.
class Doubling : public ComObject<IOPCTKConversion> {
 public:
  HRESULT GetName(WString* name) override {
    *name = u"Doubling";
    return S_OK;
  }
  HRESULT SetName(WStringView) override { return S_OK; }
  // Client-to-device scales by 0.5 and device-to-client by 2.0. A device value of 33 therefore
  // reaches clients as 66.0, and a client's 66 would reach the device as 33.
  HRESULT ClientToDevice(const VARIANT* client, VARIANT* device) override {
    return Scale(client, device, 0.5);
  }
  HRESULT DeviceToClient(const VARIANT* device, VARIANT* client) override {
    return Scale(device, client, 2.0);
  }
  HRESULT GetDataType(VARTYPE* type) override {
    *type = VT_R8;
    return S_OK;
  }
  HRESULT SetClampingMode(DWORD) override { return S_OK; }
  HRESULT GetClampingMode(DWORD* mode) override {
    *mode = OPCTK_CLAMP_NONE;
    return S_OK;
  }
  HRESULT SetConversionType(DWORD) override { return S_OK; }
  HRESULT GetConversionType(DWORD* type) override {
    *type = OPCTK_CONVERSION_LINEAR;
    return S_OK;
  }

 private:
  // The input is converted to VT_R8 first, and if that conversion fails (for example on text that
  // is not a number), its error is returned before out is touched. Only after a successful
  // conversion is out cleared and set.
  static HRESULT Scale(const VARIANT* in, VARIANT* out, double factor) {
    ComVariant number;
    HRESULT hr = VariantChangeType(number.GetAddress(), in, 0, VT_R8);
    if (FAILED(hr)) return hr;
    (void)VariantClear(out);
    out->vt = VT_R8;
    out->dblVal = number.Get().dblVal * factor;
    return S_OK;
  }
};

// Holds everything a one-tag scanner read gives back: the call's HRESULT, the item's error,
// quality, timestamp and value.
struct ReadResult {
  HRESULT hr;
  HRESULT error;
  WORD quality;
  FILETIME timeStamp;
  ComVariant value;
};

// Reads one tag for one property, 0 unless another is given, through the scanner's batch Read with
// a count of 1.
ReadResult ReadThrough(IOPCTKScanner* scanner, IOPCTKTag* tag, DWORD propertyId = 0) {
  ReadResult result{};
  IOPCTKTag* tags[] = {tag};
  result.hr = scanner->Read(1, tags, &propertyId, result.value.GetAddress(), &result.quality,
                            &result.timeStamp, &result.error);
  return result;
}

// If the whole Write fails, that failure is returned; otherwise the item's own error is returned.
// The error starts as E_UNEXPECTED, so a slot the scanner never filled would show up.
HRESULT WriteThrough(IOPCTKScanner* scanner, IOPCTKTag* tag, const VARIANT& value) {
  IOPCTKTag* tags[] = {tag};
  HRESULT error = E_UNEXPECTED;
  const HRESULT hr = scanner->Write(1, tags, &value, &error);
  return FAILED(hr) ? hr : error;
}

// The real scanner over a memory address space: Line1 { Dev1 { Value (VT_R4, read/write),
// Var (a memory leaf holding 5) } }, Top (a leaf below the root).
class MemoryTagTest : public ::testing::Test {
 protected:
  // SetUp builds the tree, gives Var an I4 value of 5, wraps the address space in a
  // TestConfiguration and hands that to the engine's scanner, so every tag below is made from this
  // tree.
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&as), S_OK);
    root = Root(as.Get());
    line = MakeNode(as.Get(), u"Line1", root.Get());
    device = MakeNode(as.Get(), u"Dev1", line.Get());
    value = MakeItem(as.Get(), u"Value", device.Get(), VT_R4, OPC_READABLE | OPC_WRITEABLE);
    var = MakeNode<COPCMemoryLeaf>(as.Get(), u"Var", device.Get());
    VARIANT five = enginetest::I4(5);
    ASSERT_EQ(var->SetValue(&five), S_OK);
    top = MakeItem(as.Get(), u"Top", root.Get(), VT_BOOL);
    ASSERT_EQ(CreateComObject(&configuration, static_cast<IOPCTKAddressSpace*>(as.Get())), S_OK);
    ASSERT_EQ(engine.scanner->SetConfiguration(configuration.Get()), S_OK);
    scanner = engine.scanner.Get();
  }
  // Every tag kept by Request is handed back with ReleaseTag, and each release is expected to
  // succeed.
  void TearDown() override {
    for (auto& tag : tags) EXPECT_EQ(scanner->ReleaseTag(tag.Get()), S_OK);
  }
  // Only tags that were actually made are kept for TearDown; a failed request records a failed
  // expectation and returns null.
  ComPtr<IOPCTKTag> Request(const char16_t* itemID) {
    ComPtr<IOPCTKTag> tag;
    EXPECT_EQ(scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf()), S_OK);
    if (tag) tags.push_back(tag);
    return tag;
  }

  enginetest::Engine engine{{}, 0};
  ComPtr<COPCMemoryAS> as;
  ComPtr<IOPCTKMemoryBranch> root;
  ComPtr<COPCMemoryFolder> line, device;
  ComPtr<COPCMemoryDataItem> value, top;
  ComPtr<COPCMemoryLeaf> var;
  ComPtr<enginetest::TestConfiguration> configuration;
  IOPCTKScanner* scanner = nullptr;
  std::vector<ComPtr<IOPCTKTag>> tags;
};

}  // namespace

TEST_F(MemoryTagTest, MadeWithIdentityScannerAndPositionAndAnsweringForItsLeaf) {
  // The lower-case ID still finds the leaf, so matching ignores case. The tag keeps the item ID
  // exactly as it was requested, and takes its name from the leaf.
  ComPtr<IOPCTKTag> tag = Request(u"line1.dev1.value");
  ASSERT_TRUE(tag);
  ComPtr<IOPCTKMemoryTag> memoryTag;
  EXPECT_EQ(tag.As(&memoryTag), S_OK);
  WString text;
  EXPECT_EQ(tag->GetItemID(&text), S_OK);
  EXPECT_EQ(text, u"line1.dev1.value");  // the scanner's key, as it was requested
  EXPECT_EQ(tag->GetName(&text), S_OK);
  EXPECT_EQ(text, u"Value");
  ComPtr<IOPCTKScanner> owner;
  EXPECT_EQ(tag->GetScanner(owner.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(owner.Get(), scanner);

  struct Rights {
    DWORD propertyId;
    HRESULT hr;
    DWORD rights;
  };
  // Properties 0 and 2 follow the leaf's read/write rights, 3 and 5000 are read-only, and 101 is
  // refused with OPC_E_INVALID_PID. For the refused property the rights are not checked.
  for (const Rights& r : {Rights{0, S_OK, OPC_READABLE | OPC_WRITEABLE},
                          Rights{2, S_OK, OPC_READABLE | OPC_WRITEABLE},
                          Rights{3, S_OK, OPC_READABLE}, Rights{5000, S_OK, OPC_READABLE},
                          Rights{101, OPC_E_INVALID_PID, 0}}) {
    SCOPED_TRACE(r.propertyId);
    DWORD rights = 99;
    EXPECT_EQ(tag->GetAccessRights(r.propertyId, &rights), r.hr);
    EXPECT_TRUE(FAILED(r.hr) || rights == r.rights);
  }
  // Narrowing the leaf's rights to read-only is seen by the tag at once, with no refresh.
  ASSERT_EQ(value->SetAccessRights(OPC_READABLE), S_OK);
  DWORD rights = 0;
  EXPECT_EQ(tag->GetAccessRights(2, &rights), S_OK);
  EXPECT_EQ(rights, OPC_READABLE);  // the value property follows the leaf

  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(tag->GetCanonicalType(&type), S_OK);
  EXPECT_EQ(type, VT_R4);
  // The tag keeps the leaf's type between reads; a change of the leaf is seen at once.
  ASSERT_EQ(value->SetCanonicalDataType(VT_I4), S_OK);
  EXPECT_EQ(tag->GetCanonicalType(&type), S_OK);
  EXPECT_EQ(type, VT_I4);
  ASSERT_EQ(value->SetCanonicalDataType(VT_R4), S_OK);
  EXPECT_EQ(tag->GetCanonicalType(&type), S_OK);
  EXPECT_EQ(type, VT_R4);
  EXPECT_EQ(tag->GetDeviceType(&type), S_OK);
  EXPECT_EQ(type, VT_R4);
  // The requested type changes only the device type. Property 2 stays at the canonical VT_R4, and
  // property 5003 is typed as text.
  ASSERT_EQ(value->SetRequestedDataType(VT_I2), S_OK);
  EXPECT_EQ(tag->GetDeviceType(&type), S_OK);
  EXPECT_EQ(type, VT_I2);
  EXPECT_EQ(tag->GetPropertyType(2, &type), S_OK);
  EXPECT_EQ(type, VT_R4);
  EXPECT_EQ(tag->GetPropertyType(5003, &type), S_OK);
  EXPECT_EQ(type, VT_BSTR);
  EXPECT_EQ(tag->GetPropertyType(102, &type), OPC_E_INVALID_PID);
  EXPECT_EQ(tag->CanConvert(VT_BSTR), S_OK);
  DWORD euType = 99;
  ComVariant euInfo;
  // With no EU info set on the leaf, the EU type answered is OPC_NOENUM.
  EXPECT_EQ(tag->GetEUInfo(&euType, euInfo.GetAddress()), S_OK);
  EXPECT_EQ(euType, OPC_NOENUM);

  // Item properties through the tag's device read (the engine's route for property items).
  ReadResult itemID = ReadThrough(scanner, tag.Get(), 5000);
  // Property 5000 returns the item ID in the tree's own spelling, unlike GetItemID above, which
  // kept the requested lower case. Property 5003 gives the canonical type's name as text.
  ASSERT_EQ(itemID.error, S_OK);
  EXPECT_EQ(BStrView(itemID.value.Get().bstrVal), u"Line1.Dev1.Value");
  ReadResult typeText = ReadThrough(scanner, tag.Get(), 5003);
  EXPECT_EQ(BStrView(typeText.value.Get().bstrVal), u"VT_R4");

  // Channels: the port's name, or the default for a leaf below the root.
  EXPECT_EQ(tag->GetChannelName(&text), S_OK);
  // Value sits under the port Line1, so its channel name starts with that port's name. Top sits
  // directly below the root and gets the "$$Default" name, with the same suffix.
  EXPECT_EQ(text, u"Line1@4294967295");
  ComPtr<IOPCTKTag> topTag = Request(u"Top");
  EXPECT_EQ(topTag->GetChannelName(&text), S_OK);
  EXPECT_EQ(text, u"$$Default@4294967295");
}

// Each ID is tried twice, once directly through CreateTag and once through the scanner's
// RequestTag, and both must give the same error with no tag made. A non-empty access path is
// unknown, branches and property suffixes are not leaves, missing nodes are unknown, and empty IDs
// or IDs with an empty segment are invalid.
TEST_F(MemoryTagTest, CreateTagMakesTagsForLeavesOnly) {
  struct Case {
    const char16_t* itemID;
    const char16_t* accessPath;
    HRESULT hr;
  };
  const Case cases[] = {
      {u"Line1.Dev1.Value", u"Path", OPC_E_UNKNOWNPATH},
      {u"Line1.Dev1", u"", OPC_E_UNKNOWNITEMID},
      {u"Line1.Dev1.Value.ItemID", u"", OPC_E_UNKNOWNITEMID},
      {u"Line1.Dev2.Value", u"", OPC_E_UNKNOWNITEMID},
      {u"Line1..Value", u"", OPC_E_INVALIDITEMID},
      {u"", u"", OPC_E_INVALIDITEMID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.itemID));
    ComPtr<IOPCTKTag> tag;
    EXPECT_EQ(as->CreateTag(scanner, c.itemID, c.accessPath, tag.ReleaseAndGetAddressOf()), c.hr);
    EXPECT_FALSE(tag);
    EXPECT_EQ(scanner->RequestTag(c.itemID, c.accessPath, tag.ReleaseAndGetAddressOf()), c.hr);
  }
  // A null out pointer is refused with E_POINTER.
  EXPECT_EQ(as->CreateTag(scanner, u"Line1.Dev1.Value", u"", nullptr), E_POINTER);
}

// Var is a COPCMemoryLeaf that holds its own value, so a read returns that stored I4 5 with GOOD
// quality and a timestamp that is set.
TEST_F(MemoryTagTest, AMemoryLeafIsReadAndWrittenThroughItsTag) {
  ComPtr<IOPCTKTag> tag = Request(u"Line1.Dev1.Var");
  ReadResult read = ReadThrough(scanner, tag.Get());
  ASSERT_EQ(read.hr, S_OK);
  EXPECT_EQ(read.error, S_OK);
  EXPECT_EQ(read.quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(read.value.Get().vt, VT_I4);
  EXPECT_EQ(read.value.Get().lVal, 5);
  EXPECT_FALSE(IsZero(read.timeStamp));

  // A written value takes the leaf's type.
  VARIANT nine;
  VariantInit(&nine);
  nine.vt = VT_R8;
  nine.dblVal = 9.0;
  // The VT_R8 9.0 is stored converted to the leaf's VT_I4, so it reads back as I4 9. Text that
  // cannot convert fails the write and leaves 9 in place.
  EXPECT_EQ(WriteThrough(scanner, tag.Get(), nine), S_OK);
  read = ReadThrough(scanner, tag.Get());
  EXPECT_EQ(read.value.Get().vt, VT_I4);
  EXPECT_EQ(read.value.Get().lVal, 9);
  BStr text(SysAllocString(u"not a number"));
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_BSTR;
  bad.bstrVal = text.Get();
  EXPECT_TRUE(FAILED(WriteThrough(scanner, tag.Get(), bad)));

  // A read-only memory leaf refuses writes and keeps its value.
  ASSERT_EQ(var->SetAccessRights(OPC_READABLE), S_OK);
  EXPECT_EQ(WriteThrough(scanner, tag.Get(), nine), OPC_E_BADRIGHTS);
  EXPECT_EQ(ReadThrough(scanner, tag.Get()).value.Get().lVal, 9);

  // A device leaf has no value of its own: the memory tag leaves it to a device tag.
  ComPtr<IOPCTKTag> device = Request(u"Line1.Dev1.Value");
  // The memory tag answers OPC_E_INVALID_PID to both a read and a write of property 0 on the
  // device leaf.
  EXPECT_EQ(ReadThrough(scanner, device.Get()).error, OPC_E_INVALID_PID);
  EXPECT_EQ(WriteThrough(scanner, device.Get(), nine), OPC_E_INVALID_PID);
}

TEST_F(MemoryTagTest, TheTagTakesTheDataItemsConversionAndSimulation) {
  ComPtr<FixedSignal> signal;
  ASSERT_EQ(CreateComObject(&signal), S_OK);
  ComPtr<Doubling> doubling;
  ASSERT_EQ(CreateComObject(&doubling), S_OK);
  // The canonical type is set to VT_R8, the conversion's type. Simulation and conversion are both
  // switched on before the tag is requested, so the tag takes both when it is made.
  ASSERT_EQ(value->SetCanonicalDataType(VT_R8), S_OK);
  ASSERT_EQ(value->SetSimulation(signal.Get(), TRUE), S_OK);
  ASSERT_EQ(value->SetConversion(doubling.Get(), TRUE), S_OK);

  ComPtr<IOPCTKTag> tag = Request(u"Line1.Dev1.Value");
  BOOL simulated = FALSE;
  EXPECT_EQ(tag->GetSimulated(&simulated), S_OK);
  EXPECT_TRUE(simulated);
  ReadResult read = ReadThrough(scanner, tag.Get());
  ASSERT_EQ(read.error, S_OK);
  EXPECT_EQ(read.value.Get().vt, VT_R8);
  // 33 from FixedSignal passes through DeviceToClient's factor of 2, giving 66.0.
  EXPECT_EQ(read.value.Get().dblVal, 66.0);  // the signal's 33, scaled

  // The item's row applied again: the tag follows when it is refreshed.
  ASSERT_EQ(value->SetConversion(doubling.Get(), FALSE), S_OK);
  ComPtr<IOPCTKMemoryTag> memoryTag;
  ASSERT_EQ(tag.As(&memoryTag), S_OK);
  ASSERT_EQ(memoryTag->RefreshFromLeaf(), S_OK);
  EXPECT_EQ(ReadThrough(scanner, tag.Get()).value.Get().dblVal, 33.0);
  // After the simulation is removed and the tag refreshed, it is no longer simulated. With no
  // signal and no value of its own, its read fails with OPC_E_INVALID_PID, like any device leaf.
  ASSERT_EQ(value->SetSimulation(nullptr, FALSE), S_OK);
  ASSERT_EQ(memoryTag->RefreshFromLeaf(), S_OK);
  EXPECT_EQ(tag->GetSimulated(&simulated), S_OK);
  EXPECT_FALSE(simulated);
  EXPECT_EQ(ReadThrough(scanner, tag.Get()).error, OPC_E_INVALID_PID);
}

TEST_F(MemoryTagTest, ATemplateLeafsTagsAnswerForTheirOwnPlaces) {
  // One template shown below a device on each of two ports.
  auto templateRoot = MakeNode(as.Get(), u"T", nullptr);
  MakeItem(as.Get(), u"Shared", templateRoot.Get());
  // The template root T holds the leaf Shared and is registered under a class name. AttachClass
  // then shows it below both Dev1 and DevB.
  ASSERT_EQ(as->RegisterClass(u"Template2FoldersRoot", 3, templateRoot.Get()), S_OK);
  auto lineB = MakeNode(as.Get(), u"LineB", root.Get());
  auto devB = MakeNode(as.Get(), u"DevB", lineB.Get());
  ASSERT_EQ(as->AttachClass(device.Get(), u"Template2FoldersRoot", 3, nullptr), S_OK);
  ASSERT_EQ(as->AttachClass(devB.Get(), u"Template2FoldersRoot", 3, nullptr), S_OK);

  // The one leaf seen in two places gives two distinct tags. Each answers its own item ID through
  // property 5000 and its own port in its channel name.
  ComPtr<IOPCTKTag> a = Request(u"Line1.Dev1.Shared");
  ComPtr<IOPCTKTag> b = Request(u"LineB.DevB.Shared");
  ASSERT_NE(a.Get(), b.Get());
  EXPECT_EQ(BStrView(ReadThrough(scanner, a.Get(), 5000).value.Get().bstrVal), u"Line1.Dev1.Shared");
  EXPECT_EQ(BStrView(ReadThrough(scanner, b.Get(), 5000).value.Get().bstrVal), u"LineB.DevB.Shared");
  WString channel;
  EXPECT_EQ(a->GetChannelName(&channel), S_OK);
  EXPECT_EQ(channel, u"Line1@4294967295");
  EXPECT_EQ(b->GetChannelName(&channel), S_OK);
  EXPECT_EQ(channel, u"LineB@4294967295");

  // The leaf alone has no place: what depends on one cannot be answered from it.
  ComPtr<IOPCTKMemoryNode> shared;
  ComPtr<IOPCTKMemoryBranch> templateBranch = templateRoot.Get();
  ASSERT_EQ(templateBranch->FindChild(u"Shared", shared.ReleaseAndGetAddressOf()), S_OK);
  ComVariant itemID;
  // Asked about the bare template leaf, which has no place, property 5000 fails with E_FAIL, and
  // the channel name is S_FALSE with an empty string.
  EXPECT_EQ(as->GetLeafPropertyValue(shared.Get(), 5000, itemID.GetAddress()), E_FAIL);
  EXPECT_EQ(as->GetLeafChannelName(shared.Get(), &channel), S_FALSE);
  EXPECT_TRUE(channel.empty());
}

// For a leaf given by its IUnknown, property 5000 gives the item ID, and the channel is the port's
// bare name, without the suffix a tag's channel carries. A leaf directly under the root has no
// channel: S_FALSE and an empty string.
TEST_F(MemoryTagTest, LeafMetadataForALeafGivenAlone) {
  IUnknown* leaf = value->GetUnknown();
  ComVariant itemID;
  ASSERT_EQ(as->GetLeafPropertyValue(leaf, 5000, itemID.GetAddress()), S_OK);
  EXPECT_EQ(BStrView(itemID.Get().bstrVal), u"Line1.Dev1.Value");
  WString channel;
  EXPECT_EQ(as->GetLeafChannelName(leaf, &channel), S_OK);
  EXPECT_EQ(channel, u"Line1");
  EXPECT_EQ(as->GetLeafChannelName(top->GetUnknown(), &channel), S_FALSE);
  EXPECT_TRUE(channel.empty());
  VARTYPE type = VT_EMPTY;
  // Property 1 is typed VT_I2, while 101 is unknown both for its type and for its value.
  EXPECT_EQ(as->GetLeafPropertyType(leaf, 1, &type), S_OK);
  EXPECT_EQ(type, VT_I2);
  EXPECT_EQ(as->GetLeafPropertyType(leaf, 101, &type), OPC_E_INVALID_PID);
  ComVariant missing;
  EXPECT_EQ(as->GetLeafPropertyValue(leaf, 101, missing.GetAddress()), OPC_E_INVALID_PID);
  // The value views are the tag's to answer, not the leaf's.
  EXPECT_EQ(as->GetLeafPropertyValue(leaf, 2, missing.GetAddress()), E_FAIL);
  // Anything that is not a leaf of the tree is refused.
  DWORD rights = 0;
  // Both a folder and an object from outside the tree are refused with E_INVALIDARG.
  EXPECT_EQ(as->GetLeafAccessRights(device->GetUnknown(), 0, &rights), E_INVALIDARG);
  EXPECT_EQ(as->GetLeafCanonicalType(configuration->GetUnknown(), &type), E_INVALIDARG);
}
