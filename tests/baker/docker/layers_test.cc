// The pipeline's pure parts: service settings, builder selection, and the
// determinism of the whole graph.
#include <gtest/gtest.h>

#include "baker/bakery/buildkit_baker.h"
#include "baker/docker/docker.h"
#include "platform/buildkit/proto/ops.pb.h"
#include "platform/slog/slog.h"

namespace docker {
namespace {

// The argument lists of the commands a state runs, oldest first.
std::vector<std::vector<std::string>> commands(const State& st) {
  auto def = st.Marshal();
  EXPECT_TRUE(def) << def.error().Message();
  std::vector<std::vector<std::string>> out;
  if (!def) return out;
  for (const auto& b : def->ops) {
    pb::Op op;
    op.ParseFromString(b);
    if (op.has_exec()) out.emplace_back(op.exec().meta().args().begin(), op.exec().meta().args().end());
  }
  return out;
}

v1alpha1::ServiceOpts svc(std::string name, std::string status, std::string mask, bool override_ = false) {
  v1alpha1::ServiceOpts s;
  s.name = std::move(name);
  s.status = std::move(status);
  s.mask = std::move(mask);
  s.override_ = override_;
  return s;
}

TEST(CustomiseServices, CommandsFollowStatusAndMask) {
  auto base = State::Image("base:1");
  auto st = bakery::CustomiseServices(
      {svc("kubelet.service", "enabled", "unmasked", true), svc("ufw.service", "disabled", "masked"),
       svc("plain.service", "enabled", "")},
      "Ubuntu", base);
  ASSERT_TRUE(st) << st.error().Message();
  using V = std::vector<std::string>;
  EXPECT_EQ(commands(*st), (std::vector<V>{{"systemctl", "unmask", "kubelet.service"},
                                           {"systemctl", "enable", "kubelet.service", "--force"},
                                           {"systemctl", "disable", "ufw.service"},
                                           {"systemctl", "mask", "ufw.service"},
                                           {"systemctl", "enable", "plain.service"}}));
}

TEST(CustomiseServices, Refusals) {
  auto base = State::Image("base:1");
  auto r = bakery::CustomiseServices({svc("a.service", "enabled", "masked")}, "rhel", base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "invalid service configuration for a.service: cannot enable and mask a service simultaneously - masked "
            "services cannot be enabled");
  r = bakery::CustomiseServices({svc("a.service", "enabled", "")}, "debian", base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "os debian does not support systemd services");
  // No services: nothing to refuse, whatever the OS.
  r = bakery::CustomiseServices({}, "windows", base);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Marshal()->Serialize(), base.Marshal()->Serialize());
}

TEST(CreateLinuxBaker, ChoosesByExactNameAndRefusesOthers) {
  for (const char* os : {"ubuntu", "quarra", "rhel"}) {
    auto b = CreateLinuxBaker(NewLinuxBakeryFactory(os, "1", "img:1", "dist:1", "", {}, {}, {}));
    EXPECT_TRUE(b) << os;
  }
  std::string logged;
  struct Capture : slog::Writer {
    std::string* out;
    explicit Capture(std::string* o) : out(o) {}
    void Write(std::string_view l) override { *out += l; }
  };
  auto old = slog::Default();
  slog::SetDefault(slog::Logger(std::make_shared<slog::TextHandler>(std::make_shared<Capture>(&logged))));
  auto b = CreateLinuxBaker(NewLinuxBakeryFactory("debian", "12", "debian:12", "dist:1", "", {}, {}, {}));
  slog::SetDefault(old);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "unsupported os image by image baker: debian:12");
  EXPECT_NE(logged.find("msg=\"Image Baker does not bake this Kubernetes Release Image...yet\" os=debian"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(CreateLinuxBaker(NewLinuxBakeryFactory("Ubuntu", "1", "img:1", "d:1", "", {}, {}, {})));

  setenv("KR_BUILDKIT_PACKAGE_NETWORK", "bridge", 1);
  b = NewUbuntuBaker(NewLinuxBakeryFactory("ubuntu", "1", "img:1", "d:1", "", {}, {}, {}));
  unsetenv("KR_BUILDKIT_PACKAGE_NETWORK");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "invalid KR_BUILDKIT_PACKAGE_NETWORK \"bridge\": use sandbox, host or none");
}

TEST(Layers, WholeGraphMarshalsToTheSameBytes) {
  auto build = [] {
    v1alpha1::PackageSpec pkgs;
    pkgs.present = {{"jq", "1.6"}};
    auto b = NewQuarraBaker(NewLinuxBakeryFactory("quarra", "5.0", "base:1", "dist:1", "CA", {},
                                                  {{"net.ipv4.ip_forward", "1"}}, pkgs, {{"quiet", "1"}}));
    EXPECT_TRUE(b);
    auto st = CommonSysTasks(State::Image("base:1"));
    st = State::Merge({st, State::Image("dist:1").Rm("/metadata")});
    st = (*b)->CustomiseOS(CommonK8sTasks(st));
    return CommonSysPrepTasks(st).Marshal();
  };
  auto a = build();
  auto b = build();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Serialize(), b->Serialize());
}

}  // namespace
}  // namespace docker
