// The YAML source and sink of the field engine (fields.h): values of the YAML
// reader's tree (yaml::RawNode) decoded with gopkg.in/yaml.v3's rules, and
// typed values encoded back into such a tree.
//
//   auto doc = yaml::ReadFirst(text);
//   ClientConfig cfg;
//   if (auto err = fields::DecodeYAML(*doc, cfg)) return err;
//   // err: "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"
//
//   yaml::RawNode tree = fields::EncodeYAMLTree(cfg);
//
// yaml.v3's rules: keys match exactly, unknown keys are skipped, null leaves a
// field as the engine says (fields.h), any scalar fills a text field with its
// text as written, plain scalars resolve as yaml.v3 resolves them for numbers
// and booleans, and every value of the wrong kind adds one line
// "  line N: cannot unmarshal !!str `x` into int" while decoding goes on. A
// mapping key that is itself a collection is a mismatch into "string".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fields/fields.h"
#include "platform/yaml/reader.h"

namespace fields {

class YAMLSource;

// A value read from YAML, from a tree or straight from the text: what its
// messages name, and the whole value as a tree for free-form members.
class YAMLNodeValue : public Value {
 public:
  // The node's kind, tag, text (scalars) and line.
  virtual yaml::NodeReader::Head head() const = 0;
  // The whole value as a tree; false when the source failed to read it.
  virtual bool Node(yaml::RawNode& out) = 0;
};

// One node of a parsed YAML document.
class YAMLValue final : public YAMLNodeValue {
 public:
  YAMLValue(const yaml::RawNode& n, YAMLSource& src) : n_(n), src_(src) {}
  Kind kind() override;
  bool String(std::string& out) override;
  bool IsString() override { return n_.IsScalar(); }
  bool Bool(bool& out) override;
  Num Int(int64_t& out) override;
  Num Uint(uint64_t& out) override;
  bool Double(double& out) override;
  bool Members(FunctionRef<bool(std::string_view key, Value& v)> fn) override;
  bool Elements(FunctionRef<bool(Value& v)> fn) override;
  bool RawJSON(std::string& out) override;
  size_t SizeHint() override { return n_.IsSequence() ? n_.children.size() : 0; }
  yaml::NodeReader::Head head() const override;
  bool Node(yaml::RawNode& out) override {
    out = n_;
    return true;
  }

  const yaml::RawNode& node() const { return n_; }

 private:
  const yaml::RawNode& n_;
  YAMLSource& src_;
};

// yaml.v3's policy: each mismatch is one line naming the node's source line,
// its tag (and a scalar's text) and the target's Go type; decoding goes on.
// A document-specific policy may derive from it and word things its own way.
class YAMLSource : public Source {
 public:
  bool OnMismatch(Value& v, const Mismatch& m, const Context& where) override;
  // A mapping key that is no scalar; returns true to go on (the pair is skipped).
  virtual bool OnBadKey(const yaml::RawNode& key);
  // "yaml: unmarshal errors:" and the collected lines; no error when none.
  virtual errors::Error TakeError();

 protected:
  // "  line N: cannot unmarshal !!tag[ `text`] into <goType>"
  void Record(const yaml::NodeReader::Head& n, std::string_view goType);
  void Record(const yaml::RawNode& n, std::string_view goType);

 private:
  std::vector<std::string> lines_;
};

// Decodes `node` into `out` under `src`'s policy.
template <typename T>
errors::Error DecodeYAML(const yaml::RawNode& node, T& out, YAMLSource& src) {
  Context c(src);
  YAMLValue v(node, src);
  Decode(v, out, c);
  return src.TakeError();
}
template <typename T>
errors::Error DecodeYAML(const yaml::RawNode& node, T& out) {
  YAMLSource src;
  return DecodeYAML(node, out, src);
}

// How a decode straight from YAML text went.
struct YAMLTextDecode {
  // The reader's error (yaml::ReadFirst's): the text is no YAML or breaks a
  // limit. It wins over the decode's error, which is then meaningless.
  errors::Error read;
  // The policy's error (TakeError).
  errors::Error decode;
  // The kind of the document's root (Null when there is no document).
  yaml::RawNode::Kind root = yaml::RawNode::Kind::Null;
};

namespace detail {
YAMLTextDecode DecodeYAMLText(std::string_view text, YAMLSource& src, const yaml::ReadOptions& opts,
                              FunctionRef<void(Value&, Context&)> decode);
}  // namespace detail

// Decodes the first document of `text` into `out` as it is read, without
// building its tree (only anchored nodes, aliases and free-form members are
// built): what DecodeYAML gives for the tree of yaml::ReadFirst(text, opts),
// at a fraction of the memory and time on large documents.
template <typename T>
YAMLTextDecode DecodeYAMLText(std::string_view text, T& out, YAMLSource& src, const yaml::ReadOptions& opts = {}) {
  return detail::DecodeYAMLText(text, src, opts, [&](Value& v, Context& c) { Decode(v, out, c); });
}

// Builds a yaml::RawNode tree: mappings and sequences in block style, texts as
// plain scalars (how they are quoted is the emitter's business), numbers and
// booleans as their plain text.
class YAMLTreeSink final : public Sink {
 public:
  void BeginObject() override { open(yaml::RawNode::Kind::Mapping); }
  void EndObject() override { stack_.pop_back(); }
  void BeginArray() override { open(yaml::RawNode::Kind::Sequence); }
  void EndArray() override { stack_.pop_back(); }
  void Key(std::string_view k) override;
  void Null() override;
  void Bool(bool b) override;
  void Int(int64_t i) override;
  void Uint(uint64_t u) override;
  errors::Error Float(double d) override;
  void String(std::string_view s) override;
  // JSON text is YAML: it is read and placed as its tree.
  errors::Error RawJSON(std::string_view text) override;
  // Places a node as it is (tags, quoting and styles kept).
  void Node(const yaml::RawNode& n);

  yaml::RawNode Take() { return std::move(root_); }

 private:
  void open(yaml::RawNode::Kind kind);
  yaml::RawNode& place(yaml::RawNode n);

  yaml::RawNode root_;
  std::vector<yaml::RawNode*> stack_;  // open collections, innermost last
};

template <typename T>
yaml::RawNode EncodeYAMLTree(const T& v) {
  YAMLTreeSink s;
  (void)Encode(s, v);  // the tree sink does not fail
  return s.Take();
}

// A free-form member (Go's interface{}) kept as the YAML node it was read as,
// and written back unchanged into a YAML tree.
template <>
struct Codec<yaml::RawNode> {
  static std::string GoType() { return "interface {}"; }
  static bool Decode(Value& v, yaml::RawNode& out, Context& c, std::string_view as);
  static errors::Error Encode(Sink& s, const yaml::RawNode& n);
  static bool Empty(const yaml::RawNode& n) { return n.IsNull(); }
};

}  // namespace fields
