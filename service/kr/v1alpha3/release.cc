#include "service/kr/v1alpha3/release.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "runtime/component/output_writer.h"
#include "service/contexthelpers/contexthelpers.h"

namespace v1alpha3 {

namespace {

using namespace std::chrono_literals;

// The release-listing options and the output format shared by both commands.
struct getKROptions {
  bool all = false;
  std::ostream* out = nullptr;
};
getKROptions krOptions;
std::string outputFormat;

errors::Error getKubernetesReleases(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = getClusterClient();
  if (!client) return client.error();
  std::string prefix = args.empty() ? "" : args[0];
  krOptions.out = &cmd.OutOrStdout();
  return runGetKubernetesReleases(**client, prefix, krOptions.all, outputFormat, *krOptions.out, &cmd.ErrOrStderr());
}

// ---- Shell completion ----

// Completion must answer at once or not at all: one list request, no retries.
constexpr std::chrono::milliseconds kCompletionDeadline{2000};

cli::CompletionResult completeOutputFormats(cli::Command&, const std::vector<std::string>&, const std::string& word) {
  std::vector<std::string> out;
  for (const char* f : {"table", "json", "yaml"}) {
    if (std::string(f).rfind(word, 0) == 0) out.emplace_back(f);
  }
  return {out, cli::ShellCompDirectiveNoFileComp};
}

// The names of the cluster's releases that start with `word`, each with its
// version; nothing when the cluster cannot be asked within the deadline.
cli::CompletionResult completeReleaseNames(const std::string& word) {
  auto names = releaseNamesForCompletion(word);
  return {names, cli::ShellCompDirectiveNoFileComp};
}

errors::Error getOS(cli::Command& cmd, const std::vector<std::string>& args) {
  auto client = getClusterClient();
  if (!client) return client.error();
  return runGetOS(**client, args.empty() ? "" : args[0], outputFormat, cmd.OutOrStdout());
}

}  // namespace

stringSet& stringSet::Add(const std::vector<std::string>& values) {
  items.insert(values.begin(), values.end());
  return *this;
}

ClientMaker& clientMaker() {
  static ClientMaker maker = [](const std::string& path, const std::string& context) {
    return clusterclient::NewClient(path, context, nullptr, nullptr, nullptr, nullptr, 2s, 5s, 0s, nullptr);
  };
  return maker;
}

Result<std::unique_ptr<clusterclient::Client>> getClusterClient() {
  auto ctx = contexthelpers::GetActiveContext();
  if (!ctx) return ctx.error();
  if (!ctx->ClusterOpts) {
    return strfmt::Errorf("context %q has no cluster options: it names no kubeconfig file and context to connect to",
                          ctx->Name);
  }
  return clientMaker()(ctx->ClusterOpts->Path, ctx->ClusterOpts->Context);
}

Result<std::vector<kubernetesv1alpha1::KubernetesRelease>> listKubernetesReleases(clusterclient::Client& client,
                                                                                 const std::string& prefix) {
  kubernetesv1alpha1::KubernetesReleaseList list;
  if (auto err = client.ListResources(list)) return strfmt::Errorf("failed to list Kr's: %w", err);
  if (prefix.empty()) return std::move(list.Items);
  std::vector<kubernetesv1alpha1::KubernetesRelease> out;
  for (auto& kr : list.Items) {
    if (kr.ObjectMeta.name.rfind(prefix, 0) == 0) out.push_back(std::move(kr));
  }
  return out;
}

errors::Error runGetKubernetesReleases(clusterclient::Client& client, const std::string& prefix, bool all,
                                       const std::string& format, std::ostream& out, std::ostream* notes) {
  auto w = component::NewOutputWriterWithOptions(out, format, {}, "NAME", "VERSION", "TYPE", "COMPATIBLE", "ACTIVE");
  size_t shown = 0, hidden = 0;
  // Each release becomes its row as it arrives, so that a long list is never
  // held whole: memory stays near the size of the rows.
  // Only what the rows show is kept of each release; the rest is still checked.
  static const fields::Only kRowFields{"metadata.name", "metadata.labels", "spec.version", "status.conditions.type",
                                       "status.conditions.status", "status.conditions.message"};
  kubernetesv1alpha1::KubernetesReleaseList list;
  list.Keep = &kRowFields;
  list.OnItem = [&](kubernetesv1alpha1::KubernetesRelease&& kr) -> errors::Error {
    if (!prefix.empty() && kr.ObjectMeta.name.rfind(prefix, 0) != 0) return {};
    std::string compatible, type;
    for (const auto& c : kr.Status.Conditions) {
      if (c.Type == "Compatible") compatible = c.Status;
      if (c.Type == "Type") type = c.Message;
    }
    std::string active = kr.ObjectMeta.labels.count("deactivated") ? "False" : "True";
    if (!all && (!text::EqualFoldASCII(compatible, "true") || !text::EqualFoldASCII(active, "true"))) {
      ++hidden;
      return {};
    }
    ++shown;
    w->AddRow(kr.ObjectMeta.name, kr.Spec.Version, type, compatible, active);
    return {};
  };
  if (auto err = client.ListResources(list)) return strfmt::Errorf("failed to list Kr's: %w", err);
  w->Render();
  if (shown == 0 && notes != nullptr) *notes << emptyListingNote(prefix, hidden) << "\n";
  return {};
}

std::string emptyListingNote(const std::string& prefix, size_t hidden) {
  std::string which = hidden == 0 ? "" : "compatible and active ";
  std::string what = prefix.empty() ? "no " + which + "Kubernetes releases found"
                                    : strfmt::Sprintf("no %sKubernetes release name starts with %q", which, prefix);
  if (hidden == 0) return what;
  return strfmt::Sprintf("%s; --all adds %d incompatible or deactivated %s", what, static_cast<int>(hidden),
                         hidden == 1 ? "one" : "ones");
}

std::vector<std::string> releaseNamesForCompletion(const std::string& prefix) {
  auto ctx = contexthelpers::GetActiveContext();
  if (!ctx || !ctx->ClusterOpts) return {};
  kubernetesv1alpha1::KubernetesReleaseList list;
  if (clusterclient::QuickList(ctx->ClusterOpts->Path, ctx->ClusterOpts->Context, list, kCompletionDeadline)) return {};
  std::vector<std::string> names;
  for (const auto& kr : list.Items) {
    if (kr.ObjectMeta.name.rfind(prefix, 0) != 0) continue;
    names.push_back(kr.Spec.Version.empty() ? kr.ObjectMeta.name : kr.ObjectMeta.name + "\t" + kr.Spec.Version);
  }
  return names;
}

Result<std::vector<runv1alpha3::OSImage>> getOSImages(clusterclient::Client& client) {
  runv1alpha3::OSImageList list;
  if (auto err = client.ListResources(list)) return err;
  return std::move(list.Items);
}

Result<std::vector<std::string>> getOSImageNamesInKR(clusterclient::Client& client, const std::string& name) {
  kubernetesv1alpha1::KubernetesRelease kr;
  if (auto err = client.GetResource(kr, name, "", nullptr, nullptr)) return strfmt::Errorf("failed to get KR : %w", err);
  std::vector<std::string> names;
  for (const auto& ref : kr.Spec.OSImages) names.push_back(ref.Name);
  return names;
}

std::vector<runv1alpha3::OSImage> filterOsImages(const std::vector<runv1alpha3::OSImage>& images,
                                                 const std::function<bool(const runv1alpha3::OSImage&)>& keep) {
  std::vector<runv1alpha3::OSImage> out;
  for (const auto& img : images) {
    if (keep(img)) out.push_back(img);
  }
  return out;
}

Result<std::vector<runv1alpha3::OSImage>> osImagesByKR(clusterclient::Client& client, const std::string& name) {
  auto images = getOSImages(client);
  if (!images) return images.error();
  auto names = getOSImageNamesInKR(client, name);
  if (!names) return names.error();
  stringSet set;
  set.Add(*names);
  return filterOsImages(*images, [&](const runv1alpha3::OSImage& img) { return set.Has(img.ObjectMeta.name); });
}

std::string OsInfoString(const std::string& /*type*/, const std::string& name, const std::string& version,
                         const std::string& arch) {
  return strfmt::Sprintf("%s-%s-%s", name, version, arch);
}

OSSummary osInfoOfImages(const std::vector<runv1alpha3::OSImage>& images) {
  OSSummary out;
  for (const auto& img : images) {
    const auto& os = img.Spec.OS;
    out[OsInfoString(os.Type, os.Name, os.Version, os.Arch)] = os;
  }
  return out;
}

Result<OSSummary> osInfoByKR(clusterclient::Client& client, const std::string& name) {
  auto images = osImagesByKR(client, name);
  if (!images) return images.error();
  return osInfoOfImages(*images);
}

errors::Error runGetOS(clusterclient::Client& client, const std::string& name, const std::string& format,
                       std::ostream& out) {
  auto summary = osInfoByKR(client, name);
  if (!summary) return summary.error();
  std::vector<runv1alpha3::OSInfo> rows;
  for (const auto& [key, info] : *summary) rows.push_back(info);
  // The summary has no order of its own; sorted rows give stable output.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Name, a.Version, a.Arch) < std::tie(b.Name, b.Version, b.Arch);
  });
  auto w = component::NewOutputWriterWithOptions(out, format, {}, "NAME", "VERSION", "ARCH");
  for (const auto& r : rows) w->AddRow(r.Name, r.Version, r.Arch);
  w->Render();
  return {};
}

std::vector<std::unique_ptr<cli::Command>> Commands() {
  auto get = std::make_unique<cli::Command>();
  get->Use = "get KUBERNETES_RELEASE_NAME";
  get->Short = get->Long = "Get available Kubernetes releases";
  get->RunE = getKubernetesReleases;

  auto os = std::make_unique<cli::Command>();
  os->Use = "os";
  os->Short = os->Long = "Get the OS information for a Kubernetes Release";

  auto osGet = std::make_unique<cli::Command>();
  osGet->Use = "get KUBERNETES_RELEASE_NAME";
  osGet->Short = osGet->Long = "Get the OSes that are available for a Kubernetes Release";
  osGet->RunE = getOS;

  osGet->Args = cli::ExactArgs(1);
  get->Flags().BoolVarP(&krOptions.all, "all", "a", false,
                        "List all the available Kubernetes Releases including incompatible and deactivated ones");
  get->Flags().StringVarP(&outputFormat, "output", "o", "", "Output format (yaml|json|table)");
  osGet->Flags().StringVarP(&outputFormat, "output", "o", "", "Output format (yaml|json|table)");

  // Completion: only the first argument of either command is a release name.
  auto completeFirstArg = [](cli::Command&, const std::vector<std::string>& args, const std::string& word) {
    if (!args.empty()) return cli::CompletionResult{{}, cli::ShellCompDirectiveNoFileComp};
    return completeReleaseNames(word);
  };
  get->ValidArgsFunction = completeFirstArg;
  osGet->ValidArgsFunction = completeFirstArg;
  (void)get->RegisterFlagCompletionFunc("output", completeOutputFormats);
  (void)osGet->RegisterFlagCompletionFunc("output", completeOutputFormats);
  os->AddCommand(std::move(osGet));

  std::vector<std::unique_ptr<cli::Command>> out;
  out.push_back(std::move(get));
  out.push_back(std::move(os));
  return out;
}

}  // namespace v1alpha3
