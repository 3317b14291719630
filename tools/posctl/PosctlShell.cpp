// PosctlShell.cpp — the posctl commands.
#include "PosctlShell.h"

#include "DeviceCheck.h"
#include "platform/ApartmentDialog.h"
#include "platform/Registry.h"
#include "platform/ScriptedDialogProvider.h"

#include <algorithm>

namespace krv::posctl {

using namespace krv::opos;

namespace {

constexpr uint32_t kDefaultWaitMs = 10000;

std::u16string Lower(std::u16string_view s) { return krv::DispNameKey(s); }

bool Is(const Token& t, std::u16string_view word) { return !t.quoted && !t.byRef && krv::DispNameEquals(t.text, word); }

std::string VariantText(const VARIANT& v) {
  if (v.vt == VT_BSTR) return Quote(krv::BstrToU16(v.bstrVal));
  if (v.vt == VT_BOOL) return v.boolVal != VARIANT_FALSE ? "1" : "0";
  if (v.vt == VT_EMPTY) return "0";
  CVariant t;
  if (FAILED(VariantChangeType(&t, &v, 0, VT_I4))) return "?";
  return std::to_string(t.lVal);
}

}  // namespace

CPosctlShell::CPosctlShell(std::shared_ptr<Apartment> apartment, FILE* out, FILE* err)
    : m_apartment(std::move(apartment)), m_out(out), m_err(err) {}

CPosctlShell::~CPosctlShell() {
  CloseAll();
  if (m_dialogProvider) krv::SetDialogProvider(nullptr);
}

void CPosctlShell::Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), m_out);
  std::fputc('\n', m_out);
  std::fflush(m_out);
}

bool CPosctlShell::Malformed(const std::string& message) {
  std::fprintf(m_err, "posctl: line %d: %s\n", m_line, message.c_str());
  std::fflush(m_err);
  m_status = kMalformed;
  return false;
}

bool CPosctlShell::RunLine(std::string_view line, int lineNumber) {
  m_line = lineNumber;
  std::vector<Command> commands;
  std::string error;
  if (!SplitLine(line, &commands, &error)) return Malformed(error);
  for (const Command& cmd : commands) {
    if (!Execute(cmd)) return false;
    PumpPending();
  }
  return true;
}

void CPosctlShell::PumpPending() {
  while (m_apartment->Pump(0)) {
  }
}

void CPosctlShell::CloseAll() {
  for (Device& d : m_devices)
    if (d.control && d.control->IsOpen()) d.control->Close();
}

int CPosctlShell::OpenCount() const {
  int n = 0;
  for (const Device& d : m_devices)
    if (d.control && d.control->IsOpen()) ++n;
  return n;
}

std::optional<size_t> CPosctlShell::FindHandle(std::u16string_view handle) const {
  for (size_t i = 0; i < m_devices.size(); ++i)
    if (krv::DispNameEquals(m_devices[i].handle, handle)) return i;
  return std::nullopt;
}

COposControl* CPosctlShell::Current() { return m_current ? m_devices[*m_current].control.get() : nullptr; }

std::string CPosctlShell::ResultText(const std::string& name, LONG rc) {
  std::string s = name + " = " + std::to_string(rc);
  const LONG ext = Current()->GetResultCodeExtended();
  if (ext != 0) s += " (" + std::to_string(ext) + ")";
  if (rc != 0 && m_status == kOk) m_status = kFailed;
  return s;
}

void CPosctlShell::OnEvent(size_t device, EventType type, const std::string& text) {
  std::string line = "event " + text;
  if (OpenCount() > 1) line += " @" + ToUtf8(m_devices[device].handle);
  Print(line);
  m_pending.push_back({device, type});
}

bool CPosctlShell::Execute(const Command& cmd) {
  const Token& verb = cmd[0];
  if (verb.quoted || verb.byRef) return Malformed("a command must start with its name");
  const std::u16string v = Lower(verb.text);
  if (v == u"open") return DoOpen(cmd);
  if (v == u"use") return DoUse(cmd);
  if (v == u"close" || v == u"release" || v == u"enable" || v == u"disable" || v == u"claim")
    return DoSimple(ToUtf8(v), cmd);
  if (v == u"call") return DoCall(cmd);
  if (v == u"get") return DoGet(cmd);
  if (v == u"set") return DoSet(cmd);
  if (v == u"wait") return DoWait(cmd);
  if (v == u"errorresponse") return DoErrorResponse(cmd);
  if (v == u"sleep") return DoSleep(cmd);
  if (v == u"dialog") return DoDialog(cmd);
  return Malformed("unknown command \"" + ToUtf8(verb.text) + "\"");
}

bool CPosctlShell::DoOpen(const Command& cmd) {
  // open <DeviceClass> <LogicalDeviceName> [as <handle>]
  if (cmd.size() != 3 && cmd.size() != 5) return Malformed("usage: open <DeviceClass> <LogicalDeviceName> [as <handle>]");
  DeviceClass cls;
  if (cmd[1].quoted || cmd[1].byRef || !ParseDeviceClass(cmd[1].text, &cls))
    return Malformed("unknown device class \"" + ToUtf8(cmd[1].text) + "\" (POSPrinter, CashDrawer, LineDisplay, MSR)");
  if (cmd[2].byRef) return Malformed("a logical device name cannot be by reference");
  std::u16string handle(DeviceClassName(cls));
  if (cmd.size() == 5) {
    if (!Is(cmd[3], u"as")) return Malformed("expected \"as <handle>\"");
    if (cmd[4].byRef || cmd[4].text.empty()) return Malformed("bad handle");
    handle = cmd[4].text;
  }
  std::optional<size_t> slot = FindHandle(handle);
  if (slot && m_devices[*slot].control && m_devices[*slot].control->IsOpen())
    return Malformed("handle \"" + ToUtf8(handle) + "\" is in use");

  auto control = CreateControl(cls, m_apartment);
  const size_t index = slot ? *slot : m_devices.size();
  ControlEvents events;
  events.statusUpdateEvent = [this, index](LONG s) {
    OnEvent(index, EventType::StatusUpdate, "StatusUpdate " + std::to_string(s));
  };
  events.outputCompleteEvent = [this, index](LONG id) {
    OnEvent(index, EventType::OutputComplete, "OutputComplete " + std::to_string(id));
  };
  events.errorEvent = [this, index](LONG rc, LONG ext, LONG locus, LONG& response) {
    if (m_errorResponse) response = *m_errorResponse;
    OnEvent(index, EventType::Error,
            "Error " + std::to_string(rc) + " " + std::to_string(ext) + " " + std::to_string(locus) + " " +
                std::to_string(response));
  };
  events.directIOEvent = [this, index](LONG n, LONG& data, std::u16string& text) {
    OnEvent(index, EventType::DirectIO, "DirectIO " + std::to_string(n) + " " + std::to_string(data) + " " + Quote(text));
  };
  events.dataEvent = [this, index](LONG s) { OnEvent(index, EventType::Data, "Data " + std::to_string(s)); };
  control->SetEvents(std::move(events));
  if (slot) {
    // A closed device's handle is reused: its undelivered events go with it.
    std::erase_if(m_pending, [&](const Event& e) { return e.device == index; });
    m_devices[index].handle = handle;
    m_devices[index].control = std::move(control);
  } else {
    m_devices.push_back({handle, std::move(control)});
  }
  m_current = index;
  const LONG rc = Current()->Open(cmd[2].text);
  Print(ResultText("Open", rc));
  if (rc != 0) {
    // First aid: which value of the device's configuration makes the open fail.
    if (std::optional<krv::setup::DeviceCode> code = krv::setup::CodeFromName(ToUtf8(DeviceClassName(cls)))) {
      const std::string name = ToUtf8(cmd[2].text);
      const krv::setup::DeviceCheckReport report = krv::setup::CheckDevice(krv::Registry::Default(), *code, name);
      std::fprintf(m_err, "hint: %s", krv::setup::DeviceCheckText(report, *code, name).c_str());
      std::fflush(m_err);
    }
  }
  return true;
}

bool CPosctlShell::DoUse(const Command& cmd) {
  if (cmd.size() != 2 || cmd[1].byRef) return Malformed("usage: use <handle>");
  std::optional<size_t> slot = FindHandle(cmd[1].text);
  if (!slot) return Malformed("no device \"" + ToUtf8(cmd[1].text) + "\"");
  m_current = *slot;
  return true;
}

bool CPosctlShell::DoSimple(const std::string& verb, const Command& cmd) {
  const bool claim = verb == "claim";
  if (cmd.size() != (claim ? 2u : 1u)) return Malformed(claim ? "usage: claim <timeout>" : "usage: " + verb);
  COposControl* c = Current();
  if (!c) return Malformed("no device: open one first");
  if (claim) {
    std::optional<int32_t> timeout = ParseNumber(cmd[1]);
    if (!timeout || cmd[1].byRef) return Malformed("the timeout must be a number");
    Print(ResultText("ClaimDevice", c->ClaimDevice(*timeout)));
  } else if (verb == "close") {
    Print(ResultText("Close", c->Close()));
  } else if (verb == "release") {
    Print(ResultText("ReleaseDevice", c->ReleaseDevice()));
  } else {
    c->SetDeviceEnabled(verb == "enable");
    Print(ResultText("DeviceEnabled", c->GetResultCode()));
  }
  return true;
}

bool CPosctlShell::DoCall(const Command& cmd) {
  if (cmd.size() < 2 || cmd[1].quoted || cmd[1].byRef) return Malformed("usage: call <Method> [args...]");
  COposControl* c = Current();
  if (!c) return Malformed("no device: open one first");
  const size_t n = cmd.size() - 2;
  // Storage for by-reference arguments, sized once (the VARIANTs point into it) and kept
  // until the call has returned; the callee may replace a string, which is freed here.
  struct BstrSlots {
    std::vector<BSTR> v;
    ~BstrSlots() {
      for (BSTR b : v) SysFreeString(b);
    }
  } strings{std::vector<BSTR>(n, nullptr)};
  std::vector<LONG> numbers(n, 0);
  std::vector<CVariant> args;
  args.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Token& t = cmd[i + 2];
    if (t.quoted) {
      if (t.byRef) {
        strings.v[i] = krv::BstrFrom(t.text);
        args.push_back(CVariant::ByRef(&strings.v[i]));
      } else {
        args.emplace_back(std::u16string_view(t.text));
      }
      continue;
    }
    std::optional<int32_t> num = ParseNumber(t.text);
    if (!num)
      return Malformed("argument " + std::to_string(i + 1) + ": \"" + ToUtf8(t.text) +
                       "\" is neither a number nor a quoted string");
    if (t.byRef) {
      numbers[i] = *num;
      args.push_back(CVariant::ByRef(&numbers[i]));
    } else {
      args.emplace_back(int32_t{*num});
    }
  }

  const MethodInfo* known = FindMethod(c->Class(), cmd[1].text);
  const std::string name = ToUtf8(known ? known->name : std::u16string_view(cmd[1].text));
  CVariant result;
  const HRESULT hr = c->Invoke(cmd[1].text, args, &result);
  if (hr == DISP_E_UNKNOWNNAME) return Malformed("no entry point \"" + name + "\"");
  if (hr == DISP_E_BADPARAMCOUNT) return Malformed(name + ": wrong number of arguments");
  if (hr == DISP_E_TYPEMISMATCH) return Malformed(name + ": an argument has the wrong type");
  if (FAILED(hr)) return Malformed(name + ": the call failed");

  std::string line = name + " = " + VariantText(result);
  const LONG ext = c->GetResultCodeExtended();
  if (ext != 0) line += " (" + std::to_string(ext) + ")";
  // A result that is not a result code (a property read by name, say) is only printed.
  if (result.vt != VT_BSTR && VariantText(result) != "0" && m_status == kOk) m_status = kFailed;
  for (size_t i = 0; i < n; ++i) {
    const Token& t = cmd[i + 2];
    if (!t.byRef) continue;
    line += " " + std::to_string(i + 1) + "=" +
            (t.quoted ? Quote(krv::BstrToU16(strings.v[i])) : std::to_string(numbers[i]));
  }
  Print(line);
  return true;
}

bool CPosctlShell::DoGet(const Command& cmd) {
  if (cmd.size() != 2 || cmd[1].quoted || cmd[1].byRef) return Malformed("usage: get <Property>");
  COposControl* c = Current();
  if (!c) return Malformed("no device: open one first");
  const PropertyInfo* p = FindProperty(c->Class(), cmd[1].text);
  if (!p) return Malformed("no property \"" + ToUtf8(cmd[1].text) + "\" in class " + ToUtf8(c->ClassName()));
  CVariant v;
  c->GetProperty(p->name, &v);
  Print(ToUtf8(p->name) + ": " + VariantText(v));
  return true;
}

bool CPosctlShell::DoSet(const Command& cmd) {
  if (cmd.size() != 3 || cmd[1].quoted || cmd[1].byRef || cmd[2].byRef) return Malformed("usage: set <Property> <value>");
  COposControl* c = Current();
  if (!c) return Malformed("no device: open one first");
  const PropertyInfo* p = FindProperty(c->Class(), cmd[1].text);
  if (!p) return Malformed("no property \"" + ToUtf8(cmd[1].text) + "\" in class " + ToUtf8(c->ClassName()));
  if (p->index == 0) return Malformed(ToUtf8(p->name) + " is read-only");
  HRESULT hr;
  if (p->type == PropType::String) {
    if (!cmd[2].quoted) return Malformed(ToUtf8(p->name) + " takes a quoted string");
    hr = c->SetProperty(p->name, CVariant(std::u16string_view(cmd[2].text)));
  } else {
    std::optional<int32_t> num = ParseNumber(cmd[2]);
    if (!num) return Malformed(ToUtf8(p->name) + " takes a number");
    hr = p->type == PropType::Bool ? c->SetProperty(p->name, CVariant(*num != 0))
                                   : c->SetProperty(p->name, CVariant(int32_t{*num}));
  }
  if (FAILED(hr)) return Malformed(ToUtf8(p->name) + ": the value was refused");
  Print(ResultText(ToUtf8(p->name), c->GetResultCode()));
  return true;
}

bool CPosctlShell::TakeEvent(size_t device, EventType type) {
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->device == device && (type == EventType::Any || it->type == type)) {
      m_pending.erase(it);
      return true;
    }
  }
  return false;
}

bool CPosctlShell::DoWait(const Command& cmd) {
  if (cmd.size() < 2 || cmd.size() > 3) return Malformed("usage: wait <EventType>|any [timeout-ms]");
  EventType type;
  const std::u16string t = Lower(cmd[1].text);
  if (cmd[1].quoted || cmd[1].byRef) return Malformed("usage: wait <EventType>|any [timeout-ms]");
  if (t == u"statusupdate") type = EventType::StatusUpdate;
  else if (t == u"outputcomplete") type = EventType::OutputComplete;
  else if (t == u"error") type = EventType::Error;
  else if (t == u"directio") type = EventType::DirectIO;
  else if (t == u"data") type = EventType::Data;
  else if (t == u"any") type = EventType::Any;
  else return Malformed("unknown event type \"" + ToUtf8(cmd[1].text) + "\"");
  uint32_t timeout = kDefaultWaitMs;
  if (cmd.size() == 3) {
    std::optional<int32_t> ms = ParseNumber(cmd[2]);
    if (!ms || *ms < 0) return Malformed("the timeout must be a number of milliseconds");
    timeout = static_cast<uint32_t>(*ms);
  }
  if (!m_current) return Malformed("no device: open one first");
  const size_t device = *m_current;
  // An event delivered before the wait counts; otherwise deliver until one comes.
  bool got = TakeEvent(device, type);
  if (!got) got = m_apartment->PumpUntil([&] { return TakeEvent(device, type); }, timeout);
  if (!got) {
    Print("timeout");
    if (m_status == kOk) m_status = kFailed;
  }
  return true;
}

bool CPosctlShell::DoErrorResponse(const Command& cmd) {
  std::optional<int32_t> v = cmd.size() == 2 ? ParseNumber(cmd[1]) : std::nullopt;
  if (!v || (*v != OPOS_ER_RETRY && *v != OPOS_ER_CLEAR && *v != OPOS_ER_CONTINUEINPUT))
    return Malformed("usage: errorresponse <11|12|13>");
  m_errorResponse = *v;
  return true;
}

bool CPosctlShell::DoSleep(const Command& cmd) {
  std::optional<int32_t> ms = cmd.size() == 2 ? ParseNumber(cmd[1]) : std::nullopt;
  if (!ms || *ms < 0) return Malformed("usage: sleep <ms>");
  m_apartment->PumpUntil([] { return false; }, static_cast<uint32_t>(*ms));
  return true;
}

bool CPosctlShell::DoDialog(const Command& cmd) {
  // dialog "<script>" | dialog none
  if (cmd.size() != 2 || cmd[1].byRef) return Malformed("usage: dialog \"<script>\" | dialog none");
  if (!cmd[1].quoted && Is(cmd[1], u"none")) {
    krv::SetDialogProvider(nullptr);
    m_dialogProvider = false;
    return true;
  }
  if (!cmd[1].quoted) return Malformed("usage: dialog \"<script>\" | dialog none");
  const std::string script = ToUtf8(cmd[1].text);
  std::string error;
  if (!krv::CScriptedDialogProvider::Parse(script, &error)) return Malformed("dialog: " + error);
  krv::SetDialogProvider(std::make_shared<krv::CScriptedDialogProvider>(
      script, 30000, [this](const std::string& line) { Print("dialog " + line); }));
  m_dialogProvider = true;
  return true;
}

const char* HelpText() {
  return R"(posctl — drive OPOS logical devices through their control objects

Usage:
  posctl -c 'command; command ...'
  posctl SCRIPT-FILE
  posctl < SCRIPT            (commands from standard input)
  posctl --help

One command per line; ";" outside quotes also separates commands; "#" outside quotes starts
a comment. Command, property, method and event names are case-insensitive. Text is UTF-8 in
and out. Configuration comes from $OPOS_ROOT (default /var/lib/opos).

Commands:
  open <DeviceClass> <LogicalDeviceName> [as <handle>]
        Creates a control object (POSPrinter, CashDrawer, LineDisplay or MSR) and calls Open.
        The handle (default: the device class) names it; later commands go to the most
        recently opened or used device. Names with spaces are quoted.
  use <handle>                 switch to another opened device
  close                        Close
  claim <timeout>              ClaimDevice(timeout)
  release                      ReleaseDevice
  enable | disable             DeviceEnabled = true | false
  call <Method> [args...]      any entry point by name. Numbers are decimal (negative allowed);
                               strings are in double quotes with the escapes \n \r \t \\ \" and
                               \xHH (exactly two hex digits, a character 0-255). A by-reference
                               argument is written &<initial value>, e.g. &0 or &"".
  get <Property>               read a property by its OPOS name
  set <Property> <value>       write it (a number, 0/1 for booleans, a quoted string)
  wait <EventType> [timeout-ms]
        Takes the next StatusUpdate, OutputComplete, Error, DirectIO (or Data) event of the
        current device not yet taken by an earlier wait, including one that arrived before the
        wait (default timeout 10000 ms). "wait any [timeout-ms]" takes the next event of any type.
  errorresponse <11|12|13>     the answer given to every following Error event (retry, clear,
                               continue input); until then the service's proposed answer stays
  sleep <ms>                   wait, delivering events
  dialog "<script>" | none     answer the dialogs of the devices (CheckHealth level 3) by a
                               script instead of a user: steps "press <id>", "wait <id> <text>"
                               (until the item shows the text), "close", separated by ";"
                               inside the quotes. Prints "dialog show ...", "dialog item ...",
                               "dialog text ...", "dialog check ..." and "dialog hide <result>"
                               as the dialog goes. "none": no dialogs (the devices' fallback).

Output (one line per result and per event, flushed at once):
  <Method> = <ResultCode>[ (<ResultCodeExtended>)][ <n>=<value>...]
        for call; <n> is the position (from 1) of each by-reference argument, with the value
        the service left in it. The shortcuts print under the OPOS names: Open = 0,
        ClaimDevice = 0, DeviceEnabled = 0, ReleaseDevice = 0, Close = 0; set prints
        <Property> = <ResultCode> likewise.
  <Property>: <value>          for get: decimal numbers, booleans as 0/1, strings quoted with
                               the escapes above
  event StatusUpdate <status>
  event OutputComplete <id>
  event Error <rc> <ext> <locus> <response>     (the response as answered)
  event DirectIO <n> <data> "<string>"
        Every event is printed when it is delivered, followed by " @<handle>" while more than
        one device is open. A wait prints nothing more when its event came, "timeout" when not.

Exit status:
  0  every command ran and every result code was 0
  1  a result code was nonzero or a wait timed out
  2  a malformed command or unusable arguments: the script stops there, after closing what
     it opened (a message on standard error names the line)

Example:
  posctl -c 'open POSPrinter Printer1; claim 1000; enable
             set AsyncMode 1; call PrintNormal 2 "Hello\n\x1b|fP"; wait OutputComplete 5000
             call DirectIO 1 &0 &""; get CoverOpen; disable; release; close'
)";
}

}  // namespace krv::posctl
