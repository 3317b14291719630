// BitmapMethods.cpp — SetLogo, MarkFeed, the image argument check, the NV image key query of
// the claim, and the reprint of bitmap 1 by the status worker.
//
// Bitmap slots and logo texts live in the translator's settings and are changed only under
// its mutex; the status worker copies bitmap 1 under the same mutex before it writes.
#include <string>

#include "platform/Bstr.h"
#include "posprinter/ImageRules.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "printdata/KRVDeviceLanguage.h"
#include "printdata/PrintTextConversion.h"

using namespace opos;

namespace {

constexpr int32_t kLogoTop = 1, kLogoBottom = 2;  // PTR_L_TOP, PTR_L_BOTTOM
constexpr uint32_t kNvLockMs = 1000;
constexpr uint32_t kNvReplyMs = 1000;
constexpr uint32_t kLogoReprintDelayMs = 1500;

// Zeroes the characters before clearing them so that converted logo bytes are not left behind in
// the string's buffer. The wipe is skipped when the string is empty.
void WipeString(std::string& s) {
  if (!s.empty()) krv::SecureWipe(s.data(), s.size());
  s.clear();
}

}  // namespace

// Wraps krvbmp::CheckImageParameters. A null BSTR is passed on as a null view, so it stays
// distinct from an empty string. The checker's log line is written only when it rejects the
// arguments (rc != 0).
int CPOSPrinter::CheckImageParameters(int32_t station, BSTR text, int32_t width, int32_t alignment) {
  const std::u16string value = krv::BstrToU16(text);
  const std::u16string_view view(value);
  krvbmp::LogLine line;
  const int rc = krvbmp::CheckImageParameters(station, text == nullptr ? nullptr : &view, width, alignment, line);
  if (rc != 0) m_log.Error("%s", line.text.c_str());
  return rc;
}

int32_t CPOSPrinter::SetLogo(int32_t location, BSTR data) {
  std::u16string text = krv::BstrToU16(data);
  // With m_bEncLog set, the logo text is logged as an empty string rather than its contents.
  if (m_bEncLog)
    m_log.Info("m_ctlPosPrinter1.SetLogo(%d, \"%s\");", location, u"");
  else
    m_log.Info("m_ctlPosPrinter1.SetLogo(%d, \"%s\");", location, XStringW(text));
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in SetLogo.");
    return m_resultCode;
  }
  // Only the top and bottom locations are accepted, so any other value leaves both stored logos
  // unchanged.
  if (location != kLogoTop && location != kLogoBottom) {
    m_log.Error("Invalid Location <%d> in SetLogo", location);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  // Kept as the printer's bytes, the way PrintNormal converts its data, so that ESC|tL and
  // ESC|bL translate it like print data.
  std::string bytes;
  bool converted = true;
  // Only the binary-conversion path can reject the data. The text-conversion path leaves converted
  // true. It takes the settings mutex because it converts against m_printSettings.
  if (m_binaryConversion != 0) {
    converted = FromBinaryConversion(text, bytes);
  } else {
    CMutexExLock settingsLock(m_printSettings.Mutex());
    krvpd::ConvertValidateText(text, m_printSettings, bytes);
  }
  // The UTF-16 source is zeroed as soon as it has been converted, on both the success and the
  // failure path.
  std::fill(text.begin(), text.end(), u'\0');
  if (!converted) {
    WipeString(bytes);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  {
    CMutexExLock lock(m_printSettings.Mutex());
    // Picks the slot by location. The assignment happens under the mutex so the status worker
    // never reads a half-written logo.
    XStringA& logo = location == kLogoTop ? m_printSettings.m_config.m_topLogoText
                                          : m_printSettings.m_config.m_bottomLogoText;
    logo = XStringA(bytes.data(), static_cast<int>(bytes.size()));
  }
  WipeString(bytes);
  m_resultCode = OPOS_SUCCESS;
  m_resultCodeExtended = 0;
  m_log.Info("-SetLogo");
  return m_resultCode;
}

int32_t CPOSPrinter::MarkFeed(int32_t type) {
  m_log.Info("m_ctlPosPrinter1.MarkFeed(%d);", type);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in MarkFeed.");
    return m_resultCode;
  }
  // The type passes if it shares at least one bit with capRecMarkFeed. For example, with
  // capRecMarkFeed 3, type 2 passes and type 4 is rejected. The same form-feed command is sent for
  // every accepted type.
  if ((type & m_config.capRecMarkFeed) == 0) {
    m_log.Error("Invalid Type <%d> in MarkFeed", type);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  CKRVDeviceLanguage feed;
  feed.FormFeed();
  P_PrintOrEnqueue(m_bAsyncMode, feed.GetQueue());
  m_log.Info("-MarkFeed");
  return m_resultCode;
}

void CPOSPrinter::SetClaimImageFacts() {
  CMutexExLock lock(m_printSettings.Mutex());
  // Takes the settings mutex, like every other writer of m_printSettings.
  m_printSettings.m_config.m_bBitmap1Downloaded = m_bMSW3_4;
}

void CPOSPrinter::GetNVImageAddress(CState& st) {
  static const uint8_t kRequest[] = {0x1D, 0x28, 0x4C, 0x04, 0x00, 0x30, 0x40, 0x4B, 0x43};
  static const uint8_t kStart[] = {0x37, 0x72};
  static const uint8_t kEnd[] = {0x00};
  m_log.Info("GetNVImageAddress");
  // The connection lock is held only for the single request/reply exchange. Every failure path
  // returns without touching m_page.m_nvPresent.
  if (!st.Lock(kNvLockMs)) {
    m_log.Error("GetNVImageAddress Locked - exiting");
    return;
  }
  uint8_t reply[krvbmp::kNvReplyMax] = {};
  st.Clear(OWNER_POSPRINTER);
  const int n = st.WriteRead(kRequest, sizeof kRequest, kNvReplyMs, 4, kStart, sizeof kStart, kEnd, sizeof kEnd, reply,
                             sizeof reply, OWNER_POSPRINTER);
  st.Unlock();
  if (n <= 0) {
    m_log.Error("-GetNVImageAddress: fail to read bytes=%d", n < 0 ? 0 : n);
    return;
  }
  // Only the bytes received are scanned, however short the reply.
  krvbmp::ScanNvKeyReply(reply, n, m_page.m_nvPresent);
  XStringW text;
  // Builds a hex dump of the reply for the log, for example bytes 0x37 0x72 give "37 72". The
  // second bound keeps the loop inside reply even if n exceeds its size.
  for (int i = 0; i < n && i < static_cast<int>(sizeof reply); ++i)
    text += XStringW::Formatted("%02X ", static_cast<int>(reply[i]));
  text.TrimRight();
  m_log.Info("-GetNVImageAddress: Readed data : %s", text);
}

// Builds the whole output before writing it. If slot 1 holds no bitmap, nothing is written. After
// a paper change, the slot's command queue goes before its image.
void CPOSPrinter::ReprintBitmap1(bool logoAfterPaperChange) {
  CKRVDeviceLanguage out;
  {
    // A copy under the settings mutex: SetBitmap may replace the slot meanwhile.
    CMutexExLock lock(m_printSettings.Mutex());
    krvpd::CStoredBitmap bitmap;
    if (!m_printSettings.GetStoredBitmap(1, bitmap)) return;
    if (logoAfterPaperChange && bitmap.m_pCommands) out.AppendQueue(*bitmap.m_pCommands);
    if (bitmap.m_pImage) out.AppendQueue(*bitmap.m_pImage);
  }
  if (logoAfterPaperChange) {
    // If the sleep is cut short (false), the prepared output is dropped and nothing is sent.
    if (!PipelineSleep(kLogoReprintDelayMs)) return;
    out.SetAlign(0);
    if (m_config.type == 1 || m_config.type == 3) {
      CMutexExLock lock(m_printSettings.Mutex());
      // The line spacing is twice the default, capped at 255. For example, 30 gives 60, and 200
      // gives 255 rather than 400.
      out.SetLineSpacing(std::min(m_printSettings.Config().m_nDefaultSpacing * 2, 255));
    }
    out.FeedAndCut(0);
    m_log.Info("pre-print the logo image and cutting.");
  } else {
    m_log.Info("MSW3-4. image data resend.");
  }
  int32_t rc = 0, rcEx = 0;
  // The write's result codes are read but not acted on, and nothing is reported back to the
  // caller.
  P_WriteBuf(out.GetData(), out.GetLength(), &rc, &rcEx);
}
