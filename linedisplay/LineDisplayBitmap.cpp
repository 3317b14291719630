// LineDisplayBitmap.cpp — DisplayBitmap and setBitmap.
//
// Placeholder bodies: both answer 106.
#include "linedisplay/LineDisplay.h"
#include "posprinter/OposConst.h"

using namespace opos;

int32_t CLineDisplay::DisplayBitmap(BSTR, int32_t, int32_t, int32_t) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::setBitmap(int32_t, BSTR, int32_t, int32_t, int32_t) { return Fail(OPOS_E_ILLEGAL); }
