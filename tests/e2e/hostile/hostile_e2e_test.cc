// The built plug-in as an attacker would try it: a hostile API server (endless
// or huge bodies, silence, trickling, failures dressed as success, terminal
// controls) and hostile local inputs (devices, FIFOs, folders, links, control
// characters in credentials and names). Every case must end in a clear error
// or correct output within a bound on time and on peak memory (the child's
// VmHWM), and no secret may appear in anything it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/servers/kube_fixture.h"
#include "tests/support/run_binary.h"

using kubetest::WriteFile;

namespace {

namespace fs = std::filesystem;

const std::string kData = std::string(KR_SOURCE_DIR) + "/tests/servers/testdata/releases.json";
const std::string kCross = "\xE2\x9C\x96  ";

struct Case {
  std::string name;
  // Prepares the folder and returns the plug-in's arguments.
  std::function<std::vector<std::string>(const std::string& dir)> setup;
  int wantExit = 1;
  std::string wantOut;  // must appear in standard output; "{dir}" stands for the case's folder
  double maxSeconds = 10;
  long maxMiB = 256;
  std::map<std::string, std::optional<std::string>> env;  // values may hold "{dir}" too
  std::vector<std::string> secrets = {"hunter2", "s3cret-token"};
  // Checked after the run, for effects on disk.
  std::function<void(const std::string& dir)> after;
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(KR_PLUGIN_BINARY, X_OK) != 0) GTEST_SKIP() << "the plug-in binary is not built";
  }

  static void useKubeconfig(const std::string& dir, const std::string& kubeconfigPath) {
    WriteFile(dir + "/config.yaml", "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts: {path: " +
                                        kubeconfigPath + ", context: test}\ncurrentContext:\n  kubernetes: mgmt\n");
  }
  // A context whose kubeconfig names `server` and the given user entry.
  static std::string withServer(const std::string& dir, const std::string& server, const std::string& user = "") {
    WriteFile(dir + "/kubeconfig", kubetest::Kubeconfig(server, user));
    useKubeconfig(dir, dir + "/kubeconfig");
    return dir + "/kubeconfig";
  }

  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string dir = kubetest::NewTempDir("hostile");
      auto args = c.setup(dir);
      auto inDir = [&](std::string text) {
        for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
          text.replace(at, 5, dir);
        return text;
      };
      testsupport::RunOptions o;
      o.cwd = dir;
      o.env["WOX_CONFIG"] = dir + "/config.yaml";
      o.env["HOME"] = dir;
      o.env["KUBECONFIG"] = std::nullopt;
      o.env["HTTPS_PROXY"] = std::nullopt;
      o.env["WOX_CLI_LOG_LEVEL"] = "9";  // every retry line too: none may leak
      for (const auto& [k, v] : c.env) o.env[k] = v ? std::optional<std::string>(inDir(*v)) : std::nullopt;
      o.killAfterSeconds = static_cast<int>(c.maxSeconds * 3) + 5;
      auto r = testsupport::Run(KR_PLUGIN_BINARY, args, o);
      EXPECT_EQ(r.exitCode, c.wantExit) << r.out << r.err;
      EXPECT_NE(r.out.find(inDir(c.wantOut)), std::string::npos) << "stdout: " << r.out << "\nstderr: " << r.err.substr(0, 2000);
      EXPECT_LT(r.seconds, c.maxSeconds);
      EXPECT_LT(r.peakRSSKiB, c.maxMiB * 1024) << "peak memory";
      for (const auto& s : c.secrets) {
        EXPECT_EQ(r.out.find(s), std::string::npos) << "secret on stdout: " << s;
        EXPECT_EQ(r.err.find(s), std::string::npos) << "secret on stderr: " << s;
      }
      // The failure contract: one line, nothing a terminal would act on.
      if (c.wantExit != 0 && r.out.rfind(kCross, 0) == 0) {
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
      }
      for (char ctl : {'\x1b', '\x07', '\r', '\0'}) EXPECT_EQ(r.out.find(ctl), std::string::npos) << int(ctl);
      if (c.after) c.after(dir);
    }
  }
};

TEST_F(Hostile, ApiServerAnswers) {
  // Each server misbehaves on the release list only; /version answers, so the
  // client is made and the list request meets the fault.
  auto faulty = [](const std::string& fault, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--data", kData, "--fault", fault, "--fault-path", "kubernetesreleases"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_shared<kubetest::ApiServer>(args);
  };
  auto endless = faulty("endless");
  auto huge = faulty("huge-length");
  auto stall = faulty("stall", {"--stall-seconds", "600"});
  auto trickle = faulty("trickle");
  auto statusIn200 = faulty("status-in-200");
  auto controls = faulty("controls");
  auto flood = faulty("flood");  // a million small releases, about 270 MB

  std::string names = kubetest::NewTempDir("names") + "/releases.json";
  WriteFile(names, R"({"kubernetesreleases": [{"metadata": {"name": "v1.30.2---kr.1\u001b]0;pwned\u0007\r\u0000x",
    "labels": {}}, "spec": {"version": "v1.30.2+kr.1\u001b[2J"}, "status": {"conditions": [
    {"type": "Compatible", "status": "True"}]}}]})");
  auto hostileNames = std::make_shared<kubetest::ApiServer>(std::vector<std::string>{"--data", names});

  std::vector<Case> cases = {
      {"endless chunked list", [&](const std::string& d) { withServer(d, endless->URL()); return std::vector<std::string>{"get", "-a"}; },
       1, "an item of the list is larger than 67108864 bytes", 20},
      {"2 GiB announced", [&](const std::string& d) { withServer(d, huge->URL()); return std::vector<std::string>{"get", "-a"}; },
       1, "the list without its items is larger than 67108864 bytes", 20},
      {"accepts and never answers", [&](const std::string& d) { withServer(d, stall->URL()); return std::vector<std::string>{"get", "-a"}; },
       1, "Client.Timeout exceeded after 2s", 8, 256, {{"KR_REQUEST_TIMEOUT", "2s"}}},
      {"one byte a second", [&](const std::string& d) { withServer(d, trickle->URL()); return std::vector<std::string>{"get", "-a"}; },
       1, "Client.Timeout exceeded after 3s", 9, 256, {{"KR_REQUEST_TIMEOUT", "3s"}}},
      {"failure inside a 200", [&](const std::string& d) { withServer(d, statusIn200->URL()); return std::vector<std::string>{"get", "-a"}; },
       1, "the aggregated API server is unavailable", 10},
      {"terminal controls in a refusal", [&](const std::string& d) { withServer(d, controls->URL()); return std::vector<std::string>{"get", "-a"}; },
       1, "access denied\\r\\n\\x1b[2Jcleared\\x1b]0;pwned\\a\\nsecond line\\x7f end", 10},
      {"a million small releases", [&](const std::string& d) { withServer(d, flood->URL()); return std::vector<std::string>{"get", "-a"}; },
       0, "  v1.30.999999---kr.1  ", 120},
      {"terminal controls in names", [&](const std::string& d) { withServer(d, hostileNames->URL()); return std::vector<std::string>{"get", "-a"}; },
       0, "v1.30.2---kr.1\\x1b]0;pwned\\a\\r\\x00x", 10},
      {"terminal controls in names (list table)", [&](const std::string& d) { withServer(d, hostileNames->URL()); return std::vector<std::string>{"get", "-a", "-o", "listtable"}; },
       0, "v1.30.2+kr.1\\x1b[2J", 10},
  };
  run(cases);
}

TEST_F(Hostile, Credentials) {
  kubetest::ApiServer good({"--data", kData, "--basic", "alice:hunter2"});
  int closed = kubetest::ClosedPort();
  std::string plugins = kubetest::NewTempDir("plugins");
  auto plugin = [&](const std::string& name, const std::string& body) {
    std::string p = plugins + "/" + name;
    WriteFile(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + p + "\n";
  };
  std::string sleeper = plugin("sleeper", "sleep 600");
  std::string chatty = plugin("chatty", "yes s3cret-token");
  std::vector<Case> cases = {
      {"password in the server URL",
       [&](const std::string& d) { withServer(d, "https://alice:hunter2@127.0.0.1:" + std::to_string(closed)); return std::vector<std::string>{"get"}; },
       1, "https://alice:xxxxx@127.0.0.1:" + std::to_string(closed) + "/version", 10},
      {"token with a line break",
       [&](const std::string& d) { withServer(d, good.URL(), "    token: \"s3cret-token\\r\\nX-Injected: 1\"\n"); return std::vector<std::string>{"get"}; },
       1, "invalid token: it holds a control character (not shown)", 10},
      {"impersonation with a line break",
       [&](const std::string& d) { withServer(d, good.URL(), "    username: alice\n    password: hunter2\n    as: \"bob\\nX-Injected: 1\"\n"); return std::vector<std::string>{"get"}; },
       1, "invalid impersonated user (as): it holds a control character (not shown)", 10},
      {"exec plugin that sleeps",
       [&](const std::string& d) { withServer(d, good.URL(), sleeper); return std::vector<std::string>{"get"}; },
       1, "did not finish within 1s", 10, 256, {{"KR_EXEC_PLUGIN_TIMEOUT", "1s"}}},
      {"exec plugin that prints forever",
       [&](const std::string& d) { withServer(d, good.URL(), chatty); return std::vector<std::string>{"get"}; },
       1, "printed more than 1048576 bytes", 10},
  };
  run(cases);
  EXPECT_EQ(good.Log().find("Injected"), std::string::npos);
}

TEST_F(Hostile, LocalFilesAndLinks) {
  const char* image = "apiVersion: imageconfiguration.ostrel.com/v1alpha1\nkind: Image\nmetadata:\n  name: %s\nspec:\n"
                      "  osSpec: {name: windows, version: \"2022\", image: 'C:\\isos\\server2022.iso'}\n"
                      "  kubernetesSpec: {image: registry.local/k8s/distro:v1.31.1}\n  diskSize: 40Gi\n";
  auto imageNamed = [&](const std::string& name) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, image, name.c_str());
    return std::string(buf);
  };
  std::vector<Case> cases = {
      {"work cache that is a link to another folder",
       [&](const std::string& d) {
         WriteFile(d + "/precious/keep.txt", "mine");
         fs::create_directory_symlink(d + "/precious", d + "/cache");
         WriteFile(d + "/image.yaml", imageNamed("win2022"));
         return std::vector<std::string>{"bake", "-f", "image.yaml", "--no-cache"};
       },
       1, "the work cache \"cache\" is a symbolic link", 10, 256, {}, {},
       [](const std::string& d) { EXPECT_TRUE(fs::exists(d + "/precious/keep.txt")); }},
      {"image name with a NUL byte",
       [&](const std::string& d) {
         WriteFile(d + "/image.yaml", imageNamed("\"win\\0evil\""));
         return std::vector<std::string>{"bake", "-f", "image.yaml"};
       },
       1, "the image name must not contain control characters", 10, 256, {}, {},
       [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/artifacts/win")); }},
      {"dangling lock file link",
       [&](const std::string& d) {
         fs::create_symlink(d + "/elsewhere/planted", d + "/.wox.lock");
         fs::create_directories(d + "/elsewhere");
         return std::vector<std::string>{"get"};
       },
       2, "", 10, 256, {}, {},
       [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/elsewhere/planted")); }},
      {"generate-docs over a link named like a page",
       [&](const std::string& d) {
         WriteFile(d + "/precious.txt", "mine");
         fs::create_directories(d + "/docs");
         fs::create_symlink(d + "/precious.txt", d + "/docs/wox_rudedoziro-devedoz_get.md");
         return std::vector<std::string>{"generate-docs", "-d", "docs"};
       },
       0, "", 10, 256, {}, {},
       [](const std::string& d) {
         EXPECT_EQ(kubetest::ReadFile(d + "/precious.txt"), "mine");
         EXPECT_FALSE(fs::is_symlink(d + "/docs/wox_rudedoziro-devedoz_get.md"));
         EXPECT_NE(kubetest::ReadFile(d + "/docs/wox_rudedoziro-devedoz_get.md").find("## wox rudedoziro-devedoz get"),
                   std::string::npos);
       }},
  };

  // Every file the plug-in reads, replaced by something that is not a regular
  // file (a FIFO nobody writes to, an endless device, a folder) or by one above
  // its cap. Each is refused at once with a message naming the path; none is
  // waited on or read without end.
  struct Input {
    std::string name;
    std::string path;  // "{dir}" stands for the case's folder
    std::function<void(const std::string& path)> make;
    std::string why;
  };
  auto sized = [](int64_t bytes) {
    return [bytes](const std::string& p) {
      WriteFile(p, "");
      ASSERT_EQ(truncate(p.c_str(), bytes), 0);
    };
  };
  const std::vector<Input> inputs = {
      {"FIFO", "{dir}/fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"/dev/zero", "/dev/zero", [](const std::string&) {}, "not a regular file"},
      {"folder", "{dir}/folder", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
  };
  const std::string closed = "https://127.0.0.1:" + std::to_string(kubetest::ClosedPort());
  const std::string key = "    client-key: " + kubetest::Cert("client.key") + "\n";
  using Use = std::function<std::vector<std::string>(const std::string& dir, const std::string& path)>;
  struct Place {
    std::string name;
    Use use;
    std::string message;  // "{path}" stands for the input's path
    bool viaEnvironment = false;
    std::string folderMessage = "";  // when a folder is caught earlier, by another check
  };
  const std::vector<Place> places = {
      {"host configuration", [](const std::string&, const std::string&) { return std::vector<std::string>{"get"}; },
       "failed reading client config file: read {path}: ", true},
      {"kubeconfig", [](const std::string& d, const std::string& p) { useKubeconfig(d, p); return std::vector<std::string>{"get"}; },
       "unable to read kube config: read {path}: "},
      {"token file", [&](const std::string& d, const std::string& p) { withServer(d, closed, "    tokenFile: " + p + "\n"); return std::vector<std::string>{"get"}; },
       "unable to read tokenFile {path} for test-user due to read {path}: "},
      {"client certificate", [&](const std::string& d, const std::string& p) { withServer(d, closed, "    client-certificate: " + p + "\n" + key); return std::vector<std::string>{"get"}; },
       "unable to read client-cert {path} for test-user due to read {path}: "},
      {"certificate authority",
       [&](const std::string& d, const std::string& p) {
         WriteFile(d + "/kubeconfig", kubetest::Kubeconfig(closed, "", "    certificate-authority: " + p + "\n"));
         useKubeconfig(d, d + "/kubeconfig");
         return std::vector<std::string>{"get"};
       },
       "unable to read certificate-authority {path} for test-cluster due to read {path}: "},
      {"image document", [](const std::string&, const std::string& p) { return std::vector<std::string>{"bake", "-f", p}; },
       "error reading config file {path}: read {path}: ", false,
       "error running pre bake checks: error checking existence of config file: given file path is a directory: {path}"},
  };
  auto replaced = [](std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) text.replace(at, what.size(), with);
    return text;
  };
  auto addRow = [&](const Place& place, const Input& in) {
    Case c;
    c.name = place.name + " is " + in.name;
    c.setup = [=](const std::string& d) {
      std::string path = replaced(in.path, "{dir}", d);
      in.make(path);
      return place.use(d, path);
    };
    c.wantOut = in.name == "folder" && !place.folderMessage.empty()
                    ? replaced(place.folderMessage, "{path}", in.path)
                    : replaced(place.message, "{path}", in.path) + in.why;
    c.maxSeconds = 5;
    if (place.viaEnvironment) c.env["WOX_CONFIG"] = in.path;
    cases.push_back(std::move(c));
  };
  for (const auto& place : places) {
    for (const auto& in : inputs) addRow(place, in);
  }
  addRow(places[2], {"2 MiB", "{dir}/token", sized(2 << 20), "file is larger than 1048576 bytes"});
  addRow(places[5], {"65 MiB (sparse)", "{dir}/image.yaml", sized(int64_t{65} << 20), "file is larger than 67108864 bytes"});
  run(cases);
}

}  // namespace
