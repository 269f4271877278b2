// The files the common layers write: scripts pass bash's syntax check and
// shellcheck, unit files pass systemd-analyze verify.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "baker/docker/docker.h"
#include "tests/support/run_binary.h"

namespace docker {
namespace {

namespace fs = std::filesystem;

std::string which(const std::string& prog) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + prog;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

TEST(LayerFiles, ScriptsPassBashAndShellcheck) {
  testsupport::TempDir dir;
  struct Script {
    const char* name;
    const char* text;
  } scripts[] = {
      {"log_redirect.sh", files::kLogRedirectScript},
      {"cis_hardening.sh", files::kCISHardeningScript},
      {"kubernetes_non_root.sh", files::kKubernetesNonRoot},
  };
  std::string shellcheck = which("shellcheck");
  for (const auto& s : scripts) {
    std::string path = dir.str() + "/" + s.name;
    std::ofstream(path) << s.text;
    auto r = testsupport::Run("/bin/bash", {"-n", path});
    EXPECT_EQ(r.exitCode, 0) << s.name << ": " << r.err;
    if (shellcheck.empty()) continue;
    r = testsupport::Run(shellcheck, {"-x", path});
    EXPECT_EQ(r.exitCode, 0) << s.name << ":\n" << r.out << r.err;
  }
  if (shellcheck.empty()) GTEST_SKIP() << "shellcheck is not installed";
}

TEST(LayerFiles, UnitsPassSystemdAnalyze) {
  std::string analyze = which("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  testsupport::TempDir dir;
  struct Unit {
    const char* name;
    std::string text;
  } units[] = {
      {"logredirector.service", files::kLogRedirectorUnit},
      {"cishardening.service", files::kCISHardeningUnit},
      // The drop-ins, each completed to a whole unit of its kind.
      {"gtoolsd.service", std::string("[Unit]\nDescription=guest tools\n[Service]\nExecStart=/bin/true\n") +
                              files::kGtoolsAutorestart},
      {"logrotate.timer", files::kLogrotateTimerOverride},
      {"logrotate.service", "[Unit]\nDescription=rotate\n[Service]\nType=oneshot\nExecStart=/bin/true\n"},
  };
  for (const auto& u : units) std::ofstream(dir.str() + "/" + u.name) << u.text;
  for (const auto& u : units) {
    auto r = testsupport::Run(analyze, {"verify", "--man=no", dir.str() + "/" + u.name});
    // The programs the units start live in the image, not on this machine.
    std::string rest;
    std::istringstream lines(r.out + r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("is not executable: No such file or directory") != std::string::npos) continue;
      if (line.find("Unit gtoolsd.service not found") != std::string::npos) continue;
      if (!line.empty()) rest += line + "\n";
    }
    EXPECT_EQ(rest, "") << u.name;
  }
}

TEST(LayerFiles, LogRedirectorForwardsUntilCloudInitFinishes) {
  // The script runs against stand-ins on a private root: its fixed paths are
  // rewritten to point there, its waits shortened.
  testsupport::TempDir dir;
  std::string root = dir.str();
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/run/cloud-init");
  std::string script = files::kLogRedirectScript;
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (size_t p = script.find(from); p != std::string::npos; p = script.find(from, p + to.size())) {
      script.replace(p, from.size(), to);
    }
  };
  replaceAll("/usr/bin/ostrel-rpctool", root + "/bin/rpctool");
  replaceAll("/run/logredirect", root + "/run/logredirect");
  replaceAll("/var/log/cloud-init-output.log", root + "/cloud-init-output.log");
  replaceAll("/run/cloud-init/result.json", root + "/run/cloud-init/result.json");
  replaceAll("sleep 5", "sleep 0.2");
  replaceAll("sleep 3", "sleep 1.5");
  replaceAll("journalctl -b -p err -f -n all -o cat", "tail -n +1 -F " + root + "/journal");
  std::ofstream(root + "/redirect.sh") << script;
  std::ofstream(root + "/bin/rpctool") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + root + "/sent\n";
  fs::permissions(root + "/bin/rpctool", fs::perms::owner_all);
  std::string longLine(150, 'x');
  std::ofstream(root + "/cloud-init-output.log") << "first line\n" << longLine << "\n";
  std::ofstream(root + "/journal") << "disk error\n";

  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(root + "/run/cloud-init/result.json") << "{}";
  });
  auto r = testsupport::Run("/bin/bash", {root + "/redirect.sh"});
  finisher.join();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::ifstream in(root + "/sent");
  std::vector<std::string> sent;
  for (std::string l; std::getline(in, l);) sent.push_back(l);
  auto has = [&](const std::string& s) { return std::find(sent.begin(), sent.end(), s) != sent.end(); };
  EXPECT_TRUE(has("log [CLOUDINIT] first line"));
  EXPECT_TRUE(has("log [JOURNAL] disk error"));
  // A long line goes in chunks of at most 100 characters.
  std::string whole = "[CLOUDINIT] " + longLine;
  EXPECT_TRUE(has("log " + whole.substr(0, 100)));
  EXPECT_TRUE(has("log " + whole.substr(100)));
  EXPECT_TRUE(has("log [LOG_REDIRECT] Cloud-init completed successfully."));
}

}  // namespace
}  // namespace docker
