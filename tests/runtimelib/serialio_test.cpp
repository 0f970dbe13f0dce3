// The serial channel over a pseudo-terminal, with its platform calls counted.
#include "runtimelib/serialio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/trace/assert.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/support/pty.h"

namespace {

using namespace std::chrono_literals;
using zvtest::Bytes;

// The real calls, counted, with the records last written kept.
class CountingPlatform : public SerialPlatform {
 public:
  // Call counters, one for each overridden platform call; tests take a count before and after a
  // step to see whether a settings read or write reached the platform.
  int getState = 0, setState = 0, getTimeouts = 0, setTimeouts = 0;
  // A copy of the record from the last GetCommState, taken whether or not the call succeeded;
  // after a BeginCommState it is the device's state as the channel read it.
  DCB read{};
  // A copy of the record handed to the last SetCommState, taken before forwarding, so a record the
  // device refuses is still seen here.
  DCB written{};
  COMMTIMEOUTS writtenTimeouts{};

  // Counts the call, forwards it to the real platform, then keeps what came back in read.
  BOOL GetCommState(HANDLE handle, DCB* dcb) override {
    ++getState;
    const BOOL ok = SerialPlatform::GetCommState(handle, dcb);
    read = *dcb;
    return ok;
  }
  // Records the request first and then forwards it, so tests can check exactly what the channel
  // asked for even when the pseudo-terminal rejects it.
  BOOL SetCommState(HANDLE handle, const DCB* dcb) override {
    ++setState;
    written = *dcb;
    return SerialPlatform::SetCommState(handle, dcb);
  }
  // Only counted; the timeouts read from the device are not kept.
  BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) override {
    ++getTimeouts;
    return SerialPlatform::GetCommTimeouts(handle, timeouts);
  }
  BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts) override {
    ++setTimeouts;
    writtenTimeouts = *timeouts;
    return SerialPlatform::SetCommTimeouts(handle, timeouts);
  }
  // The sum of all four counters; zero means no settings call reached the platform.
  int Calls() const { return getState + setState + getTimeouts + setTimeouts; }
};

// Each test starts with a channel created over the counting platform and opened on the pty's slave
// side. Members are destroyed in reverse order, so the channel goes before the platform and the
// pty it uses.
class SerialIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&channel, platform), S_OK);
    ASSERT_EQ(channel->Open(pty.SlaveNameW().c_str()), S_OK);
  }

  // Seeded with a value that is neither 0 nor an errno, so a GetLastError that writes nothing
  // shows up; the EXPECT reports a failed call but the value is still returned.
  DWORD LastError() {
    DWORD error = 12345;
    EXPECT_EQ(channel->GetLastError(&error), S_OK);
    return error;
  }
  // Wraps all three settings in one Begin/End pair, so the device gets a single write. The
  // multiplier is 0, so the total read limit is just the constant.
  void SetReadTimeouts(DWORD interval, DWORD constant) {
    ASSERT_EQ(channel->BeginCommTimeouts(), S_OK);
    channel->SetReadIntervalTimeout(interval);
    channel->SetReadTotalTimeoutMultiplier(0);
    channel->SetReadTotalTimeoutConstant(constant);
    ASSERT_EQ(channel->EndCommTimeouts(), S_OK);
  }

  zvtest::PtyPair pty;
  CountingPlatform platform;
  ComPtr<CSerialIO> channel;
};

// The second Close fails with EBADF, which shows the first Close dropped the handle rather than
// keeping it for a later close.
TEST_F(SerialIOTest, OpenRemembersTheNameAndCloseForgetsTheHandle) {
  EXPECT_EQ(LastError(), 0u);
  WString name;
  ASSERT_EQ(channel->GetName(&name), S_OK);
  EXPECT_EQ(name, pty.SlaveNameW());
  EXPECT_EQ(channel->Close(), S_OK);
  EXPECT_EQ(LastError(), 0u);
  EXPECT_EQ(channel->Close(), E_FAIL);
  EXPECT_EQ(LastError(), static_cast<DWORD>(EBADF));
}

// This channel uses the default platform and tries the slave the fixture already holds open, so
// its Open fails with EBUSY; a missing path then gives ENOENT.
TEST_F(SerialIOTest, OpenFailuresKeepThePlatformError) {
  ComPtr<CSerialIO> second;
  ASSERT_EQ(CreateComObject(&second), S_OK);
  EXPECT_EQ(second->Open(pty.SlaveNameW().c_str()), E_FAIL);
  DWORD error = 0;
  second->GetLastError(&error);
  EXPECT_EQ(error, static_cast<DWORD>(EBUSY));
  EXPECT_EQ(second->Open(u"/dev/zv-no-such-device"), E_FAIL);
  second->GetLastError(&error);
  EXPECT_EQ(error, static_cast<DWORD>(ENOENT));
  WString name = u"unchanged";
  second->GetName(&name);
  // GetName overwrote "unchanged" with an empty name, because neither failed Open stored its name.
  EXPECT_EQ(name, u"");  // remembered only on success
}

// Dropping the only reference to an open channel closes its device; otherwise the second Open
// would fail with EBUSY, as it does in the test above.
TEST_F(SerialIOTest, ReleasingAnOpenChannelFreesTheDevice) {
  channel = nullptr;
  ComPtr<CSerialIO> next;
  ASSERT_EQ(CreateComObject(&next), S_OK);
  EXPECT_EQ(next->Open(pty.SlaveNameW().c_str()), S_OK);
}

// Opening over an open channel releases its first device, which is why a new channel can then take
// that slave.
TEST_F(SerialIOTest, OpeningAgainReleasesTheFirstDevice) {
  zvtest::PtyPair other;
  ASSERT_EQ(channel->Open(other.SlaveNameW().c_str()), S_OK);
  ComPtr<CSerialIO> next;
  ASSERT_EQ(CreateComObject(&next), S_OK);
  EXPECT_EQ(next->Open(pty.SlaveNameW().c_str()), S_OK);
}

// close(2) gives the descriptor up even when it reports an error (EIO, EINTR); the next open
// may get the same number. This platform closes for real and then reports EIO, and lists the
// handles it was asked to close.
class FailingClosePlatform : public SerialPlatform {
 public:
  // The handles passed to CloseHandle, in call order; the test counts them to see when a close was
  // attempted.
  std::vector<HANDLE> closed;

  // The descriptor really is closed before the failure is reported, which matches close(2) giving
  // the descriptor up on error.
  BOOL CloseHandle(HANDLE handle) override {
    closed.push_back(handle);
    (void)SerialPlatform::CloseHandle(handle);
    m_Failed = true;
    return FALSE;
  }
  DWORD GetLastError() override {
    // exchange clears the flag, so only the first GetLastError after a failed close sees EIO;
    // later calls report the real platform error.
    return m_Failed.exchange(false) ? EIO : SerialPlatform::GetLastError();
  }

 private:
  std::atomic<bool> m_Failed{false};
};

// Trace of closed.size(): the failed Close makes it 1; Open on the closed channel closes nothing,
// so it stays 1; Open over the open channel makes it 2; Close makes it 3; the destructor adds
// none.
TEST_F(SerialIOTest, AFailedCloseGivesTheHandleUpAndNeverClosesItAgain) {
  FailingClosePlatform failing;
  zvtest::PtyPair first, second;
  ComPtr<CSerialIO> closing, reopening;
  ASSERT_EQ(CreateComObject(&closing, failing), S_OK);
  ASSERT_EQ(CreateComObject(&reopening), S_OK);

  // Close, and Open over a channel that is still open, both give the handle up.
  ASSERT_EQ(closing->Open(first.SlaveNameW().c_str()), S_OK);
  EXPECT_EQ(closing->Close(), E_FAIL);
  DWORD error = 0;
  ASSERT_EQ(closing->GetLastError(&error), S_OK);
  EXPECT_EQ(error, static_cast<DWORD>(EIO));
  EXPECT_EQ(failing.closed.size(), 1u);
  // Opening the same slave again succeeds, which shows the failed close still released the device.
  ASSERT_EQ(closing->Open(first.SlaveNameW().c_str()), S_OK) << "the device was released";
  EXPECT_EQ(failing.closed.size(), 1u) << "nothing was left to close";
  ASSERT_EQ(closing->Open(first.SlaveNameW().c_str()), S_OK);
  EXPECT_EQ(failing.closed.size(), 2u);
  EXPECT_EQ(closing->Close(), E_FAIL);
  EXPECT_EQ(failing.closed.size(), 3u);

  // Another port opens now and is likely to get the freed descriptor number; the destructor of
  // the first channel must leave it alone.
  ASSERT_EQ(reopening->Open(second.SlaveNameW().c_str()), S_OK);
  // Releasing the channel must not close its old descriptor number again, because reopening may
  // now own that number.
  closing = nullptr;
  EXPECT_EQ(failing.closed.size(), 3u);

  // The other port's line still works.
  DWORD written = 0;
  // If the destructor had closed the reused descriptor, this write would fail or its bytes would
  // never reach the second pty's master.
  ASSERT_EQ(reopening->Write(3, reinterpret_cast<const BYTE*>("abc"), &written), S_OK);
  EXPECT_EQ(written, 3u);
  // Waits up to 20 seconds for the three bytes to appear on the master side.
  EXPECT_EQ(zvtest::ReadFor(second.Master(), 3, 20s), (Bytes{'a', 'b', 'c'}));
}

// Every value is set to what BeginCommState or BeginCommTimeouts just read. fBinary 1 and
// RTS_CONTROL_ENABLE are what the pty already reports, so nothing changes and each End skips the
// write. Each Begin reads the device once.
TEST_F(SerialIOTest, SettingCurrentValuesWritesNothing) {
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  BYTE size = 0, parity = 9, stop = 9;
  DWORD baud = 0;
  channel->GetBaudRate(&baud);
  channel->GetByteSize(&size);
  channel->GetParity(&parity);
  channel->GetStopBits(&stop);
  EXPECT_EQ(channel->SetBaudRate(baud), S_OK);
  EXPECT_EQ(channel->SetByteSize(size), S_OK);
  EXPECT_EQ(channel->SetParity(parity), S_OK);
  EXPECT_EQ(channel->SetStopBits(stop), S_OK);
  EXPECT_EQ(channel->SetfBinary(1), S_OK);
  EXPECT_EQ(channel->SetfRtsControl(RTS_CONTROL_ENABLE), S_OK);
  EXPECT_EQ(channel->EndCommState(), S_OK);

  ASSERT_EQ(channel->BeginCommTimeouts(), S_OK);
  EXPECT_EQ(channel->SetReadIntervalTimeout(0), S_OK);
  EXPECT_EQ(channel->SetWriteTotalTimeoutConstant(0), S_OK);
  EXPECT_EQ(channel->EndCommTimeouts(), S_OK);

  EXPECT_EQ(platform.setState, 0);
  EXPECT_EQ(platform.setTimeouts, 0);
  EXPECT_EQ(platform.getState, 1);
  EXPECT_EQ(platform.getTimeouts, 1);
}

// Setters only change the buffered record; the single SetCommState comes at EndCommState, and the
// record written has DCBlength filled in as 28.
TEST_F(SerialIOTest, AChangedValueIsWrittenOnceAtTheEnd) {
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  EXPECT_EQ(channel->SetBaudRate(19200), S_OK);
  EXPECT_EQ(channel->SetStopBits(TWOSTOPBITS), S_OK);
  EXPECT_EQ(platform.setState, 0);
  ASSERT_EQ(channel->EndCommState(), S_OK);
  EXPECT_EQ(platform.setState, 1);
  EXPECT_EQ(platform.written.DCBlength, 28u);
  EXPECT_EQ(LastError(), 0u);

  // The device has it now: a new change reads it back.
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  DWORD baud = 0;
  BYTE stop = 0;
  channel->GetBaudRate(&baud);
  channel->GetStopBits(&stop);
  EXPECT_EQ(baud, 19200u);
  EXPECT_EQ(stop, TWOSTOPBITS);
  ASSERT_EQ(channel->EndCommState(), S_OK);
  EXPECT_EQ(platform.setState, 1);
}

// Begin/End pairs nest as counts. Only the outermost Begin reads from the device and only the
// outermost End writes, as getTimeouts and setTimeouts both staying at 1 show.
TEST_F(SerialIOTest, NestedChangesWriteOnceAtTheOutermostEnd) {
  ASSERT_EQ(channel->BeginCommTimeouts(), S_OK);
  ASSERT_EQ(channel->BeginCommTimeouts(), S_OK);
  channel->SetReadTotalTimeoutConstant(500);
  EXPECT_EQ(channel->EndCommTimeouts(), S_OK);
  EXPECT_EQ(platform.setTimeouts, 0);
  EXPECT_EQ(channel->EndCommTimeouts(), S_OK);
  EXPECT_EQ(platform.setTimeouts, 1);
  EXPECT_EQ(platform.getTimeouts, 1);
  EXPECT_EQ(platform.writtenTimeouts.ReadTotalTimeoutConstant, 500u);

  ASSERT_EQ(channel->BeginCommState(), S_OK);
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  channel->SetBaudRate(4800);
  EXPECT_EQ(channel->EndCommState(), S_OK);
  EXPECT_EQ(platform.setState, 0);
  EXPECT_EQ(channel->EndCommState(), S_OK);
  EXPECT_EQ(platform.setState, 1);
  EXPECT_EQ(platform.getState, 1);
}

// Each setter changes its own field of the record and nothing else.
TEST_F(SerialIOTest, EverySetterWritesItsField) {
  // name labels the failure trace; set calls one setter through the interface; expect makes the
  // same field change on a copy of the record that was read.
  struct Case {
    const char* name;
    std::function<HRESULT(ISerialIO*)> set;
    std::function<void(DCB&)> expect;
  };
  const Case cases[] = {
      {"fAbortOnError", [](ISerialIO* c) { return c->SetfAbortOnError(1); },
       [](DCB& d) { d.fAbortOnError = 1; }},
      {"BaudRate", [](ISerialIO* c) { return c->SetBaudRate(4800); },
       [](DCB& d) { d.BaudRate = 4800; }},
      {"fBinary", [](ISerialIO* c) { return c->SetfBinary(0); }, [](DCB& d) { d.fBinary = 0; }},
      {"ByteSize", [](ISerialIO* c) { return c->SetByteSize(7); }, [](DCB& d) { d.ByteSize = 7; }},
      {"fDsrSensitivity", [](ISerialIO* c) { return c->SetfDsrSensitivity(1); },
       [](DCB& d) { d.fDsrSensitivity = 1; }},
      {"fDtrControl", [](ISerialIO* c) { return c->SetfDtrControl(DTR_CONTROL_HANDSHAKE); },
       [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
      {"EofChar", [](ISerialIO* c) { return c->SetEofChar(0x1A); },
       [](DCB& d) { d.EofChar = 0x1A; }},
      {"fErrorChar", [](ISerialIO* c) { return c->SetfErrorChar(1); },
       [](DCB& d) { d.fErrorChar = 1; }},
      {"ErrorChar", [](ISerialIO* c) { return c->SetErrorChar('?'); },
       [](DCB& d) { d.ErrorChar = '?'; }},
      {"EvtChar", [](ISerialIO* c) { return c->SetEvtChar(0x0D); },
       [](DCB& d) { d.EvtChar = 0x0D; }},
      {"fInX", [](ISerialIO* c) { return c->SetfInX(1); }, [](DCB& d) { d.fInX = 1; }},
      {"fNull", [](ISerialIO* c) { return c->SetfNull(1); }, [](DCB& d) { d.fNull = 1; }},
      {"fOutX", [](ISerialIO* c) { return c->SetfOutX(1); }, [](DCB& d) { d.fOutX = 1; }},
      {"fOutxCtsFlow", [](ISerialIO* c) { return c->SetfOutxCtsFlow(1); },
       [](DCB& d) { d.fOutxCtsFlow = 1; }},
      {"fOutxDsrFlow", [](ISerialIO* c) { return c->SetfOutxDsrFlow(1); },
       [](DCB& d) { d.fOutxDsrFlow = 1; }},
      {"fParity", [](ISerialIO* c) { return c->SetfParity(1); }, [](DCB& d) { d.fParity = 1; }},
      {"Parity", [](ISerialIO* c) { return c->SetParity(EVENPARITY); },
       [](DCB& d) { d.Parity = EVENPARITY; }},
      {"fRtsControl", [](ISerialIO* c) { return c->SetfRtsControl(RTS_CONTROL_TOGGLE); },
       [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
      {"StopBits", [](ISerialIO* c) { return c->SetStopBits(TWOSTOPBITS); },
       [](DCB& d) { d.StopBits = TWOSTOPBITS; }},
      {"fTXContinueOnXoff", [](ISerialIO* c) { return c->SetfTXContinueOnXoff(1); },
       [](DCB& d) { d.fTXContinueOnXoff = 1; }},
      {"XoffChar", [](ISerialIO* c) { return c->SetXoffChar(0x15); },
       [](DCB& d) { d.XoffChar = 0x15; }},
      {"XoffLim", [](ISerialIO* c) { return c->SetXoffLim(300); },
       [](DCB& d) { d.XoffLim = 300; }},
      {"XonChar", [](ISerialIO* c) { return c->SetXonChar(0x16); },
       [](DCB& d) { d.XonChar = 0x16; }},
      {"XonLim", [](ISerialIO* c) { return c->SetXonLim(400); }, [](DCB& d) { d.XonLim = 400; }},
  };
  // Each case begins from a fresh read, because an earlier case's write may or may not have been
  // taken by the device. The record written must then equal that read with only one field changed,
  // compared byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(channel->BeginCommState(), S_OK);  // reads the device as it is
    DCB expected = platform.read;
    c.expect(expected);
    const int writes = platform.setState;
    ASSERT_EQ(c.set(channel.Get()), S_OK);
    // What a pty cannot take fails on the device; the record handed to it is what counts here.
    (void)channel->EndCommState();
    // Exactly one write per case, whether or not the device accepted it.
    ASSERT_EQ(platform.setState, writes + 1);
    EXPECT_EQ(std::memcmp(&platform.written, &expected, sizeof(DCB)), 0);
  }
}

TEST_F(SerialIOTest, EveryTimeoutSetterWritesItsField) {
  ASSERT_EQ(channel->BeginCommTimeouts(), S_OK);
  channel->SetReadIntervalTimeout(1);
  channel->SetReadTotalTimeoutConstant(2);
  channel->SetReadTotalTimeoutMultiplier(3);
  channel->SetWriteTotalTimeoutConstant(4);
  channel->SetWriteTotalTimeoutMultiplier(5);
  ASSERT_EQ(channel->EndCommTimeouts(), S_OK);
  // COMMTIMEOUTS field order is interval, read multiplier, read constant, write multiplier, write
  // constant, so setters given 1, 2, 3, 4, 5 in this order produce {1, 3, 2, 5, 4}.
  const COMMTIMEOUTS expected{1, 3, 2, 5, 4};
  EXPECT_EQ(std::memcmp(&platform.writtenTimeouts, &expected, sizeof expected), 0);
}

// A flag setter treats any nonzero value as 1. The control-mode setters reject 4 and 7 with
// E_INVALIDARG and leave the field alone, so the first End has nothing to write.
TEST_F(SerialIOTest, FlagsTakeAnyTrueValueAndRefuseCodesTooWide) {
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  EXPECT_EQ(channel->SetfBinary(0xFFFFFFFF), S_OK);  // already 1: no change
  EXPECT_EQ(channel->SetfRtsControl(4), E_INVALIDARG);
  EXPECT_EQ(channel->SetfDtrControl(7), E_INVALIDARG);
  EXPECT_EQ(channel->EndCommState(), S_OK);
  EXPECT_EQ(platform.setState, 0);

  ASSERT_EQ(channel->BeginCommState(), S_OK);
  // 0xFFFFFFFF is stored as 1, and the record written still carries RTS_CONTROL_ENABLE, with none
  // of the rejected values.
  EXPECT_EQ(channel->SetfParity(0xFFFFFFFF), S_OK);
  ASSERT_EQ(channel->EndCommState(), S_OK);
  EXPECT_EQ(platform.written.fParity, 1u);
  EXPECT_EQ(platform.written.fRtsControl, RTS_CONTROL_ENABLE);
}

// An End with no matching Begin fires the assertion, returns E_UNEXPECTED and calls no platform
// function. The count is not pushed below zero, so the next Begin/End pair works and adds no
// further assertions.
TEST_F(SerialIOTest, EndingAChangeThatWasNotBegunIsABrokenInvariant) {
  AssertionRecorder recorder;
  EXPECT_EQ(channel->EndCommState(), E_UNEXPECTED);
  EXPECT_EQ(channel->EndCommTimeouts(), E_UNEXPECTED);
  EXPECT_EQ(recorder.Count("m_CommStateLock != 0"), 1u);
  EXPECT_EQ(recorder.Count("m_CommTimeoutsLock != 0"), 1u);
  EXPECT_EQ(platform.Calls(), 0);
  // The counts did not wrap: a begin and an end still pair up.
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  EXPECT_EQ(channel->EndCommState(), S_OK);
  EXPECT_EQ(recorder.Expressions().size(), 2u);
}

// A Begin that fails on a closed channel (EBADF) does not count as begun, so the End after it is
// unmatched.
TEST_F(SerialIOTest, AFailedBeginOpensNoChange) {
  ASSERT_EQ(channel->Close(), S_OK);
  EXPECT_EQ(channel->BeginCommState(), E_FAIL);
  EXPECT_EQ(LastError(), static_cast<DWORD>(EBADF));
  EXPECT_EQ(channel->BeginCommTimeouts(), E_FAIL);
  AssertionRecorder recorder;
  EXPECT_EQ(channel->EndCommState(), E_UNEXPECTED);
  EXPECT_EQ(channel->EndCommTimeouts(), E_UNEXPECTED);
  EXPECT_EQ(recorder.Expressions().size(), 2u);
}

// The pty rejects RTS_CONTROL_DISABLE with ENOTTY, so End returns E_FAIL and keeps that error. The
// next Begin still reads RTS_CONTROL_ENABLE, and an End with no change succeeds.
TEST_F(SerialIOTest, AFailedWriteOfTheSettingsIsEFailWithTheError) {
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  channel->SetfRtsControl(RTS_CONTROL_DISABLE);  // a pseudo-terminal has no RTS
  EXPECT_EQ(channel->EndCommState(), E_FAIL);
  EXPECT_EQ(LastError(), static_cast<DWORD>(ENOTTY));
  ASSERT_EQ(channel->BeginCommState(), S_OK);
  EXPECT_EQ(platform.read.fRtsControl, RTS_CONTROL_ENABLE);
  EXPECT_EQ(channel->EndCommState(), S_OK);
}

// Every call sets the last error: Read and Purge on a closed channel give EBADF; a successful Open
// or Purge resets it to 0; a purge mask the platform refuses gives EINVAL.
TEST_F(SerialIOTest, LastErrorFollowsEveryPlatformCall) {
  BYTE buffer[4];
  DWORD count = 0;
  ASSERT_EQ(channel->Close(), S_OK);
  EXPECT_EQ(channel->Read(buffer, 4, &count), E_FAIL);
  EXPECT_EQ(LastError(), static_cast<DWORD>(EBADF));
  EXPECT_EQ(channel->Write(4, buffer, &count), E_FAIL);
  EXPECT_EQ(channel->Purge(PURGE_RXCLEAR), E_FAIL);
  EXPECT_EQ(LastError(), static_cast<DWORD>(EBADF));
  ASSERT_EQ(channel->Open(pty.SlaveNameW().c_str()), S_OK);
  EXPECT_EQ(LastError(), 0u);
  EXPECT_EQ(channel->Purge(0x40), E_FAIL);
  EXPECT_EQ(LastError(), static_cast<DWORD>(EINVAL));
  EXPECT_EQ(channel->Purge(PURGE_RXCLEAR), S_OK);
  EXPECT_EQ(LastError(), 0u);
}

// Interval 100 ms and constant 20000 ms with no multiplier: the three bytes arrive, the gap after
// them ends the read with 3, long before 20 seconds. Then with a 300 ms constant and no data, the
// read returns S_OK with 0 bytes.
TEST_F(SerialIOTest, AReadOfFiveWhenThreeArriveSucceedsWithThree) {
  SetReadTimeouts(100, 20000);
  zvtest::WriteAll(pty.Master(), {0x11, 0x22, 0x33});
  BYTE buffer[5] = {};
  // Seeded with 99, so the read must overwrite the count.
  DWORD count = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel->Read(buffer, 5, &count), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // ended by the interval
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{0x11, 0x22, 0x33}));
  EXPECT_EQ(LastError(), 0u);

  SetReadTimeouts(100, 300);
  EXPECT_EQ(channel->Read(buffer, 5, &count), S_OK);  // nothing at all: still a success
  EXPECT_EQ(count, 0u);
}

// Interval MAXDWORD with multiplier MAXDWORD and constant 20000 makes the read wait up to 20
// seconds for the first byte and return as soon as one is there. That byte proves the input has
// arrived, so the purge has the other two bytes to drop.
TEST_F(SerialIOTest, PurgeDropsPendingInput) {
  zvtest::WriteAll(pty.Master(), {1, 2, 3});
  // Wait until the bytes reach the device side (the pty hands them over asynchronously).
  SetReadTimeouts(MAXDWORD, 0);
  ASSERT_EQ(channel->BeginCommTimeouts(), S_OK);
  channel->SetReadTotalTimeoutMultiplier(MAXDWORD);
  channel->SetReadTotalTimeoutConstant(20000);
  ASSERT_EQ(channel->EndCommTimeouts(), S_OK);
  BYTE first = 0;
  DWORD count = 0;
  ASSERT_EQ(channel->Read(&first, 1, &count), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(channel->Purge(PURGE_RXCLEAR), S_OK);
  // With a 200 ms limit, the read finds nothing left after the purge.
  SetReadTimeouts(0, 200);
  BYTE rest[2];
  EXPECT_EQ(channel->Read(rest, 2, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

// An exchange with an independent slave through the channel.
TEST_F(SerialIOTest, ExchangesARequestWithALibmodbusSlave) {
  // The slave serves unit 1 on the master side and has holding register 0 set to 0x1234; the
  // request reads that one register, and the reply carries 0x12 0x34.
  zvtest::LibmodbusSlave slave(pty.Master(), 1);
  slave.WithMapping([](modbus_mapping_t& m) { m.tab_registers[0] = 0x1234; });
  slave.Start();
  // Interval 0 sets no gap limit; the read waits up to 10 seconds for all 7 reply bytes.
  SetReadTimeouts(0, 10000);
  // Holding the lock across purge, write and read keeps another holder from interleaving with the
  // exchange; the purge drops stale input before the request goes out.
  ASSERT_EQ(channel->Lock(), S_OK);
  EXPECT_EQ(channel->Purge(PURGE_RXCLEAR), S_OK);
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  DWORD written = 0;
  EXPECT_EQ(channel->Write(8, request.data(), &written), S_OK);
  EXPECT_EQ(written, 8u);
  BYTE reply[7] = {};
  DWORD read = 0;
  EXPECT_EQ(channel->Read(reply, 7, &read), S_OK);
  EXPECT_EQ(channel->Unlock(), S_OK);
  EXPECT_EQ(Bytes(reply, reply + read), (Bytes{0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}));
}

// The second thread blocks in Lock until the main thread unlocks it, then takes and releases the
// lock itself.
TEST_F(SerialIOTest, TheExchangeLockAdmitsOneHolder) {
  ASSERT_EQ(channel->Lock(), S_OK);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    channel->Lock();
    acquired = true;
    channel->Unlock();
  });
  std::this_thread::sleep_for(100ms);  // time for a wrongly admitted second holder to show
  EXPECT_FALSE(acquired);
  EXPECT_EQ(channel->Unlock(), S_OK);
  other.join();
  EXPECT_TRUE(acquired);
  // An Unlock with no holder fails, and the following Lock/Unlock pair shows the failed Unlock did
  // not raise the count.
  EXPECT_EQ(channel->Unlock(), E_FAIL);  // not held: the count stays at its maximum
  ASSERT_EQ(channel->Lock(), S_OK);
  EXPECT_EQ(channel->Unlock(), S_OK);
}

// The out values are seeded, so the expectations show they were overwritten. GetCommProperties
// fills one out parameter per COMMPROP field plus the device name. It rejects a null out pointer
// with E_POINTER, as the second call, with a null last argument, shows.
TEST_F(SerialIOTest, CommPropertiesFieldByField) {
  WORD packetLength = 0, packetVersion = 0, settableData = 0, settableStopParity = 0;
  DWORD serviceMask = 0, reserved1 = 1, maxTx = 1, maxRx = 1, maxBaud = 0, subType = 9,
        capabilities = 0, settableParams = 0, settableBaud = 0, currentTx = 1, currentRx = 0,
        spec1 = 1, spec2 = 1;
  WString name;
  ASSERT_EQ(channel->GetCommProperties(&packetLength, &packetVersion, &serviceMask, &reserved1,
                                       &maxTx, &maxRx, &maxBaud, &subType, &capabilities,
                                       &settableParams, &settableBaud, &settableData,
                                       &settableStopParity, &currentTx, &currentRx, &spec1,
                                       &spec2, &name),
            S_OK);
  EXPECT_EQ(packetLength, sizeof(COMMPROP));
  EXPECT_EQ(serviceMask, SP_SERIALCOMM);
  EXPECT_EQ(maxBaud, BAUD_USER);
  EXPECT_EQ(subType, PST_UNSPECIFIED);
  EXPECT_EQ(settableData, DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8);
  EXPECT_NE(settableBaud & BAUD_9600, 0u);
  EXPECT_EQ(name, pty.SlaveNameW());
  EXPECT_EQ(channel->GetCommProperties(&packetLength, &packetVersion, &serviceMask, &reserved1,
                                       &maxTx, &maxRx, &maxBaud, &subType, &capabilities,
                                       &settableParams, &settableBaud, &settableData,
                                       &settableStopParity, &currentTx, &currentRx, &spec1,
                                       nullptr, &name),
            E_POINTER);
}

// Each null out pointer is rejected with E_POINTER; Read checks both its buffer and its count,
// Write checks its buffer, and Open checks its name.
TEST_F(SerialIOTest, NullOutPointersAreEPointer) {
  BYTE byte = 0;
  DWORD count = 0;
  EXPECT_EQ(channel->GetLastError(nullptr), E_POINTER);
  EXPECT_EQ(channel->GetName(nullptr), E_POINTER);
  EXPECT_EQ(channel->GetParity(nullptr), E_POINTER);
  EXPECT_EQ(channel->GetByteSize(nullptr), E_POINTER);
  EXPECT_EQ(channel->GetStopBits(nullptr), E_POINTER);
  EXPECT_EQ(channel->GetBaudRate(nullptr), E_POINTER);
  EXPECT_EQ(channel->Read(&byte, 1, nullptr), E_POINTER);
  EXPECT_EQ(channel->Read(nullptr, 1, &count), E_POINTER);
  EXPECT_EQ(channel->Write(1, nullptr, &count), E_POINTER);
  EXPECT_EQ(channel->Open(nullptr), E_POINTER);
}

}  // namespace
