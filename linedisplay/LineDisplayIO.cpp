// LineDisplayIO.cpp — the write path (WriteBuf and the charset and blink prefixes), descriptors,
// glyphs, DirectIO and CheckHealth.
#include <algorithm>

#include "linedisplay/LineDisplay.h"
#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"
#include "posprinter/OposConst.h"

using namespace opos;
using namespace krvdisp;

namespace {

// Both sequences go out inside the same connection lock as the data they wrap, so no other port
// owner can write between them. They are not counted in WriteBuf's result.
const uint8_t kRelayPrefix[] = {0x1B, 0x3D, 0x20};  // route what follows to the display port
const uint8_t kRelaySuffix[] = {0x1B, 0x3D, 0x30};  // back to the printer

// These are the CheckHealth levels; any other level is refused with OPOS_E_ILLEGAL.
constexpr int32_t OPOS_CH_INTERNAL = 1;
constexpr int32_t OPOS_CH_EXTERNAL = 2;
constexpr int32_t OPOS_CH_INTERACTIVE = 3;

// The interactive CheckHealth dialog.
constexpr int kDlgCheckHealth = 1000;
// These are the control ids of the dialog items: kIdTest runs the check text, and krv::kIdCancel
// ends the dialog.
constexpr int kIdTest = 1000;
constexpr int kIdTitle = 1001;
constexpr int kIdSubtitle = 1002;

}  // namespace

// ---------------------------------------------------------------------------------------------
// WriteBuf

bool CLineDisplay::UsesChunkedWrites() const {
  // USB and network connections take the data in OutputBuf-sized pieces.
  return m_port.type == SPortConfig::kUsb || m_port.IsNetwork();
}

// Locks are taken in this order: the object's write mutex, the connection's write lock, then the
// connection lock with no timeout. The write lock is released even when Lock fails, and in that
// case nothing is written.
uint32_t CLineDisplay::WriteBuf(const uint8_t* data, uint32_t length) {
  // An empty write returns 0 at once, touches no connection and logs nothing.
  if (length == 0) return 0;
  // With no state for m_dwID nothing is written, and the difference from length is logged below.
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  uint32_t written = 0;
  if (st) {
    std::lock_guard<std::mutex> one(m_writeMutex);
    st->WriteLock(true);
    if (st->Lock(krv::kInfinite)) {
      if (m_bRelay) st->Write(kRelayPrefix, sizeof(kRelayPrefix));
      if (!UsesChunkedWrites()) {
        const int n = st->Write(data, length);
        // A negative return from Write counts as 0 bytes.
        written = n > 0 ? static_cast<uint32_t>(n) : 0;
      } else if (m_port.outputBuf >= 1) {
        // Piece by piece until everything is written or a write makes no progress.
        const uint32_t chunk = static_cast<uint32_t>(m_port.outputBuf);
        // For example, OutputBuf 64 and 150 bytes give writes of 64, 64 and 22. A write returning
        // 0 or less ends the loop with a short count, and an OutputBuf below 1 writes no data at
        // all.
        while (written < length) {
          const uint32_t n = std::min(chunk, length - written);
          const int w = st->Write(data + written, n);
          if (w <= 0) break;
          written += static_cast<uint32_t>(w);
        }
      }
      if (m_bRelay) st->Write(kRelaySuffix, sizeof(kRelaySuffix));
      st->Unlock();
    }
    st->WriteLock(false);
  }
  if (written != length) m_log.Error(" WriteBuf : Pre = %d, Result %d \n", static_cast<int>(length), static_cast<int>(written));
  return written;
}

// The result is compared with the builder's full length, so any short write becomes OPOS_E_ILLEGAL
// with EDISP_SHORTWRITE.
bool CLineDisplay::WriteAll(const CKRVDeviceLanguage& builder) {
  if (WriteBuf(builder) == builder.GetLength()) return true;
  Fail(OPOS_E_ILLEGAL, EDISP_SHORTWRITE);
  return false;
}

// exchange(false) reads and clears each flag in one step, so a pending code table or international
// set is taken by only one builder. The flag is cleared when the builder is filled, not when it is
// written.
void CLineDisplay::ApplyPendingCharset(CDisplayCommand& builder) {
  if (m_bCodeTablePending.exchange(false)) builder.SelectCodeTable(m_pendingCodeTable);
  if (m_bInternationalPending.exchange(false)) builder.SelectInternationalSet(m_pendingInternational);
}

// When bit 0 of the attribute is set, the current blink level is sent; otherwise a blink command
// with level 0 is still added.
void CLineDisplay::AppendBlink(CDisplayCommand& builder, int32_t attribute) {
  if (m_capBlink == 0) return;
  builder.SetBlink((attribute & 1) ? m_blinkLevel.load() : 0);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

int32_t CLineDisplay::ClearDescriptors() {
  // Preconditions are checked before the capability, so a failed precondition is reported ahead of
  // EDISP_NOCAP.
  m_log.Info("m_ctlDisplay1.ClearDescriptors();");
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in ClearDescriptors.");
    return m_resultCode;
  }
  if (m_capDescriptors == 0) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  CDisplayCommand cmd;
  // For models where SendsSelectPrefix is true, peripheral 2 is selected in front of the lamp
  // commands.
  if (SendsSelectPrefix(m_model)) cmd.SelectPeripheral(2);
  // All 20 lamp numbers are set to state 0 in one write, whatever DeviceDescriptors says.
  for (int n = 1; n <= 20; ++n) cmd.SetDescriptorLamp(0, n);
  if (!WriteAll(cmd)) return m_resultCode;
  return Fail(OPOS_SUCCESS);
}

// For models where SendsDescriptorCommand is false, at most the select prefix and the blink
// command are written. The call then succeeds without touching a lamp and without checking its
// arguments.
int32_t CLineDisplay::SetDescriptor(int32_t descriptor, int32_t attribute) {
  m_log.Info("m_ctlDisplay1.SetDescriptor(%d, %d);", descriptor, attribute);
  Fail(OPOS_SUCCESS);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in SetDescriptor.");
    return m_resultCode;
  }
  if (m_capDescriptors == 0) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  CDisplayCommand cmd;
  if (SendsSelectPrefix(m_model)) cmd.SelectPeripheral(2);
  if (SendsDescriptorCommand(m_model)) {
    int state = 0;
    switch (attribute) {
      case 0: state = 0; break;  // DISP_SD_OFF
      case 1: state = 1; break;  // DISP_SD_ON
      case 2:                    // DISP_SD_BLINK
        state = 1;
        // A blinking descriptor refreshes the blink level from BlinkRate; for example, BlinkRate
        // 300 gives 6.
        if (m_capBlink) m_blinkLevel = static_cast<uint8_t>(m_blinkRate / 50);
        break;
      default: return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
    }
    // This is checked after the attribute, so an unknown attribute reports EDISP_BADARG whatever
    // the number. A descriptor above DeviceDescriptors sends nothing.
    if (descriptor > m_deviceDescriptors) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
    cmd.SetDescriptorLamp(state, descriptor);
  }
  if (!WriteAll(cmd)) return m_resultCode;
  // The blink command goes out behind the lamp; the earlier bytes are sent once more with it.
  AppendBlink(cmd, 1);
  if (!WriteAll(cmd)) return m_resultCode;
  return m_resultCode;
}

// ---------------------------------------------------------------------------------------------
// DefineGlyph

int32_t CLineDisplay::DefineGlyph(int32_t glyphCode, BSTR glyph) {
  // DefineGlyph asks only for the idle precondition, not for claim or enable.
  m_log.Info("m_ctlDisplay1.DefineGlyph(%d, \"%s\");", glyphCode, XStringW(krv::BstrToU16(glyph)));
  Fail(OPOS_SUCCESS);
  if (!APS_CheckPreconditions(kNeedIdle)) {
    m_log.Error("APS_CheckPreconditions error in DefineGlyph.");
    return m_resultCode;
  }
  // A missing capability and an out-of-range code share EDISP_BADARG; only the printable codes 32
  // to 126 can be defined.
  if (m_capCustomGlyph == 0 || glyphCode < 32 || glyphCode > 126) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  std::string rows;
  if (!FromBinaryConversion(glyph, rows)) return m_resultCode;
  // The glyph takes one byte per row, so with GlyphHeight 7 the converted data must be exactly 7
  // bytes long.
  if (static_cast<int>(rows.size()) != m_glyphHeight) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  // APS_INFLoad keeps GlyphWidth between 1 and 8 whenever CapCustomGlyph is set, which bounds the
  // column data handed to DefineCharacter.
  const std::vector<uint8_t> columns = GlyphColumns(rows, m_glyphWidth);
  CDisplayCommand cmd;
  cmd.DefineCharacter(glyphCode, m_glyphWidth, columns.data());
  if (!WriteAll(cmd)) return m_resultCode;
  return Fail(OPOS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// DirectIO

int32_t CLineDisplay::DirectIO(int16_t command, int32_t* pNumber, BSTR* pString) {
  m_log.Info("DirectIO <Command : %d>", static_cast<int>(command));
  m_log.Info("DirectIO <Pre-define : %d>", m_predefine);
  if (!APS_CheckPreconditions(kNeedIdle)) {
    m_log.Error("APS_CheckPreconditions error in DirectIO.");
    return m_resultCode;
  }
  // With PREDEFINE 0 the command numbers come from the INF, and command 0 is always refused.
  if (m_predefine == 0 && command == 0) {
    m_log.Error("Command value is greater than zero.");
    return Fail(OPOS_E_ILLEGAL);
  }
  // A null pNumber reads as 0, so with an international command it selects set 0.
  const int32_t number = pNumber ? *pNumber : 0;
  // For example, PREDEFINE 0 with INTERNATIONALCHAR 5 makes DirectIO(5, 3, ...) queue set 3. With
  // PREDEFINE 1 the numbers are fixed: 1 for the set and 0 for output.
  const bool international =
      (m_predefine == 1 && command == 1) || (m_predefine == 0 && command == m_internationalChar);
  const bool output = (m_predefine == 1 && command == 0) || (m_predefine == 0 && command == m_directOutput);
  // The set is only stored here; ApplyPendingCharset sends it in front of the next output. A
  // number outside 0 to 15 falls through to the output test and, if that fails too, to
  // EDISP_BADARG.
  if (international && number >= 0 && number <= 15) {
    m_pendingInternational = static_cast<uint8_t>(number);
    m_bInternationalPending = true;
    m_log.Info("DISP_DI_INTERNATIONAL_CHAR=%d", number);
    return Fail(OPOS_SUCCESS);
  }
  // The string goes to the display as raw bytes through WriteBuf, with no charset prefix and
  // outside the text queue.
  if (output) {
    const XStringA text = ToAnsi(XStringW(krv::BstrToU16(pString ? *pString : nullptr)));
    m_log.Info("DISP_DI_OUTPUT <pString : %s>", text);
    const auto length = static_cast<uint32_t>(text.GetLength());  // bytes, not characters
    if (WriteBuf(reinterpret_cast<const uint8_t*>(text.GetBuffer()), length) != length)
      return Fail(OPOS_E_ILLEGAL, EDISP_SHORTWRITE);
    return Fail(OPOS_SUCCESS);
  }
  return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
}

// ---------------------------------------------------------------------------------------------
// CheckHealth

// Shows a check text from the top-left cell: the part before "\r" on the first line, the rest
// on the second. Written at once (not through the text queue), so the result says whether the
// display took it; internal texts skip BinaryConversion.
int32_t CLineDisplay::CheckHealthText(const char* head) {
  // The second line is built even when DeviceRows is 1; in that case it is simply not written.
  const XStringA second = XStringA("Device : ") + m_deviceNameProp;
  CDisplayCommand cmd;
  ApplyPendingCharset(cmd);
  // The floor of 1 keeps the padding width positive when DeviceColumns is 0.
  const int columns = std::max(1, m_deviceColumns);
  auto line = [&](int row, const XStringA& text) {
    cmd.MoveCursor(1, row);
    // Each line is cut or padded with kBlank to the full width so that older text on the row is
    // overwritten. With 20 columns, "CheckHealthExternal" (19 characters) gets one blank.
    const int n = std::min(text.GetLength(), columns);
    cmd.AppendBytes(reinterpret_cast<const uint8_t*>(text.GetBuffer()), static_cast<uint32_t>(n));
    for (int i = n; i < columns; ++i) cmd.AppendByte(kBlank);
  };
  line(1, XStringA(head));
  if (m_deviceRows >= 2) line(2, second);
  // The cursor is left in the top-left cell after the check text.
  cmd.MoveCursor(1, 1);
  if (!WriteAll(cmd)) return m_resultCode;
  return Fail(OPOS_SUCCESS);
}

int32_t CLineDisplay::CheckHealth(int32_t level) {
  m_log.Info("CheckHealth < Level : %d >", level);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in CheckHealth.");
    return m_resultCode;
  }
  // A running marquee or a non-zero InterCharacterWait makes every level return busy before the
  // level is examined.
  if (m_marqueeType != 0 || m_interCharacterWait != 0) return Fail(OPOS_E_BUSY);
  switch (level) {
    case OPOS_CH_INTERNAL:
      // The internal level writes nothing to the display; it fails only when PowerState is
      // numbered above OPOS_PS_ONLINE.
      if (m_powerState > OPOS_PS_ONLINE) return Fail(OPOS_E_ILLEGAL);
      m_checkHealthText = "Internal CheckHealth: Successful";
      return Fail(OPOS_SUCCESS);
    case OPOS_CH_EXTERNAL:
      if (CheckHealthText("CheckHealthExternal") == 0) m_checkHealthText = "External CheckHealth: Successful";
      return m_resultCode;
    case OPOS_CH_INTERACTIVE:
      // ResultCode stays -1 until Test, or the fallback run, goes through CheckHealthText; Cancel
      // changes only the text.
      Fail(-1);
      RunCheckHealthDialog();
      m_log.Info("-CheckHealth = %d", static_cast<int>(m_resultCode));
      return m_resultCode;
    default: return Fail(OPOS_E_ILLEGAL);
  }
}

// This runs on the calling thread and returns when the modal dialog ends or, when there is no
// dialog host, after one test.
void CLineDisplay::RunCheckHealthDialog() {
  auto test = [this] {
    if (CheckHealthText("ChkHealthInteractive") == 0)
      m_checkHealthText = "Interactive CheckHealth: Successful";
  };
  krv::DialogTemplate dlg;
  dlg.id = kDlgCheckHealth;
  dlg.caption = u"Display Check health - Interactive -";
  dlg.fontFace = u"Arial";
  dlg.centred = true;
  using K = krv::DialogItemKind;
  dlg.items = {
      {kIdTest, K::kButton, u"Test"},
      {krv::kIdCancel, K::kButton, u"Cancel"},
      {kIdTitle, K::kText, u"KORVANE LineDisplay"},
      {kIdSubtitle, K::kText, u"Checkhealth Test"},
  };
  krv::DialogCallbacks cb;
  // The handler returns true for the two ids it handles. Test can be pressed any number of times,
  // and each press writes the check text again and overwrites ResultCode.
  cb.onCommand = [this, test](krv::CDialogSession& s, int id) {
    if (id == kIdTest) {
      test();  // the dialog stays open
      return true;
    }
    if (id == krv::kIdCancel) {
      m_checkHealthText = "Interactive CheckHealth: Canceled";
      s.EndDialog(krv::kIdCancel);
      return true;
    }
    return false;
  };
  if (!krv::RunModalDialog(dlg, std::move(cb))) {
    // No dialog host in this process: the test runs once.
    m_log.Info("CheckHealth: no dialog provider");
    test();
  }
}
