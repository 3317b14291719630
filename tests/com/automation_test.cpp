// GUID text forms, BSTR and VARIANT behaviour that callers rely on.
#include <gtest/gtest.h>

#include "platform/Bstr.h"
#include "platform/ComBase.h"
#include "platform/Variant.h"

namespace {

TEST(Guid, ParsesAndFormats) {
  const GUID g = MakeGuid(0x2F1C3B8A, 0x0D4E, 0x4C55, 0x9B, 0x7A, 0x6E, 0x1D, 0x2C, 0x3B, 0x4A, 0x59);
  EXPECT_EQ(krv::GuidToString(g), u"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A59}");
  struct Case {
    const char16_t* text;
    bool ok;
  };
  const Case cases[] = {
      {u"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A59}", true},
      {u"{2f1c3b8a-0d4e-4c55-9b7a-6e1d2c3b4a59}", true},
      {u"2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A59", true},
      {u"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A5}", false},
      {u"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A59", false},
      {u"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A59}x", false},
      {u"{2F1C3B8A+0D4E-4C55-9B7A-6E1D2C3B4A59}", false},
      {u"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4AG9}", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    GUID out;
    EXPECT_EQ(krv::ParseGuid(std::u16string_view(c.text), &out), c.ok) << krv::U16ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(out, g);
    }
  }
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), krv::GuidToString(g));
  EXPECT_EQ(StringFromGUID2(g, buf, 38), 0);
}

TEST(Bstr, LengthPrefixedWithEmbeddedZeros) {
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(s[3], 0);  // terminated as well
  uint32_t prefix;
  memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(krv::BstrToU16(s), std::u16string(text, 3));
  EXPECT_TRUE(SysReAllocString(&s, s + 2));  // from its own characters
  EXPECT_EQ(krv::BstrToU16(s), u"b");
  SysFreeString(s);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  BSTR z = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(z), 4u);
  EXPECT_EQ(z[0], 0);
  SysFreeString(z);
}

TEST(Bstr, Utf8RoundTrip) {
  const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € 😀
  CBstr b;
  b.Attach(krv::BstrFromUtf8(utf8));
  EXPECT_EQ(b.Length(), 5u);  // the emoji is a surrogate pair
  EXPECT_EQ(krv::BstrToUtf8(b), utf8);
  EXPECT_EQ(krv::Utf8ToU16("\xFF" "a"), u"\xFFFD" u"a");  // malformed input is replaced, not refused
}

TEST(Variant, ChangeTypeBetweenAutomationTypes) {
  struct Case {
    CVariant from;
    VARTYPE to;
    HRESULT hr;
    int32_t asI4;  // checked after a successful conversion to I4/I2/BOOL
  };
  const Case cases[] = {
      {CVariant(int32_t(42)), VT_I2, S_OK, 42},
      {CVariant(int32_t(70000)), VT_I2, DISP_E_OVERFLOW, 0},
      {CVariant(int16_t(-3)), VT_I4, S_OK, -3},
      {CVariant(true), VT_I4, S_OK, -1},
      {CVariant(int32_t(5)), VT_BOOL, S_OK, -1},
      {CVariant(u" 123 "), VT_I4, S_OK, 123},
      {CVariant(u"-7"), VT_I4, S_OK, -7},
      {CVariant(u"True"), VT_BOOL, S_OK, -1},
      {CVariant(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {CVariant(u""), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {CVariant(u"99999999999"), VT_I4, DISP_E_OVERFLOW, 0},
  };
  for (const auto& c : cases) {
    CVariant out;
    EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr) << int(c.from.vt) << "->" << c.to;
    if (c.hr == S_OK) {
      EXPECT_EQ(out.vt, c.to);
      if (c.to == VT_I4) {
        EXPECT_EQ(out.lVal, c.asI4);
      }
      if (c.to == VT_I2) {
        EXPECT_EQ(out.iVal, c.asI4);
      }
      if (c.to == VT_BOOL) {
        EXPECT_EQ(out.boolVal, c.asI4);
      }
    }
  }
  CVariant n(int32_t(-12));
  ASSERT_EQ(n.ChangeType(VT_BSTR), S_OK);
  EXPECT_EQ(krv::BstrToU16(n.bstrVal), u"-12");
}

TEST(Variant, CopyIsDeepAndByRefResolves) {
  CVariant a(u"text");
  CVariant b(a);
  ASSERT_EQ(b.vt, VT_BSTR);
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(krv::BstrToU16(b.bstrVal), u"text");

  int32_t n = 9;
  CVariant ref = CVariant::ByRef(&n);
  CVariant val;
  ASSERT_EQ(VariantCopyInd(&val, &ref), S_OK);
  EXPECT_EQ(val.vt, VT_I4);
  EXPECT_EQ(val.lVal, 9);
  CVariant cleared = CVariant::ByRef(&n);
  VariantClear(&cleared);  // a by-reference VARIANT owns nothing
  EXPECT_EQ(cleared.vt, VT_EMPTY);
  EXPECT_EQ(n, 9);
}

}  // namespace
