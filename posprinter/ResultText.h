// ResultText.h — the texts of result codes in the service objects' logs and dialogs.
#pragma once

#include <cstdint>

#include "common/XString.h"

// Result text for logs: "%s (%d/%d)" with the text of the result and both codes.
XStringW ResultCodeText(int32_t rc, int32_t rcEx);
