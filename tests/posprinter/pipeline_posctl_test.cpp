// Asynchronous printing driven by a posctl script against the virtual printer: OutputIDs,
// OutputComplete events in order, and the results of refused calls.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PosctlRunner.h"
#include "tests/posprinter/TestEnv.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using namespace krvtest;

TEST(PipelinePosctlTest, AsyncReceiptsCompleteInOrderAndRefusedCallsGiveTheirResults) {
  InstallOnce();
  krv::vprinter::VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  DeviceSpec d;
  d.name = "PipePosctl";
  d.tcpPort = vp.Port();
  WriteNetworkPrinter(d);
  auto r = RunPosctl({"-c", "open POSPrinter PipePosctl; claim 3000; enable; set AsyncMode 1"
                            "; call PrintNormal 2 \"first\\n\"; get OutputID"
                            "; call PrintNormal 2 \"second\\n\"; get OutputID"
                            "; wait OutputComplete; wait OutputComplete"
                            "; call CutPaper 101; call PrintNormal 1 \"journal\\n\"; set FlagWhenIdle 1"
                            "; wait StatusUpdate; wait StatusUpdate; wait StatusUpdate; get FlagWhenIdle"
                            "; close"});
  // Status events of the enable (paper, cover) come whenever they are delivered: left out.
  std::vector<std::string> lines;
  for (const std::string& l : Lines(r.out))
    if (l.rfind("event StatusUpdate 26", 0) != 0 && l.rfind("event StatusUpdate 12", 0) != 0) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "AsyncMode = 0",
                                             "PrintNormal = 0", "OutputID: 1", "PrintNormal = 0", "OutputID: 2",
                                             "event OutputComplete 1", "event OutputComplete 2", "CutPaper = 106",
                                             "PrintNormal = 106", "FlagWhenIdle = 0", "event StatusUpdate 1001",
                                             "FlagWhenIdle: 0", "Close = 0"}))
      << r.err;
  EXPECT_EQ(vp.GetCounters().textLines, 2u);
}

}  // namespace
