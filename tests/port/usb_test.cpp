// USB device lookup: the device-path builder, the filter, the sysfs enumeration and the
// resolution of port descriptions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "UsbTestEnv.h"
#include "catalogue/KRVDeviceList.h"
#include "port/FindUsbList.h"
#include "port/RegistUsb.h"
#include "port/UsbDevicePath.h"

namespace {

namespace fs = std::filesystem;
const std::string kGuid = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

std::string Path(const std::string& vidPid, const std::string& instance) {
  return "\\\\?\\usb#" + vidPid + "#" + instance + kGuid;
}

// A device in a fake sysfs tree, written directly so the tests choose every detail.
void AddDevice(const std::string& root, const std::string& busPort, const std::string& vid, const std::string& pid,
               const std::string* serial, const char* interfaceClass, const char* lp) {
  fs::path dev = fs::path(root) / "sys/bus/usb/devices" / busPort;
  fs::create_directories(dev);
  std::ofstream(dev / "idVendor") << vid << "\n";
  std::ofstream(dev / "idProduct") << pid << "\n";
  if (serial) std::ofstream(dev / "serial", std::ios::binary) << *serial << "\n";
  if (!interfaceClass) return;
  fs::path intf = fs::path(root) / "sys/bus/usb/devices" / (busPort + ":1.0");
  fs::create_directories(intf);
  std::ofstream(intf / "bInterfaceClass") << interfaceClass << "\n";
  std::ofstream(intf / "ieee1284_id", std::ios::binary) << "MFG:KORVANE;\x1b[2J;MDL:RCP-T1;" << std::string(500, 'x');
  if (lp) fs::create_directories(intf / "usbmisc" / lp);
}

}  // namespace

TEST(UsbDevicePath, InstanceFromSerialOrBusPort) {
  const struct {
    std::string serial;
    std::string instance;
  } cases[] = {
      {"ABC123", "abc123"},
      {"a.b_c-d", "a.b_c-d"},
      {"A#B|C\\D", "a_b_c_d"},                    // no separators of the path or of joined lists
      {std::string("x\x01\x1b\n\x7f\xc3\xa9", 7), "x______"},  // control and non-ASCII bytes
      {std::string(64, 'Z'), std::string(64, 'z')},
      {std::string(65, 'z'), "1-1.4"},             // too long: the bus port path
      {std::string(4096, '#'), "1-1.4"},
      {"", "1-1.4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krv::usb::DeviceInstance(c.serial, "1-1.4"), c.instance) << c.serial.size();
    std::string path = krv::usb::BuildDevicePath("FFF8", "0E20", c.serial, "1-1.4");
    EXPECT_EQ(path, Path("vid_fff8&pid_0e20", c.instance));
    krv::usb::DevicePathParts parts;
    ASSERT_TRUE(krv::usb::ParseDevicePath(path, &parts)) << path;
    EXPECT_EQ(parts.vid, "fff8");
    EXPECT_EQ(parts.pid, "0e20");
    EXPECT_EQ(parts.instance, c.instance);
  }
  for (const char* bad : {"", "\\\\?\\usb#vid_fff8&pid_0e2#x#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                          "\\\\?\\usb#vid_fff8&pid_0e20##{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                          "\\\\?\\usb#vid_fff8&pid_0e20#a|b#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                          "\\\\?\\usb#vid_fff8&pid_0e20#ab#{a5dcbf10-6530-11d2-901f-00c04fb951ed}x",
                          "\\\\?\\hid#vid_fff8&pid_0e20#ab#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"})
    EXPECT_FALSE(krv::usb::ParseDevicePath(bad, nullptr)) << bad;
}

TEST(UsbDevicePath, BusPortOrder) {
  std::vector<std::string> ports = {"1-10", "2-1", "1-2", "1-1.2", "1-1", "1-1.10", "1-1.3"};
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return krv::usb::BusPortLess(a, b);
  });
  EXPECT_EQ(ports, (std::vector<std::string>{"1-1", "1-1.2", "1-1.3", "1-1.10", "1-2", "1-10", "2-1"}));
}

TEST(UsbFilter, BuiltInAndFromSetupInf) {
  UsbTestRoot root;
  const std::string inf = root.Dir() + "/install/setup.inf";
  CFindUsbList builtIn = CFindUsbList::FromSetupInf(inf);  // no file
  EXPECT_TRUE(builtIn.Accepts("FFF8", "1234"));
  EXPECT_FALSE(builtIn.Accepts("1234", "fff8"));
  root.WriteSetupInf("[SETUP]\nUsbVid=0AAA\nUsbVidPid1=0bbb:0001\nUsbVidPid2=bad\nUsbVidPid4=0CCC:0002\n");
  std::vector<std::string> problems;
  CFindUsbList f = CFindUsbList::FromSetupInf(inf, &problems);
  EXPECT_TRUE(f.Accepts("0aaa", "9999"));
  EXPECT_TRUE(f.Accepts("0bbb", "0001"));
  EXPECT_FALSE(f.Accepts("0bbb", "0002"));
  EXPECT_TRUE(f.Accepts("0ccc", "0002"));
  EXPECT_FALSE(f.Accepts("fff8", "0001"));  // the configured filter replaces the built-in one
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("UsbVidPid2"), std::string::npos);
  // Keys present but empty: no filter, everything accepted.
  root.WriteSetupInf("[SETUP]\nUsbVid=\n");
  EXPECT_TRUE(CFindUsbList::FromSetupInf(inf).IsEmpty());
  EXPECT_TRUE(CFindUsbList::FromSetupInf(inf).Accepts("1234", "5678"));
  // The process's filter follows the install directory's setup.inf.
  root.WriteSetupInf("[SETUP]\nUsbVid=0ddd\n");
  EXPECT_TRUE(CFindUsbList::Instance()->Accepts("0ddd", "0001"));
}

TEST(UsbEnumeration, FilteredPrintersFromSysfsInBusPortOrder) {
  UsbTestRoot root;
  const std::string s1 = "SER1", hostile = std::string("a#b|c\x01") + std::string(10, 'd'), longSerial(4096, 'q');
  AddDevice(root.Dir(), "1-10", "fff8", "0e20", &s1, "07", "lp3");
  AddDevice(root.Dir(), "1-2", "FFF8", "0E21", &hostile, "07", "lp0");
  AddDevice(root.Dir(), "1-3", "fff8", "0e22", nullptr, "03", nullptr);    // a keyboard of the maker: no printer
  AddDevice(root.Dir(), "1-4", "1234", "0e20", nullptr, "07", "lp1");      // another vendor: filtered out
  AddDevice(root.Dir(), "1-5", "fff8", "0e20", &longSerial, "07", nullptr);  // printer without usblp bound
  AddDevice(root.Dir(), "1-6", "fff8", "zz12", nullptr, "07", "lp2");      // unreadable ids
  fs::create_directories(root.Dir() + "/sys/bus/usb/devices/usb1");       // root hub
  CRegistUsb list;
  list.Enumerate(CFindUsbList::BuiltIn(), SUsbRoots::FromEnvironment(), -1);
  ASSERT_EQ(list.Devices().size(), 3u);
  const auto& d = list.Devices();
  EXPECT_EQ(d[0].busPort, "1-2");
  EXPECT_EQ(d[0].path, Path("vid_fff8&pid_0e21", "a_b_c_dddddddddd"));
  EXPECT_EQ(d[0].node, root.Dir() + "/dev/usb/lp0");
  EXPECT_EQ(d[0].name, "USB01:");
  EXPECT_EQ(d[1].busPort, "1-5");
  EXPECT_EQ(d[1].serial, "1-5");
  EXPECT_TRUE(d[1].node.empty());
  EXPECT_EQ(d[2].busPort, "1-10");
  EXPECT_EQ(d[2].path, Path("vid_fff8&pid_0e20", "ser1"));
  EXPECT_EQ(d[2].name, "USB03:");
  EXPECT_EQ(list.PathsByProductId("0E20"), d[1].path + "|" + d[2].path);
  EXPECT_EQ(list.PathsBySerial("SER1"), d[2].path);
  EXPECT_EQ(list.PathsBySerial("A#B|C\x01" + std::string(10, 'd')), d[0].path);
  EXPECT_EQ(list.FindPath(krv::usb::ToLowerAscii(d[2].path)), &d[2]);
  // The IEEE 1284 id is read only when logging, and then made safe.
  CRegistUsb logged;
  logged.Enumerate(CFindUsbList::BuiltIn(), SUsbRoots::FromEnvironment(), 1000);
  ASSERT_EQ(logged.Devices().size(), 3u);
  EXPECT_EQ(logged.Devices()[0].ieee1284.substr(0, 22), "MFG:KORVANE;?[2J;MDL:R");
  EXPECT_LE(logged.Devices()[0].ieee1284.size(), 131u);
  // With no filter every printer is listed.
  CRegistUsb all;
  all.Enumerate(CFindUsbList(), SUsbRoots::FromEnvironment(), -1);
  EXPECT_EQ(all.Devices().size(), 4u);
}

TEST(UsbResolve, Descriptions) {
  CKRVDeviceList catalogue;
  ASSERT_TRUE(catalogue.AddFamilyText(CKRVDeviceList::kPos,
                                      R"("RCP-T1": {"pid": "0e20"}, "RCP-NOPID": {"pid": "0000"}, "RCP-GONE": {"pid": "0e99"})"));
  CRegistUsb list;
  std::vector<SUsbDevice> devices(3);
  const char* pids[] = {"0e21", "0e20", "0e20"};
  const char* serials[] = {"rcp-nopid", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    devices[i].pid = pids[i];
    devices[i].vid = "fff8";
    devices[i].serial = serials[i];
    devices[i].path = Path(std::string("vid_fff8&pid_") + pids[i], serials[i]);
  }
  list.SetDevices(devices);
  const struct {
    const char* text;
    bool valid;
    int device;  // index, -1 none
  } cases[] = {
      {"USB01:", true, 0},   {"usb2:", true, 1},    {"USB003:", true, 2}, {"USB3", true, 2},
      {"USB05:", true, 2},   {"USB999:", true, 2},  {"USB00:", false, -1}, {"USB000:", false, -1},
      {"USB0001:", false, -1}, {"USB:", false, -1}, {"USB", false, -1},   {"USBx:", false, -1},
      {"USB1:2", false, -1}, {"PID_0E21", true, 0}, {"0e20", true, 1},    {"pid_0e2", true, -1},
      {"RCP-T1", true, 1},   {"rcp-nopid", true, 0}, {"RCP-GONE", true, -1}, {"unknown", true, -1},
      {"", false, -1},
  };
  for (const auto& c : cases) {
    krv::usb::UsbResolution r = krv::usb::ResolveDescription(c.text, list, catalogue, -1);
    EXPECT_EQ(r.valid, c.valid) << c.text;
    EXPECT_EQ(r.path, c.device >= 0 ? devices[c.device].path : std::string()) << c.text;
  }
  // A path is taken as it is (lower case), present or not.
  std::string path = "\\\\?\\USB#VID_FFF8&PID_0E20#X#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  EXPECT_EQ(krv::usb::ResolveDescription(path, list, catalogue, -1).path, krv::usb::ToLowerAscii(path));
  // No device attached: USBnn: is valid and finds nothing yet.
  CRegistUsb none;
  krv::usb::UsbResolution r = krv::usb::ResolveDescription("USB01:", none, catalogue, -1);
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.path.empty());
  EXPECT_EQ(krv::usb::FirstOfJoined("a|b|c", -1), "a");
  EXPECT_EQ(krv::usb::FirstOfJoined("", -1), "");
}
