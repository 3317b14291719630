// ResultText.cpp — the texts of result codes in the service objects' logs.
#include "posprinter/ResultText.h"

#include "posprinter/OposConst.h"

using namespace opos;

XStringW ResultCodeText(int32_t rc, int32_t rcEx) {
  const char* text = "Unknown error value";
  switch (rc) {
    case OPOS_SUCCESS: text = "Success"; break;
    case OPOS_E_CLOSED: text = "Closed"; break;
    case OPOS_E_CLAIMED: text = "Claimed"; break;
    case OPOS_E_NOTCLAIMED: text = "Notclaimed"; break;
    case OPOS_E_NOSERVICE: text = "Noservice"; break;
    case OPOS_E_DISABLED: text = "Disabled"; break;
    case OPOS_E_ILLEGAL: text = "Illegal"; break;
    case OPOS_E_NOHARDWARE: text = "Nohardware"; break;
    case OPOS_E_OFFLINE: text = "Offline"; break;
    case OPOS_E_NOEXIST: text = "Noexist"; break;
    case OPOS_E_EXISTS: text = "Exists"; break;
    case OPOS_E_FAILURE:
      text = rcEx == KRV_EPTR_UNRECOVERABLE ? "Unrecoverable failure"
             : rcEx == KRV_EPTR_CUTTER      ? "Knife cut failure"
             : rcEx == KRV_EPTR_MECHANICAL  ? "Mechanical failure"
                                            : "Failure";
      break;
    case OPOS_E_TIMEOUT: text = "Timeout"; break;
    case OPOS_E_BUSY: text = "Busy"; break;
    case OPOS_E_EXTENDED:
      text = rcEx == OPOS_EPTR_COVER_OPEN                ? "Cover Open"
             : rcEx == OPOS_EPTR_REC_EMPTY               ? "Paper Empty"
             : rcEx == OPOS_EPTR_REC_CARTRIDGE_REMOVED   ? "Cartridge Removed"
             : rcEx == OPOS_EPTR_REC_CARTRIDGE_EMPTY     ? "Cartridge Empty"
             : rcEx == OPOS_EPTR_REC_HEAD_CLEANING       ? "Head Cleaning"
                                                         : "Extended Error";
      break;
    default: break;
  }
  return XStringW::Formatted("%s (%d/%d)", text, rc, rcEx);
}
