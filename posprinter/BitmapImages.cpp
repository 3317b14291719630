// BitmapImages.cpp — PrintBitmap, PrintMemoryBitmap and SetBitmap: argument checks, loading,
// the width rules, the format choice and the dispatch or storing of the picture's commands.
#include <string>

#include "platform/Bstr.h"
#include "posprinter/ImageRules.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "posprinter/Picture.h"
#include "printdata/KRVDeviceLanguage.h"

using namespace opos;

namespace {

// How long a synchronous PrintMemoryBitmap waits for the printer's buffer to report completion.
constexpr uint32_t kSyncCompletionMs = 15000;
constexpr int kColumnLineSpacing = 16;

XStringW BstrText(BSTR b) { return XStringW(krv::BstrToU16(b)); }

// GS L: the left margin; a picture with a left offset prints behind that many blank dots.
void AppendLeftMargin(CKRVDeviceLanguage& b, int64_t dots) {
  // The margin goes out as its low byte then its high byte: 300 dots gives 0x2C, 0x01. Only the
  // low 16 bits of dots are sent.
  const uint8_t cmd[] = {0x1D, 0x4C, static_cast<uint8_t>(dots & 0xFF), static_cast<uint8_t>((dots >> 8) & 0xFF)};
  b.AppendRaw(cmd, sizeof cmd);
}

}  // namespace

// Width rules, log lines and the result codes of a refusal.
static bool ApplyRules(CPOSPrinter& so, const CSOLog& log, krvbmp::WidthInput& in, krvbmp::WidthResult& out) {
  (void)so;
  // Every log line of the rules is written, as an error or as info. The call succeeds only when rc
  // is 0, and on a refusal the caller takes rcEx from out.
  out = krvbmp::ApplyWidthRules(in);
  for (const krvbmp::LogLine& line : out.log) {
    if (line.error)
      log.Error("%s", line.text.c_str());
    else
      log.Info("%s", line.text.c_str());
  }
  return out.rc == 0;
}

// Shared by PrintBitmap (file name) and PrintMemoryBitmap (image bytes). It checks preconditions
// and parameters, loads the picture, applies the width rules, builds the image commands and queues
// them. A memory bitmap in synchronous mode then also waits for the buffer.
int32_t CPOSPrinter::PrintPicture(const char* method, int32_t station, BSTR data, bool memory, int32_t width,
                                  int32_t alignment) {
  const XStringW name = XStringW::FromUtf8(method);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    if (memory)
      m_log.Error("APS_CheckPreconditions error in PrintMemoryBitmap");
    else
      m_log.Error("APS_CheckPreconditions error in PrintBitmap.");
    return m_resultCode;
  }
  if (CheckImageParameters(station, data, width, alignment) != 0) {
    m_log.Error("Invalid parameters in %s", name);
    m_resultCodeExtended = 0;
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  CPicture picture;
  if (memory) {
    std::u16string text = krv::BstrToU16(data);
    std::string bytes;
    if (m_binaryConversion != 0) {
      if (!FromBinaryConversion(text, bytes)) bytes.clear();
    } else {
      bytes.reserve(text.size());
      for (char16_t ch : text) bytes.push_back(static_cast<char>(ch & 0xFF));
    }
    std::fill(text.begin(), text.end(), u'\0');
    if (bytes.empty()) {
      m_log.Error("-PrintBitmap : Image data length is zero.");
      return m_resultCode = OPOS_E_ILLEGAL;
    }
    const bool loaded = picture.LoadMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const int found = krvbmp::SniffPictureType(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The wipe has to follow both LoadMemory and SniffPictureType, since both read the bytes.
    krv::SecureWipe(bytes.data(), bytes.size());
    if (!loaded) {
      m_log.Error("Invalid image in PrintMemoryBitmap");
      return m_resultCode = OPOS_E_ILLEGAL;
    }
    // The Type argument is only logged when it differs from the format sniffed from the bytes; the
    // sniffed format is what gets loaded.
    if (m_memoryBitmapType != found)
      m_log.Info("PrintMemoryBitmap : Type %d differs from the picture's format %d; the picture's is used",
                 m_memoryBitmapType, found);
  } else if (!picture.Load(BstrText(data))) {
    m_log.Error("Invalid image file in PrintBitmap");
    return m_resultCode = OPOS_E_ILLEGAL;
  }

  krvbmp::WidthInput in = WidthRuleInput(method, width, alignment, picture.Width());
  krvbmp::WidthResult wr;
  if (!ApplyRules(*this, m_log, in, wr)) {
    m_resultCode = OPOS_E_ILLEGAL;
    m_resultCodeExtended = wr.rcEx;
    return m_resultCode;
  }
  const bool column = m_config.type == 1 || m_config.type == 3;
  CKRVDeviceLanguage builder;
  CKRVQueue image;
  // The picture is built into its own queue, without a key, and appended after the alignment and
  // margin commands.
  const uint32_t made = picture.Build(ChooseFormat(false, 0), PictureSettings(), wr.widthDots, 0, image);
  if (made == 0) {
    m_log.Error("-PrintBitmap : Image data length is zero.");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  builder.SetAlign(krvbmp::AlignCommand(wr.alignment));
  // A non-negative alignment is printed through a left margin of offsetDots. The margin is reset
  // to 0 after the image, so later output starts at the left edge again.
  if (wr.alignment >= 0) AppendLeftMargin(builder, wr.offsetDots);
  {
    CMutexExLock lock(m_printSettings.Mutex());
    // A negative alignment is remembered as its byte value; any other alignment is remembered as
    // kRememberLeft.
    m_printSettings.State().m_alignment =
        wr.alignment < 0 ? static_cast<uint8_t>(wr.alignment) : krvpd::kRememberLeft;
  }
  // Column types print the image with line spacing 16, then feed by the saved spacing.
  // m_bLineSpacingChanged afterwards records that the printer's spacing was changed.
  if (column) builder.SetLineSpacing(kColumnLineSpacing);
  builder.AppendQueue(image);
  image.Clear();
  if (column) AppendColumnTail(builder);
  if (wr.alignment >= 0) AppendLeftMargin(builder, 0);
  P_PrintOrEnqueue(m_bAsyncMode, builder.GetQueue());
  if (column) {
    CMutexExLock lock(m_printSettings.Mutex());
    m_printSettings.State().m_bLineSpacingChanged = true;
  }
  // The wait happens only for a memory bitmap in synchronous mode that has succeeded so far and is
  // outside a transaction and page mode. The buffer status then replaces the result codes.
  if (memory && !m_bAsyncMode && m_resultCode == 0 && !m_bInTransaction && !m_page.m_bActive) {
    int32_t rc = 0, rcEx = 0;
    CHK_SyncBufferStatus(rc, rcEx, kSyncCompletionMs);
    m_resultCode = rc;
    m_resultCodeExtended = rcEx;
  }
  return m_resultCode;
}

int32_t CPOSPrinter::PrintBitmap(int32_t station, BSTR fileName, int32_t width, int32_t alignment) {
  m_log.Info("m_ctlPosPrinter1.PrintBitmap(%d, \"%s\", %d, %d);", station, BstrText(fileName), width, alignment);
  // PrintPicture leaves its result in m_resultCode, which is what gets logged and returned.
  PrintPicture("PrintBitmap", station, fileName, false, width, alignment);
  m_log.Info("-PrintBitmap = %d", static_cast<int>(m_resultCode));
  return m_resultCode;
}

int32_t CPOSPrinter::PrintMemoryBitmap(int32_t station, BSTR data, int32_t type, int32_t width, int32_t alignment) {
  m_log.Info("+PrintMemoryBitmap < Station : %d, Type : %d, Width : %d, Alignment : %d >", station, type, width,
             alignment);
  // Stored for PrintPicture, which compares it with the sniffed format.
  m_memoryBitmapType = type;
  PrintPicture("PrintMemoryBitmap", station, data, true, width, alignment);
  m_log.Info("-PrintMemoryBitmap = %d", static_cast<int>(m_resultCode));
  return m_resultCode;
}

int32_t CPOSPrinter::SetBitmap(int32_t number, int32_t station, BSTR fileName, int32_t width, int32_t alignment) {
  m_log.Info("m_ctlPosPrinter1.SetBitmap(%d, %d, \"%s\", %d, %d);", number, station, BstrText(fileName), width,
             alignment);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in SetBitmap.");
    return m_resultCode;
  }
  // The slot runs from 1 to kBitmapSlots; the key below is 0x20 + number, so slot 1 gets key 0x21.
  if (number < 1 || number > krvpd::kBitmapSlots) {
    m_log.Error("Invalid BitmapNumber<%d> in SetBitmap", number);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (CheckImageParameters(station, fileName, width, alignment) != 0) {
    m_log.Error("Invalid parameters in SetBitmap");
    m_resultCodeExtended = 0;
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  CPicture picture;
  if (!picture.Load(BstrText(fileName))) {
    m_log.Error("Invalid image file in SetBitmap");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  krvbmp::WidthInput in = WidthRuleInput("SetBitmap", width, alignment, picture.Width());
  krvbmp::WidthResult wr;
  if (!ApplyRules(*this, m_log, in, wr)) {
    m_resultCode = OPOS_E_ILLEGAL;
    m_resultCodeExtended = wr.rcEx;
    return m_resultCode;
  }
  const bool column = m_config.type == 1 || m_config.type == 3;
  const krvbmp::PictureFormat format = ChooseFormat(true, number);
  const uint8_t key = static_cast<uint8_t>(0x20 + number);
  CKRVDeviceLanguage image;
  // Download format is only logged here and built below. For NV, a picture already held under the
  // key is kept and success is returned, unless downloadAfterDelete is 1. In that case a delete
  // command goes ahead of the new definition in the same queue.
  if (format == krvbmp::PictureFormat::Download) {
    m_log.Info("MakeGSStar in SetBitmap");
  } else if (format == krvbmp::PictureFormat::Nv) {
    if (m_page.m_nvPresent[number - 1]) {
      // The printer keeps the picture under its key: nothing to send unless it is replaced.
      if (m_config.downloadAfterDelete != 1) {
        m_resultCodeExtended = 0;
        m_log.Info("-SetBitmap");
        return m_resultCode = OPOS_SUCCESS;
      }
      image.DeleteNvGraphics(0x20, key);
    }
  }
  const uint32_t made = picture.Build(format, PictureSettings(), wr.widthDots, key, image.GetQueue());
  if (made == 0) {
    m_log.Error("-SetBitmap : Image data length is zero.");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  // The slot is marked as held only after a non-empty build.
  if (format == krvbmp::PictureFormat::Nv) m_page.m_nvPresent[number - 1] = true;
  if (column) AppendColumnTail(image);

  // The alignment, margin and spacing commands are stored apart from the image; both replace the
  // slot's previous contents under the settings lock.
  CKRVDeviceLanguage commands;
  commands.SetAlign(krvbmp::AlignCommand(wr.alignment));
  if (wr.alignment >= 0) AppendLeftMargin(commands, wr.offsetDots);
  if (column) commands.SetLineSpacing(kColumnLineSpacing);
  {
    CMutexExLock lock(m_printSettings.Mutex());
    m_printSettings.ClearBitmap(number);
    m_printSettings.StoreBitmap(number, commands.GetQueue(), image.GetQueue());
  }
  m_resultCode = OPOS_SUCCESS;
  m_resultCodeExtended = 0;
  // The image is sent at once only for type 2, and only when the format is Download or NV images
  // are enabled; otherwise it is only stored.
  const bool sendNow = (format == krvbmp::PictureFormat::Download || m_config.useNvImage == 1) && m_config.type == 2;
  if (sendNow) {
    // The printer must hold the picture before ESC|#B asks for it.
    P_PrintOrEnqueue(m_bAsyncMode, image.GetQueue());
    CMutexExLock lock(m_printSettings.Mutex());
    m_printSettings.State().m_alignment = wr.alignment < 0 ? static_cast<uint8_t>(wr.alignment) : krvpd::kRememberLeft;
  }
  m_log.Info("-SetBitmap");
  return m_resultCode;
}

krvbmp::WidthInput CPOSPrinter::WidthRuleInput(const char* method, int32_t width, int32_t alignment,
                                               int64_t pictureWidth) {
  krvbmp::WidthInput in;
  in.method = method;
  in.width = width;
  in.alignment = alignment;
  in.pictureWidth = pictureWidth;
  in.mapMode = m_mapMode;
  in.smartPaper = m_bSmartPaper;
  in.type = m_config.type;
  in.magnification = m_config.magnification;
  in.imageAlign = m_config.imageAlign;
  in.bmAsis = m_config.bmAsis;
  in.fitToRecLineWidth = m_config.fitToRecLineWidth;
  // The rules get the receipt line width both in the current map mode's units and in dots.
  in.recLineWidth = MapDotsToUnits(m_mapMode, m_config.recLineWidth, m_config.dpiWidth);
  in.recLineWidthDots = m_config.recLineWidth;
  return in;
}

krvbmp::PictureFormat CPOSPrinter::ChooseFormat(bool setBitmap, int number) const {
  krvbmp::FormatInput f;
  f.type = m_config.type;
  f.grayscale = m_config.grayscale != 0;
  f.lzma = m_config.lzma != 0;
  f.rle = m_config.rle != 0;
  f.model = m_config.model;
  f.setBitmap = setBitmap;
  // Only SetBitmap of number 1 with m_bMSW3_4 set asks for that special download.
  f.downloadBitmap1 = setBitmap && number == 1 && m_bMSW3_4;
  f.useNvImage = m_config.useNvImage == 1;
  return krvbmp::ChoosePictureFormat(f);
}

SPictureSettings CPOSPrinter::PictureSettings() const {
  SPictureSettings s;
  s.brightness = m_config.brightness;
  // The configured dithering is passed one lower, so 1 becomes 0.
  s.dithering = m_config.dithering - 1;
  s.threshold = m_config.threshold;
  s.splitCount = m_config.splitCount;
  return s;
}

void CPOSPrinter::AppendColumnTail(CKRVDeviceLanguage& b) {
  int spacing = 30;
  {
    CMutexExLock lock(m_printSettings.Mutex());
    // The default 30 is always overwritten by the saved line spacing, which is read under the
    // settings lock.
    spacing = m_printSettings.State().m_nLineSpacing;
  }
  b.FeedDots(spacing);
  b.SetPrintColor(0);
}
