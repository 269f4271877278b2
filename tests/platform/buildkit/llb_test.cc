#include "platform/buildkit/llb.h"

#include <gtest/gtest.h>

#include "platform/buildkit/proto/ops.pb.h"
#include "platform/oci/digest.h"

namespace buildkit {
namespace {

// A graph shaped like a node image: a base, file steps, commands, a copy out
// of a second image and a merge.
State sampleGraph() {
  auto base = State::Image("127.0.0.1:5000/base/ubuntu:22.04");
  auto dist = State::Image("dist/k8s:v1.33.1").Rm("/metadata");
  auto sys = base.Mkdir("/etc/ostrel-tools", 0755)
                 .Mkfile("/etc/ostrel-tools/tools.conf", 0644, "[deployPkg]\n", Owner{})
                 .Run("systemctl enable logredirector.service")
                 .Rm("/swapfile", true);
  auto merged = State::Merge({sys, dist});
  return merged.Run("sh -c 'ln -s /usr/local/bin/ctr /usr/bin/ctr'")
      .Copy(State::Local("ctx", {.includePatterns = {"files/*"}, .excludePatterns = {"*.tar"}}), "files", "/opt/files");
}

std::vector<pb::Op> decode(const Definition& def) {
  std::vector<pb::Op> ops;
  for (const auto& b : def.ops) {
    pb::Op op;
    EXPECT_TRUE(op.ParseFromString(b));
    ops.push_back(op);
  }
  return ops;
}

TEST(LLB, SameGraphMarshalsToSameBytes) {
  auto a = sampleGraph().Marshal();
  auto b = sampleGraph().Marshal();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->Serialize(), b->Serialize());
  auto st = sampleGraph();
  EXPECT_EQ(st.Marshal()->Serialize(), st.Marshal()->Serialize());
  // A different graph gives different bytes.
  EXPECT_NE(a->Serialize(), sampleGraph().Rm("/x").Marshal()->Serialize());
}

TEST(LLB, DefinitionListsInputsBeforeUsersAndEndsWithTheResult) {
  auto def = sampleGraph().Marshal();
  ASSERT_TRUE(def);
  auto ops = decode(*def);
  auto digests = def->Digests();
  std::set<std::string> seen;
  for (size_t i = 0; i < ops.size(); ++i) {
    for (const auto& in : ops[i].inputs()) {
      EXPECT_TRUE(seen.count(in.digest())) << "op " << i << " uses " << in.digest() << " before it is defined";
    }
    EXPECT_TRUE(seen.insert(digests[i]).second) << "op " << i << " appears twice";
  }
  const auto& terminal = ops.back();
  EXPECT_EQ(terminal.op_case(), pb::Op::OP_NOT_SET);
  ASSERT_EQ(terminal.inputs_size(), 1);
  EXPECT_EQ(terminal.inputs(0).digest(), digests[digests.size() - 2]);
  // Each operation is named by the digest of its bytes.
  EXPECT_EQ(digests[0], oci::Sha256Digest(def->ops[0]));
}

TEST(LLB, OperationsCarryWhatTheEngineReads) {
  auto base = State::Image("ubuntu:22.04");
  auto def = base.Mkfile("etc/x.conf", 0644, "data", Owner{})
                 .Mkdir("/var/log/kubernetes", 0755)
                 .Rm("/swap.img", true)
                 .Run("sh -c \"find /var/log -type f -iname '*.log' | xargs truncate -s 0\"")
                 .Marshal();
  ASSERT_TRUE(def) << def.error().Message();
  auto ops = decode(*def);
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0].source().identifier(), "docker-image://docker.io/library/ubuntu:22.04");
  EXPECT_EQ(ops[0].platform().os(), "linux");
  EXPECT_EQ(ops[0].platform().architecture(), "amd64");

  const auto& mkfile = ops[1].file().actions(0);
  EXPECT_EQ(mkfile.input(), 0);
  EXPECT_EQ(mkfile.secondaryinput(), -1);
  EXPECT_EQ(mkfile.mkfile().path(), "/etc/x.conf");
  EXPECT_EQ(mkfile.mkfile().mode(), 0644);
  EXPECT_EQ(mkfile.mkfile().data(), "data");
  EXPECT_EQ(mkfile.mkfile().timestamp(), -1);
  ASSERT_TRUE(mkfile.mkfile().has_owner());
  EXPECT_EQ(mkfile.mkfile().owner().user().user_case(), pb::UserOpt::kByID);
  EXPECT_EQ(mkfile.mkfile().owner().group().byid(), 0u);

  EXPECT_FALSE(ops[2].file().actions(0).mkdir().has_owner());
  EXPECT_TRUE(ops[3].file().actions(0).rm().allownotfound());

  const auto& exec = ops[4].exec();
  EXPECT_EQ(std::vector<std::string>(exec.meta().args().begin(), exec.meta().args().end()),
            (std::vector<std::string>{"sh", "-c", "find /var/log -type f -iname '*.log' | xargs truncate -s 0"}));
  EXPECT_EQ(exec.network(), pb::NONE);
  EXPECT_EQ(exec.meta().cwd(), "/");
  ASSERT_EQ(exec.meta().env_size(), 1);
  EXPECT_EQ(exec.meta().env(0).rfind("PATH=", 0), 0u);
  ASSERT_EQ(exec.mounts_size(), 1);
  EXPECT_EQ(exec.mounts(0).dest(), "/");
  EXPECT_EQ(exec.mounts(0).input(), 0);
}

TEST(LLB, CopyAndMergeNameTheSourceAsSecondInput) {
  auto lower = State::Image("a:1");
  auto upper = State::Image("b:1").Mkdir("/etc", 0755, true);
  auto def = State::Merge({lower, State(), upper}).Marshal();
  ASSERT_TRUE(def);
  auto ops = decode(*def);
  const auto& merge = ops[ops.size() - 2];
  ASSERT_EQ(merge.inputs_size(), 2);
  const auto& a = merge.file().actions(0);
  EXPECT_EQ(a.input(), 0);
  EXPECT_EQ(a.secondaryinput(), 1);
  EXPECT_EQ(a.copy().src(), "/");
  EXPECT_EQ(a.copy().dest(), "/");
  EXPECT_TRUE(a.copy().dircopycontents());
  EXPECT_EQ(a.copy().mode(), -1);
  EXPECT_EQ(merge.inputs(0).digest(), def->Digests()[0]);  // the lower state comes first

  // Merging one state is that state; merging nothing is the empty state.
  EXPECT_EQ(State::Merge({lower}).Marshal()->Serialize(), lower.Marshal()->Serialize());
  EXPECT_TRUE(State::Merge({}).IsScratch());
  EXPECT_FALSE(State().Marshal());
}

TEST(LLB, LocalSourceCarriesItsPatterns) {
  auto def = State::Local("src", {.includePatterns = {"a", "b/*"}, .excludePatterns = {"*.vmdk"}}).Marshal();
  ASSERT_TRUE(def);
  const auto src = decode(*def)[0].source();
  EXPECT_EQ(src.identifier(), "local://src");
  EXPECT_EQ(src.attrs().at("local.includepattern"), R"(["a","b/*"])");
  EXPECT_EQ(src.attrs().at("local.excludepatterns"), R"(["*.vmdk"])");
}

TEST(LLB, BadInputFailsAtMarshal) {
  auto open = State::Image("a:1").Run("sh -c 'echo unterminated");
  auto def = open.Marshal();
  ASSERT_FALSE(def);
  EXPECT_NE(def.error().Message().find("EOF found when expecting closing quote"), std::string::npos);
  EXPECT_FALSE(State::Image("UPPER CASE/x").Marshal());
}

TEST(LLB, SplitShellWords) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"systemctl enable kubelet", {"systemctl", "enable", "kubelet"}},
      {"sh -c 'ln -s /a /b'", {"sh", "-c", "ln -s /a /b"}},
      {R"(sed -i 's/^PASS_MAX_DAYS.*$/PASS_MAX_DAYS -1/g' /etc/login.defs)",
       {"sed", "-i", "s/^PASS_MAX_DAYS.*$/PASS_MAX_DAYS -1/g", "/etc/login.defs"}},
      {R"(sh -c "find /var/log -type f -regex '.*[0-9z]$' -exec rm {} +")",
       {"sh", "-c", "find /var/log -type f -regex '.*[0-9z]$' -exec rm {} +"}},
      {R"(echo a\ b "c \"d\"" '' x'y'z)", {"echo", "a b", "c \"d\"", "", "xyz"}},
      {"  spaced\tout  ", {"spaced", "out"}},
      {"run # a comment", {"run"}},
  };
  for (const auto& c : cases) {
    auto w = SplitShellWords(c.line);
    ASSERT_TRUE(w) << c.line;
    EXPECT_EQ(*w, c.words) << c.line;
  }
  EXPECT_FALSE(SplitShellWords("a \"b"));
  EXPECT_FALSE(SplitShellWords("a \\"));
}

}  // namespace
}  // namespace buildkit
