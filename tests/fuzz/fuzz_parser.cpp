// fuzz-libs: krv_port krv_common krv_platform
// Feeds arbitrary byte streams, cut into arbitrary chunks, to the printer parser (with and
// without status separation, several devices in use) and to the hub parser, and drains the
// queues. The first input bytes choose the set-up and the chunk sizes.
#include <cstddef>
#include <cstdint>

#include "port/KRVParser.h"

namespace {
void OnStatus(const uint8_t* s, void*) {
  volatile uint8_t sink = static_cast<uint8_t>(s[0] ^ s[1] ^ s[2] ^ s[3]);
  (void)sink;
}
void OnData(const uint8_t* b, uint32_t n, void*) {
  volatile uint8_t sink = n ? static_cast<uint8_t>(b[0] ^ b[n - 1]) : 0;
  (void)sink;
}
void OnPnp(const uint8_t* b, uint32_t n, void*) { OnData(b, n, nullptr); }
void OnHub(int, int, int, void*) {}

void Drain(CKRVParser& p) {
  CKRVQueue q;
  for (int id = 0; id < CKRVParser::kDeviceCount; ++id) {
    if (p.DataAvailable(id) > 0) {
      p.TakeData(id, q, 0xFFFFFFFFu);
      q.Clear();
    }
    uint8_t s[4];
    while (p.TakeStatus(id, s)) {
    }
  }
}

template <typename F>
void Chunks(const uint8_t* data, size_t size, uint8_t seed, F&& feed) {
  size_t pos = 0;
  uint32_t step = seed % 17 + 1;
  while (pos < size) {
    size_t n = size - pos < step ? size - pos : step;
    feed(data + pos, static_cast<uint32_t>(n));
    pos += n;
    step = (step * 7 + seed) % 23 + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t seed = data[1];
  data += 2;
  size -= 2;

  {
    CPrinterParser printer(1);
    printer.SetUseDevice(0, true);
    printer.SetUseDevice(3, true);
    printer.SetASB(mode & 1, 0, (mode & 2) ? OnStatus : nullptr, nullptr);
    printer.SetASB(mode & 4, 3, OnStatus, nullptr);
    if (mode & 8) printer.SetDataReceiver(3, OnData, nullptr);
    Chunks(data, size, seed, [&](const uint8_t* p, uint32_t n) {
      printer.Input(p, n);
      if (seed & 0x80) printer.ReleaseStalePending(0);
    });
    printer.ReleaseStalePending(0);
    Drain(printer);
  }
  {
    CNetHubParser hub(1);
    hub.SetPnpReceiver(OnPnp, nullptr);
    hub.SetHubStateReceiver(0, OnHub, nullptr);
    hub.SetHubStateReceiver(5, OnHub, nullptr);
    for (int ch = 10; ch < 20; ++ch) hub.SetASB(mode & 16, ch, (mode & 32) ? OnStatus : nullptr, nullptr);
    if (mode & 64) hub.SetDataReceiver(11, OnData, nullptr);
    Chunks(data, size, seed, [&](const uint8_t* p, uint32_t n) { hub.Input(p, n); });
    hub.ReleaseStalePending(0);
    Drain(hub);
  }
  return 0;
}
