// A plain-text progress printer for the engine's status events, in the form
// build tools print without a terminal:
//
//   #3 [Baking out.tar layer] sh -c 'systemctl enable kubelet'
//   #3 0.105 Created symlink ...
//   #3 DONE 0.4s
//
// Events arrive from the solve's status thread; Finish() prints what is still
// open and waits for nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/buildkit/client.h"

namespace buildkit {

class PlainPrinter {
 public:
  // `write` receives whole lines; `prefix` (may be empty) is put in brackets
  // before each step's name.
  PlainPrinter(std::function<void(std::string_view)> write, std::string prefix);

  void Update(const StatusEvent& ev);
  void Finish();

 private:
  struct Vertex {
    int number = 0;
    std::string name;
    bool announced = false;
    bool done = false;
    std::chrono::system_clock::time_point startedAt{};
    std::string partialLog;
  };
  Vertex& vertex(const std::string& digest);
  void announce(Vertex& v);

  std::function<void(std::string_view)> write_;
  std::string prefix_;
  std::map<std::string, Vertex> vertexes_;
  int next_ = 1;
  std::mutex mu_;
};

}  // namespace buildkit
