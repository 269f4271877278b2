#include "platform/cli/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>

#include "platform/cli/duration.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace cli {

const errors::Error& ErrHelp() {
  static const errors::Error err = errors::New("pflag: help requested");
  return err;
}

bool Value::IsZeroDefault(const std::string& defValue) const {
  return defValue == "false" || defValue == "<nil>" || defValue.empty() || defValue == "0";
}

// ---- Value types -----------------------------------------------------------

namespace {

// Storage either owned by the value or bound to the caller's variable.
template <typename T>
class Stored : public Value {
 public:
  Stored(T* bound, T init) {
    if (bound) {
      p_ = bound;
    } else {
      own_ = std::make_unique<T>();
      p_ = own_.get();
    }
    *p_ = std::move(init);
  }
  T* ptr() const { return p_; }

 protected:
  T* p_ = nullptr;
  std::unique_ptr<T> own_;
};

class StringValue : public Stored<std::string> {
 public:
  using Stored::Stored;
  std::string String() const override { return *p_; }
  errors::Error Set(const std::string& s) override {
    *p_ = s;
    return {};
  }
  std::string Type() const override { return "string"; }
  bool IsZeroDefault(const std::string& d) const override { return d.empty(); }
};

class BoolValue : public Stored<bool> {
 public:
  using Stored::Stored;
  std::string String() const override { return *p_ ? "true" : "false"; }
  errors::Error Set(const std::string& s) override {
    auto r = text::ParseBool(s);
    if (!r) return r.error();
    *p_ = *r;
    return {};
  }
  std::string Type() const override { return "bool"; }
  bool IsBoolFlag() const override { return true; }
};

class IntValue : public Stored<int64_t> {
 public:
  using Stored::Stored;
  std::string String() const override { return std::to_string(*p_); }
  errors::Error Set(const std::string& s) override {
    auto r = text::ParseInt(s, 64);
    if (!r) return r.error();
    *p_ = *r;
    return {};
  }
  std::string Type() const override { return "int"; }
  bool IsZeroDefault(const std::string& d) const override { return d == "0"; }
};

class Int32Value : public Stored<int32_t> {
 public:
  using Stored::Stored;
  std::string String() const override { return std::to_string(*p_); }
  errors::Error Set(const std::string& s) override {
    auto r = text::ParseInt(s, 32);
    if (!r) return r.error();
    *p_ = static_cast<int32_t>(*r);
    return {};
  }
  std::string Type() const override { return "int32"; }
  bool IsZeroDefault(const std::string& d) const override { return d == "0"; }
};

class CountValue : public Stored<int64_t> {
 public:
  using Stored::Stored;
  std::string String() const override { return std::to_string(*p_); }
  errors::Error Set(const std::string& s) override {
    if (s == "+1") {
      ++*p_;
      return {};
    }
    auto r = text::ParseInt(s, 64);
    if (!r) return r.error();
    *p_ = *r;
    return {};
  }
  std::string Type() const override { return "count"; }
  bool IsZeroDefault(const std::string& d) const override { return d == "0"; }
};

class Float64Value : public Stored<double> {
 public:
  using Stored::Stored;
  std::string String() const override { return strfmt::FormatFloat(*p_); }
  errors::Error Set(const std::string& s) override {
    auto r = text::ParseFloat(s);
    if (!r) return r.error();
    *p_ = *r;
    return {};
  }
  std::string Type() const override { return "float64"; }
  bool IsZeroDefault(const std::string& d) const override { return d == "0"; }
};

class DurationValue : public Stored<std::chrono::nanoseconds> {
 public:
  using Stored::Stored;
  std::string String() const override { return strfmt::FormatDuration(p_->count()); }
  errors::Error Set(const std::string& s) override {
    auto r = ParseDuration(s);
    if (!r) return r.error();
    *p_ = *r;
    return {};
  }
  std::string Type() const override { return "duration"; }
  bool IsZeroDefault(const std::string& d) const override { return d == "0" || d == "0s"; }
};

// Go's encoding/csv: reads the first record of `in`.
Result<std::vector<std::string>> readCSVRecord(const std::string& in) {
  std::vector<std::string> fields;
  size_t pos = 0;
  int line = 1, col = 1;
  auto parseError = [&](int errLine, int column, const char* what) {
    std::string msg;
    if (errLine != 1) msg = strfmt::Sprintf("record on line %d; ", 1);
    msg += strfmt::Sprintf("parse error on line %d, column %d: %s", errLine, column, what);
    return errors::New(msg);
  };
  const char* bareQuote = "bare \" in non-quoted-field";
  const char* extraQuote = "extraneous or missing \" in quoted-field";
  while (true) {
    if (pos < in.size() && in[pos] == '"') {
      // Quoted field.
      std::string field;
      pos++;
      col++;
      while (true) {
        if (pos >= in.size()) return parseError(line, col, extraQuote);
        char c = in[pos];
        if (c == '"') {
          pos++;
          col++;
          if (pos < in.size() && in[pos] == '"') {
            field += '"';
            pos++;
            col++;
          } else if (pos < in.size() && in[pos] == ',') {
            pos++;
            col++;
            fields.push_back(field);
            break;
          } else if (pos >= in.size() || in[pos] == '\n' || (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n')) {
            fields.push_back(field);
            return fields;
          } else {
            return parseError(line, col - 1, extraQuote);
          }
        } else {
          if (c == '\n') {
            line++;
            col = 1;
          } else {
            col++;
          }
          if (!(c == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n')) field += c;
          pos++;
        }
      }
      continue;
    }
    // Unquoted field up to a comma or the end of the line.
    size_t end = pos;
    while (end < in.size() && in[end] != ',' && in[end] != '\n') end++;
    std::string field = in.substr(pos, end - pos);
    if (!field.empty() && field.back() == '\r' && (end >= in.size() || in[end] == '\n')) field.pop_back();
    if (size_t q = field.find('"'); q != std::string::npos) {
      return parseError(line, col + static_cast<int>(q), bareQuote);
    }
    fields.push_back(field);
    if (end < in.size() && in[end] == ',') {
      col += static_cast<int>(end - pos) + 1;
      pos = end + 1;
      continue;
    }
    return fields;
  }
}

bool csvFieldNeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  // A field that starts with white space is quoted, Unicode spaces included.
  size_t size = 0;
  return text::IsSpaceRune(text::RuneAt(f, 0, &size));
}

std::string writeAsCSV(const std::vector<std::string>& vals) {
  std::string out;
  for (size_t i = 0; i < vals.size(); i++) {
    if (i) out += ',';
    const std::string& f = vals[i];
    if (!csvFieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += "\"\"";
      else out += c;
    }
    out += '"';
  }
  return out;
}

class StringSliceValue : public Stored<std::vector<std::string>> {
 public:
  using Stored::Stored;
  std::string String() const override { return "[" + writeAsCSV(*p_) + "]"; }
  errors::Error Set(const std::string& s) override {
    std::vector<std::string> v;
    if (!s.empty()) {
      auto r = readCSVRecord(s);
      if (!r) return r.error();
      v = std::move(*r);
    }
    if (!changed_) {
      *p_ = std::move(v);
    } else {
      p_->insert(p_->end(), v.begin(), v.end());
    }
    changed_ = true;
    return {};
  }
  std::string Type() const override { return "stringSlice"; }
  bool IsZeroDefault(const std::string& d) const override { return d == "[]"; }

 private:
  bool changed_ = false;
};

class StringArrayValue : public Stored<std::vector<std::string>> {
 public:
  using Stored::Stored;
  std::string String() const override { return "[" + writeAsCSV(*p_) + "]"; }
  errors::Error Set(const std::string& s) override {
    if (!changed_) {
      *p_ = {s};
      changed_ = true;
    } else {
      p_->push_back(s);
    }
    return {};
  }
  std::string Type() const override { return "stringArray"; }
  bool IsZeroDefault(const std::string& d) const override { return d == "[]"; }

 private:
  bool changed_ = false;
};

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) return std::string("'") + c + "'";
  // Outside printable ASCII: reuse the string quoting and swap the quotes.
  std::string q = text::Quote(std::string(1, c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string flagLabel(const Flag& f) {
  if (!f.Shorthand.empty() && f.ShorthandDeprecated.empty()) return "-" + f.Shorthand + ", --" + f.Name;
  return "--" + f.Name;
}

}  // namespace

// ---- FlagSet -----------------------------------------------------------------

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

Flag* FlagSet::define(std::shared_ptr<cli::Value> value, const std::string& name, const std::string& shorthand,
                      const std::string& usage) {
  auto f = std::make_shared<Flag>();
  f->Name = name;
  f->Shorthand = shorthand;
  f->Usage = usage;
  f->DefValue = value->String();
  // Bool-like values need no argument: "--flag" alone means true.
  if (value->IsBoolFlag()) f->NoOptDefVal = "true";
  f->Value = std::move(value);
  if (formal_.count(name)) {
    // A programming error (the Go library panics): keep the first definition.
    Output() << (name_.empty() ? "" : name_ + " ") << "flag redefined: " << name << "\n";
    return formal_.find(name)->second.get();
  }
  Flag* raw = f.get();
  AddFlag(std::move(f));
  return raw;
}

void FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  if (!flag || formal_.count(flag->Name)) return;
  formal_.emplace(flag->Name, flag);
  flags_.push_back(flag);
  if (flag->Shorthand.size() == 1) {
    char c = flag->Shorthand[0];
    if (!shorthands_.count(c)) shorthands_.emplace(c, flag);
  }
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.flags_) {
    if (!formal_.count(f->Name)) AddFlag(f);
  }
}

#define KR_DEFINE_TYPED(Method, VarMethod, ValueType, T, P)                                               \
  T* FlagSet::Method(const std::string& name, const std::string& shorthand, P value,                     \
                     const std::string& usage) {                                                          \
    auto v = std::make_shared<ValueType>(nullptr, T(value));                                           \
    T* p = v->ptr();                                                                                      \
    Flag* f = define(v, name, shorthand, usage);                                                          \
    if (f->Value.get() != v.get()) return static_cast<ValueType*>(f->Value.get())->ptr();                 \
    return p;                                                                                             \
  }                                                                                                       \
  void FlagSet::VarMethod(T* p, const std::string& name, const std::string& shorthand, P value,          \
                          const std::string& usage) {                                                     \
    define(std::make_shared<ValueType>(p, T(value)), name, shorthand, usage);                          \
  }

KR_DEFINE_TYPED(StringP, StringVarP, StringValue, std::string, const std::string&)
KR_DEFINE_TYPED(BoolP, BoolVarP, BoolValue, bool, bool)
KR_DEFINE_TYPED(IntP, IntVarP, IntValue, int64_t, int64_t)
KR_DEFINE_TYPED(Int32P, Int32VarP, Int32Value, int32_t, int32_t)
KR_DEFINE_TYPED(DurationP, DurationVarP, DurationValue, std::chrono::nanoseconds, std::chrono::nanoseconds)
KR_DEFINE_TYPED(StringSliceP, StringSliceVarP, StringSliceValue, std::vector<std::string>, const std::vector<std::string>&)
#undef KR_DEFINE_TYPED

std::string* FlagSet::String(const std::string& name, const std::string& value, const std::string& usage) {
  return StringP(name, "", value, usage);
}
void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& value, const std::string& usage) {
  StringVarP(p, name, "", value, usage);
}
bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  return BoolP(name, "", value, usage);
}
void FlagSet::BoolVar(bool* p, const std::string& name, bool value, const std::string& usage) {
  BoolVarP(p, name, "", value, usage);
}
int64_t* FlagSet::Int(const std::string& name, int64_t value, const std::string& usage) {
  return IntP(name, "", value, usage);
}
void FlagSet::IntVar(int64_t* p, const std::string& name, int64_t value, const std::string& usage) {
  IntVarP(p, name, "", value, usage);
}
int32_t* FlagSet::Int32(const std::string& name, int32_t value, const std::string& usage) {
  return Int32P(name, "", value, usage);
}
void FlagSet::Int32Var(int32_t* p, const std::string& name, int32_t value, const std::string& usage) {
  Int32VarP(p, name, "", value, usage);
}
std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds value,
                                            const std::string& usage) {
  return DurationP(name, "", value, usage);
}
std::vector<std::string>* FlagSet::StringSlice(const std::string& name, const std::vector<std::string>& value,
                                               const std::string& usage) {
  return StringSliceP(name, "", value, usage);
}

int64_t* FlagSet::CountP(const std::string& name, const std::string& shorthand, const std::string& usage) {
  auto v = std::make_shared<CountValue>(nullptr, 0);
  Flag* f = define(v, name, shorthand, usage);
  if (f->Value.get() != v.get()) return nullptr;
  f->NoOptDefVal = "+1";
  return v->ptr();
}

double* FlagSet::Float64P(const std::string& name, const std::string& shorthand, double value,
                          const std::string& usage) {
  auto v = std::make_shared<Float64Value>(nullptr, value);
  Flag* f = define(v, name, shorthand, usage);
  if (f->Value.get() != v.get()) return nullptr;
  return v->ptr();
}

std::vector<std::string>* FlagSet::StringArrayP(const std::string& name, const std::string& shorthand,
                                                const std::vector<std::string>& value, const std::string& usage) {
  auto v = std::make_shared<StringArrayValue>(nullptr, value);
  Flag* f = define(v, name, shorthand, usage);
  if (f->Value.get() != v.get()) return nullptr;
  return v->ptr();
}

Flag* FlagSet::Var(std::shared_ptr<cli::Value> value, const std::string& name, const std::string& usage) {
  return VarP(std::move(value), name, "", usage);
}

Flag* FlagSet::VarP(std::shared_ptr<cli::Value> value, const std::string& name, const std::string& shorthand,
                    const std::string& usage) {
  return define(std::move(value), name, shorthand, usage);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  if (shorthand.size() != 1) return nullptr;
  auto it = shorthands_.find(shorthand[0]);
  return it == shorthands_.end() ? nullptr : it->second.get();
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->Changed;
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->Hidden; });
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  if (SortFlags) {
    std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  }
  return out;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : All()) fn(*f);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : All()) {
    if (f->Changed) fn(*f);
  }
}

namespace {
template <typename V>
const V* typedValue(const FlagSet& fs, std::string_view name, const char* type, errors::Error& err) {
  Flag* f = fs.Lookup(name);
  if (!f) {
    err = strfmt::Errorf("flag accessed but not defined: %s", std::string(name));
    return nullptr;
  }
  const V* v = dynamic_cast<const V*>(f->Value.get());
  if (!v || f->Value->Type() != type) {
    err = strfmt::Errorf("trying to get %s value of flag of type %s", type, f->Value->Type());
    return nullptr;
  }
  return v;
}
}  // namespace

#define KR_GETTER(Method, V, type, T)                             \
  Result<T> FlagSet::Method(std::string_view name) const {        \
    errors::Error err;                                            \
    const V* v = typedValue<V>(*this, name, type, err);           \
    if (!v) return err;                                           \
    return *v->ptr();                                             \
  }
KR_GETTER(GetString, StringValue, "string", std::string)
KR_GETTER(GetBool, BoolValue, "bool", bool)
KR_GETTER(GetInt, IntValue, "int", int64_t)
KR_GETTER(GetInt32, Int32Value, "int32", int32_t)
KR_GETTER(GetCount, CountValue, "count", int64_t)
KR_GETTER(GetFloat64, Float64Value, "float64", double)
KR_GETTER(GetDuration, DurationValue, "duration", std::chrono::nanoseconds)
KR_GETTER(GetStringSlice, StringSliceValue, "stringSlice", std::vector<std::string>)
KR_GETTER(GetStringArray, StringArrayValue, "stringArray", std::vector<std::string>)
#undef KR_GETTER

errors::Error FlagSet::setFlag(Flag& flag, const std::string& value) {
  if (auto err = flag.Value->Set(value)) {
    return strfmt::Errorf("invalid argument %q for %q flag: %w", value, flagLabel(flag), err);
  }
  flag.Changed = true;
  if (!flag.Deprecated.empty()) {
    Output() << "Flag --" << flag.Name << " has been deprecated, " << flag.Deprecated << "\n";
  }
  return {};
}

errors::Error FlagSet::Set(std::string_view name, const std::string& value) {
  Flag* f = Lookup(name);
  if (!f) return strfmt::Errorf("no such flag -%v", std::string(name));
  return setFlag(*f, value);
}

errors::Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return strfmt::Errorf("flag %q does not exist", std::string(name));
  f->Hidden = true;
  return {};
}

errors::Error FlagSet::MarkDeprecated(std::string_view name, const std::string& message) {
  Flag* f = Lookup(name);
  if (!f) return strfmt::Errorf("flag %q does not exist", std::string(name));
  if (message.empty()) return strfmt::Errorf("deprecated message for flag %q must be set", std::string(name));
  f->Deprecated = message;
  f->Hidden = true;
  return {};
}

errors::Error FlagSet::MarkShorthandDeprecated(std::string_view name, const std::string& message) {
  Flag* f = Lookup(name);
  if (!f) return strfmt::Errorf("flag %q does not exist", std::string(name));
  if (message.empty()) return strfmt::Errorf("deprecated message for flag %q must be set", std::string(name));
  f->ShorthandDeprecated = message;
  return {};
}

errors::Error FlagSet::SetAnnotation(std::string_view name, const std::string& key, std::vector<std::string> values) {
  Flag* f = Lookup(name);
  if (!f) return strfmt::Errorf("no such flag -%v", std::string(name));
  f->Annotations[key] = std::move(values);
  return {};
}

std::ostream& FlagSet::Output() const { return output_ ? *output_ : std::cerr; }

// ---- Parsing ---------------------------------------------------------------

errors::Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  args_.clear();
  argsLenAtDash_ = -1;
  std::vector<std::string> rest(arguments.rbegin(), arguments.rend());  // a stack: back() is next
  while (!rest.empty()) {
    std::string s = std::move(rest.back());
    rest.pop_back();
    if (s.empty() || s[0] != '-' || s.size() == 1) {
      args_.push_back(s);
      if (!interspersed_) {
        args_.insert(args_.end(), rest.rbegin(), rest.rend());
        return {};
      }
      continue;
    }
    errors::Error err;
    if (s[1] == '-') {
      if (s.size() == 2) {
        argsLenAtDash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), rest.rbegin(), rest.rend());
        break;
      }
      err = parseLongArg(s, rest);
    } else {
      err = parseShortArg(s, rest);
    }
    if (err) return err;
  }
  return {};
}

errors::Error FlagSet::parseLongArg(const std::string& s, std::vector<std::string>& rest) {
  std::string name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return strfmt::Errorf("bad flag syntax: %s", s);
  size_t eq = name.find('=');
  bool hasValue = eq != std::string::npos;
  std::string value = hasValue ? name.substr(eq + 1) : "";
  if (hasValue) name = name.substr(0, eq);
  Flag* flag = Lookup(name);
  if (!flag) {
    if (name == "help") {
      Output() << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
      PrintDefaults();
      return ErrHelp();
    }
    return strfmt::Errorf("unknown flag: --%s", name);
  }
  if (!hasValue) {
    if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;
    } else if (!rest.empty()) {
      value = std::move(rest.back());
      rest.pop_back();
    } else {
      return strfmt::Errorf("flag needs an argument: --%s", name);
    }
  }
  return setFlag(*flag, value);
}

errors::Error FlagSet::parseShortArg(const std::string& s, std::vector<std::string>& rest) {
  std::string shorthands = s.substr(1);
  // "-test.v" style arguments of Go test binaries are skipped there; nothing
  // of ours uses them, so every letter is a flag here.
  while (!shorthands.empty()) {
    char c = shorthands[0];
    std::string outShorts = shorthands.substr(1);
    Flag* flag = ShorthandLookup(std::string(1, c));
    if (!flag) {
      if (c == 'h') {
        Output() << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
        PrintDefaults();
        return ErrHelp();
      }
      return strfmt::Errorf("unknown shorthand flag: %s in -%s", quoteChar(c), shorthands);
    }
    std::string value;
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      outShorts.clear();
    } else if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      outShorts.clear();
    } else if (!rest.empty()) {
      value = std::move(rest.back());
      rest.pop_back();
    } else {
      return strfmt::Errorf("flag needs an argument: %s in -%s", quoteChar(flag->Shorthand[0]), shorthands);
    }
    if (!flag->ShorthandDeprecated.empty()) {
      Output() << "Flag shorthand -" << flag->Shorthand << " has been deprecated, " << flag->ShorthandDeprecated
               << "\n";
    }
    if (auto err = setFlag(*flag, value)) return err;
    shorthands = std::move(outShorts);
  }
  return {};
}

// ---- Listing -----------------------------------------------------------------

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  std::string usage = flag.Usage;
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  std::string name = flag.Value->Type();
  if (flag.Value->IsBoolFlag()) name.clear();
  if (name == "bool" || name == "boolfunc") name.clear();
  else if (name == "func") name = "value";
  else if (name == "float64") name = "float";
  else if (name == "int64") name = "int";
  else if (name == "uint64") name = "uint";
  else if (name == "stringSlice") name = "strings";
  else if (name == "intSlice") name = "ints";
  else if (name == "uintSlice") name = "uints";
  else if (name == "boolSlice") name = "bools";
  return {name, usage};
}

namespace {
bool defaultIsZero(const Flag& f) {
  if (f.Value->IsBoolFlag()) return f.DefValue == "false" || f.DefValue.empty();
  return f.Value->IsZeroDefault(f.DefValue);
}

// Go's wrapping of usage texts (the flag library's wrapN/wrap).
std::pair<std::string, std::string> wrapN(size_t i, size_t slop, const std::string& s) {
  if (i + slop > s.size()) return {s, ""};
  std::string head = s.substr(0, i);
  size_t w = head.find_last_of(" \t\n");
  if (w == std::string::npos || w == 0) return {s, ""};
  size_t nlPos = head.rfind('\n');
  if (nlPos != std::string::npos && nlPos > 0 && nlPos < w) return {s.substr(0, nlPos), s.substr(nlPos + 1)};
  return {s.substr(0, w), s.substr(w + 1)};
}

std::string replaceNewlines(const std::string& s, const std::string& with) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += with;
    else out += c;
  }
  return out;
}

std::string wrap(size_t i, int w, std::string s) {
  if (w == 0) return replaceNewlines(s, "\n" + std::string(i, ' '));
  int wrapLen = w - static_cast<int>(i);
  std::string r;
  if (wrapLen < 24) {
    i = 16;
    wrapLen = w - static_cast<int>(i);
    r += "\n" + std::string(i, ' ');
  }
  if (wrapLen < 24) return replaceNewlines(s, r);
  const size_t slop = 5;
  wrapLen -= static_cast<int>(slop);
  std::string indent = "\n" + std::string(i, ' ');
  auto [l, rest] = wrapN(static_cast<size_t>(wrapLen), slop, s);
  r += replaceNewlines(l, indent);
  s = rest;
  while (!s.empty()) {
    auto [t, rest2] = wrapN(static_cast<size_t>(wrapLen), slop, s);
    r += indent + replaceNewlines(t, indent);
    s = rest2;
  }
  return r;
}
}  // namespace

std::string FlagSet::FlagUsagesWrapped(int cols) const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (Flag* flag : All()) {
    if (flag->Hidden) continue;
    std::string line;
    if (!flag->Shorthand.empty() && flag->ShorthandDeprecated.empty()) {
      line = "  -" + flag->Shorthand + ", --" + flag->Name;
    } else {
      line = "      --" + flag->Name;
    }
    auto [varname, usage] = UnquoteUsage(*flag);
    if (!varname.empty()) line += " " + varname;
    if (!flag->NoOptDefVal.empty()) {
      std::string type = flag->Value->Type();
      if (type == "string") {
        line += "[=\"" + flag->NoOptDefVal + "\"]";
      } else if (type == "bool" || type == "boolfunc") {
        if (flag->NoOptDefVal != "true") line += "[=" + flag->NoOptDefVal + "]";
      } else if (type == "count") {
        if (flag->NoOptDefVal != "+1") line += "[=" + flag->NoOptDefVal + "]";
      } else {
        line += "[=" + flag->NoOptDefVal + "]";
      }
    }
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!defaultIsZero(*flag)) {
      if (flag->Value->Type() == "string") line += " (default " + text::Quote(flag->DefValue) + ")";
      else line += " (default " + flag->DefValue + ")";
    }
    if (!flag->Deprecated.empty()) line += " (DEPRECATED: " + flag->Deprecated + ")";
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    out += line.substr(0, sidx);
    out += ' ';
    out.append(maxlen - sidx, ' ');
    out += ' ';
    out += wrap(maxlen + 2, cols, line.substr(sidx + 1));
    out += '\n';
  }
  return out;
}

std::string FlagSet::FlagUsages() const { return FlagUsagesWrapped(0); }

void FlagSet::PrintDefaults() const { Output() << FlagUsages(); }

}  // namespace cli
