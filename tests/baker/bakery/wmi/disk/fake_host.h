// A Windows host for tests: every WMI call, virtual disk call and tool run is
// recorded as one line of text, and each answer comes from a function the
// test sets.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/strfmt/strfmt.h"
#include "platform/winhost/backend.h"

namespace fakehost {

using winhost::Variant;

inline std::string variantText(const Variant& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<empty>";
  if (auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int16_t>(&v)) return std::to_string(*i) + "s";
  if (auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  return std::to_string(std::get<uint64_t>(v)) + "u";
}

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::move(lines);
  }
};

struct Object {
  std::string cls;
  std::map<std::string, Variant> props;
  bool refreshFails = false;
};

class Instance : public winhost::WmiInstance {
 public:
  Instance(Object o, Log* log, std::function<Result<int32_t>(const Object&, const std::string&)>* onInvoke)
      : o_(std::move(o)), log_(log), onInvoke_(onInvoke) {}
  ~Instance() override { Release(); }
  std::string ClassName() const override { return o_.cls; }
  Result<Variant> GetProperty(const std::string& name) override {
    auto it = o_.props.find(name);
    if (it == o_.props.end()) return errors::New("Not found");
    return it->second;
  }
  errors::Error Refresh() override {
    if (o_.refreshFails) return errors::New("Not found");
    return {};
  }
  Result<int32_t> Invoke(const std::string& method, const std::vector<Variant>& args) override {
    std::string l = "invoke " + o_.cls + "." + method + "(";
    for (size_t i = 0; i < args.size(); ++i) l += (i ? ", " : "") + variantText(args[i]);
    log_->Add(l + ")");
    if (*onInvoke_) return (*onInvoke_)(o_, method);
    return 0;
  }
  void Release() override {
    if (!released_) log_->Add("release " + o_.cls);
    released_ = true;
  }

 private:
  Object o_;
  Log* log_;
  std::function<Result<int32_t>(const Object&, const std::string&)>* onInvoke_;
  bool released_ = false;
};

class Host;

class Session : public winhost::WmiSession {
 public:
  explicit Session(Host* h) : h_(h) {}
  Result<bool> Connect() override;
  Result<std::vector<winhost::WmiInstancePtr>> Query(const std::string& wql) override;
  Result<winhost::WmiInstancePtr> GetObject(const std::string& host, const std::string& ns,
                                           const std::string& path) override;
  Result<std::vector<winhost::WmiInstancePtr>> RawQuery(const std::string& host, const std::string& ns,
                                                       const std::string& query) override;
  void Close() override {}

 private:
  Host* h_;
};

class Manager : public winhost::WmiSessionManager {
 public:
  explicit Manager(Host* h) : h_(h) {}
  Result<std::unique_ptr<winhost::WmiSession>> GetLocalSession(const std::string& ns) override;
  void Release() override;

 private:
  Host* h_;
};

class Disks : public winhost::VirtualDiskApi {
 public:
  explicit Disks(Host* h) : h_(h) {}
  Result<winhost::VirtualDiskHandle> CreateVirtualDisk(const std::string& path, uint64_t size) override;
  Result<winhost::VirtualDiskHandle> OpenVirtualDisk(const std::string& path) override;
  errors::Error AttachVirtualDisk(winhost::VirtualDiskHandle h, uint32_t flags) override;
  errors::Error DetachVirtualDisk(winhost::VirtualDiskHandle h) override;
  Result<std::string> GetVirtualDiskPhysicalPath(winhost::VirtualDiskHandle h) override;
  errors::Error CloseHandle(winhost::VirtualDiskHandle h) override;

 private:
  Host* h_;
};

class Tools : public winhost::ToolRunner {
 public:
  explicit Tools(Host* h) : h_(h) {}
  winhost::ToolResult Run(const std::string& program, const std::vector<std::string>& args,
                          winhost::ToolStreams streams) override;

 private:
  Host* h_;
};

class Host : public winhost::Host {
 public:
  Host() : disks_(this), tools_(this) { previous_ = winhost::SetDefaultHostForTesting(this); }
  ~Host() override { winhost::SetDefaultHostForTesting(previous_); }

  Result<std::unique_ptr<winhost::WmiSessionManager>> NewWmiSessionManager() override {
    log.Add("new manager");
    return std::unique_ptr<winhost::WmiSessionManager>(new Manager(this));
  }
  winhost::VirtualDiskApi& VirtualDisks() override { return disks_; }
  winhost::ToolRunner& Tools() override { return tools_; }
  winhost::FileSystem& Files() override { return winhost::LocalFileSystem(); }

  Log log;
  // Answers; unset ones succeed with nothing.
  std::function<Result<std::vector<Object>>(const std::string&)> onQuery;
  std::function<Result<Object>(const std::string&)> onGet;
  std::function<Result<std::vector<Object>>(const std::string&)> onRaw;
  std::function<Result<int32_t>(const Object&, const std::string&)> onInvoke;
  std::function<errors::Error(const std::string& op)> onDisk;  // "create", "open", "attach", "detach", "close"
  std::function<Result<std::string>()> onPhysicalPath;
  std::function<winhost::ToolResult(const std::string&, const std::vector<std::string>&)> onTool;
  std::atomic<int> physicalPathCalls{0};
  winhost::ToolStreams lastStreams = winhost::ToolStreams::Captured;

 private:
  friend class Session;
  friend class Disks;
  Disks disks_;
  fakehost::Tools tools_;
  winhost::Host* previous_;
};

inline Result<bool> Session::Connect() { return true; }

inline Result<std::vector<winhost::WmiInstancePtr>> Session::Query(const std::string& wql) {
  h_->log.Add("query " + wql);
  std::vector<winhost::WmiInstancePtr> out;
  if (!h_->onQuery) return out;
  auto objs = h_->onQuery(wql);
  if (!objs) return objs.error();
  for (auto& o : *objs) out.push_back(std::make_unique<Instance>(o, &h_->log, &h_->onInvoke));
  return out;
}

inline Result<winhost::WmiInstancePtr> Session::GetObject(const std::string& host, const std::string& ns,
                                                          const std::string& path) {
  h_->log.Add("get " + host + " " + ns + " " + path);
  if (!h_->onGet) return errors::New("Not found");
  auto o = h_->onGet(path);
  if (!o) return o.error();
  return winhost::WmiInstancePtr(std::make_unique<Instance>(*o, &h_->log, &h_->onInvoke));
}

inline Result<std::vector<winhost::WmiInstancePtr>> Session::RawQuery(const std::string& host, const std::string& ns,
                                                                      const std::string& query) {
  h_->log.Add("raw " + host + " " + ns + " " + query);
  std::vector<winhost::WmiInstancePtr> out;
  if (!h_->onRaw) return out;
  auto objs = h_->onRaw(query);
  if (!objs) return objs.error();
  for (auto& o : *objs) out.push_back(std::make_unique<Instance>(o, &h_->log, &h_->onInvoke));
  return out;
}

inline Result<std::unique_ptr<winhost::WmiSession>> Manager::GetLocalSession(const std::string& ns) {
  h_->log.Add("session " + ns);
  return std::unique_ptr<winhost::WmiSession>(new Session(h_));
}
inline void Manager::Release() { h_->log.Add("release manager"); }

inline Result<winhost::VirtualDiskHandle> Disks::CreateVirtualDisk(const std::string& path, uint64_t size) {
  h_->log.Add("CreateVirtualDisk " + path + " " + std::to_string(size));
  if (h_->onDisk) {
    if (auto err = h_->onDisk("create")) return err;
  }
  return winhost::VirtualDiskHandle{7};
}
inline Result<winhost::VirtualDiskHandle> Disks::OpenVirtualDisk(const std::string& path) {
  h_->log.Add("OpenVirtualDisk " + path);
  if (h_->onDisk) {
    if (auto err = h_->onDisk("open")) return err;
  }
  return winhost::VirtualDiskHandle{8};
}
inline errors::Error Disks::AttachVirtualDisk(winhost::VirtualDiskHandle h, uint32_t flags) {
  h_->log.Add("AttachVirtualDisk " + std::to_string(h) + " flags=" + std::to_string(flags));
  return h_->onDisk ? h_->onDisk("attach") : errors::Error();
}
inline errors::Error Disks::DetachVirtualDisk(winhost::VirtualDiskHandle h) {
  h_->log.Add("DetachVirtualDisk " + std::to_string(h));
  return h_->onDisk ? h_->onDisk("detach") : errors::Error();
}
inline Result<std::string> Disks::GetVirtualDiskPhysicalPath(winhost::VirtualDiskHandle) {
  ++h_->physicalPathCalls;
  if (h_->onPhysicalPath) return h_->onPhysicalPath();
  return std::string("\\\\.\\PhysicalDrive2");
}
inline errors::Error Disks::CloseHandle(winhost::VirtualDiskHandle h) {
  h_->log.Add("CloseHandle " + std::to_string(h));
  return h_->onDisk ? h_->onDisk("close") : errors::Error();
}

inline winhost::ToolResult Tools::Run(const std::string& program, const std::vector<std::string>& args,
                                      winhost::ToolStreams streams) {
  std::string l = "tool " + program;
  for (const auto& a : args) l += " [" + a + "]";
  h_->log.Add(l);
  h_->lastStreams = streams;
  if (h_->onTool) return h_->onTool(program, args);
  return {};
}

}  // namespace fakehost
