#include "platform/buildkit/progress.h"

#include "platform/strfmt/strfmt.h"

namespace buildkit {

PlainPrinter::PlainPrinter(std::function<void(std::string_view)> write, std::string prefix)
    : write_(std::move(write)), prefix_(std::move(prefix)) {}

PlainPrinter::Vertex& PlainPrinter::vertex(const std::string& digest) {
  auto& v = vertexes_[digest];
  if (v.number == 0) v.number = next_++;
  return v;
}

void PlainPrinter::announce(Vertex& v) {
  if (v.announced) return;
  v.announced = true;
  std::string name = v.name;
  if (!prefix_.empty()) {
    // "[1/3] x" becomes "[prefix 1/3] x", anything else "[prefix] x".
    name = (!name.empty() && name[0] == '[') ? "[" + prefix_ + " " + name.substr(1) : "[" + prefix_ + "] " + name;
  }
  write_(strfmt::Sprintf("#%d %s\n", v.number, name));
}

void PlainPrinter::Update(const StatusEvent& ev) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& e : ev.vertexes) {
    auto& v = vertex(e.digest);
    v.name = e.name;
    if (e.started && v.startedAt == std::chrono::system_clock::time_point{}) v.startedAt = e.startedAt;
    if (e.started || e.cached || e.completed) announce(v);
    if (v.done) continue;
    if (e.cached) {
      v.done = true;
      write_(strfmt::Sprintf("#%d CACHED\n\n", v.number));
    } else if (!e.error.empty()) {
      v.done = true;
      write_(strfmt::Sprintf("#%d ERROR: %s\n\n", v.number, e.error));
    } else if (e.completed) {
      v.done = true;
      double secs = std::chrono::duration<double>(e.completedAt - v.startedAt).count();
      write_(strfmt::Sprintf("#%d DONE %.1fs\n\n", v.number, secs < 0 ? 0.0 : secs));
    }
  }
  for (const auto& s : ev.statuses) {
    if (!s.completed) continue;
    auto& v = vertex(s.vertex);
    announce(v);
    write_(strfmt::Sprintf("#%d %s done\n", v.number, s.id));
  }
  for (const auto& lg : ev.logs) {
    auto& v = vertex(lg.vertex);
    announce(v);
    v.partialLog += lg.data;
    size_t nl;
    while ((nl = v.partialLog.find('\n')) != std::string::npos) {
      double secs = std::chrono::duration<double>(std::chrono::system_clock::now() - v.startedAt).count();
      if (v.startedAt == std::chrono::system_clock::time_point{}) secs = 0;
      write_(strfmt::Sprintf("#%d %.3f %s\n", v.number, secs, v.partialLog.substr(0, nl)));
      v.partialLog.erase(0, nl + 1);
    }
  }
}

void PlainPrinter::Finish() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [digest, v] : vertexes_) {
    if (!v.partialLog.empty()) {
      write_(strfmt::Sprintf("#%d %s\n", v.number, v.partialLog));
      v.partialLog.clear();
    }
  }
}

}  // namespace buildkit
