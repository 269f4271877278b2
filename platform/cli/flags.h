// Flags: typed command-line flags and their parser, with the listing layout and
// error texts of the Go flag library that our users' scripts and docs expect.
//
//   cli::FlagSet fs("tool");
//   std::string* out = fs.StringP("output", "o", "table", "Output format");
//   bool* all = fs.BoolP("all", "a", false, "Show all");
//   if (auto err = fs.Parse({"-ao", "json", "x"})) { ... err.Message() ... }
//   fs.Args();          // {"x"}
//   fs.FlagUsages();    // the aligned listing
//
// A Flag is shared (std::shared_ptr) so that one flag object can sit in several
// sets: a command's persistent flag also appears in its children's sets, and a
// flag can be moved to another command's set without copying its value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace cli {

// "pflag: help requested": returned by Parse for -h/--help when no help flag is
// defined; commands turn it into printed help.
const errors::Error& ErrHelp();

// The value behind a flag. Implement it for custom flag types (for example a
// resource quantity): Type() names the type in the listing ("quantity").
class Value {
 public:
  virtual ~Value() = default;
  // The current value as text (also used for DefValue at definition time).
  virtual std::string String() const = 0;
  // Parses and stores `text`; the error text is the parser's own (it ends up
  // after "invalid argument ... flag: ").
  virtual errors::Error Set(const std::string& text) = 0;
  // Type name: "string", "bool", "int", "int32", "int64", "duration",
  // "stringSlice", "stringArray", "count", "float64", or a custom name.
  virtual std::string Type() const = 0;
  // True for values that take no argument (bool-like): "--flag" alone sets them.
  virtual bool IsBoolFlag() const { return false; }
  // Whether `defValue` counts as this type's zero value, which hides the
  // "(default ...)" suffix in listings. The default rule is the one for custom
  // types: "false", "<nil>", "" and "0" are zero.
  virtual bool IsZeroDefault(const std::string& defValue) const;
};

struct Flag {
  std::string Name;            // long name, without "--"
  std::string Shorthand;       // one letter, or empty
  std::string Usage;           // help text; a `back-quoted` word names the value
  std::shared_ptr<cli::Value> Value;
  std::string DefValue;        // default as text, taken at definition time
  bool Changed = false;        // set by the user on the command line (or Set)
  std::string NoOptDefVal;     // value used when the flag is given without one
  std::string Deprecated;      // non-empty: deprecated (and hidden) with this message
  bool Hidden = false;
  std::string ShorthandDeprecated;  // non-empty: the shorthand is deprecated
  std::map<std::string, std::vector<std::string>> Annotations;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "");

  const std::string& Name() const { return name_; }

  // --- Defining flags. Each returns a pointer to the value's storage, valid as
  // long as the flag exists (the flag owns it). The *Var forms bind to storage
  // the caller owns instead, which must outlive the flag set's use.
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  std::string* StringP(const std::string& name, const std::string& shorthand, const std::string& value,
                       const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& value, const std::string& usage);
  void StringVarP(std::string* p, const std::string& name, const std::string& shorthand,
                  const std::string& value, const std::string& usage);

  bool* Bool(const std::string& name, bool value, const std::string& usage);
  bool* BoolP(const std::string& name, const std::string& shorthand, bool value, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool value, const std::string& usage);
  void BoolVarP(bool* p, const std::string& name, const std::string& shorthand, bool value,
                const std::string& usage);

  // Go's int (64-bit here), listed as "int".
  int64_t* Int(const std::string& name, int64_t value, const std::string& usage);
  int64_t* IntP(const std::string& name, const std::string& shorthand, int64_t value, const std::string& usage);
  void IntVar(int64_t* p, const std::string& name, int64_t value, const std::string& usage);
  void IntVarP(int64_t* p, const std::string& name, const std::string& shorthand, int64_t value,
               const std::string& usage);

  int32_t* Int32(const std::string& name, int32_t value, const std::string& usage);
  int32_t* Int32P(const std::string& name, const std::string& shorthand, int32_t value,
                  const std::string& usage);
  void Int32Var(int32_t* p, const std::string& name, int32_t value, const std::string& usage);
  void Int32VarP(int32_t* p, const std::string& name, const std::string& shorthand, int32_t value,
                 const std::string& usage);

  // Counter: each "-v" adds one ("-vvv" = 3, "--v=5" sets 5). Listed as "count".
  int64_t* CountP(const std::string& name, const std::string& shorthand, const std::string& usage);

  double* Float64P(const std::string& name, const std::string& shorthand, double value,
                   const std::string& usage);

  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds value,
                                     const std::string& usage);
  std::chrono::nanoseconds* DurationP(const std::string& name, const std::string& shorthand,
                                      std::chrono::nanoseconds value, const std::string& usage);
  void DurationVarP(std::chrono::nanoseconds* p, const std::string& name, const std::string& shorthand,
                    std::chrono::nanoseconds value, const std::string& usage);

  // Each use is one CSV record; the first use replaces the default, later ones append.
  std::vector<std::string>* StringSlice(const std::string& name, const std::vector<std::string>& value,
                                        const std::string& usage);
  std::vector<std::string>* StringSliceP(const std::string& name, const std::string& shorthand,
                                         const std::vector<std::string>& value, const std::string& usage);
  void StringSliceVarP(std::vector<std::string>* p, const std::string& name, const std::string& shorthand,
                       const std::vector<std::string>& value, const std::string& usage);
  // Each use appends the raw text (no CSV).
  std::vector<std::string>* StringArrayP(const std::string& name, const std::string& shorthand,
                                         const std::vector<std::string>& value, const std::string& usage);

  // A flag of any Value type. DefValue is value->String() at this moment.
  Flag* Var(std::shared_ptr<cli::Value> value, const std::string& name, const std::string& usage);
  Flag* VarP(std::shared_ptr<cli::Value> value, const std::string& name, const std::string& shorthand,
             const std::string& usage);

  // Adds an existing flag object (shared, not copied). A flag whose name is
  // already defined replaces nothing and is ignored; a clashing shorthand is
  // dropped for this set (the Go library would panic).
  void AddFlag(std::shared_ptr<Flag> flag);
  // Adds every flag of `other` whose name is not defined here yet.
  void AddFlagSet(const FlagSet& other);

  // --- Looking up.
  Flag* Lookup(std::string_view name) const;
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  bool Changed(std::string_view name) const;
  bool HasFlags() const { return !flags_.empty(); }
  // True when at least one flag is not hidden.
  bool HasAvailableFlags() const;
  // All flags, sorted by name when SortFlags is true, else in definition order.
  std::vector<Flag*> All() const;
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  // Only flags that were set (Changed), in the same order as VisitAll.
  void Visit(const std::function<void(Flag&)>& fn) const;

  // Typed getters with the Go library's error texts
  // ("flag accessed but not defined: x", "trying to get bool value of flag of type string").
  Result<std::string> GetString(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<int64_t> GetInt(std::string_view name) const;
  Result<int32_t> GetInt32(std::string_view name) const;
  Result<int64_t> GetCount(std::string_view name) const;
  Result<double> GetFloat64(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;

  // --- Changing flags.
  // Sets a flag's value as the parser would (marks it Changed); errors:
  // "no such flag -x", or the "invalid argument ..." text.
  errors::Error Set(std::string_view name, const std::string& value);
  errors::Error MarkHidden(std::string_view name);
  // Deprecated flags are hidden; using one prints "Flag --x has been deprecated, <msg>".
  errors::Error MarkDeprecated(std::string_view name, const std::string& message);
  errors::Error MarkShorthandDeprecated(std::string_view name, const std::string& message);
  errors::Error SetAnnotation(std::string_view name, const std::string& key, std::vector<std::string> values);

  // --- Parsing.
  // Parses `args` (without the program name). Positionals go to Args().
  errors::Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  size_t NArg() const { return args_.size(); }
  // Positionals seen before "--", or -1 when there was no "--".
  int ArgsLenAtDash() const { return argsLenAtDash_; }
  // With interspersing off, the first positional ends flag parsing.
  void SetInterspersed(bool on) { interspersed_ = on; }
  bool GetInterspersed() const { return interspersed_; }

  // Where deprecation warnings (and "Usage of ..." for an undefined --help) go;
  // nullptr means standard error.
  void SetOutput(std::ostream* out) { output_ = out; }
  std::ostream& Output() const;

  // --- Listing.
  // The aligned listing, one flag per line, each ending in "\n".
  std::string FlagUsages() const;
  // The same, with usage texts wrapped to `cols` columns (0 = no wrapping).
  std::string FlagUsagesWrapped(int cols) const;
  // Writes FlagUsages() to Output().
  void PrintDefaults() const;

  bool SortFlags = true;

 private:
  errors::Error parseLongArg(const std::string& s, std::vector<std::string>& rest);
  errors::Error parseShortArg(const std::string& s, std::vector<std::string>& rest);
  errors::Error setFlag(Flag& flag, const std::string& value);
  Flag* define(std::shared_ptr<cli::Value> value, const std::string& name, const std::string& shorthand,
               const std::string& usage);

  std::string name_;
  std::vector<std::shared_ptr<Flag>> flags_;  // definition order
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> formal_;
  std::map<char, std::shared_ptr<Flag>> shorthands_;
  std::vector<std::string> args_;
  int argsLenAtDash_ = -1;
  bool parsed_ = false;
  bool interspersed_ = true;
  std::ostream* output_ = nullptr;
};

// The listing's type word and usage text of a flag (a `back-quoted` word in the
// usage wins over the type name).
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace cli
