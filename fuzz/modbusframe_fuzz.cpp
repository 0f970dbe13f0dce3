// Arbitrary bytes as a received Modbus frame: decoding, validation against a request, the
// header check and the value getters of a range response, in both framings and for every data
// kind; and the same getters on the bytes taken as an already decoded reply.
//
// Input layout:
//   0     bit 0 framing (0 ASCII, 1 RTU), bit 1 request type (0 read, 1 write), bits 2-3 data
//         kind (coils, discrete inputs, input registers, holding registers), bit 4 byte swap
//   1-2   range start address (big-endian)
//   3     range count - 1
//   4-5   first address asked, relative to the start + 16 (so some lie before the range)
//   6     number of values asked
//   7     station address of the device and of the expected reply
//   8...  the received frame
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zudaravid/runtime/modbusrtuoperations.h"
#include "zudaravid/runtime/modbusrtusettings.h"

namespace {

class CPlainNode : public ComObject<IUnknown> {};
using CFuzzPort = CZudaraVidPortT<CPlainNode>;
using CFuzzDevice = CZudaraVidDeviceT<CPlainNode>;

constexpr size_t kHeaderSize = 8;
constexpr DWORD kKinds[] = {kCoils, kDiscreteInputs, kInputRegisters, kHoldingRegisters};

CFuzzPort* Port(DWORD mode) {
  static ComPtr<CFuzzPort> ports[2];
  ComPtr<CFuzzPort>& port = ports[mode];
  if (!port) {
    if (FAILED(CreateComObject(&port))) __builtin_trap();
    CZudaraVidPortSettings settings;
    settings.m_TransmissionMode = mode;
    port->SetSettings(settings);
  }
  return port.Get();
}

CFuzzDevice* Device(BYTE station) {
  static ComPtr<CFuzzDevice> device;
  if (!device && FAILED(CreateComObject(&device))) __builtin_trap();
  CZudaraVidDeviceSettings settings;
  settings.m_StationAddress = station;
  device->SetSettings(settings);
  return device.Get();
}

// Asks for registers and coils; the answers themselves are not judged, only that asking is safe.
void AskValues(CZudaraVidRangeResponse& response, WORD address, WORD number, BOOL swap) {
  std::vector<WORD> words(number);
  std::vector<BOOL> bits(number);
  FILETIME when;
  WORD quality;
  (void)response.GetRegisterValues(address, number, swap, &when, &quality, words.data());
  (void)response.GetCoilValues(address, number, &when, &quality, bits.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const DWORD mode = (data[0] & 1) ? kTransmissionRtu : kTransmissionAscii;
  const DWORD type = (data[0] & 2) ? CZudaraVidRangeData::Write : CZudaraVidRangeData::Read;
  const DWORD kind = kKinds[(data[0] >> 2) & 3];
  const BOOL swap = (data[0] & 0x10) ? TRUE : FALSE;
  const auto start = static_cast<WORD>(data[1] << 8 | data[2]);
  const auto count = static_cast<WORD>(data[3] + 1);
  const auto address = static_cast<WORD>(start + (data[4] << 8 | data[5]) - 16);
  const WORD number = data[6];
  const BYTE station = data[7];
  const uint8_t* received = data + kHeaderSize;
  const size_t receivedSize = size - kHeaderSize;

  CFuzzPort* port = Port(mode);
  CFuzzDevice* device = Device(station);

  // The request the reply is checked against; a write filled with values from the input.
  CZudaraVidRangeQuery query(type, kind, start, count);
  if (SUCCEEDED(query.Initialize(device, port)) && type == CZudaraVidRangeData::Write) {
    std::vector<WORD> words(number);
    std::vector<BOOL> bits(number);
    for (size_t k = 0; k < number; ++k) {
      words[k] = static_cast<WORD>(k < receivedSize ? received[k] * 257u : k);
      bits[k] = (k < receivedSize && (received[k] & 1)) ? TRUE : FALSE;
    }
    (void)query.SetRegisterValues(address, number, words.data());
    (void)query.SetCoilValues(address, number, bits.data());
    (void)query.EncodeTransmitFrame(port);
  }

  // The exchange's path: decode, then validate while the state is still 0, then the getters.
  auto frame = std::make_unique<CByteMessage>(true, receivedSize);
  for (size_t k = 0; k < receivedSize; ++k) {
    if (FAILED(frame->WriteByte(received[k]))) return 0;
  }
  CZudaraVidRangeResponse response(type, kind, start, count);
  response.SetExpectedStationAddress(station);
  response.SetFrame(std::move(frame));
  if (SUCCEEDED(response.DecodeReceivedFrame(port)) &&
      response.GetState() == CZudaraVidRangeResponse::ResponseOk && query.GetMessage() != nullptr) {
    (void)response.Validate(*query.GetMessage());
  }
  (void)response.GetQuality();
  AskValues(response, address, number, swap);

  // The received bytes as a decoded reply that no check has seen.
  auto message = std::make_unique<CByteMessage>(true, receivedSize);
  for (size_t k = 0; k < receivedSize; ++k) {
    if (FAILED(message->WriteByte(received[k]))) return 0;
  }
  CZudaraVidRangeResponse unchecked(type, kind, start, count);
  unchecked.SetExpectedStationAddress(station);
  if (query.GetMessage() != nullptr) {
    DWORD code;
    (void)ValidateReply(*query.GetMessage(), *message, &code);
    (void)ValidateReply(*message, *query.GetMessage(), &code);  // and as a request
  }
  unchecked.SetMessage(std::move(message));
  AskValues(unchecked, address, number, swap);
  return 0;
}
