// What the asynchronous request tests need as a client: a call-back sink that records every
// completion (read, write, cancel, data change) and can run the test's code inside a read
// completion, an IAdviseSink that keeps the bytes of every OPC DA 1.0 stream it is sent, and a
// decoder of those streams written from the byte layout alone (it shares no code with the
// server's stream builder). Free of the test framework.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/clipboard.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcda.h"

namespace asynctest {

// --- Recording call-backs ---

struct Completion {
  // Says which call-back made the record. The fields that kind does not carry keep their defaults:
  // a write completion has no values or qualities, and a cancel has only the transaction and the
  // group.
  enum Kind { kRead, kWrite, kCancel, kDataChange };
  Kind kind = kRead;
  DWORD transactionId = 0;
  OPCHANDLE hGroup = 0;
  HRESULT masterQuality = S_OK;
  HRESULT masterError = S_OK;
  std::vector<OPCHANDLE> clientHandles;
  std::vector<double> values;  // as doubles (NaN when not a number)
  std::vector<WORD> qualities;
  std::vector<HRESULT> errors;
  // Set when the record is built, which is when the call-back is entered and before it is added to
  // the recorder. The keep-alive test measures the gaps between call-backs with it.
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// Converts through VariantChangeType to VT_R8, so a VARIANT_TRUE bool comes out as -1. A value
// that cannot be converted gives NaN instead of an error, so one unconvertible item does not lose
// the others of its completion.
inline double ToDouble(const VARIANT& value) {
  VARIANT converted;
  VariantInit(&converted);
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_R8))) return std::nan("");
  return converted.dblVal;
}

// Waits on a list that other threads append to.
template <class T>
class Recorder {
 public:
  // Every waiter is woken, and each one re-evaluates its own condition under the mutex.
  void Add(T item) {
    std::lock_guard lock(m_Mutex);
    m_Items.push_back(std::move(item));
    m_Changed.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can iterate it while call-back threads keep
  // appending.
  std::vector<T> Items() {
    std::lock_guard lock(m_Mutex);
    return m_Items;
  }
  // Returns true at once if the condition already holds. Otherwise the condition is re-evaluated
  // on each Add, and once more when the bound (30 s by default) runs out; the result is that last
  // evaluation. The condition runs with the mutex held, so calling Add or Items of the same
  // recorder from it would deadlock.
  bool WaitFor(const std::function<bool(const std::vector<T>&)>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, bound, [&] { return condition(m_Items); });
  }
  // Counts every item, whatever its kind.
  bool WaitForCount(size_t count) {
    return WaitFor([&](const std::vector<T>& items) { return items.size() >= count; });
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<T> m_Items;
};

// Records the four IOPCDataCallback call-backs in the order they arrive, and can run the test's
// own code on the thread that delivered a read completion.
class AsyncSink : public ComObject<IOPCDataCallback> {
 public:
  // Runs inside OnReadComplete, after it was recorded.
  std::function<void(const Completion&)> insideRead;
  Recorder<Completion> completions;

  HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                       HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                       VARIANT* pvValues, WORD* pwQualities, FILETIME*,
                       HRESULT* pErrors) override {
    // The FILETIME timestamps are dropped; only handles, values, qualities and errors are kept.
    completions.Add(Make(Completion::kDataChange, dwTransid, hGroup, hrMasterquality,
                         hrMastererror, dwCount, phClientItems, pvValues, pwQualities, pErrors));
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME*,
                         HRESULT* pErrors) override {
    Completion completion = Make(Completion::kRead, dwTransid, hGroup, hrMasterquality,
                                 hrMastererror, dwCount, phClientItems, pvValues, pwQualities,
                                 pErrors);
    // Recorded before the hook runs, so a test waiting on this read is already satisfied while the
    // hook still calls into the server.
    completions.Add(completion);
    // Read without a lock, so a test sets the hook before it issues the requests that complete
    // here.
    if (insideRead) insideRead(completion);
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                          OPCHANDLE* pClienthandles, HRESULT* pErrors) override {
    Completion completion;
    completion.kind = Completion::kWrite;
    completion.transactionId = dwTransid;
    completion.hGroup = hGroup;
    completion.masterError = hrMastererr;
    // Both arrays are copied for dwCount entries, so a count of 0 gives empty vectors.
    completion.clientHandles.assign(pClienthandles, pClienthandles + dwCount);
    completion.errors.assign(pErrors, pErrors + dwCount);
    completions.Add(std::move(completion));
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override {
    Completion completion;
    completion.kind = Completion::kCancel;
    completion.transactionId = dwTransid;
    completion.hGroup = hGroup;
    completions.Add(std::move(completion));
    return S_OK;
  }

  // Works on a snapshot from Items, so entries can be moved out of it. The order of arrival is
  // kept, and index 0 is the earliest record of that kind.
  std::vector<Completion> OfKind(Completion::Kind kind) {
    std::vector<Completion> out;
    for (Completion& completion : completions.Items()) {
      if (completion.kind == kind) out.push_back(std::move(completion));
    }
    return out;
  }
  // Counts only records of the given kind. For example, WaitForKind(kRead, 2) keeps waiting
  // through any number of data changes until two reads are recorded.
  bool WaitForKind(Completion::Kind kind, size_t count = 1) {
    return completions.WaitFor([&](const std::vector<Completion>& items) {
      size_t n = 0;
      for (const Completion& completion : items) n += completion.kind == kind;
      return n >= count;
    });
  }

 private:
  // Builds one entry per item in the four parallel vectors, so clientHandles[i], values[i],
  // qualities[i] and errors[i] all describe the same item.
  static Completion Make(Completion::Kind kind, DWORD transactionId, OPCHANDLE hGroup,
                         HRESULT quality, HRESULT error, DWORD count, const OPCHANDLE* handles,
                         const VARIANT* values, const WORD* qualities, const HRESULT* errors) {
    Completion completion;
    completion.kind = kind;
    completion.transactionId = transactionId;
    completion.hGroup = hGroup;
    completion.masterQuality = quality;
    completion.masterError = error;
    for (DWORD i = 0; i < count; ++i) {
      completion.clientHandles.push_back(handles[i]);
      completion.values.push_back(ToDouble(values[i]));
      completion.qualities.push_back(qualities[i]);
      completion.errors.push_back(errors[i]);
    }
    return completion;
  }
};

// --- OPC DA 1.0 streams ---

struct Stream {
  // The clipboard format tells Decode which of the layouts to expect. tymed is kept so a test can
  // check which medium was sent.
  CLIPFORMAT format = 0;
  DWORD tymed = 0;
  std::vector<BYTE> bytes;
};

class StreamSink : public ComObject<IAdviseSink> {
 public:
  Recorder<Stream> streams;

  // Copies the whole global memory block, reading it only through hGlobal. Decode later checks the
  // stream's own dwSize against the byte count copied here.
  void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) override {
    Stream stream;
    stream.format = pFormatetc->cfFormat;
    stream.tymed = pStgmed->tymed;
    const auto* data = static_cast<const BYTE*>(GlobalLock(pStgmed->hGlobal));
    stream.bytes.assign(data, data + GlobalSize(pStgmed->hGlobal));
    (void)GlobalUnlock(pStgmed->hGlobal);
    streams.Add(std::move(stream));
  }
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IUnknown*) override {}
  void OnSave() override {}
  void OnClose() override {}
};

// One item of a decoded data stream.
struct StreamItem {
  DWORD hClient = 0;
  // Offset of the value from the start of the stream, not from the item header.
  DWORD valueOffset = 0;
  WORD quality = 0;
  WORD reserved = 0;
  ULONGLONG timeStamp = 0;
  VARTYPE vt = VT_EMPTY;
  double number = 0;         // numeric values
  std::u16string text;       // VT_BSTR
  std::vector<LONG> array;   // VT_ARRAY | VT_I4 / VT_I2 / VT_UI2 elements
  LONG lowerBound = 0;
  // 16 for a scalar, plus the length prefix, characters and terminator for a BSTR, or the array
  // header and elements for an array.
  size_t valueSize = 0;      // bytes of the value in the stream
};

// size is set only for the two data formats. writeResults is filled only for the write-complete
// format, which has no dwSize field.
struct DecodedStream {
  DWORD size = 0;
  DWORD itemCount = 0;
  DWORD hClientGroup = 0;
  DWORD transactionId = 0;
  HRESULT status = S_OK;
  std::vector<StreamItem> items;
  // Write-complete streams.
  std::vector<std::pair<DWORD, HRESULT>> writeResults;
};

// Little endian: the bytes 01 02 00 00 give 0x0201, which is 513. Reading past the end throws a
// string instead of touching memory.
inline DWORD GetDword(const std::vector<BYTE>& bytes, size_t offset) {
  if (offset + 4 > bytes.size()) throw std::string("read past the end at " + std::to_string(offset));
  return static_cast<DWORD>(bytes[offset]) | static_cast<DWORD>(bytes[offset + 1]) << 8 |
         static_cast<DWORD>(bytes[offset + 2]) << 16 | static_cast<DWORD>(bytes[offset + 3]) << 24;
}
inline WORD GetWord(const std::vector<BYTE>& bytes, size_t offset) {
  if (offset + 2 > bytes.size()) throw std::string("read past the end at " + std::to_string(offset));
  return static_cast<WORD>(bytes[offset] | bytes[offset + 1] << 8);
}

// Decodes a stream; the first problem found in the layout is thrown as a string.
inline DecodedStream Decode(const Stream& stream) {
  const std::vector<BYTE>& b = stream.bytes;
  DecodedStream out;
  // Write-complete layout: a 16-byte header of item count, client group, transaction and status,
  // then 8 bytes per item (client handle, HRESULT). Two items must therefore be exactly 32 bytes.
  if (stream.format == CF_OPCSTMFORMATWRITECOMPLETE) {
    out.itemCount = GetDword(b, 0);
    out.hClientGroup = GetDword(b, 4);
    out.transactionId = GetDword(b, 8);
    out.status = static_cast<HRESULT>(GetDword(b, 12));
    if (b.size() != 16 + 8 * size_t{out.itemCount}) throw std::string("write stream size");
    for (DWORD i = 0; i < out.itemCount; ++i) {
      out.writeResults.emplace_back(GetDword(b, 16 + 8 * i),
                                    static_cast<HRESULT>(GetDword(b, 20 + 8 * i)));
    }
    return out;
  }
  // Data layout: a 20-byte header of dwSize, item count, client group, transaction and status.
  // Then one item header per item: 12 bytes (handle, value offset, quality, reserved), or 20 with
  // an 8-byte FILETIME.
  const bool withTime = stream.format == CF_OPCSTMFORMATDATATIME;
  if (!withTime && stream.format != CF_OPCSTMFORMATDATA) throw std::string("unknown format");
  out.size = GetDword(b, 0);
  out.itemCount = GetDword(b, 4);
  out.hClientGroup = GetDword(b, 8);
  out.transactionId = GetDword(b, 12);
  out.status = static_cast<HRESULT>(GetDword(b, 16));
  if (out.size != b.size()) throw std::string("dwSize is not the stream's size");
  const size_t headerSize = withTime ? 20 : 12;
  // With 3 items and time stamps, the first value must start at 20 + 3 * 20 = 80. Each later one
  // starts right after the previous value's size.
  size_t expectedOffset = 20 + headerSize * out.itemCount;  // values follow the headers in order
  for (DWORD i = 0; i < out.itemCount; ++i) {
    const size_t h = 20 + headerSize * i;
    StreamItem item;
    item.hClient = GetDword(b, h);
    item.valueOffset = GetDword(b, h + 4);
    item.quality = GetWord(b, h + 8);
    item.reserved = GetWord(b, h + 10);
    if (withTime) {
      // The FILETIME is stored low DWORD first.
      item.timeStamp = GetDword(b, h + 12) | static_cast<ULONGLONG>(GetDword(b, h + 16)) << 32;
    }
    // Offsets must be contiguous and in item order, so any gap, overlap or reordering is reported
    // here.
    if (item.valueOffset != expectedOffset) throw std::string("value offset out of order");
    const size_t v = item.valueOffset;
    // Each value starts with a 16-byte VARIANT image: vt in its first WORD and the data union at
    // +8.
    item.vt = GetWord(b, v);
    size_t size = 16;
    const size_t data = v + 8;
    switch (item.vt) {
      case VT_EMPTY:
        break;
      case VT_I2:
        item.number = static_cast<int16_t>(GetWord(b, data));
        break;
      case VT_UI2:
        item.number = GetWord(b, data);
        break;
      case VT_BOOL:
        item.number = static_cast<int16_t>(GetWord(b, data)) != 0 ? 1 : 0;
        break;
      case VT_I4:
        item.number = static_cast<LONG>(GetDword(b, data));
        break;
      case VT_UI4:
        item.number = GetDword(b, data);
        break;
      case VT_R4: {
        const DWORD bits = GetDword(b, data);
        float value;
        std::memcpy(&value, &bits, 4);
        item.number = value;
        break;
      }
      case VT_R8: {
        const ULONGLONG bits = GetDword(b, data) | static_cast<ULONGLONG>(GetDword(b, data + 4)) << 32;
        double value;
        std::memcpy(&value, &bits, 8);
        item.number = value;
        break;
      }
      case VT_BSTR: {
        // For a BSTR, the pointer field in the image must be zero. At +16 follow a 4-byte byte
        // count, the UTF-16 characters and a 2-byte null. For "ab" the count is 4 and the value
        // takes 16 + 4 + 4 + 2 = 26 bytes.
        if (GetDword(b, data) != 0 || GetDword(b, data + 4) != 0) throw std::string("BSTR pointer");
        const DWORD bytes = GetDword(b, v + 16);
        for (DWORD c = 0; c < bytes / 2; ++c) item.text.push_back(GetWord(b, v + 20 + 2 * c));
        if (GetWord(b, v + 20 + bytes) != 0) throw std::string("BSTR not terminated");
        size = 16 + 4 + bytes + 2;
        break;
      }
      default: {
        // Any other vt must be an array. At +16 follows a SAFEARRAY image of 24 bytes: cDims,
        // which must be 1; cbElements at +20; a zero data pointer at +28; the element count at +32
        // and lower bound at +36. The elements start at +40.
        if ((item.vt & VT_ARRAY) == 0) throw std::string("unexpected type");
        if (GetWord(b, v + 16) != 1) throw std::string("cDims");
        const DWORD cbElements = GetDword(b, v + 20);
        if (GetDword(b, v + 28) != 0) throw std::string("array data pointer");
        const DWORD elements = GetDword(b, v + 32);
        item.lowerBound = static_cast<LONG>(GetDword(b, v + 36));
        for (DWORD e = 0; e < elements; ++e) {
          const size_t at = v + 40 + size_t{e} * cbElements;
          // Elements of 4 bytes are read as signed LONG and all others as signed 16-bit. Three
          // VT_I4 elements make a value of 16 + 24 + 12 = 52 bytes.
          item.array.push_back(cbElements == 4 ? static_cast<LONG>(GetDword(b, at))
                                               : static_cast<int16_t>(GetWord(b, at)));
        }
        size = 16 + 24 + size_t{elements} * cbElements;
      }
    }
    // Checks that the whole value lies within the stream, including bytes the reads above did not
    // touch.
    if (v + size > b.size()) throw std::string("value past the end");
    item.valueSize = size;
    expectedOffset += size;
    out.items.push_back(std::move(item));
  }
  // Together with the dwSize check, this means the last value must end exactly at the stream's
  // end.
  if (expectedOffset != b.size()) throw std::string("bytes after the last value");
  return out;
}

// Content aspect with no target device; HGLOBAL and lindex -1 unless the test asks otherwise.
inline FORMATETC Format(CLIPFORMAT format, DWORD tymed = TYMED_HGLOBAL, LONG lindex = -1) {
  return FORMATETC{format, nullptr, DVASPECT_CONTENT, lindex, tymed};
}

}  // namespace asynctest
