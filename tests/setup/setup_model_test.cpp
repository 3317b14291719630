// The setup model against a temporary configuration root: catalogue, device store, creation
// rules, aliases, and the checks and writes of every dialog model.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "CashDrawerConfigModel.h"
#include "DeviceCheck.h"
#include "DeviceStore.h"
#include "LabelAdvancedModel.h"
#include "PrinterConfigModel.h"
#include "SetupCatalogue.h"
#include "SetupFixture.h"
#include "SetupPorts.h"
#include "SetupPrompt.h"

using namespace krv::setup;
using krvtest::SetupRoot;
using krvtest::U;

namespace {

// Everything one test needs: root, catalogue, store, ports, prompt.
struct Env {
  // Members are built in declaration order, so root exists before ports reads its install path;
  // the body runs after every member is built. Label support is installed before Load so the
  // catalogue sees it. Passing false builds a root without an install directory, which the first
  // catalogue test relies on.
  explicit Env(bool installDir = true, bool label = false) : root(installDir) {
    if (label) root.InstallLabelSupport();
    catalogue.Load(&prompt);
  }
  // Must stay the first member: ports below calls root.Install() in its initializer, and moving
  // root after it would read an unconstructed object.
  SetupRoot root;
  CSetupCatalogue catalogue{krv::Registry::Default()};
  // The store is built over the catalogue, so catalogue has to be declared before it.
  CDeviceStore store{catalogue};
  // The ports object is tied to the setup.inf inside the install directory of this test's root.
  CRangeSetupPorts ports{root.Install() + "/setup.inf"};
  // Scripted prompt: it records every message and question, and Answer sets how a later question
  // is answered. Tests read Messages() and Questions() to see what the models showed.
  CScriptedPrompt prompt;

  // The key starts empty and is returned as the store left it; the store may pick a key other than
  // the model name, such as "DSP-P1_1" for a second device. EXPECT_EQ is non-fatal, so a failed
  // creation still returns and the test goes on.
  std::string Add(DeviceCode code, const std::string& model) {
    std::string key;
    EXPECT_EQ(store.CreateDevice(code, model, ports, prompt, &key), SetupResult::Done) << model;
    return key;
  }
  // An absent device key yields an empty KeyValues instead of an empty optional, so later lookups
  // simply find nothing.
  KeyValues Values(DeviceCode code, const std::string& key) { return store.DeviceValues(code, key).value_or(KeyValues{}); }
  // Gives the registry path of a device key so tests can plant stale or foreign values by hand.
  std::u16string Path(DeviceCode code, const std::string& key) { return DeviceKeyPath(code, key); }
};

// Switches a dialog to the network interface with an address.
void Net(CPrinterConfigModel& m, const std::string& address) {
  // ASSERT in a void helper only returns from the helper; the calling test keeps running unless it
  // checks for fatal failures.
  ASSERT_TRUE(m.SelectInterface(SetupInterface::Ethernet));
  ASSERT_TRUE(m.SetAddress(address));
}

// Reports "missing" for an absent value and "dword" for a DWORD. Every other type reads as "sz",
// so this only tells DWORDs apart from the rest.
std::string TypeOf(const KeyValues& v, const std::string& name) {
  const krv::RegValue* r = v.Find(name);
  if (!r) return "missing";
  return r->type == krv::RegType::Dword ? "dword" : "sz";
}

// ---- catalogue ----

TEST(SetupCatalogue, MissingInstallDirGivesEmptyListsAndSaysSo) {
  Env env(false);
  // The message was shown during catalogue.Load in the Env constructor, and it is the only
  // message.
  EXPECT_EQ(env.prompt.Messages(), std::vector<std::string>{"Failed to road registry!"});
  // With no install directory the model lists are empty, and creation stops on the inf file rather
  // than on the model.
  EXPECT_TRUE(env.catalogue.Models(DeviceCode::POSPrinter).empty());
  std::string key;
  EXPECT_EQ(env.store.CreateDevice(DeviceCode::POSPrinter, "RCP-T1", env.ports, env.prompt, &key), SetupResult::Stopped);
  EXPECT_EQ(env.prompt.Messages().back(), "Failed to load Inf file.");
}

TEST(SetupCatalogue, LabelCategoryNeedsBothTheCatalogueAndTheLibrary) {
  // Without label support the catalogue offers three categories, in this order.
  Env env;
  auto cats = env.catalogue.Categories();
  EXPECT_EQ(cats, (std::vector<DeviceCode>{DeviceCode::POSPrinter, DeviceCode::LineDisplay, DeviceCode::MSR}));
  // An inf file alone is not enough: LabelSupported stays false until the fixture also installs
  // the library.
  env.root.WriteInstall("lbprn.inf", "[LBP-K1]\n");
  EXPECT_FALSE(env.catalogue.LabelSupported());
  env.root.InstallLabelSupport();
  // Once label support is present, the label category sits second in the list.
  EXPECT_EQ(env.catalogue.Categories()[1], DeviceCode::LabelPrinter);
}

// The file has 120 upper-case sections, a lower-case repeat of section 3, a SPECIALFUNC section
// and an "[A\B]" section. The expected count of 120 means all three extras are left out, and the
// last entry shows the file order is kept. Each name is over thirty characters long.
TEST(SetupCatalogue, ModelsAreEverySectionWithAServiceOnceWithoutALengthLimit) {
  Env env;
  std::string text;
  for (int i = 0; i < 120; ++i) {
    text += "[MODEL-WITH-A-RATHER-LONG-NAME-" + std::to_string(i) + "]\nSOName=x\n";
    if (i == 3) text += "[model-with-a-rather-long-name-3]\nSOName=y\n";
  }
  text += "[SPECIALFUNC]\nOpenCheck=0\n[A\\B]\nSOName=x\n";
  env.root.WriteInstall("posmsr.inf", text);
  const auto models = env.catalogue.Models(DeviceCode::MSR);
  ASSERT_EQ(models.size(), 120u);
  EXPECT_EQ(models.back(), "MODEL-WITH-A-RATHER-LONG-NAME-119");
}

TEST(SetupCatalogue, ASectionWithoutPidCannotBeAdded) {
  Env env;
  // A section without Pid is not a model, so Model gives nothing for it.
  EXPECT_FALSE(env.catalogue.Model(DeviceCode::LineDisplay, "DSP-NOPID"));
  std::string key;
  // Creation stops with only the inf message and leaves no key behind.
  EXPECT_EQ(env.store.CreateDevice(DeviceCode::LineDisplay, "DSP-NOPID", env.ports, env.prompt, &key), SetupResult::Stopped);
  EXPECT_EQ(env.prompt.Messages(), std::vector<std::string>{"Failed to load Inf file."});
  EXPECT_FALSE(env.store.DeviceExists(DeviceCode::LineDisplay, "DSP-NOPID"));
}

// ---- creation ----

TEST(SetupCreate, APrinterGetsTheValuesAndTypesTheServicesRead) {
  Env env;
  const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  // The first device of a model takes the model name itself as its key.
  ASSERT_EQ(key, "RCP-T1");
  KeyValues v = env.Values(DeviceCode::POSPrinter, key);
  // Every name here must be stored as a string, numeric-looking ones such as BaudRate and Timeout
  // included. The empty name is the key's default value. "inf" points at the model's own inf file
  // inside the install directory.
  const std::map<std::string, std::string> strings{
      {"", "KORVANE.POSPrinter.ServiceObject.1.14"}, {"DeviceName", "RCP-T1"}, {"Version", "1.14.0"},
      {"DeviceClass", "POSPrinter"}, {"TcpIp", "0.0.0.0"}, {"Port", "COM1"}, {"BaudRate", "9600"},
      {"BitLength", "8"}, {"HandShake", "CTS/RTS"}, {"Parity", "0"}, {"Stop", "0"},
      {"InputBuf", "4096"}, {"OutputBuf", "4096"}, {"Timeout", "1000"}, {"comp", "KORVANE"}, {"Vid", "F1A0"},
      {"Pid", "8011"}, {"inf", env.root.Install() + "/RCP-T1.inf"}, {"LDN", ""}};
  for (const auto& [name, value] : strings) {
    EXPECT_EQ(TypeOf(v, name), "sz") << name;
    EXPECT_EQ(v.String(name), value) << name;
  }
  // These names must be DWORDs; a string holding the same digits would fail TypeOf.
  const std::map<std::string, uint32_t> dwords{{"TcpPort", 9100}, {"UsbCount", 0}, {"UsingBT", 0}, {"type", 2},
                                               {"Porttype", 8}, {"Model", 1020}, {"Porttype_N", 25}, {"Model_N", 1020}};
  for (const auto& [name, value] : dwords) {
    EXPECT_EQ(TypeOf(v, name), "dword") << name;
    EXPECT_EQ(v.Dword(name), value) << name;
  }
}

TEST(SetupCreate, PortValuesFollowTheModelsInterfaceBits) {
  struct Case {
    const char* model;
    bool usbAttached;
    const char* port;
    const char* tcpIp;
  } cases[] = {
      {"MSR-K1", false, "COM1", "0.0.0.0"},     // PORT_N 1: serial
      {"MSR-LPT7", false, "LPT1", "0.0.0.0"},   // PORT_N 0 with PORT 7
      {"MSR-LPT4", false, "LPT1", "0.0.0.0"},   // PORT_N exactly 4
      {"MSR-USB", true, "USB002:", "0.0.0.0"},  // bit 3 with the model's device attached
      {"MSR-USB", false, "", "192.168.1.1"},    // bit 3, nothing attached: network values
      {"MSR-NET", false, "", "192.168.1.1"},
  };
  // A fresh Env per case keeps each case's key names, attached USB devices and port use apart.
  for (const Case& c : cases) {
    Env env;
    // Two devices are attached and the second one is expected to be chosen. Its vendor is written
    // in lower case, so the match the test expects does not depend on the case of the vendor text.
    if (c.usbAttached)
      env.ports.SetUsbDevices({{"USB001:", "\\\\?\\usb#vid_f1a0&pid_8011#1", "F1A0", "8011", ""},
                               {"USB002:", "\\\\?\\usb#vid_f1a0&pid_9004#2", "f1a0", "9004", ""}});
    const std::string key = env.Add(DeviceCode::MSR, c.model);
    KeyValues v = env.Values(DeviceCode::MSR, key);
    EXPECT_EQ(v.String("Port"), c.port) << c.model;
    EXPECT_EQ(v.String("TcpIp"), c.tcpIp) << c.model;
    EXPECT_EQ(v.String("DeviceClass"), "MSR");
    // Handshake is checked only for the serial case.
    if (std::string(c.port) == "COM1") {
      EXPECT_EQ(v.String("HandShake"), "CTS/RTS");
    }
    if (c.usbAttached) {
      // The USB device path written is the one of the chosen attached device.
      EXPECT_EQ(v.String("UsbDeviceName"), "\\\\?\\usb#vid_f1a0&pid_9004#2");
    }
  }
}

TEST(SetupCreate, ASecondDisplayGetsUnderscoreOneAndAKeyWithoutDeviceNameIsEmptiedFirst) {
  Env env;
  EXPECT_EQ(env.Add(DeviceCode::LineDisplay, "DSP-P1"), "DSP-P1");
  // Same model again: the store appends "_1" because "DSP-P1" already holds a device.
  EXPECT_EQ(env.Add(DeviceCode::LineDisplay, "DSP-P1"), "DSP-P1_1");
  // A stale key without "DeviceName": taken over, its old values gone.
  env.root.Reg().SetString(env.Path(DeviceCode::LineDisplay, "DSP-P1_2"), u"OutputBuf", u"1");
  env.root.Reg().SetString(env.Path(DeviceCode::LineDisplay, "DSP-P1_2"), u"Stale", u"x");
  // The third creation reuses "_2" instead of skipping to "_3", because that key has no
  // DeviceName.
  EXPECT_EQ(env.Add(DeviceCode::LineDisplay, "DSP-P1"), "DSP-P1_2");
  KeyValues v = env.Values(DeviceCode::LineDisplay, "DSP-P1_2");
  // Taking over the key removes every old value; OutputBuf shows the new default, not the planted
  // "1".
  EXPECT_FALSE(v.Has("Stale"));
  EXPECT_EQ(v.String("OutputBuf"), "4096");
  EXPECT_EQ(v.String("DeviceClass"), "LineDisplay");
}

// ---- tree ----

TEST(SetupTree, KeysAfterABracketKeyAreShownAndForeignKeysHidden) {
  Env env;
  krv::Registry reg = env.root.Reg();
  // Each display key gets a DeviceName equal to its own key name.
  for (const char* k : {"DSP-P1", "[Broken", "_Spare", "Ölkasse", "Касса", "Unknown"})
    reg.SetString(env.Path(DeviceCode::LineDisplay, k), u"DeviceName", U(k));
  env.Add(DeviceCode::POSPrinter, "RCP-T1");
  // A default value naming another service object keeps this key out of the printer node.
  reg.SetString(env.Path(DeviceCode::POSPrinter, "RCP-T2"), u"", u"OTHER.POSPrinter.ServiceObject");  // foreign default value
  // A label printer service object under the printer class is not listed either, since label
  // support is absent here.
  reg.SetString(env.Path(DeviceCode::POSPrinter, "RCP-M1"), u"", u"KORVANE.LabelPrinter.ServiceObject.1.14");
  const auto tree = env.store.Tree();
  // Four nodes only; the label node appears only with label support.
  ASSERT_EQ(tree.size(), 4u);  // no label printers installed
  EXPECT_EQ(tree[0].caption, "POS Printer");
  EXPECT_EQ(tree[0].devices, std::vector<std::string>{"RCP-T1"});
  EXPECT_EQ(tree[1].caption, "Cash Drawer");
  EXPECT_EQ(tree[2].caption, "Display");
  // "[Broken" and "Unknown" are left out. The rest follow UTF-8 byte order: 'D' 0x44, then '_'
  // 0x5F, then 'Ö' from 0xC3, then 'К' from 0xD0. The bracket (0x5B) sorts between the first two,
  // so keys after it are still listed.
  EXPECT_EQ(tree[2].devices, (std::vector<std::string>{"DSP-P1", "_Spare", "Ölkasse", "Касса"}));
  EXPECT_EQ(tree[3].caption, "MSR");
}

TEST(SetupTree, TowerPrintersAndAliasChecksSeeKeysAfterABracketKey) {
  Env env;
  krv::Registry reg = env.root.Reg();
  // A bracketed key, planted like the other devices.
  reg.SetString(env.Path(DeviceCode::POSPrinter, "[Old"), u"DeviceName", u"RCP-T1");
  reg.SetString(env.Path(DeviceCode::POSPrinter, "_Tower"), u"DeviceName", u"RCP-T2");
  // Only "_Tower" counts as a tower printer; the bracketed key is skipped.
  EXPECT_EQ(env.store.TowerPrinters(), std::vector<std::string>{"_Tower"});
  // The bracketed key is not a device key of the class either.
  EXPECT_EQ(env.store.DeviceKeys(DeviceCode::POSPrinter), std::vector<std::string>{"_Tower"});
  const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  // The alias "_tower" differs only in case from an existing device key, and it is refused.
  EXPECT_FALSE(env.store.AliasTargetAllowed(DeviceCode::POSPrinter, key, "_tower"));
  // "[Old" is accepted as an alias because it is not among the device keys.
  EXPECT_TRUE(env.store.AliasTargetAllowed(DeviceCode::POSPrinter, key, "[Old"));
}

TEST(SetupTree, LabelPrintersHaveTheirOwnNodeWhenInstalled) {
  Env env(true, true);
  // With label support the label device is created under its own class.
  const std::string key = env.Add(DeviceCode::LabelPrinter, "LBP-K1");
  env.Add(DeviceCode::POSPrinter, "RCP-T1");
  const auto tree = env.store.Tree();
  // The label node is added as the fifth and last node.
  ASSERT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree[4].caption, "Label Printer");
  EXPECT_EQ(tree[4].devices, std::vector<std::string>{key});
  // The label device does not show up in the POS printer node.
  EXPECT_EQ(tree[0].devices, std::vector<std::string>{"RCP-T1"});
}

TEST(SetupTree, DescriptionTexts) {
  Env env;
  env.Add(DeviceCode::POSPrinter, "RCP-K01");
  // Lines are CRLF-separated. With no alias set, the LDN line shows the key in brackets.
  EXPECT_EQ(env.store.DescriptionText(DeviceCode::POSPrinter, "RCP-K01"),
            "\r\n- POS Printer - \r\n\r\n Device Name : \r\n    RCP-K01\r\n LDN : \r\n    [RCP-K01]\r\n Using Port : "
            "\r\n    COM1\r\n");
  CCashDrawerConfigModel drawer(env.store, env.prompt);
  // The drawer is opened for the printer key; its own key comes out as "DRW-K1".
  drawer.OpenNew("RCP-K01");
  drawer.ldn = "Till";
  ASSERT_EQ(drawer.Ok(), SetupResult::Done);
  // The drawer text names the connected printer and a description, and ends without a trailing
  // CRLF.
  EXPECT_EQ(env.store.DescriptionText(DeviceCode::CashDrawer, "DRW-K1"),
            "\r\n- Cash Drawer - \r\n\r\n Device Name : \r\n    DRW-K1\r\n LDN : \r\n    Till\r\n Connected Printer Name "
            ": \r\n    RCP-K01\r\n Description : \r\n    KORVANE CashDrawer Service Object");
}

// ---- aliases and removal ----

TEST(SetupAlias, TheUpdateQuestionBothWaysAndRemovalKeepsAReassignedAlias) {
  Env env;
  const std::string a = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  const std::string b = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  // The second device of the same model takes the "_1" suffix.
  ASSERT_EQ(b, "RCP-T1_1");
  // Aliases are values under this class key: the value name is the alias and the data is the
  // device key.
  const std::u16string cls = U(krvtest::kPrinterKey);

  CPrinterConfigModel ma(env.store, env.ports, env.prompt);
  ASSERT_TRUE(ma.OpenExisting(DeviceCode::POSPrinter, a));
  ma.ldn = "Front";
  Net(ma, "10.0.0.5");
  ASSERT_EQ(ma.Save(), SetupResult::Done);
  // The save wrote Front pointing at a's key.
  EXPECT_EQ(env.root.Reg().GetString(cls, u"Front"), U(a));

  // b asks for the same alias: No keeps a's alias, Yes moves it.
  CPrinterConfigModel mb(env.store, env.ports, env.prompt);
  ASSERT_TRUE(mb.OpenExisting(DeviceCode::POSPrinter, b));
  mb.ldn = "Front";
  Net(mb, "10.0.0.6");
  // Snapshot of the whole store file, so the declined question can be shown to write nothing at
  // all.
  const std::string before = env.root.ReadStore();
  // Scripts the answer to the next question; false declines the update.
  env.prompt.Answer(false);
  EXPECT_EQ(mb.Save(), SetupResult::Stopped);
  // The save asks before moving an alias another device holds.
  EXPECT_EQ(env.prompt.Questions().back(), "This LDN already exists.\nDo you want to update?");
  EXPECT_EQ(env.root.ReadStore(), before);
  env.prompt.Answer(true);
  EXPECT_EQ(mb.Save(), SetupResult::Done);
  // After yes, Front points at b.
  EXPECT_EQ(env.root.Reg().GetString(cls, u"Front"), U(b));

  // Removing a (whose "LDN" still says Front) leaves b's alias alone.
  env.prompt.Answer(true);
  // Only the alias is checked here: Front now names b, so removing a leaves it, though a's own
  // "LDN" value still says Front.
  EXPECT_EQ(env.store.RemoveDevice(DeviceCode::POSPrinter, a, env.prompt), SetupResult::Done);
  // The question names the device's model name, not its key.
  EXPECT_EQ(env.prompt.Questions().back(), "Are you sure you want to delete all setting information about RCP-T1?");
  EXPECT_EQ(env.root.Reg().GetString(cls, u"Front"), U(b));
  EXPECT_FALSE(env.store.DeviceExists(DeviceCode::POSPrinter, a));
  // Removing b takes its alias with it; Cancel removes nothing.
  EXPECT_EQ(env.store.RemoveDevice(DeviceCode::POSPrinter, b, env.prompt), SetupResult::Stopped);
  EXPECT_TRUE(env.store.DeviceExists(DeviceCode::POSPrinter, b));
  env.prompt.Answer(true);
  EXPECT_EQ(env.store.RemoveDevice(DeviceCode::POSPrinter, b, env.prompt), SetupResult::Done);
  // Removing b deletes the Front value, since it still points at b.
  EXPECT_FALSE(env.root.Reg().GetValue(cls, u"Front"));
}

TEST(SetupAlias, AnAliasNamingAnotherDevicesKeyIsRefusedAndAChangedAliasDropsOnlyItsOwnValue) {
  Env env;
  const std::string a = env.Add(DeviceCode::LineDisplay, "DSP-P1");
  const std::string b = env.Add(DeviceCode::LineDisplay, "DSP-P1");
  const std::u16string cls = U(krvtest::kDisplayKey);
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::LineDisplay, b));
  m.port = "COM2";
  // An alias equal to another device's key name is refused, and the message names that key.
  m.ldn = a;  // the key name of another device
  EXPECT_EQ(m.Save(), SetupResult::Stopped);
  EXPECT_EQ(env.prompt.Messages().back(), "Device will not be set to DSP-P1");
  m.ldn = "Pole";
  ASSERT_EQ(m.Save(), SetupResult::Done);
  // Another device takes "Pole" by hand; b changing its alias must not delete it.
  env.root.Reg().SetString(cls, u"Pole", U(a));
  m.ldn = "Pole2";
  // Changing b's alias drops its old value only while that value still names b; Pole, which now
  // names a, must survive.
  ASSERT_EQ(m.Save(), SetupResult::Done);
  EXPECT_EQ(env.root.Reg().GetString(cls, u"Pole"), U(a));
  EXPECT_EQ(env.root.Reg().GetString(cls, u"Pole2"), U(b));
  // ResolveName turns the alias back into b's key.
  EXPECT_EQ(env.store.ResolveName(DeviceCode::LineDisplay, "Pole2"), b);
}

// ---- the printer dialog ----

TEST(SetupPrinterDialog, InterfacesOfferedByPortType) {
  // Each row gives Porttype_N, then Porttype, then the six flags expected in the offer.
  struct Case {
    uint32_t portTypeN, portType;
    bool serial, bluetooth, parallel, usb, ethernet, wireless;
  } cases[] = {
      {12, 0, false, false, true, true, false, false},  {25, 8, true, false, false, true, true, false},
      {43, 4, true, true, false, true, true, true},     {32, 0, false, false, false, false, true, true},    {0, 1, true, false, false, false, false, false},
      {0, 5, true, true, true, false, true, true},      {0, 7, false, false, true, false, false, false},
      {0, 9, true, false, true, true, false, false},    {0, 11, false, false, false, true, false, false},
      {0, 99, true, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    // OfferFromPortType is a free function and needs no Env.
    InterfaceOffer o = OfferFromPortType(c.portTypeN, c.portType);
    EXPECT_EQ(o.serial, c.serial) << c.portTypeN << "/" << c.portType;
    EXPECT_EQ(o.bluetooth, c.bluetooth) << c.portTypeN << "/" << c.portType;
    EXPECT_EQ(o.parallel, c.parallel) << c.portTypeN << "/" << c.portType;
    EXPECT_EQ(o.usb, c.usb) << c.portTypeN << "/" << c.portType;
    EXPECT_EQ(o.ethernet, c.ethernet) << c.portTypeN << "/" << c.portType;
    EXPECT_EQ(o.wireless, c.wireless) << c.portTypeN << "/" << c.portType;
  }
}

TEST(SetupPrinterDialog, PortType12StartsOnAnOfferedInterfaceAndASaveNeedsAPort) {
  Env env;
  // The existing comment says this model offers parallel and USB; none of the ports' USB devices
  // is set, so nothing is attached.
  const std::string key = env.Add(DeviceCode::MSR, "MSR-PU");  // parallel + USB, nothing attached
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenNew(DeviceCode::MSR, key));
  // OpenNew starts on an offered interface, parallel here, with its port and buffer defaults.
  EXPECT_EQ(m.iface, SetupInterface::Parallel);
  EXPECT_EQ(m.port, "LPT1");
  EXPECT_EQ(m.outputBuf, "1024");
  // Choosing an interface the model does not offer fails, shows a message and keeps the current
  // one.
  EXPECT_FALSE(m.SelectInterface(SetupInterface::Serial));
  EXPECT_EQ(env.prompt.Messages().back(), "Wrong I/F selection!");
  ASSERT_TRUE(m.SelectInterface(SetupInterface::Usb));
  const std::string before = env.root.ReadStore();
  // USB is offered, but with no attached device there is no port, so the save stops before
  // writing.
  EXPECT_EQ(m.Save(), SetupResult::Stopped);  // no USB device to choose
  EXPECT_EQ(env.prompt.Messages().back(), "Select Port!");
  EXPECT_EQ(env.root.ReadStore(), before);
}

// Each case starts from a valid network setup and then breaks exactly one field, so the message
// shown belongs to that field alone.
TEST(SetupPrinterDialog, FieldChecksRefuseAndWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(CPrinterConfigModel&)> edit;
    const char* message;
  } cases[] = {
      {"output 0", [](CPrinterConfigModel& m) { m.outputBuf = "0"; }, "Output Buffer Value Error!"},
      {"output text", [](CPrinterConfigModel& m) { m.outputBuf = "12k"; }, "Output Buffer Value Error!"},
      {"output negative", [](CPrinterConfigModel& m) { m.outputBuf = "-5"; }, "Output Buffer Value Error!"},
      {"tcp 0", [](CPrinterConfigModel& m) { m.tcpPort = "0"; }, "TCP Port Value Error!"},
      {"tcp 70000", [](CPrinterConfigModel& m) { m.tcpPort = "70000"; }, "TCP Port Value Error!"},
      {"ip 0.0.0.0", [](CPrinterConfigModel& m) { m.ip = "0.0.0.0"; }, "IP Address Value Error!"},
      {"ip 256", [](CPrinterConfigModel& m) { m.ip = "10.0.0.256"; }, "IP Address Value Error!"},
      {"ip short", [](CPrinterConfigModel& m) { m.ip = "10.0.1"; }, "IP Address Value Error!"},
      {"threshold", [](CPrinterConfigModel& m) { m.Advanced()->threshold = 300; }, "Threshold value must be 0 to 255."},
  };
  // A fresh Env per case keeps one case's store apart from the others.
  for (const Case& c : cases) {
    Env env;
    const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-T1");
    CPrinterConfigModel m(env.store, env.ports, env.prompt);
    ASSERT_TRUE(m.OpenNew(DeviceCode::POSPrinter, key));
    Net(m, "10.1.2.3");
    c.edit(m);
    // Comparing the whole store text before and after proves a refused save writes nothing.
    const std::string before = env.root.ReadStore();
    EXPECT_EQ(m.Save(), SetupResult::Stopped) << c.what;
    EXPECT_EQ(env.prompt.Messages().back(), c.message) << c.what;
    EXPECT_EQ(env.root.ReadStore(), before) << c.what;
  }
}

TEST(SetupPrinterDialog, SerialValuesAreWrittenAsTheServiceReadsThemAndUnknownStoredValuesKept) {
  Env env;
  const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-K01");  // serial model
  // Plants a baud rate, stored as a string, for the dialog to read.
  env.root.Reg().SetString(env.Path(DeviceCode::POSPrinter, key), u"BaudRate", u"4800");
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::POSPrinter, key));
  // The stored rate shows as the last entry of the baud list.
  EXPECT_EQ(m.BaudList().back(), "4800");
  EXPECT_EQ(m.handShake, "DTR/DSR");  // "CTS/RTS" shows as the hardware entry
  m.parity = 2;                       // EVEN
  m.port = "COM3";
  m.handShake = "Xon/Xoff";
  ASSERT_EQ(m.Save(), SetupResult::Done);
  EXPECT_EQ(env.prompt.Messages().back(), "Installed Success!");
  KeyValues v = env.Values(DeviceCode::POSPrinter, key);
  // The stored rate is written back unchanged.
  EXPECT_EQ(v.String("BaudRate"), "4800");
  EXPECT_EQ(v.String("Parity"), "2");
  EXPECT_EQ(v.String("Stop"), "0");
  EXPECT_EQ(v.String("Port"), "COM3");
  EXPECT_EQ(v.String("HandShake"), "Xon/Xoff");
  EXPECT_EQ(v.String("Timeout"), "0");
  // The save keeps UsingBT a DWORD, and it adds LogSavingDays as a DWORD of 14.
  EXPECT_EQ(TypeOf(v, "UsingBT"), "dword");
  EXPECT_EQ(v.Dword("LogSavingDays"), 14u);
}

TEST(SetupPrinterDialog, ASerialPortInUseStopsTheSaveAlsoThroughADosdevicesLink) {
  Env env;
  const std::string first = env.Add(DeviceCode::POSPrinter, "RCP-K01");  // COM1
  // The first device is created only to hold COM1; the display is what gets edited.
  const std::string second = env.Add(DeviceCode::LineDisplay, "DSP-K3");  // COM1 as well
  std::filesystem::create_directories(env.root.Dir() + "/dosdevices");
  // Links com7 in the root's dosdevices directory to /dev/ttyS0; the test expects COM7 to collide
  // with the printer's COM1 through this link.
  std::filesystem::create_symlink("/dev/ttyS0", env.root.Dir() + "/dosdevices/com7");
  // Lower-case "com1" must collide too.
  for (const char* port : {"com1", "COM7"}) {
    CPrinterConfigModel m(env.store, env.ports, env.prompt);
    ASSERT_TRUE(m.OpenExisting(DeviceCode::LineDisplay, second));
    m.port = port;
    m.ldn = "Pole";
    const std::string before = env.root.ReadStore();
    EXPECT_EQ(m.Save(), SetupResult::Stopped) << port;
    // The message repeats the port exactly as typed.
    EXPECT_EQ(env.prompt.Messages().back(), std::string("Other device used port. : ") + port);
    // After the refusal the model puts back the port it had when it was opened.
    EXPECT_EQ(m.port, "COM1");  // back to the device's port
    EXPECT_EQ(env.root.ReadStore(), before);
  }
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::LineDisplay, second));
  m.port = "COM2";
  // A port no other device uses saves normally.
  EXPECT_EQ(m.Save(), SetupResult::Done);
}

TEST(SetupPrinterDialog, BufferDefaultsFollowTheInterface) {
  Env env;
  const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-M1");
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenNew(DeviceCode::POSPrinter, key));
  // Same interface twice, differing only in the second argument; the output buffer default changes
  // with it.
  ASSERT_TRUE(m.SelectInterface(SetupInterface::Serial, true));
  const std::string bt = m.outputBuf;
  ASSERT_TRUE(m.SelectInterface(SetupInterface::Serial, false));
  EXPECT_NE(bt, m.outputBuf);
  EXPECT_EQ(m.port, "COM1");
  ASSERT_TRUE(m.Save() == SetupResult::Done);
  // Selecting with false last leaves the saved UsingBT at 0.
  EXPECT_EQ(env.Values(DeviceCode::POSPrinter, key).Dword("UsingBT"), 0u);
}

TEST(SetupPrinterDialog, ATowerDisplayNeedsOneOfTheRelayPrinters) {
  Env env;
  const std::string disp = env.Add(DeviceCode::LineDisplay, "DSP-K3");
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::LineDisplay, disp));
  ASSERT_TRUE(m.IsTowerDisplay());
  // With no relay printer in the store, turning through-printer on fails and leaves it off.
  EXPECT_FALSE(m.SetThroughPrinter(true));
  EXPECT_FALSE(m.throughPrinter);
  EXPECT_EQ(env.prompt.Messages().back(), "No printer available to connect.");
  // The model was opened before these printers existed, so SetThroughPrinter reads the store's
  // printers when it is called.
  env.Add(DeviceCode::POSPrinter, "RCP-K01");  // not a relay printer
  const std::string t2 = env.Add(DeviceCode::POSPrinter, "RCP-T2");
  ASSERT_TRUE(m.SetThroughPrinter(true));
  // The relay printer found is picked; RCP-K01 is passed over.
  EXPECT_EQ(m.towerPrinter, t2);
  // While routed through a printer, the port controls are disabled.
  EXPECT_FALSE(m.PortControlsEnabled());
  ASSERT_EQ(m.Save(), SetupResult::Done);
  // The save stores the chosen printer's key under TowerPrinter.
  EXPECT_EQ(env.Values(DeviceCode::LineDisplay, disp).String("TowerPrinter"), t2);
}

// ---- advanced printer settings ----

TEST(SetupAdvanced, FontCOfATwoFontPrinterIsWrittenAsBWithFontCSwapped) {
  Env env;
  const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::POSPrinter, key));
  Net(m, "10.0.0.9");
  CPrinterAdvancedModel* a = m.Advanced();
  ASSERT_NE(a, nullptr);
  // A two-font printer still lists three font entries, and the character set starts on 437.
  EXPECT_EQ(a->fonts, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(a->characterSets[a->characterSet], "437(USA)");
  ASSERT_TRUE(a->SelectFont("C"));
  ASSERT_TRUE(a->SelectCharacterSet("858"));
  // Image mode 1 is saved as ImageDithering 1, as checked below.
  a->imageMode = 1;
  ASSERT_EQ(m.Save(), SetupResult::Done);
  KeyValues v = env.Values(DeviceCode::POSPrinter, key);
  // Picking C saves DefaultFont "B" as a string, with UsingFontC set to 1.
  EXPECT_EQ(v.String("DefaultFont"), "B");
  EXPECT_EQ(TypeOf(v, "DefaultFont"), "sz");
  EXPECT_EQ(v.Dword("UsingFontC"), 1u);
  EXPECT_EQ(v.Dword("CharacterSet"), 858u);
  // Every one of these names must be written as a DWORD.
  for (const char* n : {"CharacterSet", "UsingFontC", "Thai3Pass", "InternationalCharSet", "LeftMargine", "CharSpace",
                        "ImageDithering", "ImageGrayscale", "ImageBrightness", "ImageThresholdValue", "FeedCut",
                        "ImageRLE", "ImageSplitCount", "ImageTwoColor"})
    EXPECT_EQ(TypeOf(v, n), "dword") << n;
  EXPECT_EQ(v.Dword("ImageDithering"), 1u);
  // Reopened: the C entry is selected again; an old "C" is read as that entry too.
  CPrinterConfigModel again(env.store, env.ports, env.prompt);
  ASSERT_TRUE(again.OpenExisting(DeviceCode::POSPrinter, key));
  // On reopening, B with UsingFontC 1 is shown as the C entry again.
  EXPECT_EQ(again.Advanced()->fonts[again.Advanced()->font], "C");
  // Plants the old form, a plain "C" with UsingFontC 0.
  env.root.Reg().SetString(env.Path(DeviceCode::POSPrinter, key), u"DefaultFont", u"C");
  env.root.Reg().SetDword(env.Path(DeviceCode::POSPrinter, key), u"UsingFontC", 0);
  ASSERT_TRUE(again.OpenExisting(DeviceCode::POSPrinter, key));
  ASSERT_EQ(again.Save(), SetupResult::Done);
  // The old form is also read as the C entry, and saving rewrites it as "B".
  EXPECT_EQ(env.Values(DeviceCode::POSPrinter, key).String("DefaultFont"), "B");
}

TEST(SetupAdvanced, AStoredCharacterSetTheListLacksIsKept) {
  Env env;
  const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  // Plants a character set the list does not contain.
  env.root.Reg().SetDword(env.Path(DeviceCode::POSPrinter, key), u"CharacterSet", 1234);
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::POSPrinter, key));
  // The stored number is added as an entry and selected.
  EXPECT_EQ(m.Advanced()->characterSets[m.Advanced()->characterSet], "1234");
  ASSERT_EQ(m.Save(), SetupResult::Done);
  // The save writes the same number back.
  EXPECT_EQ(env.Values(DeviceCode::POSPrinter, key).Dword("CharacterSet"), 1234u);
}

// ---- label printers ----

TEST(SetupLabel, ListsFollowTheModelsCapabilitiesAndModesAreStoredByLetter) {
  Env env(true, true);
  const std::string key = env.Add(DeviceCode::LabelPrinter, "LBP-K1");
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenNew(DeviceCode::LabelPrinter, key));
  CLabelAdvancedModel* l = m.Label();
  ASSERT_NE(l, nullptr);
  // These lists follow the model's capabilities, and the speed and density ranges show as text.
  EXPECT_EQ(l->printModes, (std::vector<std::string>{"Direct thermal", "Thermal transfer"}));
  EXPECT_EQ(l->mediaTypes, (std::vector<std::string>{"Gap", "Black mark", "Continuous", "Smart Calibration"}));
  EXPECT_EQ(l->operationModes, (std::vector<std::string>{"Tear Off", "Cutter"}));
  EXPECT_EQ(l->SpeedRangeText(), "(2 - 8)");
  EXPECT_EQ(l->DensityRangeText(), "(1 - 15)");
  EXPECT_EQ(l->mediaTypes[l->mediaType], "Smart Calibration");  // PaperType defaults to "A"
  // Paper length and cut period start disabled for these defaults.
  EXPECT_FALSE(l->PaperLengthEnabled());
  EXPECT_FALSE(l->CutPeriodEnabled());
  l->mediaType = 1;
  l->operationMode = 1;
  l->printMode = 1;
  // Both become enabled after the three edits above.
  EXPECT_TRUE(l->PaperLengthEnabled());
  EXPECT_TRUE(l->CutPeriodEnabled());
  ASSERT_EQ(m.Save(), SetupResult::Done);
  KeyValues v = env.Values(DeviceCode::LabelPrinter, key);
  // Entry 1 of each list is stored by its letter: "Black mark" as B, "Cutter" as C, "Thermal
  // transfer" as T.
  EXPECT_EQ(v.String("PaperType"), "B");
  EXPECT_EQ(v.String("OperationMode"), "C");
  EXPECT_EQ(v.String("PrintType"), "T");
  EXPECT_EQ(v.String("LanguageType"), "SLCS");
  EXPECT_EQ(v.Dword("PrintSpeed"), 4u);
  // Speed and paper width keep their defaults.
  EXPECT_EQ(v.Dword("PaperWidth"), 832u);
  l->speed = 9;
  // Speed 9 is outside the shown range, so the save stops and the message quotes the range.
  EXPECT_EQ(m.Save(), SetupResult::Stopped);
  EXPECT_EQ(env.prompt.Messages().back(), "Speed must be (2 - 8).");
}

// ---- cash drawer ----

TEST(SetupDrawer, AnUneditedNewDrawerIsCreatedAndTheSecondGetsUnderscoreOne) {
  Env env;
  env.Add(DeviceCode::POSPrinter, "RCP-T1");
  CCashDrawerConfigModel d(env.store, env.prompt);
  d.OpenNew("RCP-T1");
  // A new drawer can be applied without any edit.
  EXPECT_TRUE(d.ApplyEnabled());
  ASSERT_EQ(d.Ok(), SetupResult::Done);
  EXPECT_EQ(d.Key(), "DRW-K1");
  EXPECT_EQ(env.prompt.Messages().back(), "CashDrawer Install Success.");
  // Every drawer value is written as a string, pin and pulse times included.
  KeyValues v = env.Values(DeviceCode::CashDrawer, "DRW-K1");
  const std::map<std::string, std::string> expected{
      {"", "KORVANE.CashDrawer.ServiceObject.1.14"}, {"DeviceName", "DRW-K1"}, {"DeviceClass", "CashDrawer"},
      {"POSPrinter", "RCP-T1"}, {"OpenLevel", "0"}, {"ConnectorPinNo", "0"}, {"PulseOnTime", "100"},
      {"PulseOffTime", "200"}, {"comp", "KORVANE"}, {"Version", "1.14.0"}, {"LDN", ""}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(v.String(name), value) << name;
    EXPECT_EQ(TypeOf(v, name), "sz") << name;
  }
  CCashDrawerConfigModel second(env.store, env.prompt);
  second.OpenNew("RCP-T1");
  second.pin = 1;
  second.level = 1;
  // Edited marks the dialog changed.
  second.Edited();
  ASSERT_EQ(second.Apply(), SetupResult::Done);
  EXPECT_EQ(second.Key(), "DRW-K1_1");
  // After a successful apply, Apply is disabled again.
  EXPECT_FALSE(second.ApplyEnabled());
  EXPECT_EQ(env.Values(DeviceCode::CashDrawer, "DRW-K1_1").String("ConnectorPinNo"), "1");
  // An existing drawer left unedited: OK only closes.
  CCashDrawerConfigModel existing(env.store, env.prompt);
  ASSERT_TRUE(existing.OpenExisting("DRW-K1"));
  const std::string before = env.root.ReadStore();
  // Clears earlier messages so the empty check covers only this OK.
  env.prompt.Clear();
  EXPECT_EQ(existing.Ok(), SetupResult::Done);
  EXPECT_TRUE(env.prompt.Messages().empty());
  // An unedited existing drawer writes nothing on OK.
  EXPECT_EQ(env.root.ReadStore(), before);
}

TEST(SetupDrawer, PulseTimesAreChecked) {
  Env env;
  env.Add(DeviceCode::POSPrinter, "RCP-T1");
  // The accepted pulse-on values run from 100 to 510 and pulse-off from 0 to 510; non-numeric or
  // empty text fails. All cases share one Env, so each success adds another drawer.
  struct Case { const char* on; const char* off; bool ok; } cases[] = {
      {"100", "0", true}, {"510", "510", true}, {"99", "0", false}, {"511", "0", false},
      {"100", "511", false}, {"abc", "0", false}, {"100", "", false}};
  for (const Case& c : cases) {
    CCashDrawerConfigModel d(env.store, env.prompt);
    d.OpenNew("RCP-T1");
    d.pulseOn = c.on;
    d.pulseOff = c.off;
    EXPECT_EQ(d.Ok() == SetupResult::Done, c.ok) << c.on << "/" << c.off;
  }
}

// ---- one save, one file replacement ----

TEST(SetupSave, ASaveReplacesTheStoreOnce) {
  Env env;
  const std::string key = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::POSPrinter, key));
  Net(m, "10.0.0.9:9101");
  m.ldn = "Front";
  m.Advanced()->SelectFont("B");
  // The watch starts after the model is opened and edited, so only the save's file events are
  // seen. IN_NONBLOCK makes read fail once the queue is drained, which ends the loop.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Watches the whole root directory, since a replacement shows up as a move onto the store file.
  ASSERT_GE(inotify_add_watch(fd, env.root.Dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  ASSERT_EQ(m.Save(), SetupResult::Done);
  int replacements = 0;
  // The buffer is aligned for inotify_event so the casts below are valid.
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // Only moves onto registry.reg are counted; close-write events are read but ignored.
      if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "registry.reg") ++replacements;
      // Each event is followed by its variable-length name, so the next event starts len bytes
      // after the header.
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(fd);
  // Exactly one move: however many values the save changes, the store file is replaced once.
  EXPECT_EQ(replacements, 1);
}

// ---- the device check ----

TEST(SetupCheck, NamesWhatTheOldReadmeExampleLacks) {
  Env env;
  const std::u16string key = env.Path(DeviceCode::POSPrinter, "Printer1");
  // A hand-written device key without most of the values a created device has.
  env.root.Reg().SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  env.root.Reg().SetString(key, u"DeviceName", u"RCP-T1");
  env.root.Reg().SetString(key, u"Port", u"192.0.2.10");
  DeviceCheckReport r = CheckDevice(env.root.Reg(), DeviceCode::POSPrinter, "Printer1");
  ASSERT_TRUE(r.found);
  std::string all;
  // Joins all problems so a failure prints the whole report.
  for (const std::string& p : r.problems) all += p + "\n";
  EXPECT_NE(all.find("\"Port\" holds an address"), std::string::npos) << all;
  EXPECT_NE(all.find("\"TcpIp\" is missing"), std::string::npos) << all;
  EXPECT_NE(all.find("\"TcpPort\" is missing"), std::string::npos) << all;
  EXPECT_NE(all.find("\"inf\" is missing"), std::string::npos) << all;
  EXPECT_NE(all.find("\"OutputBuf\""), std::string::npos) << all;
  // Written by the setup model, the same device is complete; reachable by its alias too.
  const std::string added = env.Add(DeviceCode::POSPrinter, "RCP-T1");
  CPrinterConfigModel m(env.store, env.ports, env.prompt);
  ASSERT_TRUE(m.OpenExisting(DeviceCode::POSPrinter, added));
  Net(m, "192.0.2.10");
  m.ldn = "Till";
  ASSERT_EQ(m.Save(), SetupResult::Done);
  // Checking by the alias finds the device, and r.key gives the key it resolved to.
  r = CheckDevice(env.root.Reg(), DeviceCode::POSPrinter, "Till");
  // The report text is printed only if the check fails.
  EXPECT_TRUE(r.Ok()) << DeviceCheckText(r, DeviceCode::POSPrinter, "Till");
  EXPECT_EQ(r.key, "RCP-T1");
  // DefaultFont C of a two-font printer cannot open.
  env.root.Reg().SetString(env.Path(DeviceCode::POSPrinter, added), u"DefaultFont", u"C");
  r = CheckDevice(env.root.Reg(), DeviceCode::POSPrinter, added);
  // That one value is the only problem reported for the otherwise complete device.
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("use B with UsingFontC=1"), std::string::npos);
}

}  // namespace
