// LineDisplayBitmap.cpp — DisplayBitmap and setBitmap.
//
// Every argument the display's commands carry in one byte (bytes per row, rows, position) is
// checked before anything is sent; the checks that need no picture run before the file is opened.
// File names are used as the application gave them, in UTF-8, never through the ANSI code page.
#include <string>

#include "linedisplay/DisplayBitmapRules.h"
#include "linedisplay/LineDisplay.h"
#include "linedisplay/PNLImage.h"
#include "platform/Bstr.h"
#include "posprinter/OposConst.h"

using namespace opos;
using namespace krvdisp;

namespace {
int64_t NameLength(BSTR name) {
  const UINT length = SysStringLen(name);
  return length == 0 ? -1 : static_cast<int64_t>(length);  // a null BSTR is the empty string
}
}  // namespace

int32_t CLineDisplay::DisplayBitmap(BSTR fileName, int32_t width, int32_t alignmentX, int32_t alignmentY) {
  const XStringW name(krv::BstrToU16(fileName));
  m_log.Info("m_ctlDisplay1.DisplayBitmap(\"%@\", %d, %d, %d);", name, width, alignmentX, alignmentY);
  Fail(OPOS_SUCCESS);
  if (m_capBitmap == 0) {
    m_log.Error("current device not supported this funtion.");
    return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  }
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("DisplayBitmap");

  std::string rule;
  if (CheckBitmapParameters(NameLength(fileName), width, alignmentX, alignmentY, rule) != 0) {
    m_log.Error("%s", rule.c_str());
    m_log.Error("Invalid parameters in CheckImageParameters");
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  if (width > m_maximumX || width > kMaxBitmapDotsX) {
    m_log.Error("Invalid Width is OPOS_EPTR_TOOBIG<%d> in DisplayBitmap", width);
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  // A position given in dots must fit its byte before the picture is read.
  if (alignmentX > kMaxBitmapPosition || alignmentY > kMaxBitmapPosition) {
    m_log.Error("Invalid parameters in GetImagePosition");
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }

  CPNLImageFacade image;
  if (!image.LoadFile(name)) {
    m_log.Error("Invalid image file in DisplayBitmap");
    return Fail(OPOS_E_ILLEGAL);
  }
  int w = 0, h = 0;
  if (!BitmapSize(width, image.ImageWidth(), image.ImageHeight(), m_maximumX, m_maximumY, w, h)) {
    m_log.Error("Invalid image size<%d x %d> in DisplayBitmap", image.ImageWidth(), image.ImageHeight());
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  int x = 0, y = 0;
  if (!BitmapPosition(alignmentX, alignmentY, w, h, m_maximumX, m_maximumY, x, y)) {
    m_log.Error("Invalid parameters in GetImagePosition");
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  if (!image.Build(m_displayBitmapNum, w, h, x, y)) {
    m_log.Error("Invalid image file in DisplayBitmap");
    return Fail(OPOS_E_ILLEGAL);
  }
  if (WriteAll(image)) Fail(OPOS_SUCCESS);
  m_log.Info("-DisplayBitmap = %d", static_cast<int>(m_resultCode));
  return m_resultCode;
}

int32_t CLineDisplay::setBitmap(int32_t bitmapNumber, BSTR fileName, int32_t width, int32_t alignmentX,
                                int32_t alignmentY) {
  const XStringW name(krv::BstrToU16(fileName));
  m_log.Info("m_ctlDisplay1.setBitmap(%d, \"%@\", %d, %d, %d);", bitmapNumber, name, width, alignmentX, alignmentY);
  if (m_capBitmap == 0) {
    m_log.Error("m_ctlDisplay1.setBitmap(); //current device not supported this funtion.");
    return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  }
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("setBitmap");
  if (bitmapNumber < 1 || bitmapNumber > 5) {
    m_log.Error("Invalid bitmapnumber in setBitmap");
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  std::string rule;
  if (CheckBitmapParameters(NameLength(fileName), width, alignmentX, alignmentY, rule) != 0) {
    m_log.Error("%s", rule.c_str());
    m_log.Error("Invalid parameters in PrintBitmap");
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  if (width > m_maximumX) {
    m_log.Error("Invalid Width is OPOS_EPTR_TOOBIG<%d> in setBitmap", width);
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  // The displays keep no bitmaps for later: nothing is stored.
  Fail(OPOS_E_ILLEGAL);
  m_log.Info("-setBitmap = %d", static_cast<int>(m_resultCode));
  return m_resultCode;
}
