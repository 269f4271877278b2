// The distribution layer, the copy of a state's folder to the local disk, and
// the solve of a state into a tar file.
#include "baker/docker/docker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits.h>

#include "baker/file/file.h"
#include "platform/buildkit/progress.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"

namespace docker {

Result<KubernetesImage> BakeKubernetesImage(const Context& ctx, const std::string& image) {
  auto st = GetRawK8sState(ctx, image);
  if (!st) return strfmt::Errorf("error creating raw kubernetes state from kubernetes distribution: %w", st.error());
  auto bytes = file::GetByteValue("cache/metadata/kubernetes_config.json");
  if (!bytes) return strfmt::Errorf("error parsing kubernetes config: %w", bytes.error());
  auto doc = json::Parse(*bytes);
  errors::Error decodeErr;
  KubernetesConfig config;
  if (!doc) {
    decodeErr = doc.error();
  } else if (!doc->is_object()) {
    decodeErr = strfmt::Errorf("json: cannot unmarshal %s into Go value of type map[string]string",
                               std::string(doc->type_name()));
  } else {
    for (const auto& [k, v] : doc->items()) {
      if (!v.is_string()) {
        // The wording of Go's decoder for a value of the wrong type.
        if (v.is_null()) {  // Go's decoder keeps the key with an empty text
          config[k] = "";
          continue;
        }
        std::string kind = v.is_number() ? "number" : v.is_boolean() ? "bool" : v.type_name();
        decodeErr = strfmt::Errorf("json: cannot unmarshal %s into Go value of type string", kind);
        break;
      }
      config[k] = v.get<std::string>();
    }
  }
  if (decodeErr) return strfmt::Errorf("error unmarshaling kubernetes_config.json in map: %w", decodeErr);
  return KubernetesImage{std::move(config), *st};
}

Result<State> GetRawK8sState(const Context& ctx, const std::string& image) {
  State st = State::Image(image);
  auto out = CopyFromKubernetesDistribution(ctx, "metadata", "cache/metadata", true, st);
  if (!out) return strfmt::Errorf("error copying metadata from Kubernetes Distribution state: %w", out.error());
  return *out;
}

Result<State> CopyFromKubernetesDistribution(const Context& ctx, const std::string& name, const std::string& target,
                                             bool remove, const State& state) {
  std::string tmpDir = "tmp-dir-" + name;
  std::string tarPath = "tmp-local-state-" + name + ".tar";
  if (mkdir(tmpDir.c_str(), 0755) != 0) {
    return strfmt::Errorf("error creating tmp directory for %v: %w", name, strfmt::PathError("mkdir", tmpDir, errno));
  }
  if (auto err = CopyFromllb2Local(ctx, tmpDir, name, tarPath, state)) {
    return strfmt::Errorf("error copying %v from kubernetes distribution to local filesystem: %w", name, err);
  }
  // A copy left in the work cache by an earlier bake (kept with --keepCache)
  // would make the rename fail; the fresh copy replaces it.
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) std::filesystem::remove_all(target, ec);
  if (auto err = file::Move(tmpDir + "/" + tmpDir + "/" + name, target)) {
    return strfmt::Errorf("error moving %v to %v: %w", name, target, err);
  }
  if (unlink(tarPath.c_str()) != 0) {
    auto cause = strfmt::PathError("remove", tarPath, errno);
    return errors::Wrap("error removing" + tarPath + ": " + cause.Message(), cause);
  }
  std::string inner = tmpDir + "/" + tmpDir;
  if (rmdir(inner.c_str()) != 0) {
    auto cause = strfmt::PathError("remove", inner, errno);
    return errors::Wrap("error removing " + tmpDir + "tmp-dir-" + name + ": " + cause.Message(), cause);
  }
  if (rmdir(tmpDir.c_str()) != 0) {
    auto cause = strfmt::PathError("remove", tmpDir, errno);
    return errors::Wrap("error removing " + tmpDir + ": " + cause.Message(), cause);
  }
  if (remove) return state.Rm("/" + name);
  return state;
}

errors::Error CopyFromllb2Local(const Context& ctx, const std::string& localDir, const std::string& name,
                                const std::string& tarPath, const State& state) {
  State local = State::Local(localDir).Copy(state, name, localDir + "/" + name);
  if (auto res = BuildState(ctx, tarPath, {localDir}, local); !res) {
    return strfmt::Errorf("error building local state to copy from llb state: %w", res.error());
  }
  std::ifstream in(tarPath, std::ios::binary);
  if (!in) return strfmt::Errorf("error opening state tar file: %w", strfmt::PathError("open", tarPath, errno));
  if (auto err = file::Untar(in, localDir, false)) return strfmt::Errorf("error untaring local state tar file: %w", err);
  return {};
}

Result<buildkit::SolveResponse> BuildState(const Context&, const std::string& tarPath,
                                           const std::vector<std::string>& localDirs, const State& state) {
  auto def = state.Marshal(buildkit::LinuxAmd64());
  if (!def) return strfmt::Errorf("error marshaling state: %w", def.error());
  auto client = buildkit::NewClient();
  if (!client) return strfmt::Errorf("error getting buildkit client: %w", client.error());

  int fd = open(tarPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return strfmt::Errorf("error creating archive: %w", strfmt::PathError("open", tarPath, errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  auto mounts = createLocalMountsMap(localDirs);
  if (!mounts) return strfmt::Errorf("error creating local mounts map: %w", mounts.error());

  buildkit::SolveOptions opts;
  opts.localMounts = std::move(*mounts);
  opts.exports.push_back(buildkit::ExportEntry{
      "tar", {{"dest", tarPath}}, [fd, tarPath](std::string_view chunk) -> errors::Error {
        if (int e = fs::WriteAll(fd, chunk)) return strfmt::PathError("write", tarPath, e);
        return {};
      }});

  // At debug level the engine's progress goes to standard error beside the solve.
  std::unique_ptr<buildkit::PlainPrinter> printer;
  if (slog::Default().Enabled(slog::LevelDebug)) {
    printer = std::make_unique<buildkit::PlainPrinter>(
        [](std::string_view line) {
          (void)fs::WriteAll(STDERR_FILENO, line);
        },
        strfmt::Sprintf("Baking %v layer", tarPath));
    opts.status = [p = printer.get()](const buildkit::StatusEvent& ev) { p->Update(ev); };
  }
  auto res = (*client)->Solve(*def, opts);
  if (printer) printer->Finish();
  if (!res) return strfmt::Errorf("error solving docker template: %w", res.error());
  return *res;
}

Result<std::map<std::string, buildkit::FS>> createLocalMountsMap(const std::vector<std::string>& names) {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) {
    return strfmt::Errorf("error getting working directory: %w", strfmt::PathError("getwd", ".", errno));
  }
  auto view = buildkit::NewFS(buf);
  if (!view) return strfmt::Errorf("error creating filesystem: %w", view.error());
  std::map<std::string, buildkit::FS> mounts;
  mounts["src"] = buildkit::FilterFS(*view, {}, {"*.vmdk", "*.tar", "files/*", "mount/*"});
  for (const auto& n : names) mounts[n] = buildkit::FilterFS(*view, {n}, {});
  return mounts;
}

}  // namespace docker
