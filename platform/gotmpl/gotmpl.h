// Text templates with the semantics of Go's text/template, as far as this
// program's templates use them: field references ({{.Name}}, {{.A.B}}, {{.}},
// {{$}}, {{$x.F}}), if / else if / else, range (lists and maps, map keys in
// sorted order, optional $i, $e variables), with, variable declarations, comments,
// "{{-" / "-}}" trimming, pipelines, parenthesised pipelines and the functions
// html, not, len, eq, ne, and, or, print, printf, println and index.
//
//   auto t = gotmpl::Template::Parse("ovf", text);
//   if (!t) return t.error();              // "template: ovf:3: unexpected EOF"
//   errors::Error err = t->Execute(out, gotmpl::Value::Struct("T", {{"Name", "x"}}));
//
// Nothing is escaped on output: values print as Go's %v prints them. Execution
// writes as it goes, so the output produced before a failure is kept. Error texts
// read like Go's: "template: NAME:LINE: ..." for parsing,
// "template: NAME:LINE:COL: executing \"NAME\" at <.field>: ..." for execution.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace gotmpl {

// The data a template reads: Go values reduced to what templates can see.
class Value {
 public:
  enum class Kind { Nil, Bool, Int, String, List, Map, Struct };

  Value() = default;  // nil (a nil interface: prints "<no value>" at top level)
  Value(const char* s) : kind_(Kind::String), s_(s) {}  // NOLINT(google-explicit-constructor)
  Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}  // NOLINT(google-explicit-constructor)
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  Value(T i) : kind_(Kind::Int), i_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  static Value Bool(bool b);

  static Value List(std::vector<Value> items);
  // A map[string]interface{}: a missing key is a nil interface.
  static Value Map(std::map<std::string, Value> entries);
  // A map[string]string: with missingkey=zero a missing key reads as "".
  static Value StringMap(const std::map<std::string, std::string>& entries);
  // A struct: fields in declaration order; `typeName` appears in error texts
  // ("can't evaluate field X in type ova.OVFTemplateData").
  static Value Struct(std::string typeName, std::vector<std::pair<std::string, Value>> fields);

  Kind kind() const { return kind_; }
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  const std::string& s() const { return s_; }
  const std::vector<Value>& items() const { return *items_; }
  // Map entries (sorted by key) or struct fields (declaration order).
  const std::vector<std::pair<std::string, Value>>& fields() const { return *fields_; }
  const std::string& typeName() const { return typeName_; }
  bool stringElems() const { return stringElems_; }

  // Go's type name of the value ("string", "int", "map[string]string", ...).
  std::string GoType() const;

 private:
  Kind kind_ = Kind::Nil;
  bool b_ = false;
  int64_t i_ = 0;
  std::string s_;
  std::shared_ptr<const std::vector<Value>> items_;
  std::shared_ptr<const std::vector<std::pair<std::string, Value>>> fields_;
  std::string typeName_;
  bool stringElems_ = false;
};

// What a reference to a missing map key does (Go's Option("missingkey=...")).
enum class MissingKey {
  Default,  // prints "<no value>" (the zero of the element type for map[string]string)
  Zero,     // the zero value of the map's element type
  Error,    // execution stops: map has no entry for key "k"
};

namespace internal {
struct Tree;
}

class Template {
 public:
  // Parses `text` under the template name `name`.
  static Result<Template> Parse(std::string name, std::string_view text);

  const std::string& Name() const { return name_; }
  void Option(MissingKey m) { missingKey_ = m; }

  // Renders into `out`; what was written before a failure stays written.
  errors::Error Execute(std::ostream& out, const Value& data) const;
  Result<std::string> ExecuteToString(const Value& data) const;

 private:
  std::string name_;
  MissingKey missingKey_ = MissingKey::Default;
  std::shared_ptr<const internal::Tree> tree_;
};

// Go's template.HTMLEscapeString: " ' & < > become &#34; &#39; &amp; &lt; &gt;,
// NUL becomes U+FFFD; everything else is unchanged.
std::string HTMLEscapeString(std::string_view s);

}  // namespace gotmpl
