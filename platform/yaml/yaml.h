// YAML texts as Go's gopkg.in/yaml.v3 writes them, and decoding of YAML
// streams into generic values as yaml.v3 decodes them into interface{}.
//
//   auto text = yaml::Marshal(generic::Value::MapOf({{"name", "v1.28.3"}}));  // "name: v1.28.3\n"
//   auto doc = yaml::Unmarshal("replicas: 3\n");   // a map holding the integer 3
//
// Layout: block style everywhere with an indentation of 4; a collection that is
// a sequence item starts right after its "- "; empty collections are "[]"/"{}";
// texts with a line break become literal blocks ("|-", "|", "|+"); no folding.
// Quoting: a text that would read back as another type (true, yes, 123, 1.5,
// 0x1F, 12:30, 2024-01-02, null, "") is double-quoted; a text that cannot be
// written plain (leading blank, "a: b", "#x", ...) is single-quoted; control
// characters force double quotes with escapes. Map keys are written in
// yaml.v3's natural order; callers that need another order use the Emitter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/generic/value.h"
#include "platform/yaml/reader.h"

namespace yaml {

// A point in time a plain timestamp scalar names (ParseTimestamp); Format
// gives its RFC 3339 form with nanoseconds (Go's time.Time).
struct Timestamp {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  bool utc = true;      // written as "Z"
  int offsetMinutes = 0;  // east of UTC when !utc

  std::string Format() const;  // "2024-01-02T03:04:05.5+02:00"
  bool operator==(const Timestamp&) const = default;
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
std::string Marshal(const generic::Value& doc);

// Several documents in one stream: "---" lines between them.
class Encoder {
 public:
  void Encode(const generic::Value& doc);
  // Finishes the stream and returns its text.
  std::string Close();

 private:
  std::string text_;
  Emitter emitter_{text_};
};

// Decoding, as yaml.v3 decodes into interface{}: plain scalars take the type
// ResolvePlain gives them; quoted and block scalars, and those tagged !!str or
// "!", are texts; !!binary scalars are their decoded bytes; map keys are
// texts (a scalar key that resolves to something else keeps the text written);
// "<<" merges the mappings it names; a repeated key is an error; an empty
// document is null. The reader runs with yaml.v3's messages.
ReadOptions UnmarshalOptions();
// One node of the reader's tree (read with UnmarshalOptions()).
Result<generic::Value> Decode(const RawNode& node);
// The first document of a stream (null when there is none).
Result<generic::Value> Unmarshal(std::string_view text);
// All documents of a stream, in order (an empty stream gives none).
Result<std::vector<generic::Value>> UnmarshalAll(std::string_view text);

// The value a plain (unquoted, untagged) scalar reads back as under yaml.v3's
// rules for an untyped value: int (uint beyond int64, float beyond that),
// float, bool (true/True/TRUE/false/...), null (null/Null/NULL/~/empty); every
// other text, timestamps included, stays a text.
generic::Value ResolvePlain(std::string_view text);

// The timestamp forms yaml.v3 accepts: 2006-1-2, 2006-1-2 15:4:5[.frac],
// 2006-1-2T15:4:5[.frac](Z|+hh:mm) (also with a lower-case t).
bool ParseTimestamp(std::string_view text, Timestamp* out);

// YAML's float syntax once "_" is dropped:
// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYAMLFloat(std::string_view text);

}  // namespace yaml
