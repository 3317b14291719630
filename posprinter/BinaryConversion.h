// BinaryConversion.h — the OPOS BinaryConversion decoding of method data into bytes, shared by
// every service object.
#pragma once

#include <string>
#include <string_view>

// BinaryConversion decoding of print data into bytes: 1 nibble (two characters per byte),
// 2 decimal (three characters per byte). False for mode 0 or an unknown mode, and for a decimal
// group above 255 (out is then empty).
bool DecodeBinaryConversion(int mode, std::u16string_view in, std::string& out);
