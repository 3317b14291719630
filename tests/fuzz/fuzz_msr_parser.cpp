// fuzz-libs: krv_msr krv_port krv_common krv_platform
// Feeds arbitrary byte streams, cut into arbitrary chunks, to the card-track parser in the
// plain format, the sentinel format and the enciphered sentinel format (with ISO-sentinel
// stripping and several track sets), then takes every track. The first input bytes choose the
// set-up and the chunk sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "msr/KRVMSRParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                                   0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
  const uint8_t setup = data[0], chunking = data[1];
  data += 2;
  size -= 2;
  CKRVMSRParser::Config config;
  config.encryptionMode = (setup & 1) ? 1 : 0;
  config.sentinelMode = (setup >> 1) & 3;
  for (int t = 0; t < 3; ++t) config.tracks[t] = ((setup >> (3 + t)) & 1) != 0;
  config.start[0] = "%";
  config.end[0] = "?";
  config.start[1] = ";";
  config.end[1] = "?";
  config.start[2] = (setup & 0x40) ? std::string("\x1ES3") : std::string("+");
  config.end[2] = (setup & 0x80) ? std::string("\x1E" "E3") : std::string("?");
  config.runningKey = kKey;
  CKRVMSRParser parser;
  parser.Configure(config);
  const size_t chunk = 1 + (chunking % 37);
  for (size_t i = 0; i < size; i += chunk) {
    const size_t n = size - i < chunk ? size - i : chunk;
    parser.InputData(data + i, static_cast<uint32_t>(n));
    if ((chunking & 0x80) && parser.IsDataReady()) {
      std::string track;
      for (int t = 1; t <= 3; ++t) parser.TakeTrack(t, track);
    }
  }
  std::string track;
  for (int t = 1; t <= 3; ++t) parser.TakeTrack(t, track);
  if (chunking & 0x40) parser.ClearInput();
  return 0;
}
