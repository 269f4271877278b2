#include "platform/winhost/linux/qemu_machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/proc/proc.h"
#include "platform/strfmt/strfmt.h"
#include "platform/winhost/host.h"
#include "platform/winhost/linux/qemu_qmp.h"

namespace stdfs = std::filesystem;

namespace winhost::qemu {

namespace {

constexpr const char* kProgramName = "rudedoziro-devedoz";
constexpr const char* kDefinitionFile = "machine.json";
constexpr const char* kVarsFile = "vars.fd";
constexpr const char* kSocketFile = "qmp.sock";
constexpr const char* kPidFile = "qemu.pid";
// The emulator removes its own pid file while it exits, before it is gone;
// a copy taken at start keeps the process known until it has really ended.
constexpr const char* kKnownPidFile = "emulator.pid";
constexpr const char* kSerialFile = "serial.log";
constexpr const char* kStartingFile = "starting";
constexpr const char* kFirmwareCode = "OVMF_CODE_4M.fd";
constexpr const char* kFirmwareVars = "OVMF_VARS_4M.fd";
constexpr const char* kAccelVar = "KR_HOST_ACCEL";
// The display name of the default switch, besides its Name (kDefaultSwitchName).
constexpr const char* kDefaultSwitchDisplayName = "Default Switch";
constexpr int kAHCIPorts = 6;

constexpr clk::Duration kStopCheck = std::chrono::milliseconds(50);
constexpr int kStopChecks = 200;
constexpr clk::Duration kStartLimit = std::chrono::seconds(30);
constexpr clk::Duration kStartCheck = std::chrono::milliseconds(100);
constexpr clk::Duration kQuitLimit = std::chrono::seconds(5);
// How long a killed emulator may take to disappear (real time).
constexpr clk::Duration kKillLimit = std::chrono::seconds(30);

// ---- small helpers ----

void trace(const char* op, const std::string& name, nlohmann::ordered_json extra, const errors::Error& err) {
  nlohmann::ordered_json ev;
  ev["op"] = op;
  ev["name"] = name;
  for (auto& [k, v] : extra.items()) ev[k] = v;
  if (err) ev["error"] = err.Message();
  winhost::Trace(ev);
}

// Machine names become folder names: refuse anything that could leave the
// machines folder or would not survive as one path component.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

errors::Error invalidName(const std::string& name) {
  return strfmt::Errorf("invalid machine name %q", name);
}

// A value inside an emulator option list ("a=b,c=d"): commas are doubled.
std::string optValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    out.push_back(c);
    if (c == ',') out.push_back(',');
  }
  return out;
}

// A stable locally administered MAC for an adapter of a machine.
std::string macFor(const std::string& name, const std::string& adapter) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : name + "/" + adapter) h = (h ^ c) * 16777619u;
  return strfmt::Sprintf("52:54:00:%02x:%02x:%02x", (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
}

int64_t hostCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

bool kvmUsable(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string firstLines(std::string text, size_t maxLines = 4) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  size_t pos = 0;
  for (size_t i = 0; i < maxLines; ++i) {
    pos = text.find('\n', pos);
    if (pos == std::string::npos) return text;
    ++pos;
  }
  return text.substr(0, pos - 1);
}

// ---- definition files ----

nlohmann::ordered_json toJSON(const Definition& d) {
  nlohmann::ordered_json j;
  j["name"] = d.name;
  j["generation"] = 2;
  j["secureBoot"] = false;
  j["memoryMB"] = d.memoryMB;
  j["memoryLimitMB"] = d.memoryLimitMB;
  j["processors"] = d.processors;
  j["controllers"] = nlohmann::ordered_json::array();
  for (const auto& c : d.controllers) {
    nlohmann::ordered_json cj;
    cj["id"] = c.id;
    cj["drives"] = nlohmann::ordered_json::array();
    for (const auto& dr : c.drives) {
      cj["drives"].push_back({{"id", dr.id}, {"address", dr.address}, {"disk", dr.disk}, {"format", dr.format}});
    }
    j["controllers"].push_back(cj);
  }
  j["adapters"] = nlohmann::ordered_json::array();
  for (const auto& a : d.adapters) {
    j["adapters"].push_back({{"id", a.id}, {"connected", a.connected}, {"bridge", a.bridge}});
  }
  return j;
}

Result<Definition> fromJSON(const nlohmann::json& j) {
  try {
    Definition d;
    d.name = j.at("name").get<std::string>();
    d.memoryMB = j.at("memoryMB").get<int64_t>();
    d.memoryLimitMB = j.at("memoryLimitMB").get<int64_t>();
    d.processors = j.at("processors").get<int64_t>();
    for (const auto& cj : j.at("controllers")) {
      Definition::Controller c;
      c.id = cj.at("id").get<std::string>();
      for (const auto& dj : cj.at("drives")) {
        c.drives.push_back({dj.at("id").get<std::string>(), dj.at("address").get<int>(),
                            dj.at("disk").get<std::string>(), dj.at("format").get<std::string>()});
      }
      d.controllers.push_back(std::move(c));
    }
    for (const auto& aj : j.at("adapters")) {
      d.adapters.push_back(
          {aj.at("id").get<std::string>(), aj.at("connected").get<bool>(), aj.at("bridge").get<std::string>()});
    }
    return d;
  } catch (const std::exception& e) {
    return strfmt::Errorf("bad machine definition: %s", std::string(e.what()));
  }
}

// Pid files, /proc entries and definitions are small; one cap for them all.
Result<std::string> readSmallFile(const std::string& path) { return fs::ReadFile(path, fs::kMaxDocumentBytes); }

// ---- processes started by this program, switched off at exit ----

std::mutex startedMu;
std::set<std::string>& startedDirs() {
  static auto* dirs = new std::set<std::string>;
  return *dirs;
}

void turnOffStartedAtExit();

void rememberStarted(const std::string& dir) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(turnOffStartedAtExit); });
  std::lock_guard<std::mutex> lock(startedMu);
  startedDirs().insert(dir);
}

void forgetStarted(const std::string& dir) {
  std::lock_guard<std::mutex> lock(startedMu);
  startedDirs().erase(dir);
}

// ---- the machine's process ----

pid_t readPid(const std::string& dir) {
  auto text = readSmallFile(dir + "/" + kKnownPidFile);
  if (!text) text = readSmallFile(dir + "/" + kPidFile);
  if (!text) return 0;
  char* end = nullptr;
  long pid = std::strtol(text->c_str(), &end, 10);
  return pid > 1 ? static_cast<pid_t>(pid) : 0;
}

// True when `pid` is a live emulator of the machine in `dir` (not a zombie, not
// another program that got the number after the emulator ended).
bool processAlive(pid_t pid, const std::string& dir) {
  if (pid <= 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = readSmallFile(strfmt::Sprintf("/proc/%d/stat", static_cast<int>(pid)));
  if (!stat) return false;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
  char state = (*stat)[paren + 2];
  if (state == 'Z' || state == 'X') return false;
  auto cmdline = readSmallFile(strfmt::Sprintf("/proc/%d/cmdline", static_cast<int>(pid)));
  if (!cmdline) return false;
  return cmdline->find(dir + "/" + kPidFile) != std::string::npos;
}

// A process that is launching the emulator for this machine right now.
bool starting(const std::string& dir) {
  auto text = readSmallFile(dir + "/" + kStartingFile);
  if (!text) return false;
  long pid = std::strtol(text->c_str(), nullptr, 10);
  return pid > 1 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

Result<nlohmann::json> qmp(const std::string& dir, const std::string& command,
                           const nlohmann::json& args = nullptr) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return strfmt::PathError("open", dir, errno);
  auto r = QMPExecute(dfd, kSocketFile, command, args);
  ::close(dfd);
  return r;
}

int stateFromRunState(const std::string& status) {
  if (status == "running") return kStateEnabled;
  if (status == "shutdown") return kStateDisabled;
  if (status == "paused" || status == "suspended" || status == "save-vm") return kStateQuiesce;
  if (status == "prelaunch" || status == "inmigrate" || status == "finish-migrate" || status == "restore-vm" ||
      status == "postmigrate" || status == "colo") {
    return kStateStarting;
  }
  return kStateOther;  // internal-error, io-error, guest-panicked, watchdog, debug
}

// The enabled state of the machine in `dir`.
int readState(const std::string& dir) {
  pid_t pid = readPid(dir);
  if (!processAlive(pid, dir)) return starting(dir) ? kStateStarting : kStateDisabled;
  auto status = qmp(dir, "query-status");
  if (!status) {
    // An emulator closes its monitor as the first step of quitting (the guest
    // switched off, or it was told to quit) and may take a while longer to be
    // gone on a busy host: give it that while, in real time, before calling
    // its state unknown, so that a machine that is switching off is not
    // refused as running by the next step (removal, a change of settings).
    clk::Clock& real = clk::Real();
    clk::Deadline gone(real, kQuitLimit);
    while (processAlive(pid, dir) && !gone.Passed()) real.Sleep(kStopCheck);
    return processAlive(pid, dir) ? kStateUnknown : kStateDisabled;
  }
  if (!status->is_object() || !status->contains("status") || !(*status)["status"].is_string()) {
    return kStateUnknown;
  }
  return stateFromRunState((*status)["status"].get<std::string>());
}

// Ends the emulator of `dir`: asks it to quit, then kills it. The guest gets
// no say. Returns the pid of an emulator that is still there afterwards (0
// when it is gone).
pid_t endProcess(const std::string& dir, clk::Clock& clock) {
  pid_t pid = readPid(dir);
  if (!processAlive(pid, dir)) return 0;
  (void)qmp(dir, "quit");
  clk::Deadline deadline(clock, kQuitLimit);
  while (processAlive(pid, dir) && !deadline.Passed()) clock.Sleep(kStopCheck);
  if (!processAlive(pid, dir)) return 0;
  ::kill(pid, SIGKILL);
  // A killed process keeps running until the scheduler lets it exit, which on
  // a busy machine can take seconds: wait in real time, whatever the host
  // clock's scale, so that nobody takes the machine for gone too early.
  clk::Clock& real = clk::Real();
  clk::Deadline killed(real, kKillLimit);
  while (processAlive(pid, dir) && !killed.Passed()) real.Sleep(kStopCheck);
  return processAlive(pid, dir) ? pid : 0;
}

// An emulator that outlived SIGKILL (stuck in the kernel): its machine is not
// off, and its folder must stay so that it can still be found.
errors::Error survivor(const std::string& name, pid_t pid) {
  return strfmt::Errorf("machine %q: emulator process %d did not end", name, static_cast<int>(pid));
}

void turnOffStartedAtExit() {
  std::set<std::string> dirs;
  {
    std::lock_guard<std::mutex> lock(startedMu);
    dirs.swap(startedDirs());
  }
  for (const auto& dir : dirs) {
    pid_t pid = readPid(dir);
    if (!processAlive(pid, dir)) continue;
    // A machine whose guest ignored every request to shut down: do not leave
    // its process behind the program. Its definition stays, as a leftover.
    endProcess(dir, clk::Real());
    trace("machine.turn_off", stdfs::path(dir).filename().string(), {{"reason", "program exit"}}, {});
  }
}

// ---- the manager ----

class Manager : public MachineManager {
 public:
  explicit Manager(Options o) : o_(std::move(o)) {}

  Result<bool> Exists(const std::string& name) override {
    bool exists = validName(name) && stdfs::exists(defPath(name));
    trace("machine.exists", name, {{"exists", exists}}, {});
    return exists;
  }

  Result<Machine> GetMachine(const std::string& name) override {
    auto def = load(name);
    if (!def) {
      trace("machine.get", name, {}, def.error());
      return def.error();
    }
    Machine m{name, dirOf(name), readState(dirOf(name))};
    trace("machine.get", name, {{"state", m.enabledState}}, {});
    return m;
  }

  Result<Machine> DefineMachine(const MachineSettings& s) override {
    auto m = define(s);
    trace("machine.define", s.name,
          {{"memoryMB", s.memoryMB}, {"memoryLimitMB", s.memoryLimitMB}, {"processors", s.processors}},
          m ? errors::Error() : m.error());
    return m;
  }

  Result<ResourceRef> AddSCSIController(const Machine& m) override {
    auto r = edit(m, [&](Definition& d) -> Result<ResourceRef> {
      Definition::Controller c;
      c.id = strfmt::Sprintf("scsi%d", d.controllers.size());
      d.controllers.push_back(c);
      return c.id;
    });
    trace("machine.add_scsi_controller", m.name, {{"ref", r ? *r : ""}}, r ? errors::Error() : r.error());
    return r;
  }

  Result<ResourceRef> AddSyntheticDiskDrive(const Machine& m, const ResourceRef& controller, int address) override {
    auto r = edit(m, [&](Definition& d) -> Result<ResourceRef> {
      auto* c = findController(d, controller);
      if (c == nullptr) return strfmt::Errorf("no controller %q on machine %q", controller, d.name);
      if (address < 0 || address >= kAHCIPorts) {
        return strfmt::Errorf("drive address %d out of range 0 to %d", address, kAHCIPorts - 1);
      }
      for (const auto& dr : c->drives) {
        if (dr.address == address) return strfmt::Errorf("address %d of %s is taken", address, controller);
      }
      Definition::Drive dr;
      dr.id = strfmt::Sprintf("%s/%d", controller, address);
      dr.address = address;
      c->drives.push_back(dr);
      return dr.id;
    });
    trace("machine.add_disk_drive", m.name, {{"controller", controller}, {"address", address}},
          r ? errors::Error() : r.error());
    return r;
  }

  Result<ResourceRef> AddVirtualHardDisk(const Machine& m, const ResourceRef& drive,
                                         const std::string& path) override {
    auto r = edit(m, [&](Definition& d) -> Result<ResourceRef> {
      Definition::Drive* dr = nullptr;
      for (auto& c : d.controllers) {
        for (auto& x : c.drives) {
          if (x.id == drive) dr = &x;
        }
      }
      if (dr == nullptr) return strfmt::Errorf("no disk drive %q on machine %q", drive, d.name);
      if (!dr->disk.empty()) return strfmt::Errorf("disk drive %s already holds %s", drive, dr->disk);
      auto local = LocalPath(path);
      if (!local) return local.error();
      auto format = inspectDisk(*local);
      if (!format) return format.error();
      dr->disk = *local;
      dr->format = *format;
      return drive + "/disk";
    });
    trace("machine.add_vhd", m.name, {{"drive", drive}, {"path", path}}, r ? errors::Error() : r.error());
    return r;
  }

  Result<ResourceRef> AddSyntheticNetworkAdapter(const Machine& m) override {
    auto r = edit(m, [&](Definition& d) -> Result<ResourceRef> {
      Definition::Adapter a;
      a.id = strfmt::Sprintf("nic%d", d.adapters.size());
      d.adapters.push_back(a);
      return a.id;
    });
    trace("machine.add_network_adapter", m.name, {{"ref", r ? *r : ""}}, r ? errors::Error() : r.error());
    return r;
  }

  errors::Error ConnectToSwitch(const Machine& m, const ResourceRef& adapter,
                                const std::string& switchName) override {
    auto r = edit(m, [&](Definition& d) -> Result<ResourceRef> {
      Definition::Adapter* a = nullptr;
      for (auto& x : d.adapters) {
        if (x.id == adapter) a = &x;
      }
      if (a == nullptr) return strfmt::Errorf("no network adapter %q on machine %q", adapter, d.name);
      auto bridge = findSwitch(switchName);
      if (!bridge) return bridge.error();
      a->connected = true;
      a->bridge = *bridge;
      return adapter;
    });
    trace("machine.connect_switch", m.name, {{"adapter", adapter}, {"switch", switchName}},
          r ? errors::Error() : r.error());
    return r ? errors::Error() : r.error();
  }

  errors::Error Start(Machine& m) override {
    nlohmann::ordered_json extra;
    auto err = start(m, extra);
    trace("machine.start", m.name, extra, err);
    return err;
  }

  errors::Error Stop(Machine& m) override {
    auto err = stop(m);
    trace("machine.stop", m.name, {{"state", m.enabledState}}, err);
    return err;
  }

  errors::Error TurnOff(Machine& m) override {
    errors::Error err;
    auto def = load(m.name);
    if (!def) {
      err = def.error();
    } else {
      if (pid_t left = endProcess(dirOf(m.name), HostClock())) err = survivor(m.name, left);
      m.enabledState = readState(dirOf(m.name));
    }
    trace("machine.turn_off", m.name, {{"state", m.enabledState}}, err);
    return err;
  }

  errors::Error Remove(Machine& m, const std::string& diskPathToDelete) override {
    auto err = remove(m, diskPathToDelete);
    trace("machine.remove", m.name, {{"deleteDisk", diskPathToDelete}}, err);
    return err;
  }

 private:
  std::string dirOf(const std::string& name) const { return o_.machinesDir + "/" + name; }
  std::string defPath(const std::string& name) const { return dirOf(name) + "/" + kDefinitionFile; }

  Result<Definition> load(const std::string& name) {
    if (!validName(name)) return strfmt::Errorf("machine %q: %w", name, ErrMachineNotFound());
    auto text = readSmallFile(defPath(name));
    if (!text) return strfmt::Errorf("machine %q: %w", name, ErrMachineNotFound());
    auto j = json::Parse(*text);
    if (!j) return strfmt::Errorf("machine %q: %w", name, j.error());
    return fromJSON(*j);
  }

  errors::Error save(const Definition& d) {
    auto text = json::MarshalIndent(toJSON(d), "", "  ");
    if (!text) return text.error();
    return fs::WriteFileAtomic(defPath(d.name), *text + "\n", 0600);
  }

  // Changes the definition of an off machine.
  template <typename F>
  Result<ResourceRef> edit(const Machine& m, F change) {
    auto def = load(m.name);
    if (!def) return def.error();
    if (int st = readState(dirOf(m.name)); st != kStateDisabled) {
      return strfmt::Errorf("machine %q must be off to change its settings: %w", m.name, ErrInvalidState());
    }
    auto ref = change(*def);
    if (!ref) return ref;
    if (auto err = save(*def)) return err;
    return ref;
  }

  Result<Machine> define(const MachineSettings& s) {
    if (!validName(s.name)) return invalidName(s.name);
    if (s.memoryMB <= 0 || s.processors <= 0 || s.memoryLimitMB < s.memoryMB) {
      return strfmt::Errorf("invalid settings for machine %q: memory %d MB (limit %d MB), %d processors", s.name,
                            s.memoryMB, s.memoryLimitMB, s.processors);
    }
    std::error_code ec;
    stdfs::create_directories(o_.machinesDir, ec);
    if (ec) return strfmt::Errorf("mkdir %s: %s", o_.machinesDir, ec.message());
    ::chmod(o_.machinesDir.c_str(), 0700);
    std::string dir = dirOf(s.name);
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno != EEXIST) return strfmt::PathError("mkdir", dir, errno);
      if (stdfs::exists(defPath(s.name))) return strfmt::Errorf("machine %q already exists", s.name);
      // A folder without a definition: a define that was cut short. Its
      // emulator can be running only if a definition existed, so it is free.
      stdfs::remove_all(dir, ec);
      if (::mkdir(dir.c_str(), 0700) != 0) return strfmt::PathError("mkdir", dir, errno);
    }
    Definition d;
    d.name = s.name;
    d.memoryMB = s.memoryMB;
    d.memoryLimitMB = s.memoryLimitMB;
    d.processors = s.processors;
    if (auto err = save(d)) {
      stdfs::remove_all(dir, ec);
      return err;
    }
    return Machine{s.name, dir, kStateDisabled};
  }

  static Definition::Controller* findController(Definition& d, const std::string& id) {
    for (auto& c : d.controllers) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  // The format of a virtual hard disk, checked by the image tool (which also
  // fails when another emulator holds the file).
  Result<std::string> inspectDisk(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return strfmt::PathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return strfmt::Errorf("%s is not a file", path);
    proc::Command cmd;
    cmd.path = o_.imageTool;
    cmd.args = {"info", "--output=json", path};
    auto out = proc::Run(cmd);
    if (!out) return strfmt::Errorf("cannot inspect %s: %w; install the qemu-utils package", path, out.error());
    if (!out->Success()) return strfmt::Errorf("cannot open %s: %s", path, firstLines(out->err));
    auto info = json::Parse(out->out);
    if (!info || !info->is_object() || !(*info)["format"].is_string()) {
      return strfmt::Errorf("cannot inspect %s: unexpected answer from %s", path, o_.imageTool);
    }
    std::string format = (*info)["format"].get<std::string>();
    if (format != "vhdx" && format != "vpc") {
      return strfmt::Errorf("%s is not a virtual hard disk (format %s)", path, format);
    }
    return format;
  }

  // The bridge of a switch name; "" for the default switch.
  Result<std::string> findSwitch(const std::string& name) {
    if (name.empty() || name == kDefaultSwitchName || name == kDefaultSwitchDisplayName) return std::string();
    bool plausible = name.size() <= 15 && name != "." && name != "..";
    for (unsigned char c : name) {
      if (c == '/' || c <= ' ' || c == 0x7f) plausible = false;
    }
    struct stat st{};
    if (!plausible || ::stat((o_.netClassDir + "/" + name + "/bridge").c_str(), &st) != 0) {
      return errors::Wrap(strfmt::Sprintf("virtual switch %q not found (no Linux bridge of that name)", name),
                          ErrSwitchNotFound());
    }
    return name;
  }

  errors::Error start(Machine& m, nlohmann::ordered_json& extra) {
    auto def = load(m.name);
    if (!def) return def.error();
    std::string dir = dirOf(m.name);
    int state = readState(dir);
    m.enabledState = state;
    if (state == kStateEnabled || state == kStateStarting) {
      return strfmt::Errorf("machine %q: %w", m.name, ErrAlreadyRunning());
    }
    if (state != kStateDisabled) return strfmt::Errorf("machine %q: %w", m.name, ErrNotInStartableState());

    auto emulator = proc::LookPath(o_.emulator);
    if (!emulator) {
      return strfmt::Errorf("cannot run virtual machines: %w; install the qemu-system-x86 package",
                            emulator.error());
    }
    std::string code = o_.firmwareDir + "/" + kFirmwareCode;
    std::string varsTemplate = o_.firmwareDir + "/" + kFirmwareVars;
    for (const auto& f : {code, varsTemplate}) {
      if (::access(f.c_str(), R_OK) != 0) {
        return strfmt::Errorf("cannot run virtual machines: UEFI firmware %s not found; install the ovmf package",
                              f);
      }
    }
    const char* accelSetting = std::getenv(kAccelVar);
    auto accel = ChooseAccel(accelSetting ? accelSetting : "", kvmUsable(o_.kvmDevice));
    if (!accel) return accel.error();
    for (const auto& c : def->controllers) {
      for (const auto& dr : c.drives) {
        struct stat st{};
        if (!dr.disk.empty() && ::stat(dr.disk.c_str(), &st) != 0) {
          return strfmt::Errorf("virtual hard disk of %s: %w", dr.id, strfmt::PathError("stat", dr.disk, errno));
        }
      }
    }

    // The machine's own copy of the firmware's variable store, kept while the
    // machine is defined (boot entries survive its restarts).
    std::string vars = dir + "/" + kVarsFile;
    std::error_code ec;
    if (!stdfs::exists(vars)) {
      stdfs::copy_file(varsTemplate, vars, ec);
      if (ec) return strfmt::Errorf("copy %s: %s", varsTemplate, ec.message());
      ::chmod(vars.c_str(), 0600);
    }
    stdfs::remove(dir + "/" + kSocketFile, ec);
    stdfs::remove(dir + "/" + kPidFile, ec);
    stdfs::remove(dir + "/" + kKnownPidFile, ec);

    LaunchPlan plan{*accel, std::min(def->processors, hostCPUs()), code, vars, dir};
    auto args = EmulatorArgs(*def, plan);
    extra["accel"] = plan.accel;
    extra["processors"] = plan.processors;
    extra["args"] = args;

    if (auto err = fs::WriteFileAtomic(dir + "/" + kStartingFile, std::to_string(::getpid()) + "\n", 0600)) return err;
    // The emulator daemonizes once the machine runs: its first process ends
    // then, and reports a failed start through its status and messages.
    proc::Command cmd;
    cmd.path = *emulator;
    cmd.args = args;
    cmd.dir = dir;
    cmd.stdoutMode = proc::Stream::Discard;
    auto out = proc::Run(cmd);
    stdfs::remove(dir + "/" + kStartingFile, ec);
    if (!out) return out.error();
    if (!out->Success()) {
      return strfmt::Errorf("%s failed (%s): %s", o_.emulator, out->StatusText(), firstLines(out->err));
    }
    rememberStarted(dir);
    if (auto pid = readSmallFile(dir + "/" + kPidFile)) (void)fs::WriteFileAtomic(dir + "/" + kKnownPidFile, *pid, 0600);

    clk::Clock& clock = HostClock();
    clk::Deadline deadline(clock, kStartLimit);
    for (;;) {
      state = readState(dir);
      if (state != kStateStarting && state != kStateUnknown) break;
      if (deadline.Passed()) break;
      clock.Sleep(kStartCheck);
    }
    m.enabledState = state;
    return {};
  }

  errors::Error stop(Machine& m) {
    auto def = load(m.name);
    if (!def) return def.error();
    std::string dir = dirOf(m.name);
    m.enabledState = readState(dir);
    if (m.enabledState != kStateEnabled) return strfmt::Errorf("machine %q: %w", m.name, ErrNotRunning());
    // The ACPI power button: the guest's shutdown service decides.
    if (auto r = qmp(dir, "system_powerdown"); !r) {
      m.enabledState = readState(dir);
      if (m.enabledState == kStateDisabled) return {};
      return strfmt::Errorf("machine %q: shutdown request failed: %w", m.name, r.error());
    }
    clk::Clock& clock = HostClock();
    for (int i = 0; i < kStopChecks; ++i) {
      clock.Sleep(kStopCheck);
      m.enabledState = readState(dir);
      if (m.enabledState != kStateDisabled) continue;
      // The guest is off; the emulator may still be on its way out with the
      // disks open. Off means the disks are free, so see it gone.
      if (pid_t left = endProcess(dir, clock)) {
        m.enabledState = readState(dir);
        return survivor(m.name, left);
      }
      return {};
    }
    return strfmt::Errorf("machine %q: %w", m.name, ErrStopTimedOut());
  }

  errors::Error remove(Machine& m, const std::string& diskPathToDelete) {
    auto def = load(m.name);
    if (!def) return def.error();
    std::string dir = dirOf(m.name);
    m.enabledState = readState(dir);
    if (m.enabledState != kStateDisabled) return strfmt::Errorf("machine %q: %w", m.name, ErrInvalidState());
    // Off, but the emulator may still be on its way out (the guest switched
    // off a moment ago): make sure it is gone with its socket.
    if (pid_t left = endProcess(dir, HostClock())) return survivor(m.name, left);
    if (!diskPathToDelete.empty()) {
      auto local = LocalPath(diskPathToDelete);
      if (!local) return local.error();
      if (::unlink(local->c_str()) != 0 && errno != ENOENT) return strfmt::PathError("remove", *local, errno);
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    if (ec) return strfmt::Errorf("remove %s: %s", dir, ec.message());
    forgetStarted(dir);
    return {};
  }

  Options o_;
};

}  // namespace

Result<Options> DefaultOptions() {
  Options o;
  std::string base;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return errors::New("cannot find the state folder for virtual machines: neither XDG_STATE_HOME nor HOME is set");
    }
    base = std::string(home) + "/.local/state";
  }
  o.machinesDir = base + "/" + kProgramName + "/machines";
  return o;
}

Result<std::unique_ptr<MachineManager>> NewManager(Options options) {
  if (options.machinesDir.empty() || options.machinesDir[0] != '/') {
    return strfmt::Errorf("machines folder must be an absolute path, got %q", options.machinesDir);
  }
  return std::unique_ptr<MachineManager>(new Manager(std::move(options)));
}

Result<std::string> ChooseAccel(const std::string& setting, bool kvm) {
  if (setting == "kvm" || setting == "tcg") return setting;
  if (setting.empty() || setting == "auto") return std::string(kvm ? "kvm" : "tcg");
  return strfmt::Errorf("invalid %s %q: want kvm, tcg or auto", kAccelVar, setting);
}

Result<std::string> LocalPath(const std::string& hostPath) {
  if (!hostPath.empty() && hostPath[0] == '/') return hostPath;
  if (hostPath.size() >= 3 && std::isalpha(static_cast<unsigned char>(hostPath[0])) && hostPath[1] == ':' &&
      (hostPath[2] == '\\' || hostPath[2] == '/')) {
    if (std::toupper(static_cast<unsigned char>(hostPath[0])) != 'C') {
      return strfmt::Errorf("%s: only drive C: holds virtual hard disks on this host", hostPath);
    }
    std::string p = hostPath.substr(2);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
  }
  return strfmt::Errorf("%s: not an absolute path", hostPath);
}

std::vector<std::string> EmulatorArgs(const Definition& def, const LaunchPlan& plan) {
  std::vector<std::string> a = {
      "-name", "guest=" + optValue(def.name),
      "-machine", "q35,accel=" + plan.accel,
      "-cpu", plan.accel == "kvm" ? "host" : "max",
      "-smp", std::to_string(plan.processors),
      "-m", std::to_string(def.memoryMB),
      "-drive", "if=pflash,format=raw,readonly=on,file=" + optValue(plan.firmwareCode),
      "-drive", "if=pflash,format=raw,file=" + optValue(plan.varsFile),
  };
  for (const auto& c : def.controllers) {
    a.insert(a.end(), {"-device", "ahci,id=" + c.id});
    for (const auto& dr : c.drives) {
      if (dr.disk.empty()) continue;
      std::string id = strfmt::Sprintf("%s-disk%d", c.id, dr.address);
      a.insert(a.end(), {"-drive", "file=" + optValue(dr.disk) + ",format=" + dr.format + ",if=none,id=" + id,
                         "-device", strfmt::Sprintf("ide-hd,drive=%s,bus=%s.%d", id, c.id, dr.address)});
    }
  }
  for (const auto& n : def.adapters) {
    std::string mac = macFor(def.name, n.id);
    if (!n.connected) {
      a.insert(a.end(), {"-device", "e1000e,mac=" + mac});
      continue;
    }
    if (n.bridge.empty()) {
      a.insert(a.end(), {"-netdev", "user,id=" + n.id});
    } else {
      a.insert(a.end(), {"-netdev", "bridge,id=" + n.id + ",br=" + optValue(n.bridge)});
    }
    a.insert(a.end(), {"-device", "e1000e,netdev=" + n.id + ",mac=" + mac});
  }
  a.insert(a.end(), {
      "-qmp", std::string("unix:") + kSocketFile + ",server=on,wait=off",
      "-display", "none",
      "-serial", "file:" + optValue(plan.machineDir + "/" + kSerialFile),
      "-monitor", "none",
      "-parallel", "none",
      "-pidfile", plan.machineDir + "/" + kPidFile,
      "-daemonize",
  });
  return a;
}

}  // namespace winhost::qemu

namespace winhost {

namespace {

// Answers every call with the error that kept the backend from starting.
class UnavailableManager : public MachineManager {
 public:
  explicit UnavailableManager(errors::Error err) : err_(std::move(err)) {}
  Result<bool> Exists(const std::string&) override { return err_; }
  Result<Machine> GetMachine(const std::string&) override { return err_; }
  Result<Machine> DefineMachine(const MachineSettings&) override { return err_; }
  Result<ResourceRef> AddSCSIController(const Machine&) override { return err_; }
  Result<ResourceRef> AddSyntheticDiskDrive(const Machine&, const ResourceRef&, int) override { return err_; }
  Result<ResourceRef> AddVirtualHardDisk(const Machine&, const ResourceRef&, const std::string&) override {
    return err_;
  }
  Result<ResourceRef> AddSyntheticNetworkAdapter(const Machine&) override { return err_; }
  errors::Error ConnectToSwitch(const Machine&, const ResourceRef&, const std::string&) override { return err_; }
  errors::Error Start(Machine&) override { return err_; }
  errors::Error Stop(Machine&) override { return err_; }
  errors::Error TurnOff(Machine&) override { return err_; }
  errors::Error Remove(Machine&, const std::string&) override { return err_; }

 private:
  errors::Error err_;
};

}  // namespace

std::unique_ptr<MachineManager> NewMachineManager() {
  auto opts = qemu::DefaultOptions();
  if (!opts) return std::make_unique<UnavailableManager>(opts.error());
  auto m = qemu::NewManager(*opts);
  if (!m) return std::make_unique<UnavailableManager>(m.error());
  return std::move(*m);
}

}  // namespace winhost
