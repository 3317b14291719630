// ComplexScript.cpp — Arabic, Farsi and Thai line processing for the print methods and the
// converters: the settings are read from the print settings, the work is done by the pure
// functions of ArabicShaping, FarsiShaping and ThaiComposition.
#include "printdata/ComplexScript.h"

#include <cstring>

#include "printdata/ArabicShaping.h"
#include "printdata/FarsiShaping.h"
#include "printdata/PrintSettings.h"
#include "printdata/ThaiComposition.h"

namespace krvpd {

namespace {

void Wipe(std::string& s) {
  if (!s.empty()) std::memset(s.data(), 0, s.size());
  s.clear();
}

// Replaces text by result, wiping what text held.
void Replace(std::string& text, std::string&& result) {
  Wipe(text);
  text = std::move(result);
}

void LogTo(void* context, const char* line) {
  auto* settings = static_cast<IPrintSettings*>(context);
  if (settings->LogEnabled()) settings->Log(XStringW::FromUtf8(line));
}

}  // namespace

CArabicSettings ArabicSettingsOf(const CPrintDataConfig& cfg) {
  CArabicSettings s;
  s.m_nCharacterSet = cfg.m_nConversionSet == 864 ? 864 : 1256;
  s.m_bMixed1256 = cfg.m_bMixed1256;
  s.m_bVariableArabic = cfg.m_bVariableArabic;
  s.m_bReverseArabic = cfg.m_bReverseArabic;
  s.m_bNewProcess = cfg.m_nUseNewArabicProcess != 0;
  s.m_bReverseWordOrder = cfg.m_bUseReverseWordOrder;
  s.m_bIgnoreEscT = cfg.m_bIgnoreEscT;
  return s;
}

CThaiComposeSettings ThaiSettingsOf(const CPrintDataConfig& cfg, const CPrintDataState& st) {
  CThaiComposeSettings s;
  s.m_nPage = cfg.m_nPrinterCodePage;
  s.m_nColumnLimit = st.m_nRecLineChars > cfg.m_nFontAChars ? cfg.m_nFontBChars : cfg.m_nFontAChars;
  s.m_bThaiFw = cfg.m_bThaiFw;
  s.m_nType = cfg.m_nType;
  return s;
}

void ConvertArabicLines(std::string& text, IPrintSettings& settings) {
  bool ownPages = false;
  std::string result = ConvertArabicLines(text, ArabicSettingsOf(settings.Config()), &ownPages);
  settings.State().m_bOwnCodePageCommands = ownPages;
  Replace(text, std::move(result));
}

void ComposeThaiLines(std::string& text, IPrintSettings& settings) {
  CPrintDataState& st = settings.State();
  std::string result;
  ComposeThaiText(text, ThaiSettingsOf(settings.Config(), st), st.m_thai, result);
  Replace(text, std::move(result));
}

void ConvertArabicClassLines(std::string& bytes, std::string& result, IPrintSettings* log) {
  result = ConvertArabicClassText(bytes, log ? LogTo : nullptr, log);
  Wipe(bytes);
}

void ConvertFarsiLines(std::string& bytes, std::string& result, IPrintSettings* log) {
  (void)log;
  result = ConvertFarsiText(bytes);
  Wipe(bytes);
}

}  // namespace krvpd
