// Result sets printed in the format the user chose with --output/-o: an aligned
// text table (the default), JSON, YAML, or a list table of one line per column.
//
//   auto w = component::NewOutputWriterWithOptions(std::cout, format, {}, "NAME", "VERSION");
//   w->AddRow("v1.28.3", 3);
//   w->Render();
//
// Rows hold values of any kind (component::Value); their text in the table is
// Go's default form (%v). All rows are held until Render; Render reports
// nothing and ignores write failures of the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/strfmt/strfmt.h"

namespace component {

// A row value: null, boolean, integer, float, text, or a nested list or
// text-keyed map. Its text form (String) is Go's %v of the same value.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };
  using ListType = std::vector<Value>;
  using MapType = std::vector<std::pair<std::string, Value>>;  // keys unique, sorted byte-wise

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}  // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  template <typename T>
  Value(const std::vector<T>& items) {  // NOLINT
    ListType l;
    l.reserve(items.size());
    for (const auto& x : items) l.emplace_back(x);
    v_ = std::make_shared<const ListType>(std::move(l));
  }
  template <typename V, typename C, typename A>
  Value(const std::map<std::string, V, C, A>& m) {  // NOLINT
    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& [k, x] : m) entries.emplace_back(k, Value(x));
    *this = MapOf(std::move(entries));
  }

  static Value ListOf(ListType items);
  // Later duplicates win; keys are sorted.
  static Value MapOf(std::vector<std::pair<std::string, Value>> entries);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const ListType& AsList() const { return *std::get<std::shared_ptr<const ListType>>(v_); }
  const MapType& AsMap() const { return *std::get<std::shared_ptr<const MapType>>(v_); }

  // Go's %v text ("<nil>", "true", "1.5", "[a b]", "map[a:1]").
  std::string String() const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const ListType>,
               std::shared_ptr<const MapType>>
      v_;
};

// Lets strfmt's verbs print row values (%v, %q, ...).
strfmt::Arg ToArg(const Value& v);

// Names of the output formats; any other name (case matters) selects the table.
using OutputType = std::string;
inline constexpr std::string_view TableOutputType = "table";
inline constexpr std::string_view JSONOutputType = "json";
inline constexpr std::string_view YAMLOutputType = "yaml";
inline constexpr std::string_view ListTableOutputType = "listtable";

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;

  // Appends one row (the values are copied).
  virtual void AddRow(std::vector<Value> values) = 0;
  template <typename... V>
  void AddRow(const V&... values) {
    AddRow(std::vector<Value>{Value(values)...});
  }
  // Columns left out of the table when every row holds the empty text in them.
  virtual void MarkDynamicKeys(std::vector<std::string> keys) = 0;
  template <typename... K>
  void MarkDynamicKeys(const K&... keys) {
    MarkDynamicKeys(std::vector<std::string>{std::string(keys)...});
  }
  // Writes everything in the chosen format.
  virtual void Render() = 0;
  // Replaces the column names.
  virtual void SetKeys(std::vector<std::string> keys) = 0;
  template <typename... K>
  void SetKeys(const K&... keys) {
    SetKeys(std::vector<std::string>{std::string(keys)...});
  }
};

// The writer's settings as an option sees them; options run in order after
// the fields are set from the constructor's arguments.
struct OutputWriterFields {
  std::ostream* out = nullptr;
  std::vector<std::string> keys;
  std::vector<std::string> dynamicKeys;
  OutputType outputFormat;
  bool autoStringifyFields = false;  // turn each value into its %v text when the row is added
};
using OutputWriterOption = std::function<void(OutputWriterFields&)>;

OutputWriterOption WithAutoStringify();

std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, std::string_view outputFormat,
                                                         const std::vector<OutputWriterOption>& opts,
                                                         std::vector<std::string> headers);
template <typename... H>
std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, std::string_view outputFormat,
                                                         const std::vector<OutputWriterOption>& opts,
                                                         const H&... headers) {
  return NewOutputWriterWithOptions(out, outputFormat, opts, std::vector<std::string>{std::string(headers)...});
}

// Same without options.
std::unique_ptr<OutputWriter> NewOutputWriter(std::ostream& out, std::string_view outputFormat,
                                              std::vector<std::string> headers);
template <typename... H>
std::unique_ptr<OutputWriter> NewOutputWriter(std::ostream& out, std::string_view outputFormat, const H&... headers) {
  return NewOutputWriter(out, outputFormat, std::vector<std::string>{std::string(headers)...});
}

// Terminal columns taken by a text: East Asian wide characters count two,
// combining marks and control characters none, ANSI colour sequences none.
size_t DisplayWidth(std::string_view s);

// Splits a text at blanks into lines of at most `limit` columns with the
// least raggedness (sum of squared gaps); a word longer than the limit stays
// whole and raises it.
std::vector<std::string> WrapWords(std::string_view text, size_t limit);

}  // namespace component
