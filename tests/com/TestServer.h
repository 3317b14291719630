// TestServer.h — identities of the test server library's classes.
#pragma once

#include "platform/ComBase.h"

// {5A0C2E61-7B1D-4F3A-9C2E-1D0B7A6E5F41}
inline constexpr CLSID kClsidTestCalc =
    MakeGuid(0x5A0C2E61, 0x7B1D, 0x4F3A, 0x9C, 0x2E, 0x1D, 0x0B, 0x7A, 0x6E, 0x5F, 0x41);
inline constexpr char16_t kProgIdTestCalc[] = u"KORVANE.TestCalc.ServiceObject.1";
