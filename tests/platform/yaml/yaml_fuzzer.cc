// Decodes arbitrary text into generic values; whatever decodes must marshal,
// and the marshalled text must decode to an equivalent value: texts stay texts
// with the same bytes, numbers keep their value (an integral float such as 081
// or -0 comes back as an integer, as with Go), maps keep their entries.
// The node reader must read the first document as ReadFirst does: the same
// tree, lines included, when walked item by item (some collections built
// whole), and the same error whether it walks the document or skips it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/yaml/reader.h"
#include "platform/yaml/yaml.h"
#include "tests/fuzz/equivalent.h"

namespace {

using yaml::NodeReader;
using yaml::RawNode;

bool rebuild(NodeReader& r, const NodeReader::Head& h, RawNode& out, int& turn) {
  if (!h.IsLive() || ++turn % 3 == 0) return r.Build(h, out);
  out = RawNode{};
  out.kind = h.kind;
  out.tag = h.tag;
  out.flow = h.flow;
  out.line = h.line;
  NodeReader::Head item;
  while (r.Next(item)) {
    RawNode child;
    if (!rebuild(r, item, child, turn)) return false;
    out.children.push_back(std::move(child));
  }
  return !r.failed();
}

bool sameLines(const RawNode& a, const RawNode& b) {
  if (a.line != b.line || a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!sameLines(a.children[i], b.children[i])) return false;
  }
  return true;
}

void expectSameError(const Result<RawNode>& want, const errors::Error& got, const char* how) {
  if (want.ok() == !got && (want.ok() || want.error().Message() == got.Message())) return;
  std::fprintf(stderr, "node reader (%s): %s\nReadFirst: %s\n", how, got ? got.Message().c_str() : "no error",
               want.ok() ? "no error" : want.error().Message().c_str());
  std::abort();
}

void checkNodeReader(std::string_view text) {
  yaml::ReadOptions opts;
  opts.maxDepth = 200;  // the walk below recurses
  auto want = yaml::ReadFirst(text, opts);
  {
    NodeReader r(text, opts);
    NodeReader::Head h;
    RawNode got;
    int turn = 0;
    bool ok = !r.Root(h) || rebuild(r, h, got, turn);
    errors::Error err = r.Finish();
    expectSameError(want, err, "walked");
    if (ok && want.ok() && (!yaml::SameContent(got, *want) || !sameLines(got, *want))) {
      std::fprintf(stderr, "node reader walked another tree than ReadFirst's\n");
      std::abort();
    }
  }
  NodeReader r(text, opts);
  NodeReader::Head h;
  if (r.Root(h) && h.IsLive()) r.Skip();
  expectSameError(want, r.Finish(), "skipped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkNodeReader(text);
  (void)yaml::Unmarshal(text);
  auto docs = yaml::UnmarshalAll(text);
  if (!docs) return 0;
  yaml::Encoder enc;
  for (const auto& d : *docs) enc.Encode(d);
  const std::string out = enc.Close();
  auto again = yaml::UnmarshalAll(out);
  if (!again || again->size() != docs->size()) {
    std::fprintf(stderr, "encoded stream does not decode alike: %s\n--- text\n%s",
                 again ? "document count changed" : again.error().Message().c_str(), out.c_str());
    std::abort();
  }
  for (size_t i = 0; i < docs->size(); ++i) {
    if (!fuzzing::Equivalent((*docs)[i], (*again)[i])) {
      std::fprintf(stderr, "document %zu changed in a round trip\n--- text\n%s", i, out.c_str());
      std::abort();
    }
  }
  return 0;
}
