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
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/generic/value.h"

namespace component {

// A row value: null, boolean, integer, float, text, or a nested list or
// text-keyed map. Its text form (String) is Go's %v of the same value.
using Value = generic::Value;
using generic::ToArg;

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
    if constexpr (((std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) && ...)) {
      AddTextRow({std::string_view(values)...});
    } else {
      AddRow(std::vector<Value>{Value(values)...});
    }
  }
  // The same for a row of texts, copied straight into the row store (a long
  // listing adds thousands of them).
  virtual void AddTextRow(std::initializer_list<std::string_view> texts) = 0;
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
