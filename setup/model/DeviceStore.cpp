/*
 * Reads and writes the logical-device keys of a registry store for the setup tool. It lists device
 * keys and filters them into the tree, and reads a key's values into a KeyValues list that is
 * searched case-insensitively. It also builds the values of a new device from a catalogue model
 * and manages alias values kept on the class key. Each write is collected into a RegistryBatch and
 * goes through Apply, which records the store's error text in m_lastError for callers that get
 * StoreFailed. Alias and default-key checks read the registry while a batch is being built, so
 * they describe the store as it was then.
 */
#include "DeviceStore.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "SetupPorts.h"
#include "SetupPrompt.h"
#include "StoreAccess.h"
#include "StoreAccess.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace krv::setup {

namespace {

using krv::RegType;
using krv::RegValue;

// Wraps UTF-8 text as a string registry value held in UTF-16, the form RegValue keeps.
RegValue Sz(std::string_view text) {
  RegValue v;
  v.type = RegType::Sz;
  v.sz = krv::Utf8ToU16(text);
  return v;
}
RegValue Dw(uint32_t n) {
  RegValue v;
  v.type = RegType::Dword;
  v.dword = n;
  return v;
}

// Leading decimal number of a text, as the services convert strings.
uint32_t LeadingNumber(std::string_view s) {
  // Skips only leading spaces and tabs, so any other leading character gives 0: "+5" and "x9" give
  // 0, while " 42ms" gives 42.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  uint64_t n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    n = n * 10 + static_cast<unsigned>(s[i] - '0');
    // Accumulates in 64 bits so the limit is caught before wrapping: "4294967296" clamps to
    // 0xFFFFFFFF instead of wrapping to 0.
    if (n > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

// The name of a key without a trailing "_<digits>".
std::string BaseModelName(const std::string& key) {
  // Strips the tail only when everything after the last underscore is one or more digits:
  // "MODEL_2" gives "MODEL" and "A_1_2" gives "A_1", while "MODEL_" and "MODEL_2a" stay whole.
  const size_t us = key.rfind('_');
  if (us == std::string::npos || us + 1 == key.size()) return key;
  for (size_t i = us + 1; i < key.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(key[i]))) return key;
  return key.substr(0, us);
}

// Takes the directory part of the store path for the write check: "store" gives ".", "/store"
// gives "/", and "/a/b/store" gives "/a/b".
std::string ParentDir(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

}  // namespace

// ---- KeyValues ----

KeyValues::KeyValues(std::vector<std::pair<std::u16string, krv::RegValue>> values) : m_values(std::move(values)) {}

// Scans linearly, converting each stored name to UTF-8 and comparing without case; the first match
// wins. The returned pointer points into m_values, so a later Set that appends can invalidate it.
const krv::RegValue* KeyValues::Find(std::string_view name) const {
  for (const auto& [n, v] : m_values)
    if (EqualsNoCase(krv::U16ToUtf8(n), name)) return &v;
  return nullptr;
}

bool KeyValues::Has(std::string_view name) const { return Find(name) != nullptr; }

// Renders a DWORD as unsigned decimal and returns ExpandSz text as stored, without expanding it.
// Any other type, such as binary, falls back to def just like a missing value.
std::string KeyValues::String(std::string_view name, std::string_view def) const {
  const RegValue* v = Find(name);
  if (!v) return std::string(def);
  if (v->type == RegType::Dword) return std::to_string(v->dword);
  if (v->type == RegType::Sz || v->type == RegType::ExpandSz) return krv::U16ToUtf8(v->sz);
  return std::string(def);
}

// Reads a string value through LeadingNumber, so "9600" gives 9600 and "abc" gives 0, not def;
// only other types and missing values give def.
uint32_t KeyValues::Dword(std::string_view name, uint32_t def) const {
  const RegValue* v = Find(name);
  if (!v) return def;
  if (v->type == RegType::Dword) return v->dword;
  if (v->type == RegType::Sz || v->type == RegType::ExpandSz) return LeadingNumber(krv::U16ToUtf8(v->sz));
  return def;
}

// Overwrites the first case-insensitive match in place, keeping its stored spelling and position;
// a new name is appended. Insertion order is therefore the order in which AddValues writes.
void KeyValues::Set(std::string_view name, krv::RegValue value) {
  for (auto& [n, v] : m_values) {
    if (EqualsNoCase(krv::U16ToUtf8(n), name)) {
      v = std::move(value);
      return;
    }
  }
  m_values.emplace_back(krv::Utf8ToU16(name), std::move(value));
}

// Only sets values in KeyValues order; creating or deleting the key has to be queued in the batch
// by the caller beforehand.
void AddValues(krv::RegistryBatch& batch, const std::u16string& keyPath, const KeyValues& values) {
  for (const auto& [n, v] : values.All()) batch.SetValue(keyPath, n, v);
}

// ---- CDeviceStore ----

CDeviceStore::CDeviceStore(const CSetupCatalogue& catalogue)
    : m_catalogue(catalogue), m_registry(catalogue.Registry()) {}

// Returns subkeys in the order the store enumerates them.
std::vector<std::string> CDeviceStore::DeviceKeys(DeviceCode code) const {
  std::vector<std::string> out;
  for (const std::u16string& k : m_registry.EnumSubKeys(ClassKeyPath(code))) {
    // "[" keys are never devices; skipping them (rather than stopping there) keeps every
    // later name ("_Spare", accented and Cyrillic names sort after "[").
    if (!k.empty() && k[0] == u'[') continue;
    out.push_back(krv::U16ToUtf8(k));
  }
  return out;
}

// Rereads the catalogue sections on each call; Tree uses the overload that takes a precomputed set
// so it reads them once per class.
bool CDeviceStore::BelongsToSystem(DeviceCode code, const std::string& key) const {
  return BelongsToSystem(code, key, SectionSet(code));
}

// Without an install directory the set is empty, so BelongsToSystem rejects every key of the
// class.
std::set<std::string> CDeviceStore::SectionSet(DeviceCode code) const {
  std::set<std::string> sections;
  if (!m_catalogue.HasInstallDir()) return sections;
  for (const std::u16string& s : krv::GetProfileSectionNames(m_catalogue.CatalogueFile(code)))
    sections.insert(ToUpperAscii(krv::U16ToUtf8(s)));
  return sections;
}

// Applies three gates in turn: "[" keys are out; the base model name must match a catalogue
// section ignoring case ("MODEL_3" passes for section "model"); printer classes also need both
// markers in the key's default value, found case-sensitively.
bool CDeviceStore::BelongsToSystem(DeviceCode code, const std::string& key, const std::set<std::string>& sections) const {
  if (!key.empty() && key[0] == '[') return false;
  if (!sections.count(ToUpperAscii(BaseModelName(key)))) return false;
  if (code == DeviceCode::POSPrinter || code == DeviceCode::LabelPrinter) {
    // The empty value name reads the key's default value, which BuildNewDevice fills with the
    // model's soName; a key without it is rejected.
    std::optional<std::u16string> so = m_registry.GetString(DeviceKeyPath(code, key), u"");
    if (!so) return false;
    const std::string text = krv::U16ToUtf8(*so);
    const char* kind = code == DeviceCode::LabelPrinter ? "LabelPrinter" : "POSPrinter";
    if (text.find("KORVANE") == std::string::npos || text.find(kind) == std::string::npos) return false;
  }
  return true;
}

// Both printer nodes take their keys from the POSPrinter enumeration, and BelongsToSystem's marker
// test decides which node shows each key.
std::vector<ClassNode> CDeviceStore::Tree() const {
  std::vector<ClassNode> tree;
  const bool label = m_catalogue.LabelSupported();
  // The printer key is enumerated once for both printer nodes.
  std::vector<std::string> printerKeys;
  bool printerKeysRead = false;
  for (DeviceCode code : kTreeClasses) {
    // When labels are unsupported, the LabelPrinter node is left out entirely rather than shown
    // empty.
    if (code == DeviceCode::LabelPrinter && !label) continue;
    ClassNode node{code, ClassCaption(code), {}};
    std::vector<std::string> keys;
    if (code == DeviceCode::POSPrinter || code == DeviceCode::LabelPrinter) {
      if (!printerKeysRead) {
        printerKeys = DeviceKeys(DeviceCode::POSPrinter);
        printerKeysRead = true;
      }
      keys = printerKeys;
    } else {
      keys = DeviceKeys(code);
    }
    const std::set<std::string> sections = SectionSet(code);
    // keys is a per-node copy, so moving names out of it leaves printerKeys intact for the other
    // printer node.
    for (std::string& k : keys)
      if (BelongsToSystem(code, k, sections)) node.devices.push_back(std::move(k));
    tree.push_back(std::move(node));
  }
  return tree;
}

std::optional<KeyValues> CDeviceStore::DeviceValues(DeviceCode code, const std::string& key) const {
  // An invalid key component yields nullopt before the store is read, the same result as a missing
  // key.
  if (!krv::Registry::IsValidKeyComponent(krv::Utf8ToU16(key))) return std::nullopt;
  auto values = m_registry.GetKeyValues(DeviceKeyPath(code, key));
  if (!values) return std::nullopt;
  return KeyValues(std::move(*values));
}

bool CDeviceStore::DeviceExists(DeviceCode code, const std::string& key) const {
  return krv::Registry::IsValidKeyComponent(krv::Utf8ToU16(key)) && m_registry.KeyExists(DeviceKeyPath(code, key));
}

// Follows one level only: an alias whose value names another alias or a missing key gives nullopt.
// A name that is both a key and an alias resolves to the key.
std::optional<std::string> CDeviceStore::ResolveName(DeviceCode code, const std::string& name) const {
  if (DeviceExists(code, name)) return name;
  std::optional<std::u16string> target = m_registry.GetString(ClassKeyPath(code), krv::Utf8ToU16(name));
  if (!target) return std::nullopt;
  const std::string key = krv::U16ToUtf8(*target);
  if (DeviceExists(code, key)) return key;
  return std::nullopt;
}

std::string CDeviceStore::DescriptionText(DeviceCode code, const std::string& key) const {
  // A missing key gives empty values, so every field prints empty and the LDN line shows
  // "[<key>]".
  KeyValues v = DeviceValues(code, key).value_or(KeyValues{});
  std::string ldn = v.String("LDN");
  if (ldn.empty()) ldn = "[" + key + "]";
  std::string out = "\r\n- " + ClassCaption(code) + " - \r\n\r\n Device Name : \r\n    " + v.String("DeviceName") +
                    "\r\n LDN : \r\n    " + ldn;
  if (code == DeviceCode::CashDrawer) {
    out += "\r\n Connected Printer Name : \r\n    " + v.String("POSPrinter") + "\r\n Description : \r\n    " +
           v.String("Description");
  } else {
    out += "\r\n Using Port : \r\n    " + v.String("Port") + "\r\n";
  }
  return out;
}

// Example: for model "M", where "M" and "M_1" both have a DeviceName, the result is "M_2". If
// "M_1" lacked DeviceName, "M_1" itself would be returned.
std::string CDeviceStore::NewDeviceKey(DeviceCode code, const std::string& model) const {
  std::string key = model;
  for (int n = 1; DeviceExists(code, key); ++n) {
    std::optional<std::u16string> name = m_registry.GetString(DeviceKeyPath(code, key), u"DeviceName");
    if (!name) break;  // a key without "DeviceName" is taken over (emptied first)
    key = model + "_" + std::to_string(n);
  }
  return key;
}

bool CDeviceStore::BuildNewDevice(DeviceCode code, const std::string& model, ISetupPorts& ports, std::string* keyOut,
                                  KeyValues* valuesOut) const {
  // Only these four classes can be built from a model; a cash drawer or any other class returns
  // false with nothing filled.
  if (code != DeviceCode::POSPrinter && code != DeviceCode::LabelPrinter && code != DeviceCode::LineDisplay &&
      code != DeviceCode::MSR)
    return false;
  std::optional<ModelInfo> m = m_catalogue.Model(code, model);
  std::optional<std::string> version = m_catalogue.SetupVersion();
  // Both the model entry and the setup version are required; on false, *keyOut and *valuesOut are
  // left untouched.
  if (!m || !version) return false;

  KeyValues v;
  v.Set("", Sz(m->soName));
  v.Set("Description", Sz(m->description));
  v.Set("DeviceName", Sz(m->name));
  v.Set("DeviceDesc", Sz(m->deviceDesc));
  v.Set("Version", Sz(*version));
  v.Set("DeviceClass", Sz(DeviceClassValue(code)));
  // These placeholders give every new key these values even when the port branch below never
  // touches them; later Set calls overwrite them in place.
  v.Set("UsbDeviceName", Sz(""));
  v.Set("UsbCount", Dw(0));
  v.Set("TcpIp", Sz("0.0.0.0"));
  v.Set("TcpPort", Dw(9100));
  v.Set("LDN", Sz(""));

  const uint32_t pn = m->portN;
  auto serial = [&] {
    v.Set("Port", Sz("COM1"));
    v.Set("BaudRate", Sz("9600"));
    v.Set("BitLength", Sz("8"));
    v.Set("HandShake", Sz("CTS/RTS"));
    v.Set("Parity", Sz("0"));
    v.Set("Stop", Sz("0"));
  };
  auto network = [&] {
    v.Set("TcpIp", Sz("192.168.1.1"));
    v.Set("TcpPort", Dw(9100));
    v.Set("Port", Sz(""));
    v.Set("BaudRate", Sz("9600"));
  };
  // Port defaults follow portN and port. Examples: portN 0 with port 7 gives LPT1, while any other
  // portN 0 gives serial. Values 1, 2, 3, 5 and 9 have a low bit set and give serial. 4 gives
  // LPT1, 8 and 12 search USB, and 16 gives network.
  if (pn == 0 && m->port == 7) {
    v.Set("Port", Sz("LPT1"));
  } else if (pn == 0 || ((pn & 3) && pn != 4)) {
    serial();
  } else if (pn == 4) {
    v.Set("Port", Sz("LPT1"));
  } else if (pn & 8) {
    bool found = false;
    // The first USB device whose vid and pid match ignoring case supplies the port and device
    // names; with no match, the network defaults are used.
    for (const SetupUsbDevice& d : ports.UsbDevices()) {
      if (EqualsNoCase(d.vid, m->vid) && EqualsNoCase(d.pid, m->pid)) {
        v.Set("Port", Sz(d.portName));
        v.Set("UsbDeviceName", Sz(d.deviceName));
        found = true;
        break;
      }
    }
    if (!found) network();
  } else {
    network();
  }

  v.Set("InputBuf", Sz("4096"));
  v.Set("OutputBuf", Sz("4096"));
  v.Set("InputSleep", Sz("0"));
  v.Set("Out_Interval", Sz("0"));
  v.Set("Timeout", Sz("1000"));
  v.Set("comp", Sz("KORVANE"));
  v.Set("Vid", Sz(m->vid));
  v.Set("Pid", Sz(m->pid));
  v.Set("UsingBT", Dw(0));
  v.Set("inf", Sz(m_catalogue.ModelInf(m->name)));
  v.Set("type", Dw(m->type));
  v.Set("Porttype", Dw(m->port));
  v.Set("Model", Dw(m->modelCode));
  v.Set("Porttype_N", Dw(m->portN));
  v.Set("Model_N", Dw(m->modelCodeN));

  *keyOut = NewDeviceKey(code, m->name);
  *valuesOut = std::move(v);
  return true;
}

SetupResult CDeviceStore::CreateDevice(DeviceCode code, const std::string& model, ISetupPorts& ports,
                                       ISetupPrompt& prompt, std::string* key) {
  KeyValues values;
  // A missing model and a missing version both report the same message, and nothing is written.
  if (!BuildNewDevice(code, model, ports, key, &values)) {
    prompt.Message("Failed to load Inf file.");
    return SetupResult::Stopped;
  }
  krv::RegistryBatch batch;
  const std::u16string path = DeviceKeyPath(code, *key);
  batch.DeleteKey(path);  // a key without "DeviceName" keeps no stale value
  // Deleting and recreating in one batch means other readers see either the old key or the
  // complete new one.
  batch.CreateKey(path);
  AddValues(batch, path, values);
  return Apply(batch) ? SetupResult::Done : SetupResult::StoreFailed;
}

SetupResult CDeviceStore::RemoveDevice(DeviceCode code, const std::string& key, ISetupPrompt& prompt) {
  // A missing or invalid key is neither asked about nor written.
  if (!DeviceExists(code, key)) return SetupResult::Stopped;
  char text[1024];
  std::snprintf(text, sizeof text, "Are you sure you want to delete all setting information about %s?", key.c_str());
  if (!prompt.AskOkCancel("Remove Device(R)", text)) return SetupResult::Stopped;
  krv::RegistryBatch batch;
  std::optional<std::u16string> alias = m_registry.GetString(DeviceKeyPath(code, key), u"LDN");
  // An empty new alias makes AddAliasChange delete the class-key value only while it still names
  // this key, and queue no new value.
  if (alias && !alias->empty()) AddAliasChange(batch, code, key, krv::U16ToUtf8(*alias), "");
  batch.DeleteKey(DeviceKeyPath(code, key));
  return Apply(batch) ? SetupResult::Done : SetupResult::StoreFailed;
}

// Each key is listed for the first prefix it starts with, ignoring case. A key that matches the
// first prefix but contains the excluded model text (case-sensitive) is dropped without trying
// later prefixes.
std::vector<std::string> CDeviceStore::DrawerPrinters() const {
  std::vector<std::string> out;
  const std::vector<std::string> prefixes = m_catalogue.DrawerPrinterPrefixes();
  const std::string excluded = m_catalogue.DrawerExcludedModel();
  for (const std::string& k : DeviceKeys(DeviceCode::POSPrinter)) {
    for (size_t i = 0; i < prefixes.size(); ++i) {
      if (!StartsWithNoCase(k, prefixes[i])) continue;
      if (i == 0 && !excluded.empty() && k.find(excluded) != std::string::npos) break;
      out.push_back(k);
      break;
    }
  }
  return out;
}

// Matches exactly and case-sensitively on the DeviceName value, not on the key name; keys without
// a DeviceName are skipped.
std::vector<std::string> CDeviceStore::TowerPrinters() const {
  std::vector<std::string> out;
  for (const std::string& k : DeviceKeys(DeviceCode::POSPrinter)) {
    std::optional<std::u16string> name = m_registry.GetString(DeviceKeyPath(DeviceCode::POSPrinter, k), u"DeviceName");
    if (!name) continue;
    const std::string n = krv::U16ToUtf8(*name);
    if (n == "RCP-T1" || n == "RCP-T2") out.push_back(k);
  }
  return out;
}

// Example: an alias "X" for key "A" is allowed when no device key is named "X" ignoring case. If
// key "X" exists, it is allowed only when the class key's value "X" names "A". An alias equal to
// the key's own name always passes.
bool CDeviceStore::AliasTargetAllowed(DeviceCode code, const std::string& key, const std::string& alias) const {
  if (alias.empty() || EqualsNoCase(alias, key)) return true;
  bool named = false;
  for (const std::string& k : DeviceKeys(code))
    if (EqualsNoCase(k, alias)) named = true;
  if (!named) return true;
  std::optional<std::u16string> target = m_registry.GetString(ClassKeyPath(code), krv::Utf8ToU16(alias));
  return target && EqualsNoCase(krv::U16ToUtf8(*target), key);
}

bool CDeviceStore::AliasNeedsQuestion(DeviceCode code, const std::string& key, const std::string& alias) const {
  if (alias.empty()) return false;
  // A missing value needs no question, while a non-string value under that name counts as naming
  // another key and does need one.
  std::optional<krv::RegValue> v = m_registry.GetValue(ClassKeyPath(code), krv::Utf8ToU16(alias));
  if (!v) return false;
  if (v->type != RegType::Sz && v->type != RegType::ExpandSz) return true;
  return !EqualsNoCase(krv::U16ToUtf8(v->sz), key);
}

void CDeviceStore::AddAliasChange(krv::RegistryBatch& batch, DeviceCode code, const std::string& key,
                                  const std::string& oldAlias, const std::string& alias) const {
  const std::u16string classKey = ClassKeyPath(code);
  // An old alias equal to the new one ignoring case is not deleted; only the SetString below is
  // queued for it.
  if (!oldAlias.empty() && !EqualsNoCase(oldAlias, alias)) {
    // Only while the old alias still names this device: another device may have taken it.
    std::optional<std::u16string> target = m_registry.GetString(classKey, krv::Utf8ToU16(oldAlias));
    if (target && EqualsNoCase(krv::U16ToUtf8(*target), key)) batch.DeleteValue(classKey, krv::Utf8ToU16(oldAlias));
  }
  if (!alias.empty()) batch.SetString(classKey, krv::Utf8ToU16(alias), krv::Utf8ToU16(key));
}

// Clears the previous error first so LastError is empty after a success; a failure that comes with
// no text from the store gets a fixed message.
bool CDeviceStore::Apply(const krv::RegistryBatch& batch) {
  m_lastError.clear();
  if (m_registry.Apply(batch)) return true;
  m_lastError = krv::Registry::LastError();
  if (m_lastError.empty()) m_lastError = "the registry store refused the change";
  return false;
}

// Checks the directory holding the store file, not the file itself; reason is written only when
// writing is refused, and may be null.
bool CDeviceStore::Writable(std::string* reason) const {
  const StoreAccess access = CheckStoreAccess(ParentDir(m_registry.File()));
  if (!access.writable && reason) *reason = access.reason;
  return access.writable;
}

}  // namespace krv::setup
