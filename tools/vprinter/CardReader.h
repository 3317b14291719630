// CardReader.h — the card reader of the virtual printer: answers the reader functions
// (08 4D 53 pL pH fn m: sentinels, attach, master key check value, running key) and builds
// scripted swipes in the reader's formats (docs/CARD_READER.md). Its configuration is the
// printer's memory switches 7 (tracks) and 8 (encryption, sentinel mode), passed in.
//
// Threading: none of its own; the virtual printer calls it under its state mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krv::vprinter {

class CardReader {
 public:
  CardReader();
  ~CardReader();

  // The reply to a complete card-reader command; empty for no reply.
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& command, uint8_t switch7, uint8_t switch8);

  // One "card ..." scripting command (args without "card"). A swipe or raw send fills chunks
  // (to be sent in order, pauseMs apart) and statusFirst (a status report goes in front).
  // Returns "ok", an answer text, or "error: ...".
  std::string Script(const std::string& args, uint8_t switch7, uint8_t switch8,
                     std::vector<std::vector<uint8_t>>& chunks, bool& statusFirst, uint32_t& pauseMs);
  static std::string Help();

  // A swipe of the given track texts (empty: track absent) in the configured format.
  bool BuildSwipe(const std::string tracks[3], uint8_t switch7, uint8_t switch8, std::vector<uint8_t>& out,
                  std::string& error) const;

 private:
  bool Encrypt(const uint8_t key[24], const std::vector<uint8_t>& plain, std::vector<uint8_t>& out) const;
  bool KeyCheck(const uint8_t key[24], uint8_t kcv[3]) const;

  uint8_t m_master[24] = {};
  bool m_bMaster = false;
  uint8_t m_running[24] = {};
  bool m_bRunning = false;
  std::string m_start[3], m_end[3];
  std::string m_fail = "none";  // none, attach, master, running, sentinels
};

}  // namespace krv::vprinter
