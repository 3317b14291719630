// The virtual printer as a USB printer: the fake sysfs device and usblp node it makes, the
// bytes that reach it through the node, unplugging and plugging in again, and the commands
// and options it refuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/vprinter/UsbTree.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

namespace fs = std::filesystem;
using krv::vprinter::VirtualPrinter;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class VPrinterUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/krv_vp_usb_XXXXXX";
    dir = ::mkdtemp(templ);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

}  // namespace

TEST_F(VPrinterUsbTest, MakesADeviceWithAPrinterInterfaceAndANodeToItsPty) {
  krv::vprinter::Options o;
  o.usbRoot = dir;
  o.usbId = "FFF8:0E20:SN 1";
  o.pty = true;
  VirtualPrinter printer(o);
  ASSERT_TRUE(printer.Start()) << printer.LastError();
  const fs::path dev = fs::path(dir) / "sys/bus/usb/devices/1-1";
  EXPECT_EQ(ReadFile(dev / "idVendor"), "FFF8\n");
  EXPECT_EQ(ReadFile(dev / "idProduct"), "0E20\n");
  EXPECT_EQ(ReadFile(dev / "serial"), "SN 1\n");
  EXPECT_EQ(ReadFile(fs::path(dir) / "sys/bus/usb/devices/1-1:1.0/bInterfaceClass"), "07\n");
  EXPECT_TRUE(fs::is_directory(fs::path(dir) / "sys/bus/usb/devices/1-1:1.0/usbmisc/lp0"));
  EXPECT_EQ(fs::read_symlink(fs::path(dir) / "dev/usb/lp0").string(), printer.PtyPath());

  // Bytes written to the node reach the printer.
  int fd = ::open((dir + "/dev/usb/lp0").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "HI\n", 3), 3);
  EXPECT_TRUE(printer.WaitUntil([](const krv::vprinter::Counters& c) { return c.bytesReceived >= 3; }, 10000));

  // Unplugged: node and device gone, the open descriptor hung up.
  ASSERT_EQ(printer.Execute("usb unplug"), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir) / "dev/usb/lp0")));
  EXPECT_FALSE(fs::exists(dev));
  char c;
  EXPECT_LE(::read(fd, &c, 1), 0);  // end of file or EIO, as a hung-up terminal gives
  EXPECT_EQ(::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
  EXPECT_EQ(printer.Execute("usb unplug"), "ok");  // already out: nothing to do
  // Plugged in again: the same bus port, the next node.
  ASSERT_EQ(printer.Execute("usb plug"), "ok");
  EXPECT_TRUE(fs::exists(dev / "idVendor"));
  EXPECT_EQ(fs::read_symlink(fs::path(dir) / "dev/usb/lp1").string(), printer.PtyPath());
  EXPECT_EQ(printer.Execute("usb sideways"), "error: bad argument \"sideways\" for usb");
  printer.Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(dir) / "dev/usb/lp1")));
  EXPECT_FALSE(fs::exists(dev));
}

TEST_F(VPrinterUsbTest, RefusesBadIdsAndUsbCommandsWithoutUsb) {
  krv::vprinter::Options o;
  o.usbRoot = dir;
  o.usbId = "fff8:e20";
  o.pty = true;
  VirtualPrinter bad(o);
  EXPECT_FALSE(bad.Start());
  EXPECT_NE(bad.LastError().find("bad USB id"), std::string::npos);
  krv::vprinter::Options plain;
  plain.pty = true;
  VirtualPrinter pty(plain);
  ASSERT_TRUE(pty.Start()) << pty.LastError();
  EXPECT_EQ(pty.Execute("usb unplug"), "error: usb needs --usb-root");
  krv::vprinter::UsbId id;
  EXPECT_TRUE(krv::vprinter::ParseUsbId("fff8:0e20:a:b#c", &id));
  EXPECT_EQ(id.serial, "a:b#c");
  for (const char* text : {"", "fff8", "fff8:0e20x", "fff8-0e20", "gff8:0e20"})
    EXPECT_FALSE(krv::vprinter::ParseUsbId(text, &id)) << text;
}
