// gen_codepages — writes the code-page tables used by platform/CodePage.cpp.
//
// Run at build time on the build machine. For each supported Windows code page it asks iconv
// how every byte and byte pair decodes and how every BMP character encodes, and writes:
//   - the decode table (single bytes; for double-byte pages the lead bytes and a row of 256
//     trail entries per lead byte),
//   - the encode choices that the runtime inversion of the decode table would get wrong
//     (several byte sequences decoding to one character; characters iconv only maps one way),
//   - for pages whose iconv converter composes (base + combining mark → precomposed), the
//     composition pairs and the multi-byte encodings of the precomposed characters.
// Then it applies the differences where Windows maps what glibc refuses (ApplyWindowsDifferences).
//
// Usage: gen_codepages <output.inc>   (GEN_CODEPAGES_VERBOSE=1 prints what it found)
//        gen_codepages --printer-pages <output.inc>
// The second form writes the byte → character tables of the published character sets that
// printers hold as printer pages (ISO 8859-2, ISO 8859-7, IBM 864, VISCII, TCVN 5712, and the
// system pages), one 256-entry array each, exactly as iconv decodes them; the print-data
// converters and the virtual printer apply the printers' own changes on top.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

enum Kind { kSingle = 1, kDouble = 2 };

struct PageSpec {
  unsigned cp;
  const char* iconvName;
  Kind kind;
};

const PageSpec kPages[] = {
    {437, "IBM437", kSingle},   {737, "CP737", kSingle},    {775, "IBM775", kSingle},
    {850, "IBM850", kSingle},   {852, "IBM852", kSingle},   {855, "IBM855", kSingle},
    {857, "IBM857", kSingle},   {858, "IBM858", kSingle},   {860, "IBM860", kSingle},
    {861, "IBM861", kSingle},   {862, "IBM862", kSingle},   {863, "IBM863", kSingle},
    {864, "IBM864", kSingle},   {865, "IBM865", kSingle},   {866, "IBM866", kSingle},
    {869, "IBM869", kSingle},   {874, "WINDOWS-874", kSingle},
    {932, "CP932", kDouble},    {936, "CP936", kDouble},    {949, "CP949", kDouble},
    {950, "CP950", kDouble},
    {1250, "CP1250", kSingle},  {1251, "CP1251", kSingle},  {1252, "CP1252", kSingle},
    {1253, "CP1253", kSingle},  {1254, "CP1254", kSingle},  {1255, "CP1255", kSingle},
    {1256, "CP1256", kSingle},  {1257, "CP1257", kSingle},  {1258, "CP1258", kSingle},
};

using Bytes = std::string;
using Chars = std::vector<uint32_t>;

struct Converter {
  iconv_t dec = reinterpret_cast<iconv_t>(-1);  // page → UTF-32LE
  iconv_t enc = reinterpret_cast<iconv_t>(-1);  // UTF-32LE → page

  bool Open(const char* name) {
    dec = iconv_open("UTF-32LE", name);
    enc = iconv_open(name, "UTF-32LE");
    return dec != reinterpret_cast<iconv_t>(-1) && enc != reinterpret_cast<iconv_t>(-1);
  }
  ~Converter() {
    if (dec != reinterpret_cast<iconv_t>(-1)) iconv_close(dec);
    if (enc != reinterpret_cast<iconv_t>(-1)) iconv_close(enc);
  }

  // Decodes all of in (flushing the converter's state); nullopt when iconv refuses any of it.
  std::optional<Chars> Decode(const Bytes& in) {
    iconv(dec, nullptr, nullptr, nullptr, nullptr);
    char out[64];
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out;
    size_t ol = sizeof out;
    if (iconv(dec, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    if (iconv(dec, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    Chars r;
    for (char* p = out; p + 4 <= op; p += 4) {
      uint32_t c;
      std::memcpy(&c, p, 4);
      r.push_back(c);
    }
    return r;
  }

  // Encodes one character; nullopt when iconv refuses it.
  std::optional<Bytes> Encode(uint32_t c) {
    iconv(enc, nullptr, nullptr, nullptr, nullptr);
    char in[4];
    std::memcpy(in, &c, 4);
    char out[16];
    char* ip = in;
    size_t il = 4;
    char* op = out;
    size_t ol = sizeof out;
    if (iconv(enc, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    if (iconv(enc, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
    return Bytes(out, op);
  }
};

constexpr uint16_t kUnmapped = 0xFFFF;
constexpr uint16_t kLead = 0xFFFE;

struct Page {
  PageSpec spec;
  uint16_t single[256];
  std::map<uint8_t, std::vector<uint16_t>> rows;  // lead byte → 256 trail entries
  std::map<uint32_t, Bytes> encodeOverrides;     // character → bytes ("" = not encodable)
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> compose;  // (first, second) → composed
  std::map<uint32_t, Bytes> multiByte;           // precomposed character → its byte sequence
  std::map<uint8_t, uint16_t> added;             // bytes mapped as Windows does, not by iconv
  std::vector<std::string> notes;
};

std::string Hex(unsigned v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
  return buf;
}

// Where Windows maps what glibc refuses. Applied after the iconv tables are read; the bytes
// added here encode back to themselves.
void ApplyWindowsDifferences(Page& page) {
  unsigned cp = page.spec.cp;
  auto add = [&](unsigned b, uint16_t c, const char* why) {
    if (page.single[b] != kUnmapped) return;
    page.single[b] = c;
    page.added[static_cast<uint8_t>(b)] = c;
    page.notes.push_back(std::string(why) + " " + Hex(b, 2));
  };
  if (cp == 874 || (cp >= 1250 && cp <= 1258)) {
    // Bytes 0x80..0x9F that the page leaves unassigned decode to the C1 control of the same
    // value on Windows (e.g. 0x81, 0x8D, 0x8F, 0x90, 0x9D of 1252).
    for (unsigned b = 0x80; b < 0xA0; ++b) add(b, static_cast<uint16_t>(b), "C1");
  }
  if (cp == 1255) add(0xCA, 0x05BA, "holam haser");  // assigned by Windows, not by glibc
}

bool BuildPage(const PageSpec& spec, Page& page) {
  page.spec = spec;
  Converter cv;
  if (!cv.Open(spec.iconvName)) {
    std::fprintf(stderr, "gen_codepages: iconv has no converter for %s\n", spec.iconvName);
    return false;
  }
  // Decode table.
  for (unsigned b = 0; b < 256; ++b) {
    page.single[b] = kUnmapped;
    auto r = cv.Decode(Bytes(1, static_cast<char>(b)));
    if (r && r->size() == 1 && (*r)[0] < 0xFFFF && ((*r)[0] < 0xD800 || (*r)[0] > 0xDFFF)) {
      page.single[b] = static_cast<uint16_t>((*r)[0]);
    } else if (spec.kind == kDouble && !r) {
      std::vector<uint16_t> row(256, kUnmapped);
      bool any = false;
      for (unsigned t = 0; t < 256; ++t) {
        Bytes two{static_cast<char>(b), static_cast<char>(t)};
        auto r2 = cv.Decode(two);
        if (r2 && r2->size() == 1 && (*r2)[0] < 0xFFFF && ((*r2)[0] < 0xD800 || (*r2)[0] > 0xDFFF)) {
          row[t] = static_cast<uint16_t>((*r2)[0]);
          any = true;
        }
      }
      if (any) {
        page.single[b] = kLead;
        page.rows[static_cast<uint8_t>(b)] = std::move(row);
      }
    }
  }
  // Compositions: pairs of single bytes that iconv decodes to one character, then (repeatedly)
  // a composed character followed by one more byte.
  if (spec.kind == kSingle) {
    std::map<uint32_t, Bytes> composed;  // composed character → bytes
    for (unsigned a = 0; a < 256; ++a) {
      if (page.single[a] == kUnmapped) continue;
      for (unsigned b = 0; b < 256; ++b) {
        if (page.single[b] == kUnmapped) continue;
        Bytes two{static_cast<char>(a), static_cast<char>(b)};
        auto r = cv.Decode(two);
        if (r && r->size() == 1) {
          page.compose[{page.single[a], page.single[b]}] = (*r)[0];
          composed[(*r)[0]] = two;
        }
      }
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (auto [c, seq] : std::map<uint32_t, Bytes>(composed)) {
        for (unsigned b = 0; b < 256; ++b) {
          if (page.single[b] == kUnmapped) continue;
          Bytes longer = seq + static_cast<char>(b);
          auto r = cv.Decode(longer);
          if (r && r->size() == 1 && !page.compose.count({c, page.single[b]})) {
            page.compose[{c, page.single[b]}] = (*r)[0];
            if (!composed.count((*r)[0])) composed[(*r)[0]] = longer;
            grew = true;
          }
        }
      }
    }
  }
  // ApplyWindowsDifferences runs before the encode side so that the bytes it maps encode too.
  ApplyWindowsDifferences(page);

  // What the runtime inversion of the decode table gives: the first byte sequence in
  // ascending order (single bytes, then pairs by lead and trail).
  std::map<uint32_t, Bytes> inverted;
  for (unsigned b = 0; b < 256; ++b)
    if (page.single[b] < kLead && !inverted.count(page.single[b])) inverted[page.single[b]] = Bytes(1, static_cast<char>(b));
  for (auto& [lead, row] : page.rows)
    for (unsigned t = 0; t < 256; ++t)
      if (row[t] != kUnmapped && !inverted.count(row[t]))
        inverted[row[t]] = Bytes{static_cast<char>(lead), static_cast<char>(t)};

  auto decodeOurs = [&](const Bytes& seq) -> std::optional<uint32_t> {
    if (seq.size() == 1) {
      uint16_t v = page.single[static_cast<uint8_t>(seq[0])];
      if (v < kLead) return v;
      return std::nullopt;
    }
    if (seq.size() == 2 && spec.kind == kDouble) {
      auto it = page.rows.find(static_cast<uint8_t>(seq[0]));
      if (it == page.rows.end() || it->second[static_cast<uint8_t>(seq[1])] == kUnmapped) return std::nullopt;
      return it->second[static_cast<uint8_t>(seq[1])];
    }
    return std::nullopt;
  };

  int oneWay = 0;
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto e = cv.Encode(c);
    auto inv = inverted.find(c);
    Bytes want;  // what we encode c to; "" = "?"
    if (e) {
      if (spec.kind == kSingle && e->size() > 1) {
        // A precomposed character iconv writes as base + combining bytes.
        auto d = cv.Decode(*e);
        if (d && d->size() == 1 && (*d)[0] == c) {
          page.multiByte[c] = *e;
          continue;
        }
      }
      auto d = decodeOurs(*e);
      if (d && *d == c) {
        want = *e;
      } else {
        ++oneWay;  // iconv maps c one way only (a best fit): Windows semantics want "?"
        if (std::getenv("GEN_CODEPAGES_VERBOSE")) std::fprintf(stderr, "cp%u one-way U+%04X\n", spec.cp, c);
      }
    }
    if (want.empty() && inv != inverted.end()) {
      // A byte sequence decodes to c but iconv does not encode c. Keep the Windows mapping
      // for the bytes added above; otherwise follow iconv ("?").
      auto a = page.added.find(static_cast<uint8_t>(inv->second[0]));
      bool added = inv->second.size() == 1 && a != page.added.end() && a->second == c;
      if (added) want = inv->second;
    }
    std::string have = inv == inverted.end() ? std::string() : inv->second;
    if (want != have) page.encodeOverrides[c] = want;
  }
  if (oneWay) page.notes.push_back("one-way " + std::to_string(oneWay));
  return true;
}

void WriteBytes(FILE* f, const Bytes& b) {
  std::fprintf(f, "\"");
  for (char ch : b) std::fprintf(f, "\\x%02X", static_cast<uint8_t>(ch));
  std::fprintf(f, "\"");
}

void WritePage(FILE* f, const Page& p) {
  unsigned cp = p.spec.cp;
  std::fprintf(f, "\n// Code page %u (iconv %s)", cp, p.spec.iconvName);
  for (auto& n : p.notes) std::fprintf(f, "; %s", n.c_str());
  std::fprintf(f, "\nconstexpr char16_t kSingle%u[256] = {", cp);
  for (unsigned b = 0; b < 256; ++b) std::fprintf(f, "%s%s,", b % 12 ? " " : "\n    ", Hex(p.single[b], 4).c_str());
  std::fprintf(f, "\n};\n");
  if (!p.rows.empty()) {
    std::fprintf(f, "constexpr uint8_t kLeads%u[] = {", cp);
    int i = 0;
    for (auto& [lead, row] : p.rows) std::fprintf(f, "%s%s,", i++ % 16 ? " " : "\n    ", Hex(lead, 2).c_str());
    std::fprintf(f, "\n};\nconstexpr char16_t kRows%u[][256] = {\n", cp);
    for (auto& [lead, row] : p.rows) {
      std::fprintf(f, "  { // lead %s", Hex(lead, 2).c_str());
      for (unsigned t = 0; t < 256; ++t) std::fprintf(f, "%s%s,", t % 12 ? " " : "\n    ", Hex(row[t], 4).c_str());
      std::fprintf(f, "\n  },\n");
    }
    std::fprintf(f, "};\n");
  }
  if (!p.encodeOverrides.empty()) {
    std::fprintf(f, "constexpr EncodeEntry kEncode%u[] = {\n", cp);
    for (auto& [c, b] : p.encodeOverrides) {
      std::fprintf(f, "    {%s, ", Hex(c, 4).c_str());
      WriteBytes(f, b);
      std::fprintf(f, ", %zu},\n", b.size());
    }
    std::fprintf(f, "};\n");
  }
  if (!p.multiByte.empty()) {
    std::fprintf(f, "constexpr EncodeEntry kMulti%u[] = {\n", cp);
    for (auto& [c, b] : p.multiByte) {
      std::fprintf(f, "    {%s, ", Hex(c, 4).c_str());
      WriteBytes(f, b);
      std::fprintf(f, ", %zu},\n", b.size());
    }
    std::fprintf(f, "};\n");
  }
  if (!p.compose.empty()) {
    std::fprintf(f, "constexpr ComposeEntry kCompose%u[] = {\n", cp);
    for (auto& [pair, c] : p.compose)
      std::fprintf(f, "    {%s, %s, %s},\n", Hex(pair.first, 4).c_str(), Hex(pair.second, 4).c_str(), Hex(c, 4).c_str());
    std::fprintf(f, "};\n");
  }
}

struct PrinterPageSpec {
  const char* name;  // array name suffix
  const char* iconvName;
};

// The published pages; then the system pages the printers hold too, which the virtual
// printer decodes from these tables.
const PrinterPageSpec kPrinterPages[] = {
    {"Iso8859_2", "ISO-8859-2"}, {"Iso8859_7", "ISO-8859-7"}, {"Ibm864", "IBM864"},
    {"Viscii", "VISCII"},        {"Tcvn5712", "TCVN5712-1"},  {"Ibm437", "IBM437"},
    {"Cp737", "CP737"},          {"Ibm775", "IBM775"},        {"Ibm850", "IBM850"},
    {"Ibm852", "IBM852"},        {"Ibm855", "IBM855"},        {"Ibm857", "IBM857"},
    {"Ibm858", "IBM858"},        {"Ibm860", "IBM860"},        {"Ibm862", "IBM862"},
    {"Ibm863", "IBM863"},        {"Ibm865", "IBM865"},        {"Ibm866", "IBM866"},
    {"Cp1250", "CP1250"},        {"Cp1251", "CP1251"},        {"Cp1252", "CP1252"},
    {"Cp1253", "CP1253"},        {"Cp1254", "CP1254"},        {"Cp1255", "CP1255"},
    {"Cp1256", "CP1256"},        {"Cp1257", "CP1257"},        {"Cp1258", "CP1258"},
};

int WritePrinterPages(const char* path) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fprintf(f, "// Generated by tools/gen-codepages --printer-pages from the build machine's iconv.\n"
                  "// Do not edit. Byte → character (0xFFFF: the byte has no character).\n");
  for (const PrinterPageSpec& spec : kPrinterPages) {
    Converter conv;
    if (!conv.Open(spec.iconvName)) {
      std::fprintf(stderr, "iconv has no %s\n", spec.iconvName);
      std::fclose(f);
      return 1;
    }
    std::fprintf(f, "\n// iconv %s\ninline constexpr char16_t kPrinterPage%s[256] = {", spec.iconvName, spec.name);
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t c = kUnmapped;
      auto chars = conv.Decode(Bytes(1, static_cast<char>(b)));
      if (chars && chars->size() == 1 && (*chars)[0] < 0xFFFE) c = static_cast<uint16_t>((*chars)[0]);
      std::fprintf(f, "%s%s,", b % 12 ? " " : "\n    ", Hex(c, 4).c_str());
    }
    std::fprintf(f, "\n};\n");
  }
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path) != 0) {
    std::perror(path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--printer-pages") == 0) return WritePrinterPages(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_codepages <output.inc>\n");
    return 2;
  }
  std::vector<Page> pages;
  for (const PageSpec& spec : kPages) {
    pages.emplace_back();
    if (!BuildPage(spec, pages.back())) return 1;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  std::fprintf(f, "// Generated by tools/gen-codepages from the iconv tables of the build machine.\n"
                  "// Do not edit. Included by platform/CodePage.cpp inside namespace krv::cpgen.\n");
  for (const Page& p : pages) WritePage(f, p);
  std::fprintf(f, "\nconstexpr GeneratedPage kPages[] = {\n");
  for (const Page& p : pages) {
    unsigned cp = p.spec.cp;
    auto arr = [&](bool has, const char* name, bool count) {
      if (!has) return std::string(count ? "0" : "nullptr");
      std::string n = std::string(name) + std::to_string(cp);
      return count ? "std::size(" + n + ")" : n;
    };
    std::fprintf(f, "    {%u, \"%s\", kSingle%u, %s, %s, %s, %s, %s, %s, %s, %s, %s},\n", cp, p.spec.iconvName, cp,
                 arr(!p.rows.empty(), "kLeads", false).c_str(), arr(!p.rows.empty(), "kRows", false).c_str(),
                 arr(!p.rows.empty(), "kLeads", true).c_str(),
                 arr(!p.encodeOverrides.empty(), "kEncode", false).c_str(),
                 arr(!p.encodeOverrides.empty(), "kEncode", true).c_str(),
                 arr(!p.multiByte.empty(), "kMulti", false).c_str(), arr(!p.multiByte.empty(), "kMulti", true).c_str(),
                 arr(!p.compose.empty(), "kCompose", false).c_str(), arr(!p.compose.empty(), "kCompose", true).c_str());
  }
  std::fprintf(f, "};\n");
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  if (!std::getenv("GEN_CODEPAGES_VERBOSE")) return 0;
  for (const Page& p : pages) {
    std::fprintf(stderr, "cp%u: %zu leads, %zu encode overrides, %zu multi, %zu compose;", p.spec.cp, p.rows.size(),
                 p.encodeOverrides.size(), p.multiByte.size(), p.compose.size());
    for (auto& n : p.notes) std::fprintf(stderr, " %s", n.c_str());
    std::fprintf(stderr, "\n");
  }
  return 0;
}
