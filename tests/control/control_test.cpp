// Control objects driving a real service library (the fake service, registered by its
// DllRegisterServer in a temporary OPOS_ROOT and created by programmatic identifier).
#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlTestEnv.h"
#include "control/OposControl.h"
#include "platform/Registry.h"

using namespace krv::opos;
using krvtest::TempOposRoot;

namespace {

// Events as the application saw them, with the thread they arrived on.
class Recorder {
 public:
  // Records the calling thread alongside the text, so tests can count how many distinct threads
  // delivered events; notify_all wakes every WaitFor blocked on the condition.
  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(text));
    m_threads.insert(std::this_thread::get_id());
    m_cv.notify_all();
  }
  // The count is the total number of events recorded so far, not new ones since the call; returns
  // false if that total is not reached within timeoutMs. Spurious wakeups are absorbed by the
  // predicate, which is checked under the same lock Add uses.
  bool WaitFor(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_events.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can compare it while handlers may still be
  // adding.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_events;
  // A set, so repeated events from one thread collapse to one entry and size() equals the number
  // of distinct delivering threads.
  std::set<std::thread::id> m_threads;
};

// Each handler captures the recorder by reference, so the recorder must outlive any event delivery
// to the control object given these handlers.
ControlEvents Recording(Recorder& r) {
  ControlEvents e;
  e.statusUpdateEvent = [&r](LONG s) { r.Add("StatusUpdate " + std::to_string(s)); };
  e.outputCompleteEvent = [&r](LONG id) { r.Add("OutputComplete " + std::to_string(id)); };
  // Records the response value as it arrives and leaves it unchanged, so the service gets back
  // whatever default it passed in; the last number in an "Error" line is that incoming value.
  e.errorEvent = [&r](LONG rc, LONG ext, LONG locus, LONG& resp) {
    r.Add("Error " + std::to_string(rc) + " " + std::to_string(ext) + " " + std::to_string(locus) + " " +
          std::to_string(resp));
  };
  // Only the event number and data are recorded; data and text are returned to the service
  // unmodified.
  e.directIOEvent = [&r](LONG n, LONG& data, std::u16string& text) {
    r.Add("DirectIO " + std::to_string(n) + " " + std::to_string(data));
  };
  return e;
}

// Both devices use the fake service's identifier, one under POSPrinter and one under CashDrawer,
// so the same service library can be opened through either control class.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.DefineDevice(u"POSPrinter", u"Fake1", krvtest::kFakeProgId);
    root.DefineDevice(u"CashDrawer", u"Drawer1", krvtest::kFakeProgId);
  }
  TempOposRoot root;
};

// ---- what the control objects know without a service ----

struct KnownProperty {
  DeviceClass cls;
  const char16_t* name;
  LONG index;
  PropType type;
};

// For each row, the name lookup must give the expected index and type, and the index lookup must
// return the very same table entry (pointer equality), not just an equal one.
TEST(ControlPropertyTable, KnowsOposIndexesAndTypes) {
  const KnownProperty cases[] = {
      {DeviceClass::POSPrinter, u"Claimed", 1, PropType::Bool},
      {DeviceClass::POSPrinter, u"DeviceEnabled", 3, PropType::Bool},
      {DeviceClass::POSPrinter, u"ResultCodeExtended", 7, PropType::Number},
      {DeviceClass::POSPrinter, u"CapPowerReporting", 501, PropType::Number},
      {DeviceClass::POSPrinter, u"CheckHealthText", 1000001, PropType::String},
      {DeviceClass::POSPrinter, u"ServiceObjectDescription", 1000004, PropType::String},
      {DeviceClass::POSPrinter, u"AsyncMode", 8001, PropType::Bool},
      {DeviceClass::POSPrinter, u"RecLineChars", 8016, PropType::Number},
      {DeviceClass::POSPrinter, u"ErrorLevel", 8035, PropType::Number},
      {DeviceClass::POSPrinter, u"PageModeVerticalPosition", 8050, PropType::Number},
      {DeviceClass::POSPrinter, u"CapRecPresent", 8527, PropType::Bool},
      {DeviceClass::POSPrinter, u"CapCharacterSet", 8548, PropType::Number},
      {DeviceClass::POSPrinter, u"CapSlpRuledLine", 8563, PropType::Number},
      {DeviceClass::POSPrinter, u"ErrorString", 1008005, PropType::String},
      {DeviceClass::POSPrinter, u"PageModePrintArea", 1008012, PropType::String},
      {DeviceClass::CashDrawer, u"DrawerOpened", 1001, PropType::Bool},
      {DeviceClass::CashDrawer, u"CapStatusMultiDrawerDetect", 1502, PropType::Bool},
      {DeviceClass::LineDisplay, u"CharacterSet", 5001, PropType::Number},
      {DeviceClass::LineDisplay, u"ScreenMode", 5025, PropType::Number},
      {DeviceClass::LineDisplay, u"CapScreenMode", 5515, PropType::Bool},
      {DeviceClass::LineDisplay, u"ScreenModeList", 1005003, PropType::String},
      {DeviceClass::MSR, u"TracksToRead", 7004, PropType::Number},
      {DeviceClass::MSR, u"CapWritableTracks", 7505, PropType::Number},
      {DeviceClass::MSR, u"Track4Data", 1007014, PropType::String},
  };
  for (const KnownProperty& c : cases) {
    const PropertyInfo* p = FindProperty(c.cls, c.name);
    // ASSERT ends the test at the first unknown name; the message narrows the name one code unit
    // per char, which is enough for these ASCII names.
    ASSERT_NE(p, nullptr) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(p->index, c.index);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(FindPropertyByIndex(c.cls, c.index), p);
  }
  // Names are case-insensitive; a property of another class is unknown.
  EXPECT_EQ(FindProperty(DeviceClass::POSPrinter, u"reclinechars"), FindProperty(DeviceClass::POSPrinter, u"RecLineChars"));
  EXPECT_EQ(FindProperty(DeviceClass::CashDrawer, u"RecLineChars"), nullptr);
}

// Properties and methods share one name set and one dispatch-id set, so a method may not share a
// name or dispatch id with a property of the same class.
TEST(ControlPropertyTable, NamesIndexesAndDispatchIdsAreUniquePerClass) {
  for (DeviceClass c : {DeviceClass::POSPrinter, DeviceClass::CashDrawer, DeviceClass::LineDisplay, DeviceClass::MSR}) {
    std::set<std::u16string> names;
    std::set<LONG> indexes;
    std::set<DISPID> ids;
    for (const PropertyInfo& p : ClassProperties(c)) {
      EXPECT_TRUE(names.insert(krv::DispNameKey(p.name)).second);
      // Entries with index 0 are left out of the index check, so several of them may carry 0.
      if (p.index) {
        EXPECT_TRUE(indexes.insert(p.index).second);
      }
      EXPECT_TRUE(ids.insert(p.dispId).second);
    }
    for (const MethodInfo& m : ClassMethods(c)) {
      EXPECT_TRUE(names.insert(krv::DispNameKey(m.name)).second);
      EXPECT_TRUE(ids.insert(m.dispId).second);
    }
  }
}

// Each fixed name may be a method or a property; the check uses the method's id when the method
// table has the name, otherwise the property's.
TEST(ControlPropertyTable, FixedDispatchIdsAndClassIds) {
  const struct {
    const char16_t* name;
    DISPID id;
  } fixed[] = {{u"Open", 37}, {u"ClaimDevice", 32}, {u"DeviceEnabled", 17}, {u"CheckHealth", 31},
               {u"ReleaseDevice", 38}, {u"Close", 35}, {u"PowerNotify", 20}};
  for (DeviceClass c : {DeviceClass::POSPrinter, DeviceClass::CashDrawer, DeviceClass::LineDisplay, DeviceClass::MSR}) {
    for (const auto& f : fixed) {
      const MethodInfo* m = FindMethod(c, f.name);
      const PropertyInfo* p = FindProperty(c, f.name);
      EXPECT_EQ(m ? m->dispId : p->dispId, f.id);
    }
  }
  // Dispatch ids 105 and 106 are checked only by type here; the dispatch test below sets 106 and
  // reads the result back as FlagWhenIdle.
  EXPECT_EQ(FindPropertyByDispId(DeviceClass::POSPrinter, 105)->type, PropType::String);
  EXPECT_EQ(FindPropertyByDispId(DeviceClass::POSPrinter, 106)->type, PropType::Bool);
  EXPECT_EQ(krv::GuidToStringA(ControlClassId(DeviceClass::POSPrinter)), "{CCB90152-B81E-11D2-AB74-0040054C3719}");
  EXPECT_EQ(krv::GuidToStringA(ControlClassId(DeviceClass::CashDrawer)), "{CCB90042-B81E-11D2-AB74-0040054C3719}");
  EXPECT_EQ(krv::GuidToStringA(ControlClassId(DeviceClass::LineDisplay)), "{CCB90102-B81E-11D2-AB74-0040054C3719}");
  EXPECT_EQ(krv::GuidToStringA(ControlClassId(DeviceClass::MSR)), "{CCB90122-B81E-11D2-AB74-0040054C3719}");
}

// ---- open through the registry ----

TEST_F(ControlTest, OpenFindsTheServiceThroughTheRegistryAndForwardsProperties) {
  // Walks the whole open, claim, enable, property and print path through the registry entry
  // created in SetUp.
  CPosPrinterControl ptr;
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  EXPECT_EQ(ptr.GetOpenResult(), 0);
  EXPECT_TRUE(ptr.IsOpen());
  EXPECT_EQ(ptr.GetDeviceName(), u"Fake1");
  EXPECT_EQ(ptr.GetServiceObjectDescription(), u"Fake service object");
  EXPECT_EQ(ptr.GetServiceObjectVersion(), 1014001);
  EXPECT_EQ(ptr.GetState(), OPOS_S_IDLE);
  EXPECT_EQ(ptr.ClaimDevice(1000), OPOS_SUCCESS);
  // SetDeviceEnabled returns nothing, so its outcome is read from ResultCode afterwards.
  ptr.SetDeviceEnabled(true);
  EXPECT_EQ(ptr.GetResultCode(), 0);
  EXPECT_TRUE(ptr.GetDeviceEnabled());
  ptr.SetRecLineChars(42);
  EXPECT_EQ(ptr.GetRecLineChars(), 42);
  CVariant v;
  // The generic by-name access resolves the name case-insensitively and returns a typed variant:
  // VT_I4 for numbers and VT_BOOL for booleans.
  ASSERT_EQ(ptr.GetProperty(u"reclinechars", &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
  ASSERT_EQ(ptr.GetProperty(u"Claimed", &v), S_OK);
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  EXPECT_EQ(ptr.SetProperty(u"FontTypefaceList", CVariant(u"Font A")), S_OK);
  // The property set by name is read back by its index 1008006, which shows both lookups reach the
  // same property.
  EXPECT_EQ(ptr.GetPropertyString(1008006), u"Font A");
  EXPECT_EQ(ptr.GetProperty(u"NoSuchProperty", &v), DISP_E_UNKNOWNNAME);
  // A property kept by the control object itself cannot be written through the generic setter,
  // which answers E_ACCESSDENIED.
  EXPECT_EQ(ptr.SetProperty(u"ControlObjectVersion", CVariant(int32_t{1})), E_ACCESSDENIED);
  EXPECT_EQ(ptr.PrintNormal(2, u"hello"), OPOS_SUCCESS);
  // The fake service answers index 1999999 with the text it last printed, which shows
  // PrintNormal's text reached the service.
  EXPECT_EQ(ptr.GetPropertyString(1999999), u"hello");
  EXPECT_EQ(ptr.Close(), OPOS_SUCCESS);
  EXPECT_FALSE(ptr.IsOpen());
}

TEST_F(ControlTest, OpenFailuresGiveResultCodeAndOpenResult) {
  root.DefineDevice(u"POSPrinter", u"NoProgId", u"");
  root.DefineDevice(u"POSPrinter", u"Unregistered", u"KrvTest.NotThere.1");
  root.DefineDevice(u"POSPrinter", u"Incomplete", krvtest::kIncompleteProgId);
  root.DefineDevice(u"POSPrinter", u"Broken", krvtest::kFakeProgId);
  // Bad names such as "Missing", "..", or a path through the class key all fail as REGBADNAME.
  // Broken uses the same identifier as Fake1, so its failure comes from the service's own open and
  // carries the service's extended code 5.
  const struct {
    const char16_t* name;
    LONG rc, openResult, rcEx;
  } cases[] = {
      {u"Missing", OPOS_E_NOEXIST, OPOS_OR_REGBADNAME, 0},
      {u"..", OPOS_E_NOEXIST, OPOS_OR_REGBADNAME, 0},
      {u"POSPrinter\\Fake1", OPOS_E_NOEXIST, OPOS_OR_REGBADNAME, 0},
      {u"NoProgId", OPOS_E_NOEXIST, OPOS_OR_REGPROGID, 0},
      {u"Unregistered", OPOS_E_NOSERVICE, OPOS_OR_CREATE, 0},
      {u"Incomplete", OPOS_E_NOSERVICE, OPOS_OR_BADIF, 0},
      {u"Broken", OPOS_E_FAILURE, OPOS_OR_FAILEDOPEN, 5},
  };
  for (const auto& c : cases) {
    // A fresh control object for each case, so a failed open's codes from one case cannot leak
    // into the next.
    CPosPrinterControl ptr;
    EXPECT_EQ(ptr.Open(c.name), c.rc);
    EXPECT_EQ(ptr.GetOpenResult(), c.openResult);
    EXPECT_EQ(ptr.GetResultCode(), c.rc);
    EXPECT_EQ(ptr.GetResultCodeExtended(), c.rcEx);
    EXPECT_FALSE(ptr.IsOpen());
    EXPECT_EQ(ptr.GetState(), OPOS_S_CLOSED);
  }
  // The same name under another class is another device.
  CCashDrawerControl drawer;
  // Device names are looked up under the control's own class key, and Fake1 exists only under
  // POSPrinter.
  EXPECT_EQ(drawer.Open(u"Fake1"), OPOS_E_NOEXIST);
}

TEST_F(ControlTest, AnAliasOpensTheKeyItNamesAndTheServiceGetsTheKeyName) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string cls = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter";
  // A string value on the class key acts as an alias naming a device key under the same class.
  reg.SetString(cls, u"Front", u"Fake1");
  reg.SetString(cls, u"Chain", u"Front");   // an alias of an alias is not followed
  reg.SetString(cls, u"Escape", u"..\\CashDrawer\\Drawer1");
  {
    CPosPrinterControl ptr;
    // The alias is matched case-insensitively, since "front" finds the value "Front".
    ASSERT_EQ(ptr.Open(u"front"), OPOS_SUCCESS);
    EXPECT_EQ(ptr.Close(), OPOS_SUCCESS);
  }
  // The fake service logs each OpenService call with the name it received; the log shows it gets
  // the key name Fake1, never the alias.
  std::ifstream log(root.Path() + "/fake-service.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("OpenService Fake1"), std::string::npos) << text;
  EXPECT_EQ(text.find("OpenService front"), std::string::npos) << text;
  // Chain is an alias of an alias, Escape points outside the class key, and Nowhere does not
  // exist; all three are treated like an unknown name.
  for (const char16_t* name : {u"Chain", u"Escape", u"Nowhere"}) {
    CPosPrinterControl ptr;
    EXPECT_EQ(ptr.Open(name), OPOS_E_NOEXIST);
    EXPECT_EQ(ptr.GetOpenResult(), OPOS_OR_REGBADNAME);
  }
}

TEST_F(ControlTest, ClosedControlAnswersClosedAndOpenTwiceIsIllegal) {
  CPosPrinterControl ptr;
  // A closed control answers OPOS_E_CLOSED both as the return value and through ResultCode.
  EXPECT_EQ(ptr.ClaimDevice(0), OPOS_E_CLOSED);
  EXPECT_EQ(ptr.Close(), OPOS_E_CLOSED);
  EXPECT_EQ(ptr.GetResultCode(), OPOS_E_CLOSED);
  EXPECT_EQ(ptr.GetDeviceName(), u"");
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  // A second Open fails with ALREADYOPEN but leaves the first session open.
  EXPECT_EQ(ptr.Open(u"Fake1"), OPOS_E_ILLEGAL);
  EXPECT_EQ(ptr.GetOpenResult(), OPOS_OR_ALREADYOPEN);
  EXPECT_TRUE(ptr.IsOpen());
  EXPECT_EQ(ptr.Close(), OPOS_SUCCESS);
}

TEST_F(ControlTest, ByReferenceArgumentsAreWrittenBack) {
  CPosPrinterControl ptr;
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  LONG data = 21;
  // A non-ASCII character checks that the UTF-16 text survives the round trip to the service and
  // back.
  std::u16string text = u"x\u00e9";
  // With command 5 the fake service doubles data (21 becomes 42) and prefixes the text with
  // "echo:".
  EXPECT_EQ(ptr.DirectIO(5, &data, &text), OPOS_SUCCESS);
  EXPECT_EQ(data, 42);
  EXPECT_EQ(text, u"echo:x\u00e9");
  // The same through the generic by-name call.
  LONG n = 4;
  BSTR s = SysAllocString(u"ab");
  // The order is command, then by-reference data, then by-reference string; the test still owns s
  // and frees whatever string it holds after the call.
  std::vector<CVariant> args{CVariant(int32_t{5}), CVariant::ByRef(&n), CVariant::ByRef(&s)};
  LONG rc = -1;
  EXPECT_EQ(ptr.Invoke(u"directio", args, &rc), S_OK);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(krv::BstrToU16(s), u"echo:ab");
  SysFreeString(s);
  std::vector<CVariant> none;
  EXPECT_EQ(ptr.Invoke(u"NoSuchMethod", none, &rc), DISP_E_UNKNOWNNAME);
  // OpenService belongs to the service interface, not to the control's methods, so the by-name
  // call does not reach it.
  EXPECT_EQ(ptr.Invoke(u"OpenService", none, &rc), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ptr.Close(), OPOS_SUCCESS);
}

// ---- events ----

TEST_F(ControlTest, EventsArriveInOrderOnTheDefaultApartmentThread) {
  Recorder rec;
  CPosPrinterControl ptr;
  ptr.SetEvents(Recording(rec));
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  LONG n = 50;
  // Command 8 with n = 50 makes the fake service fire 50 StatusUpdates, then an Error, then
  // OutputComplete 99, for 52 events in all.
  ASSERT_EQ(ptr.DirectIO(8, &n, nullptr), OPOS_SUCCESS);
  ASSERT_TRUE(rec.WaitFor(52));
  std::vector<std::string> expected;
  for (int i = 1; i <= 50; ++i) expected.push_back("StatusUpdate " + std::to_string(i));
  expected.push_back("Error 111 0 2 12");
  expected.push_back("OutputComplete 99");
  EXPECT_EQ(rec.Events(), expected);
  const auto threads = rec.Threads();
  // All events arrive on one thread, and it is not the test's thread: delivery goes through the
  // default apartment.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_TRUE(ptr.GetApartment() == krv::Apartment::Default());
  EXPECT_EQ(ptr.Close(), OPOS_SUCCESS);
}

// Command 1 with n = 10 gives ten StatusUpdates per control, so 20 events in all; one thread
// serves both control objects.
TEST_F(ControlTest, EventsOfSeveralControlObjectsShareOneThread) {
  Recorder rec;
  CPosPrinterControl ptr;
  CCashDrawerControl drawer;
  ptr.SetEvents(Recording(rec));
  drawer.SetEvents(Recording(rec));
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  ASSERT_EQ(drawer.Open(u"Drawer1"), OPOS_SUCCESS);
  LONG n = 10;
  ptr.DirectIO(1, &n, nullptr);
  drawer.DirectIO(1, &n, nullptr);
  ASSERT_TRUE(rec.WaitFor(20));
  EXPECT_EQ(rec.Threads().size(), 1u);
  ptr.Close();
  drawer.Close();
}

TEST_F(ControlTest, ErrorAnswerAndDirectIOEventValuesGoBackToTheService) {
  const struct {
    bool answer;
    LONG expected;
  } cases[] = {{false, OPOS_ER_CLEAR}, {true, OPOS_ER_RETRY}};
  for (const auto& c : cases) {
    Recorder rec;
    CPosPrinterControl ptr;
    ControlEvents e = Recording(rec);
    e.errorEvent = [&rec, answer = c.answer](LONG, LONG, LONG, LONG& resp) {
      if (answer) resp = OPOS_ER_RETRY;
      rec.Add("Error");
    };
    // The service expects the handler's changes back: data becomes the event number times ten, and
    // command 7 later reads 40, i.e. event number 4.
    e.directIOEvent = [&rec](LONG n, LONG& data, std::u16string& text) {
      EXPECT_EQ(data, 7);
      EXPECT_EQ(text, u"seven");
      data = n * 10;
      text = u"answered";
      rec.Add("DirectIO");
    };
    ptr.SetEvents(e);
    ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
    LONG x = 3;
    ptr.DirectIO(2, &x, nullptr);
    x = 4;
    ptr.DirectIO(4, &x, nullptr);
    x = 1;
    ptr.DirectIO(3, &x, nullptr);  // an OutputComplete behind them: both were answered before it
    // Three events: the Error, the DirectIO event and the OutputComplete queued behind them.
    ASSERT_TRUE(rec.WaitFor(3));
    LONG answer = 0;
    // Command 6 returns the response the Error handler left for the service.
    ptr.DirectIO(6, &answer, nullptr);
    EXPECT_EQ(answer, c.expected);
    LONG data = 0;
    std::u16string text;
    ptr.DirectIO(7, &data, &text);
    EXPECT_EQ(data, 40);
    EXPECT_EQ(text, u"answered");
    ptr.Close();
  }
}

// The expected state numbers in the event list are GetState as read inside each handler, while the
// service is still running the command.
TEST_F(ControlTest, HandlersMayCallBackIntoTheirControlObject) {
  Recorder rec;
  CPosPrinterControl ptr;
  ControlEvents e;
  e.statusUpdateEvent = [&](LONG s) {
    // A property read from a StatusUpdate handler.
    rec.Add("StatusUpdate " + std::to_string(s) + " " + (ptr.GetDeviceName() == u"Fake1" ? "Fake1" : "?") + " state " +
            std::to_string(ptr.GetState()));
  };
  e.errorEvent = [&](LONG, LONG, LONG, LONG& resp) {
    // ClearOutput and Close from an Error handler.
    rec.Add("Error state " + std::to_string(ptr.GetState()));
    // ClearOutput and Close called from inside the Error handler both return 0.
    rec.Add("ClearOutput " + std::to_string(ptr.ClearOutput()));
    rec.Add("Close " + std::to_string(ptr.Close()));
    resp = OPOS_ER_CLEAR;
  };
  e.outputCompleteEvent = [&](LONG id) { rec.Add("OutputComplete " + std::to_string(id)); };
  ptr.SetEvents(e);
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  LONG n = 2;
  ASSERT_EQ(ptr.DirectIO(8, &n, nullptr), OPOS_SUCCESS);
  // Five entries: two StatusUpdates plus the three the Error handler adds; the OutputComplete that
  // would follow must not arrive after Close.
  ASSERT_TRUE(rec.WaitFor(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing may follow the Close
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"StatusUpdate 1 Fake1 state 2", "StatusUpdate 2 Fake1 state 2",
                                                    "Error state 4", "ClearOutput 0", "Close 0"}));
  // Close from the handler left the object closed but reusable, as the reopen below shows.
  EXPECT_FALSE(ptr.IsOpen());
  // The control object is usable again.
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  EXPECT_EQ(ptr.Close(), OPOS_SUCCESS);
}

TEST_F(ControlTest, AnApplicationThreadMayBeTheApartmentAndPumpIt) {
  std::vector<std::string> seen;
  std::thread app([&] {
    // The control object created after this call on this thread uses this thread's apartment
    // instead of the default one.
    auto apt = krv::Apartment::CreateForCurrentThread();
    CPosPrinterControl ptr;
    EXPECT_TRUE(ptr.GetApartment() == apt);
    ControlEvents e;
    const auto self = std::this_thread::get_id();
    e.statusUpdateEvent = [&](LONG s) {
      EXPECT_EQ(std::this_thread::get_id(), self);
      // seen is touched only on the app thread and read only after join, so it needs no lock.
      seen.push_back("StatusUpdate " + std::to_string(s));
    };
    ptr.SetEvents(e);
    ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
    LONG n = 3;
    ptr.DirectIO(1, &n, nullptr);
    // Nothing arrives while the thread does not pump.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(seen.empty());
    // Queued events are delivered only while this thread pumps; it stops at three events or after
    // 5000 ms.
    apt->PumpUntil([&] { return seen.size() >= 3; }, 5000);
    ptr.Close();
    // The control is closed before the apartment it delivers through.
    apt->Close();
  });
  app.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"StatusUpdate 1", "StatusUpdate 2", "StatusUpdate 3"}));
}

TEST_F(ControlTest, FrozenEventsAreDeliveredAfterUnfreezing) {
  Recorder rec;
  CPosPrinterControl ptr;
  ptr.SetEvents(Recording(rec));
  ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  ptr.SetFreezeEvents(true);
  LONG n = 2;
  ptr.DirectIO(1, &n, nullptr);
  // While events are frozen nothing arrives; the 100 ms wait must time out.
  EXPECT_FALSE(rec.WaitFor(1, 100));
  ptr.SetFreezeEvents(false);
  // Unfreezing delivers both held StatusUpdates.
  ASSERT_TRUE(rec.WaitFor(2));
  ptr.Close();
}

// ---- the control object's own IDispatch ----

TEST_F(ControlTest, DispatchWithFixedIdentifiersDrivesTheDevice) {
  CPosPrinterControl ptr;
  CComPtr<IDispatch> disp;
  disp.Attach(ptr.GetIDispatch());
  CDispatchDriver d;
  d.AttachDispatch(disp);
  CVariant r;
  // The ids come from the fixed table above: 37 Open, 32 ClaimDevice, 17 DeviceEnabled, 31
  // CheckHealth, 38 ReleaseDevice, 35 Close, 20 PowerNotify.
  ASSERT_EQ(d.InvokeMethod(37, {CVariant(u"Fake1")}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  ASSERT_EQ(d.InvokeMethod(32, {CVariant(int32_t{500})}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  ASSERT_EQ(d.SetProperty(17, CVariant(true)), S_OK);
  ASSERT_EQ(d.GetProperty(17, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  ASSERT_EQ(d.SetProperty(106, CVariant(true)), S_OK);
  EXPECT_TRUE(ptr.GetFlagWhenIdle());
  ASSERT_EQ(d.SetProperty(20, CVariant(int32_t{1})), S_OK);
  EXPECT_EQ(ptr.GetPowerNotify(), 1);
  ASSERT_EQ(d.GetProperty(105, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  ASSERT_EQ(d.InvokeMethod(31, {CVariant(int32_t{3})}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(ptr.GetCheckHealthText(), u"Internal HCheck: Successful");
  EXPECT_EQ(d.GetIdOfName(u"deviceENABLED"), 17);
  // PrintNormal is not among the fixed ids; only a positive id is required.
  EXPECT_EQ(d.GetIdOfName(u"PrintNormal") > 0, true);
  ASSERT_EQ(d.CallByName(u"PrintNormal", {CVariant(int32_t{2}), CVariant(u"by name")}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  // By-reference arguments pass through the control object to the service and back.
  LONG n = 8;
  BSTR s = SysAllocString(u"z");
  // Command 5 doubles 8 to 16 and echoes the string, through the dispatch interface into the
  // control and on to the service.
  ASSERT_EQ(d.CallByName(u"DirectIO", {CVariant(int32_t{5}), CVariant::ByRef(&n), CVariant::ByRef(&s)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(krv::BstrToU16(s), u"echo:z");
  SysFreeString(s);
  // Disables, then releases, then closes, in the order the device expects.
  ASSERT_EQ(d.SetProperty(17, CVariant(false)), S_OK);
  ASSERT_EQ(d.InvokeMethod(38, {}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  ASSERT_EQ(d.InvokeMethod(35, {}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_FALSE(ptr.IsOpen());
}

TEST_F(ControlTest, DispatchOutlivingItsControlObjectFailsCleanly) {
  CComPtr<IDispatch> disp;
  {
    CPosPrinterControl ptr;
    // The dispatch pointer keeps its own reference, so it outlives the control object.
    disp.Attach(ptr.GetIDispatch());
    ASSERT_EQ(ptr.Open(u"Fake1"), OPOS_SUCCESS);
  }  // destroyed while open: closes the service
  CDispatchDriver d;
  d.AttachDispatch(disp);
  CVariant r;
  // Calls on the orphaned dispatch interface return E_UNEXPECTED.
  EXPECT_EQ(d.InvokeMethod(35, {}, &r), E_UNEXPECTED);
}

}  // namespace
