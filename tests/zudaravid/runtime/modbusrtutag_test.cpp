// The Modbus tag: where its value lives (taken from its position in a real tree), how it registers
// its addresses, and the encoding of every data type, run through the tag's device hooks against
// an operation that hands out (or takes) exactly the words of each case.
#include "zudaravid/runtime/modbusrtutag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/com/variant.h"
#include "platform/trace/assert.h"
#include "runtimelib/opcquality.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using zvtest::AddDevice;
using zvtest::AddPort;
using zvtest::DeviceSetup;
using zvtest::ItemSetup;
using zvtest::MakeItem;

// The tag with its device hooks callable.
class TestTag : public CZudaraVidTag {
 public:
  using CZudaraVidTag::DeviceRead;
  using CZudaraVidTag::DeviceWrite;
};

// A fixed time that the fake operation returns with each reply, so the tests can check that
// DeviceRead passes it on unchanged.
constexpr FILETIME kReplyTime{0x12345678, 0x01D00000};

// A read and write operation that answers from, and records into, plain fields.
class FakeOperation : public ComObject<IZudaraVidReadOperation, IZudaraVidWriteOperation> {
 public:
  struct Call {
    std::string what;  // "coils", "discrete inputs", "input registers", "holding registers"
    // Stored only for pointer comparison; no reference is taken.
    IZudaraVidDevice* device;
    WORD address;
    WORD count;
  };
  // `added` records the address registrations made while a tag prepares. `taken` records each
  // getter and setter call, with the kind written as a decimal string.
  std::vector<Call> added;
  std::vector<Call> taken;
  std::vector<WORD> words;    // handed out by GetRegisterValues; set by SetRegisterValues
  std::vector<BOOL> coils;    // the same for coils
  // Any other result is returned after the time and quality are set, but before any value is
  // written.
  HRESULT getResult = S_OK;   // S_FALSE: the range brought no values
  WORD quality = OPC_QUALITY_GOOD;

  HRESULT AddDiscreteInputAddresses(IZudaraVidDevice* d, WORD a, WORD c) override {
    return Add("discrete inputs", d, a, c);
  }
  HRESULT AddInputRegisterAddresses(IZudaraVidDevice* d, WORD a, WORD c) override {
    return Add("input registers", d, a, c);
  }
  HRESULT AddCoilAddresses(IZudaraVidDevice* d, WORD a, WORD c) override {
    return Add("coils", d, a, c);
  }
  HRESULT AddHoldingRegisterAddresses(IZudaraVidDevice* d, WORD a, WORD c) override {
    return Add("holding registers", d, a, c);
  }
  HRESULT GetRegisterValues(IZudaraVidDevice* d, DWORD kind, WORD a, WORD c, FILETIME* t,
                            WORD* q, WORD* out) override {
    taken.push_back({std::to_string(kind), d, a, c});
    *t = kReplyTime;
    *q = quality;
    if (getResult != S_OK) return getResult;
    // Registers beyond the supplied words read as 0xDEAD, so a value that reads past the words of
    // its case shows up in the check.
    for (WORD k = 0; k < c; ++k) out[k] = k < words.size() ? words[k] : 0xDEAD;
    return S_OK;
  }
  HRESULT GetCoilValues(IZudaraVidDevice* d, DWORD kind, WORD a, WORD c, FILETIME* t, WORD* q,
                        BOOL* out) override {
    taken.push_back({std::to_string(kind), d, a, c});
    *t = kReplyTime;
    *q = quality;
    if (getResult != S_OK) return getResult;
    // Coils beyond the supplied list read as FALSE.
    for (WORD k = 0; k < c; ++k) out[k] = k < coils.size() ? coils[k] : FALSE;
    return S_OK;
  }
  HRESULT SetRegisterValues(IZudaraVidDevice* d, DWORD kind, WORD a, WORD c,
                            const WORD* in) override {
    taken.push_back({std::to_string(kind), d, a, c});
    // Keeps exactly the `c` words written, replacing whatever was there, so the write checks see
    // only the last write.
    words.assign(in, in + c);
    return S_OK;
  }
  HRESULT SetCoilValues(IZudaraVidDevice* d, DWORD kind, WORD a, WORD c, const BOOL* in) override {
    taken.push_back({std::to_string(kind), d, a, c});
    coils.assign(in, in + c);
    return S_OK;
  }

 private:
  HRESULT Add(const char* what, IZudaraVidDevice* d, WORD a, WORD c) {
    added.push_back({what, d, a, c});
    return S_OK;
  }
};

// A tree with one port, a device without and one with the word order flag, and a template:
// the class "Template1FoldersRoot" 5 attached below a folder whose base address is 100.
class TagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&as), S_OK);
    // Builds one port P with device D (station 1) and device W (station 2, word order set); the
    // item IDs used later start with P.D. or P.W.
    port = AddPort(as.Get(), u"P", u"/dev/null");
    ASSERT_TRUE(port);
    plain = AddDevice(as.Get(), port.Get(), u"D", {.station = 1});
    swapped = AddDevice(as.Get(), port.Get(), u"W", {.station = 2, .wordOrder = TRUE});
    ASSERT_TRUE(plain && swapped);
  }

  // A tag opened on the item ID, as the address space opens one.
  ComPtr<TestTag> Open(const WString& itemID, HRESULT expected = S_OK) {
    COPCPosition::Path path;
    // The path lists the nodes from the port down to the item; OpenPosition receives them in that
    // order as raw pointers, and `path` keeps them alive during the call.
    EXPECT_EQ(as->ResolvePath(itemID, &path), S_OK) << WideToUtf8(itemID);
    std::vector<IUnknown*> nodes;
    for (auto& node : path) nodes.push_back(node.Get());
    ComPtr<TestTag> tag;
    EXPECT_EQ(CreateComObject(&tag), S_OK);
    EXPECT_EQ(tag->OpenPosition(as.Get(), static_cast<DWORD>(nodes.size()), nodes.data()),
              expected);
    return tag;
  }

  ComPtr<CZudaraVidMemoryAS> as;
  ComPtr<CZudaraVidPort> port;
  ComPtr<CZudaraVidDevice> plain;
  ComPtr<CZudaraVidDevice> swapped;
};

// ---- The encoding table ------------------------------------------------------------------------

struct WriteCase {
  VARTYPE type;                 // the written value: `text` converted to `type`
  const char16_t* text;
  HRESULT result;               // of DeviceWrite
  std::vector<WORD> words;      // registers written (or, for coils, 0/1 per coil)
};

struct EncodingCase {
  const char* name;
  ItemSetup item;
  bool wordOrder;
  std::vector<WORD> words;          // registers (or coil bits) the operation hands out
  HRESULT readResult;
  std::string read;                 // the value DeviceRead gives, described
  std::optional<WriteCase> write;   // none: the case is read only
};

TEST_F(TagTest, EncodingOfEveryDataType) {
  // Short alias for the holding register kind, which most cases use.
  constexpr DWORD H = kHoldingRegisters;
  // Int32 {0x0001, 0x0002} is read low word first as 0x00020001 = 131073, and with word order as
  // 0x00010002 = 65538. A float {0x0000, 0x3F80} is 0x3F800000 = 1; -2.5 with word order is
  // written as {0xC020, 0x0000}. In a bit field, 0x00F0 >> 4 AND 0xF = 15, and an int32 bit field
  // uses only the low half: 0x0FF0 >> 4 AND 0xFF = 255. A string of length 5 takes 3 registers.
  // Writing "AB" pads with zero registers, and "ABCD" in length 3 is cut to "ABC".
  const EncodingCase cases[] = {
      // 32-bit values: the first register is the low half, unless the word order flag is set.
      {"int32", {H, 10, 4}, false, {0x0001, 0x0002}, S_OK, "VT_I4 131073",
       WriteCase{VT_I4, u"131073", S_OK, {0x0001, 0x0002}}},
      {"int32 word order", {H, 10, 4}, true, {0x0001, 0x0002}, S_OK, "VT_I4 65538",
       WriteCase{VT_I4, u"65538", S_OK, {0x0001, 0x0002}}},
      {"int32 negative", {H, 10, 4}, false, {0xFFFE, 0xFFFF}, S_OK, "VT_I4 -2",
       WriteCase{VT_I4, u"-2", S_OK, {0xFFFE, 0xFFFF}}},
      {"float", {H, 10, 10}, false, {0x0000, 0x3F80}, S_OK, "VT_R4 1",
       WriteCase{VT_R4, u"1", S_OK, {0x0000, 0x3F80}}},
      {"float word order", {H, 10, 10}, true, {0x3F80, 0x0000}, S_OK, "VT_R4 1",
       WriteCase{VT_R4, u"-2.5", S_OK, {0xC020, 0x0000}}},
      {"uint32 as a double", {H, 10, 8}, false, {0xFFFF, 0xFFFF}, S_OK, "VT_R8 4294967295",
       WriteCase{VT_UI4, u"4294967295", S_OK, {0xFFFF, 0xFFFF}}},
      {"uint32 word order", {H, 10, 8}, true, {0x0001, 0x0000}, S_OK, "VT_R8 65536",
       WriteCase{VT_UI4, u"65536", S_OK, {0x0001, 0x0000}}},
      {"int16", {H, 10, 3}, false, {0xFFFE}, S_OK, "VT_I2 -2",
       WriteCase{VT_I2, u"-2", S_OK, {0xFFFE}}},
      {"uint16", {H, 10, 7}, false, {0xFFFE}, S_OK, "VT_UI2 65534",
       WriteCase{VT_UI2, u"65534", S_OK, {0xFFFE}}},
      // Booleans in registers: any bit set is true; true is written as 0xFFFF.
      {"boolean register", {H, 10, 1}, false, {0x0002}, S_OK, "VT_BOOL true",
       WriteCase{VT_BOOL, u"True", S_OK, {0xFFFF}}},
      {"boolean register false", {H, 10, 1}, false, {0x0000}, S_OK, "VT_BOOL false",
       WriteCase{VT_BOOL, u"False", S_OK, {0x0000}}},
      // Bit fields: (low 16 bits >> offset) AND (2^count - 1); never written.
      {"uint16 bit field", {.kind = H, .address = 10, .code = 7, .bitField = TRUE,
                            .bitOffset = 4, .bitCount = 4},
       false, {0x00F0}, S_OK, "VT_I4 15", WriteCase{VT_UI2, u"1", OPC_E_BADRIGHTS, {}}},
      {"boolean bit field set", {.kind = H, .address = 10, .code = 1, .bitField = TRUE,
                                 .bitOffset = 3, .bitCount = 1},
       false, {0x0008}, S_OK, "VT_BOOL true", std::nullopt},
      {"boolean bit field clear", {.kind = H, .address = 10, .code = 1, .bitField = TRUE,
                                   .bitOffset = 3, .bitCount = 1},
       false, {0x0007}, S_OK, "VT_BOOL false", std::nullopt},
      {"uint32 bit field", {.kind = H, .address = 10, .code = 8, .bitField = TRUE,
                            .bitOffset = 4, .bitCount = 8},
       false, {0x0FF0, 0x1234}, S_OK, "VT_I4 255", std::nullopt},
      {"uint32 bit field word order", {.kind = H, .address = 10, .code = 8, .bitField = TRUE,
                                       .bitOffset = 4, .bitCount = 8},
       true, {0x1234, 0x0FF0}, S_OK, "VT_I4 255", std::nullopt},
      // Strings: high byte first, the code page (0x80 is the euro sign), NUL ends them.
      {"string", {.kind = H, .address = 10, .code = 16, .length = 5}, false,
       {0x4142, 0x4344, 0x4500}, S_OK, "VT_BSTR ABCDE",
       WriteCase{VT_BSTR, u"AB", S_OK, {0x4142, 0x0000, 0x0000}}},
      {"string ends at NUL", {.kind = H, .address = 10, .code = 16, .length = 4}, false,
       {0x80E9, 0x0041}, S_OK, "VT_BSTR \u20AC\u00E9",
       WriteCase{VT_BSTR, u"\u00E9\u20AC\u03A9", S_OK, {0xE980, 0xFF00}}},
      {"string cut, odd length", {.kind = H, .address = 10, .code = 16, .length = 3}, false,
       {0x4142, 0x4344}, S_OK, "VT_BSTR ABC",
       WriteCase{VT_BSTR, u"ABCD", S_OK, {0x4142, 0x4300}}},
      // Vectors from lower bound 0, the word order per element.
      {"int16 vector", {.kind = H, .address = 10, .code = 3, .elements = 3}, false,
       {0x0001, 0xFFFF, 0x0003}, S_OK, "VT_ARRAY|VT_I2 [0] 1,-1,3",
       WriteCase{VT_ARRAY | VT_I2, u"[1,-1,3]", S_OK, {0x0001, 0xFFFF, 0x0003}}},
      {"uint16 vector", {.kind = H, .address = 10, .code = 7, .elements = 2}, false,
       {0x0001, 0xFFFF}, S_OK, "VT_ARRAY|VT_UI2 [0] 1,65535",
       WriteCase{VT_ARRAY | VT_UI2, u"[1,65535]", S_OK, {0x0001, 0xFFFF}}},
      {"int32 vector word order", {.kind = H, .address = 10, .code = 4, .elements = 2}, true,
       {0x0001, 0x0002, 0x0003, 0x0004}, S_OK, "VT_ARRAY|VT_I4 [0] 65538,196612",
       WriteCase{VT_ARRAY | VT_I4, u"[65538,196612]", S_OK, {0x0001, 0x0002, 0x0003, 0x0004}}},
      {"uint32 vector", {.kind = H, .address = 10, .code = 8, .elements = 2}, false,
       {0xFFFF, 0xFFFF, 0x0000, 0x0001}, S_OK, "VT_ARRAY|VT_UI4 [0] 4294967295,65536",
       WriteCase{VT_ARRAY | VT_UI4, u"[4294967295,65536]", S_OK,
                 {0xFFFF, 0xFFFF, 0x0000, 0x0001}}},
      {"float vector", {.kind = H, .address = 10, .code = 10, .elements = 2}, false,
       {0x0000, 0x3F80, 0x0000, 0xC020}, S_OK, "VT_ARRAY|VT_R4 [0] 1,-2.5",
       WriteCase{VT_ARRAY | VT_R4, u"[1,-2.5]", S_OK, {0x0000, 0x3F80, 0x0000, 0xC020}}},
      {"vector of the wrong size", {.kind = H, .address = 10, .code = 3, .elements = 3}, false,
       {1, 2, 3}, S_OK, "VT_ARRAY|VT_I2 [0] 1,2,3",
       WriteCase{VT_ARRAY | VT_I2, u"[1,2]", E_INVALIDARG, {}}},
      // Coils and discrete inputs: one Boolean, read as VT_I4.
      {"coil", {kCoils, 10, 1}, false, {1}, S_OK, "VT_I4 1",
       WriteCase{VT_BOOL, u"True", S_OK, {1}}},
      {"coil off", {kCoils, 10, 1}, false, {0}, S_OK, "VT_I4 0",
       WriteCase{VT_BOOL, u"False", S_OK, {0}}},
      {"discrete input", {kDiscreteInputs, 10, 1}, false, {1}, S_OK, "VT_I4 1",
       WriteCase{VT_BOOL, u"True", E_INVALIDARG, {}}},
      {"input register", {kInputRegisters, 10, 3}, false, {0x8000}, S_OK, "VT_I2 -32768",
       WriteCase{VT_I2, u"1", E_INVALIDARG, {}}},
      // Unsupported: codes outside the table, and a code other than 1 on a coil.
      {"code 5", {H, 10, 5}, false, {0}, E_FAIL, "VT_EMPTY",
       WriteCase{VT_I4, u"1", E_FAIL, {}}},
      {"code 2", {H, 10, 2}, false, {0}, E_FAIL, "VT_EMPTY", std::nullopt},
      {"int16 on a coil", {kCoils, 10, 3}, false, {1}, E_FAIL, "VT_EMPTY",
       WriteCase{VT_I2, u"1", E_FAIL, {}}},
      // Arrays exist only of the numeric codes: Booleans and strings in an array have no layout.
      {"boolean register array", {.kind = H, .address = 10, .code = 1, .elements = 3}, false,
       {1, 0, 1}, E_FAIL, "VT_EMPTY", WriteCase{VT_BOOL, u"True", E_FAIL, {}}},
      {"string array", {.kind = H, .address = 10, .code = 16, .length = 6, .elements = 2}, false,
       {0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C}, E_FAIL, "VT_EMPTY",
       WriteCase{VT_BSTR, u"AB", E_FAIL, {}}},
  };
  int index = 0;
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case adds its item to the same tree, so each one gets its own name: I0, I1 and so on.
    const WString name = Utf8ToWide("I" + std::to_string(index++));
    CZudaraVidDevice* device = c.wordOrder ? swapped.Get() : plain.Get();
    ASSERT_TRUE(MakeItem(as.Get(), device, name, c.item));
    ComPtr<TestTag> tag = Open(WString(c.wordOrder ? u"P.W." : u"P.D.") + name);
    ASSERT_TRUE(tag);

    ComPtr<FakeOperation> operation;
    ASSERT_EQ(CreateComObject(&operation), S_OK);
    // Coils and discrete inputs are answered from the coil list, every other kind from the words.
    const bool bits = c.item.kind == kCoils || c.item.kind == kDiscreteInputs;
    if (bits) {
      operation->coils.assign(c.words.begin(), c.words.end());
    } else {
      operation->words = c.words;
    }
    FILETIME when{};
    WORD quality = 0;
    ComVariant value;
    EXPECT_EQ(tag->DeviceRead(operation->GetUnknown(), 0, &when, &quality, value.GetAddress()),
              c.readResult);
    // On failure the value stays VT_EMPTY, which is checked here too.
    EXPECT_EQ(zvtest::DescribeVariant(value.Get()), c.read);
    if (c.readResult == S_OK) {
      EXPECT_EQ(when, kReplyTime);
      EXPECT_EQ(quality, OPC_QUALITY_GOOD);
      ASSERT_EQ(operation->taken.size(), 1u);
      EXPECT_EQ(operation->taken[0].device, static_cast<IZudaraVidDevice*>(device));
      EXPECT_EQ(operation->taken[0].address, 10);
      // The words of each case are exactly the value's address count, so this shows how many
      // registers the tag asks for: 2 for a 32-bit value, and (length + 1) / 2 for a string.
      EXPECT_EQ(operation->taken[0].count, c.words.size()) << "the value's address count";
    }

    // Read-only cases stop here; each write uses a fresh operation, so the read leaves no words
    // behind.
    if (!c.write) continue;
    ComPtr<FakeOperation> writer;
    ASSERT_EQ(CreateComObject(&writer), S_OK);
    ComVariant input;
    // Converts the case's text to the case's type, the same way an initial value is parsed.
    ASSERT_EQ(ParseInitialValue(c.write->text, c.write->type, input.GetAddress()), S_OK);
    const FILETIME now = FileTimeNow();
    EXPECT_EQ(tag->DeviceWrite(writer->GetUnknown(), 0, &input.Get(), OPC_QUALITY_GOOD, &now),
              c.write->result);
    std::vector<WORD> written = writer->words;
    // Register words and coil bits (as 0 or 1) are joined into one list, so one comparison covers
    // both kinds; a refused write must leave it empty.
    for (BOOL coil : writer->coils) written.push_back(coil ? 1 : 0);
    EXPECT_EQ(written, c.write->words);
    if (c.write->result == S_OK) {
      ASSERT_EQ(writer->taken.size(), 1u);
      EXPECT_EQ(writer->taken[0].address, 10);
    }
  }
}

TEST_F(TagTest, NoWordsGiveAnEmptyValueWithTheReplysQualityAndTime) {
  ASSERT_TRUE(MakeItem(as.Get(), plain.Get(), u"R", {kHoldingRegisters, 3, 4}));
  ASSERT_TRUE(MakeItem(as.Get(), plain.Get(), u"C", {kCoils, 3, 1}));
  for (const WORD replyQuality : {OPC_QUALITY_BAD, OPC_QUALITY_COMM_FAILURE}) {
    for (const char16_t* item : {u"P.D.R", u"P.D.C"}) {
      ComPtr<TestTag> tag = Open(item);
      ComPtr<FakeOperation> operation;
      ASSERT_EQ(CreateComObject(&operation), S_OK);
      // S_FALSE means the range brought no values: DeviceRead still succeeds, but returns VT_EMPTY
      // with the reply's quality and time.
      operation->getResult = S_FALSE;
      operation->quality = replyQuality;
      FILETIME when{};
      WORD quality = 0;
      ComVariant value;
      (void)ParseInitialValue(u"7", VT_I4, value.GetAddress());  // replaced by VT_EMPTY
      EXPECT_EQ(tag->DeviceRead(operation->GetUnknown(), 0, &when, &quality, value.GetAddress()),
                S_OK);
      EXPECT_EQ(value.Type(), VT_EMPTY);
      EXPECT_EQ(quality, replyQuality);
      EXPECT_EQ(when, kReplyTime);
    }
  }
}

TEST_F(TagTest, AGetterFailureIsReturnedWithoutAValue) {
  ASSERT_TRUE(MakeItem(as.Get(), plain.Get(), u"R", {kHoldingRegisters, 3, 4}));
  ComPtr<TestTag> tag = Open(u"P.D.R");
  ComPtr<FakeOperation> operation;
  ASSERT_EQ(CreateComObject(&operation), S_OK);
  // Unlike S_FALSE, a failure from the getter is passed on to the caller.
  operation->getResult = E_FAIL;  // no range holds the address (the port did not open)
  FILETIME when{};
  WORD quality = 0;
  ComVariant value;
  EXPECT_EQ(tag->DeviceRead(operation->GetUnknown(), 0, &when, &quality, value.GetAddress()),
            E_FAIL);
  EXPECT_EQ(value.Type(), VT_EMPTY);
}

// ---- Where the value lives ---------------------------------------------------------------------

TEST_F(TagTest, AddressesComeFromTheItemAndATemplateHoldersBaseAddress) {
  // A plain item, and a Template2 item of a class instance below a folder (base 100) and below
  // the device (base 40).
  ASSERT_TRUE(MakeItem(as.Get(), plain.Get(), u"Plain", {kInputRegisters, 7, 4}));
  ComPtr<CModbusOPCFolder> folder;
  ASSERT_EQ(CreateComObject(&folder), S_OK);
  ASSERT_EQ(folder->SetName(u"F"), S_OK);
  ASSERT_EQ(folder->SetAddressSpace(as.Get()), S_OK);
  folder->SetSettings({.m_TemplateParameter = 100});
  ASSERT_EQ(plain->AddChild(folder.Get()), S_OK);
  // The device's current settings are copied so that only the base address changes and the station
  // and other fields stay.
  plain->SetSettings([&] {
    CZudaraVidDeviceSettings s = plain->GetSettings();
    s.m_TemplateParameter = 40;
    return s;
  }());

  ComPtr<COPCMemoryFolder> classRoot;
  ASSERT_EQ(CreateComObject(&classRoot), S_OK);
  ASSERT_EQ(classRoot->SetName(u"Root"), S_OK);
  ASSERT_EQ(classRoot->SetAddressSpace(as.Get()), S_OK);
  ASSERT_TRUE(MakeItem<CModbusOPCClassBranch2DataItem>(as.Get(), classRoot.Get(), u"T",
                                                       {kHoldingRegisters, 5, 4}));
  // Only the device and the folder have the class attached; the item T in the class root gets its
  // base from whichever node holds the template.
  ASSERT_EQ(as->RegisterClass(u"Template2FoldersRoot", 9, classRoot.Get()), S_OK);
  ASSERT_EQ(as->AttachClass(folder.Get(), u"Template2FoldersRoot", 9, nullptr), S_OK);
  ASSERT_EQ(as->AttachClass(plain.Get(), u"Template2FoldersRoot", 9, nullptr), S_OK);

  struct Case {
    const char16_t* itemID;
    DWORD kind;
    WORD address;
  };
  // The template item's address 5 is added to its holder's base: 5 + 100 = 105 below the folder
  // and 5 + 40 = 45 below the device. The plain item keeps its own 7. In every case the device
  // reported is D.
  const Case cases[] = {
      {u"P.D.Plain", kInputRegisters, 7},
      {u"P.D.F.T", kHoldingRegisters, 105},
      {u"P.D.T", kHoldingRegisters, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.itemID));
    ComPtr<TestTag> tag = Open(c.itemID);
    ASSERT_TRUE(tag);
    ComPtr<IZudaraVidDevice> device;
    DWORD kind = 99;
    WORD address = 0, count = 0;
    ASSERT_EQ(tag->GetDeviceAddress(device.ReleaseAndGetAddressOf(), &kind, &address, &count),
              S_OK);
    EXPECT_EQ(device.Get(), static_cast<IZudaraVidDevice*>(plain.Get()));
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(address, c.address);
    // Code 4 is int32, which takes two registers.
    EXPECT_EQ(count, 2);
  }
}

TEST_F(TagTest, APathOfFewerThanThreeNodesIsRefused) {
  // A data item directly below a port: no device between.
  ASSERT_TRUE(MakeItem(as.Get(), port.Get(), u"Loose", {kHoldingRegisters, 1, 3}));
  // P.Loose resolves to only two nodes, port and item, so OpenPosition refuses it with E_FAIL.
  Open(u"P.Loose", E_FAIL);
}

TEST_F(TagTest, RefreshTakesTheItemsSettingsAgain) {
  auto item = MakeItem(as.Get(), plain.Get(), u"R", {kHoldingRegisters, 3, 3});
  ComPtr<TestTag> tag = Open(u"P.D.R");
  // The tag keeps the encoding it took when it was opened, until RefreshFromLeaf takes the item's
  // settings again.
  EXPECT_EQ(tag->GetEncoding().m_Address, 3);
  item->SetAddressing(kHoldingRegisters, 30, FALSE, 0, 0, 0);
  ASSERT_EQ(item->SetDataType(kDataTypeInt32), S_OK);
  ASSERT_EQ(tag->RefreshFromLeaf(), S_OK);
  const CZudaraVidTagEncoding e = tag->GetEncoding();
  EXPECT_EQ(e.m_Address, 30);
  EXPECT_EQ(e.m_DataTypeCode, kDataTypeInt32);
  EXPECT_EQ(e.m_AddressCount, 2);
}

// ---- Registration ------------------------------------------------------------------------------

TEST_F(TagTest, RegistrationByKindAndItsExceptions) {
  struct Case {
    const char* name;
    DWORD kind;
    BOOL bitField;
    bool simulated;
    bool forced;
    std::vector<DWORD> properties;
    HRESULT readResult;
    std::string readAdded;  // empty: nothing registered
    HRESULT writeResult;
    std::string writeAdded;
  };
  // The property lists are passed to PrepareRead and PrepareWrite as given; lists containing 0 or
  // 101 register an address, and one holding only 5002 registers nothing. A simulated or forced
  // tag succeeds without registering. A write to a read-only kind or to a bit field fails with
  // OPC_E_BADRIGHTS and registers nothing.
  const Case cases[] = {
      {"coil", kCoils, FALSE, false, false, {0}, S_OK, "coils", S_OK, "coils"},
      {"discrete input", kDiscreteInputs, FALSE, false, false, {0}, S_OK, "discrete inputs",
       OPC_E_BADRIGHTS, ""},
      {"input register", kInputRegisters, FALSE, false, false, {0}, S_OK, "input registers",
       OPC_E_BADRIGHTS, ""},
      {"holding register", kHoldingRegisters, FALSE, false, false, {101, 0}, S_OK,
       "holding registers", S_OK, "holding registers"},
      {"bit field", kHoldingRegisters, TRUE, false, false, {0}, S_OK, "holding registers",
       OPC_E_BADRIGHTS, ""},
      {"value not asked", kHoldingRegisters, FALSE, false, false, {5002}, S_OK, "", S_OK, ""},
      {"simulated", kHoldingRegisters, FALSE, true, false, {0}, S_OK, "", S_OK, ""},
      {"forced", kHoldingRegisters, FALSE, false, true, {0}, S_OK, "", S_OK, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WString name = Utf8ToWide("R" + std::to_string(index++));
    // A bit field here uses the UInt16 code and the others use Boolean; either way the value takes
    // one address, which the count check below relies on.
    const DWORD code = c.bitField ? kDataTypeUInt16 : kDataTypeBoolean;
    ASSERT_TRUE(MakeItem(as.Get(), plain.Get(), name,
                         {.kind = c.kind, .address = 9, .code = code, .bitField = c.bitField,
                          .bitCount = 1}));
    ComPtr<TestTag> tag = Open(u"P.D." + name);
    ASSERT_EQ(tag->SetSimulated(c.simulated, nullptr), S_OK);
    ASSERT_EQ(tag->SetForced(c.forced), S_OK);
    const DWORD count = static_cast<DWORD>(c.properties.size());
    for (const bool write : {false, true}) {
      ComPtr<FakeOperation> operation;
      ASSERT_EQ(CreateComObject(&operation), S_OK);
      // Read and write each get their own operation, so the registrations from one cannot appear
      // in the other's check.
      const HRESULT hr = write
          ? tag->PrepareWrite(operation->GetUnknown(), count, c.properties.data())
          : tag->PrepareRead(operation->GetUnknown(), count, c.properties.data());
      EXPECT_EQ(hr, write ? c.writeResult : c.readResult) << (write ? "write" : "read");
      const std::string& expected = write ? c.writeAdded : c.readAdded;
      if (expected.empty()) {
        EXPECT_TRUE(operation->added.empty()) << (write ? "write" : "read");
      } else {
        ASSERT_EQ(operation->added.size(), 1u) << (write ? "write" : "read");
        EXPECT_EQ(operation->added[0].what, expected);
        EXPECT_EQ(operation->added[0].address, 9);
        EXPECT_EQ(operation->added[0].count, 1);
        EXPECT_EQ(operation->added[0].device, static_cast<IZudaraVidDevice*>(plain.Get()));
      }
    }
  }
}

// A string of length 7 needs (7 + 1) / 2 = 4 registers; registration uses the same count that a
// read asks for.
TEST_F(TagTest, AStringRegistersTheRegistersOfItsLength) {
  ASSERT_TRUE(MakeItem(as.Get(), plain.Get(), u"S",
                       {.kind = kHoldingRegisters, .address = 4, .code = 16, .length = 7}));
  ComPtr<TestTag> tag = Open(u"P.D.S");
  ComPtr<FakeOperation> operation;
  ASSERT_EQ(CreateComObject(&operation), S_OK);
  const DWORD value = 0;
  ASSERT_EQ(tag->PrepareRead(operation->GetUnknown(), 1, &value), S_OK);
  ASSERT_EQ(operation->added.size(), 1u);
  EXPECT_EQ(operation->added[0].count, 4) << "(7 - 1) / 2 + 1";
}

}  // namespace
