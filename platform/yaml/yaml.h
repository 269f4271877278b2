// YAML texts as Go's gopkg.in/yaml.v3 writes them, and decoding of YAML
// streams into a typed value tree.
//
//   yaml::Node doc = yaml::Node::Mapping();
//   doc.Set("name", yaml::Node::String("v1.28.3"));
//   auto text = yaml::Marshal(doc);        // "name: v1.28.3\n"
//
// Layout: block style everywhere with an indentation of 4; a collection that is
// a sequence item starts right after its "- "; empty collections are "[]"/"{}";
// texts with a line break become literal blocks ("|-", "|", "|+"); no folding.
// Quoting: a text that would read back as another type (true, yes, 123, 1.5,
// 0x1F, 12:30, 2024-01-02, null, "") is double-quoted; a text that cannot be
// written plain (leading blank, "a: b", "#x", ...) is single-quoted; control
// characters force double quotes with escapes. Mapping keys are sorted in
// yaml.v3's natural order unless the mapping keeps its insertion order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/generic/value.h"

namespace yaml {

// A point in time decoded from a plain timestamp scalar; written back in
// RFC 3339 form with nanoseconds (Go's time.Time).
struct Timestamp {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  bool utc = true;      // written as "Z"
  int offsetMinutes = 0;  // east of UTC when !utc

  std::string Format() const;  // "2024-01-02T03:04:05.5+02:00"
  bool operator==(const Timestamp&) const = default;
};

class Node {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Timestamp, Sequence, Mapping };
  using Entry = std::pair<std::string, Node>;

  Node() = default;  // null
  static Node Null() { return Node(); }
  static Node Bool(bool v);
  static Node Int(int64_t v);
  static Node Uint(uint64_t v);
  static Node Float(double v);
  static Node String(std::string v);
  static Node Time(const yaml::Timestamp& t);
  static Node Sequence(std::vector<Node> items = {});
  // keepOrder: write the keys in insertion order (struct-like) instead of sorting them.
  static Node Mapping(std::vector<Entry> entries = {}, bool keepOrder = false);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsMapping() const { return kind_ == Kind::Mapping; }
  bool IsSequence() const { return kind_ == Kind::Sequence; }
  bool IsString() const { return kind_ == Kind::String; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  const std::string& AsString() const { return s_; }
  const yaml::Timestamp& AsTime() const { return t_; }
  bool KeepsOrder() const { return keepOrder_; }

  const std::vector<Node>& Items() const { return items_; }
  std::vector<Node>& Items() { return items_; }
  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>& Entries() { return entries_; }

  // Mapping helpers. Set replaces the value of an existing key in place or
  // appends a new entry (turning a null node into a mapping first).
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  void Set(std::string key, Node value);
  // Sequence helper (turns a null node into a sequence first).
  void Append(Node value);

  // Mappings that sort their keys compare without regard to entry order.
  bool operator==(const Node& other) const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  bool keepOrder_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  yaml::Timestamp t_;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
};

// Streaming writer of the layout above, for callers that produce large
// documents without building a tree. Calls must nest properly:
//   BeginDocument, (BeginMapping, Key, <value>, ..., EndMapping | BeginSequence,
//   <value>..., EndSequence | scalar), EndDocument.
// The emitter does not sort keys: callers give them in the order wanted
// (SortKeys gives yaml.v3's natural order).
class Emitter {
 public:
  explicit Emitter(std::string& out) : out_(out) {}

  void BeginDocument();
  void EndDocument();
  void BeginSequence();
  void EndSequence();
  void BeginMapping();
  void EndMapping();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();
  void Time(const Timestamp& t);

  // Ends the stream: yaml.v3 closes a stream whose last block text kept
  // several trailing line breaks ("|+") with "...".
  void EndStream();

  std::string& out() { return out_; }

 private:
  enum class Ctx { Root, SeqItem, MapValue };
  struct Frame {
    bool seq;
    Ctx intro;       // how the collection was entered
    int introIndent; // indent of that context
    int indent;      // column of this collection's "- " or keys
    size_t count = 0;
  };
  void beginNode(Ctx* ctx, int* indent);
  void beginCollection(bool seq);
  void endCollection(const char* empty);
  void placeEntry(Frame& f);
  void scalar(std::string_view text, bool plainOnly);
  void newline(int indent);
  int scalarIndent(Ctx ctx, int indent) const;

  std::string& out_;
  std::vector<Frame> stack_;
  bool pendingKey_ = false;  // a key was written, its value comes next
  bool atLineStart_ = true;
  int documents_ = 0;
  bool openEnded_ = false;
};

// Sorts mapping keys in yaml.v3's natural order ("a9" before "a10").
bool NaturalLess(std::string_view a, std::string_view b);

// Writes a generic value as yaml.v3 marshals one: map keys in natural order.
void EmitValue(Emitter& e, const generic::Value& v);

// One document; the text ends with a line break.
Result<std::string> Marshal(const Node& doc);

// Several documents in one stream: "---" lines between them.
class Encoder {
 public:
  errors::Error Encode(const Node& doc);
  // Finishes the stream and returns its text.
  std::string Close();

 private:
  std::string text_;
  Emitter emitter_{text_};
};

// Decoding. Plain scalars take the type yaml.v3 gives them when decoding into
// an untyped value: int (uint beyond int64, float beyond that), float, bool
// (true/True/TRUE/false/...), null (null/Null/NULL/~/empty), timestamp; every
// other scalar, and every quoted or block scalar, is a text. An empty stream
// gives a null node.
Result<Node> Unmarshal(std::string_view text);
// All documents of a stream, in order (an empty stream gives none).
Result<std::vector<Node>> UnmarshalAll(std::string_view text);

// The node a plain (unquoted) scalar text reads back as.
Node ResolvePlain(std::string_view text);

}  // namespace yaml
