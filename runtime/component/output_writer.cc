/*
 * Collects rows of values and, on Render, writes them as JSON, YAML, a list-style table or an
 * aligned column table, chosen by the output format string. Rows live in a RowStore; for JSON and
 * YAML each column name becomes a lower-case key with blanks as "_", keys are sorted bytewise or
 * naturally, and a repeated key takes the last column a row reaches. The column table measures
 * every row once to fix the widths, wrapping cells wider than 80 display columns with a
 * minimum-raggedness word wrap, then lays each row out again to write it. Output passes through a
 * Sink that buffers about 64 KiB per write, and the JSON, YAML and column-table renderers stop
 * once the stream fails.
 */
#include "runtime/component/output_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "platform/json/writer.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"
#include "runtime/component/row_store.h"

namespace component {

// ---- Display width and wrapping -------------------------------------------------------

namespace {

// An inclusive interval of code points.
struct Range {
  int32_t lo, hi;
};

// Ranges runeWidth counts as two columns; they must stay ascending and disjoint because inRanges
// bisects them.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Ranges runeWidth counts as zero columns, under the same ordering rule as kWide.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// Binary search over a half-open [lo, hi) window of intervals: r above an interval's hi searches
// right, below its lo searches left, otherwise it lies inside; r below the first interval shrinks
// hi to 0 and gives false.
template <size_t N>
bool inRanges(const Range (&ranges)[N], int32_t r) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r > ranges[mid].hi) {
      lo = mid + 1;
    } else if (r < ranges[mid].lo) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

// C0 controls, DEL and C1 controls take no column; everything below 0x300 is one column without a
// table lookup, since neither table starts lower; the zero table is checked before the wide one.
int runeWidth(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x300) return 1;
  if (inRanges(kZero, r)) return 0;
  if (inRanges(kWide, r)) return 2;
  return 1;
}

// Any byte at or above 0x7f counts, so multi-byte UTF-8 text also goes through EscapeNonPrintable,
// which decides what stays.
bool needsEscape(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b >= 0x7f) return true;
  }
  return false;
}

// Length of an ANSI colour sequence (ESC [ n;n m / K) at s[i], or 0.
size_t ansiLength(std::string_view s, size_t i) {
  // Accepts ESC "[" then groups of one to three digits split by ";", ended by "m", "K" or "|";
  // "\033[1;31m" gives 7. An unterminated sequence gives 0, so the ESC is then counted by
  // runeWidth as zero wide.
  if (i + 1 >= s.size() || s[i] != '\033' || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  bool groupStart = true;
  int digits = 0;
  for (; j < s.size(); ++j) {
    char c = s[j];
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return 0;
      groupStart = false;
    } else if (c == ';') {
      if (groupStart) return 0;
      groupStart = true;
      digits = 0;
    } else if (c == 'm' || c == 'K' || c == '|') {
      // An empty parameter list ("\033[m") is allowed, but a ";" with nothing after it is not.
      if (groupStart && j != i + 2) return 0;
      return j - i + 1;
    } else {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Printable ASCII is counted one column per byte directly; other bytes are decoded with
// text::RuneAt, which gives the rune and its byte length, and measured by runeWidth.
size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\033') {
      if (size_t n = ansiLength(s, i)) {
        i += n;
        continue;
      }
    }
    if (b >= 0x20 && b < 0x7F) {
      ++w;
      ++i;
      continue;
    }
    size_t size = 0;
    w += static_cast<size_t>(runeWidth(static_cast<int32_t>(text::RuneAt(s, i, &size))));
    i += size;
  }
  return w;
}

// Splits on single blanks, so a run of blanks yields empty words, which rejoin as the same blanks.
// For limit 10, "aaa bbb cccc dd" gives "aaa bbb" and "cccc dd": slack 3 costs 9, beating "aaa"
// then "bbb cccc" (49 + 4) and "aaa bbb cccc" over the limit.
std::vector<std::string> WrapWords(std::string_view text, size_t limit) {
  std::vector<std::string_view> words;
  for (size_t start = 0;;) {
    size_t sp = text.find(' ', start);
    if (sp == std::string_view::npos) {
      words.push_back(text.substr(start));
      break;
    }
    words.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  const size_t n = words.size();
  // prefix[k] is the total display width of the first k words.
  std::vector<int64_t> prefix(n + 1, 0);
  int64_t lim = static_cast<int64_t>(limit);
  for (size_t i = 0; i < n; ++i) {
    int64_t w = static_cast<int64_t>(DisplayWidth(words[i]));
    // The limit is raised to the widest word, so a word that alone exceeds it sits on its own line
    // without the penalty.
    lim = std::max(lim, w);
    prefix[i + 1] = prefix[i] + w;
  }
  // Width of words i..j joined by single blanks.
  auto length = [&](size_t i, size_t j) {
    // For widths 3 and 4, length(0, 1) is 3 + 4 + 1 = 8.
    return prefix[j + 1] - prefix[i] + static_cast<int64_t>(j - i);
  };
  constexpr int64_t kPenalty = 100000;  // lines over the limit cost extra
  // cost[i] is the least sum of squared slack for laying out words i..n-1; the int32 maximum marks
  // "unset" in int64, so adding to it cannot overflow.
  std::vector<int64_t> cost(n, std::numeric_limits<int32_t>::max());
  std::vector<size_t> next(n, n);
  // Works backwards so cost[j] for every later j is already known.
  for (size_t i = n; i-- > 0;) {
    // The remaining words fit as the last line, whose slack costs nothing.
    if (length(i, n - 1) <= lim) {
      cost[i] = 0;
      next[i] = n;
      continue;
    }
    // j is the first word of the next line, so this line holds words i..j-1.
    for (size_t j = i + 1; j < n; ++j) {
      const int64_t len = length(i, j - 1);
      const int64_t d = lim - len;
      int64_t c = d * d + cost[j];
      if (len > lim) c += kPenalty;
      if (c < cost[i]) {
        cost[i] = c;
        next[i] = j;
      }
      // Further breaks only make this line longer and costlier.
      if (len > lim && d * d + kPenalty >= cost[i]) break;
    }
  }
  // Follows next from word 0 to rebuild the lines; empty text gives one empty line.
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (size_t k = i; k < next[i]; ++k) {
      if (k > i) line += ' ';
      line.append(words[k]);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---- The writer -------------------------------------------------------------------------

namespace {

// Cells wider than this many display columns are wrapped.
constexpr size_t kMaxColumnWidth = 80;
constexpr size_t kFlushAt = 1 << 16;

// Buffers output and hands it to the stream in large pieces; once the stream
// fails nothing more is attempted.
class Sink {
 public:
  // The stream is not owned; a null stream counts as failed and nothing is written.
  explicit Sink(std::ostream* out) : out_(out) {}
  ~Sink() {
    // Destructors must not throw, so an exception from the final flush is swallowed.
    try {
      Flush();
    } catch (...) {
      // A stream that throws on failure: nothing more to do.
    }
  }
  std::string& buf() { return buf_; }
  void MaybeFlush() {
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Flush() {
    // The buffer is cleared even when nothing was written, so a failed stream does not make it
    // grow.
    if (out_ && !buf_.empty() && out_->good()) {
      out_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    }
    buf_.clear();
  }
  bool failed() const { return !out_ || !out_->good(); }

 private:
  std::ostream* out_;
  std::string buf_;
};

// The header text as shown: "_" and a "." not between digits become blanks,
// surrounding blanks trimmed, upper case.
std::string titleOf(std::string_view name) {
  // "node.cpu_pct" becomes "NODE CPU PCT" while "v1.2" keeps its ".", since the dot test looks at
  // the unchanged name.
  std::string s(name);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      s[i] = ' ';
    } else if (s[i] == '.') {
      const bool digitBefore = i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]));
      const bool digitAfter = i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]));
      if (!(digitBefore && digitAfter)) s[i] = ' ';
    }
  }
  size_t b = s.find_first_not_of(' ');
  // A name made only of "_", "." or blanks becomes a single blank; an empty name stays empty.
  if (b == std::string::npos) return name.empty() ? "" : " ";
  size_t e = s.find_last_not_of(' ');
  s = s.substr(b, e - b + 1);
  for (char& c : s) {
    // Only ASCII letters are upper-cased; other bytes pass through untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Depth-first search for a NaN or infinite float, the only values refused; the first one found
// sets *why. Map keys are not inspected.
bool unencodableInJSON(const Value& v, std::string* why) {
  switch (v.kind()) {
    case Value::Kind::Float:
      if (std::isnan(v.AsFloat()) || std::isinf(v.AsFloat())) {
        *why = "json: unsupported value: " + strfmt::FormatFloat(v.AsFloat());
        return true;
      }
      return false;
    case Value::Kind::List:
      for (const auto& x : v.AsList()) {
        if (unencodableInJSON(x, why)) return true;
      }
      return false;
    case Value::Kind::Map:
      for (const auto& [k, x] : v.AsMap()) {
        if (unencodableInJSON(x, why)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Finite floats only: renderJSON refuses the rows before writing any of them.
void writeJSONValue(json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.Null(); return;
    case Value::Kind::Bool: w.Bool(v.AsBool()); return;
    case Value::Kind::Int: w.Int(v.AsInt()); return;
    case Value::Kind::Uint: w.Uint(v.AsUint()); return;
    case Value::Kind::Float: (void)w.Float(v.AsFloat()); return;
    case Value::Kind::String: w.String(v.AsString()); return;
    case Value::Kind::List:
      w.BeginArray();
      for (const auto& x : v.AsList()) writeJSONValue(w, x);
      w.EndArray();
      return;
    case Value::Kind::Map:
      w.BeginObject();
      for (const auto& [k, x] : v.AsMap()) {
        w.Key(k);
        writeJSONValue(w, x);
      }
      w.EndObject();
      return;
  }
}

// Holds the writer's settings in f_ and the rows in values_; every renderer reads both and the
// column table also prunes them.
class outputwriter final : public OutputWriter {
 public:
  explicit outputwriter(OutputWriterFields f) : f_(std::move(f)) {}

  void AddRow(std::vector<Value> values) override {
    if (f_.autoStringifyFields) {
      for (auto& v : values) {
        // Converting at add time means every format sees the text form.
        if (v.kind() != Value::Kind::String) v = Value(v.String());
      }
    }
    values_.push_back(std::move(values));
  }
  // Texts stay texts whatever autoStringifyFields says.
  void AddTextRow(std::initializer_list<std::string_view> texts) override { values_.PushTexts(texts); }
  // Only the column table uses these, through applyDynamicKeys.
  void MarkDynamicKeys(std::vector<std::string> keys) override { f_.dynamicKeys = std::move(keys); }
  // The key count need not match row lengths; renderers cope with rows shorter or longer than the
  // keys.
  void SetKeys(std::vector<std::string> keys) override { f_.keys = std::move(keys); }

  // Any format other than JSON, YAML or the list table falls back to the column table. A new Sink
  // is built per call and exceptions from the stream are swallowed.
  void Render() override {
    try {
      Sink sink(f_.out);
      if (f_.outputFormat == JSONOutputType) {
        renderJSON(sink);
      } else if (f_.outputFormat == YAMLOutputType) {
        renderYAML(sink);
      } else if (f_.outputFormat == ListTableOutputType) {
        renderListTable(sink);
      } else {
        renderTable(sink);
      }
      // Writes what the renderer left in the buffer before the Sink is destroyed.
      sink.Flush();
    } catch (...) {
      // A stream that throws on failure: rendering reports nothing.
    }
  }

 private:
  // The document's keys: column names in lower case with blanks as "_".
  std::vector<std::string> documentKeys() const {
    // ASCII-only mapping, so "CPU Usage" becomes "cpu_usage"; "Name" and "NAME" map to the same
    // key.
    std::vector<std::string> keys;
    keys.reserve(f_.keys.size());
    for (const auto& k : f_.keys) {
      std::string s = k;
      for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == ' ') c = '_';
      }
      keys.push_back(std::move(s));
    }
    return keys;
  }

  // For each distinct document key, in the given order, the columns carrying
  // it; a row uses the last of them that it reaches.
  struct KeyColumns {
    std::string key;
    std::vector<size_t> columns;
  };
  // Groups columns by key in first-seen order, then sorts; the keys are distinct by then, so sort
  // stability does not matter.
  template <typename Less>
  std::vector<KeyColumns> orderedKeys(Less less) const {
    std::vector<std::string> keys = documentKeys();
    std::vector<KeyColumns> out;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = std::find_if(out.begin(), out.end(), [&](const KeyColumns& kc) { return kc.key == keys[i]; });
      if (it == out.end()) {
        out.push_back({keys[i], {i}});
      } else {
        it->columns.push_back(i);
      }
    }
    std::sort(out.begin(), out.end(), [&](const KeyColumns& a, const KeyColumns& b) { return less(a.key, b.key); });
    return out;
  }

  template <typename Cell>
  static const Cell* cellFor(const KeyColumns& kc, const std::vector<Cell>& row) {
    // Scans from the highest column down, so a short row falls back to an earlier column with the
    // same key; null when the row reaches none of them.
    for (size_t k = kc.columns.size(); k-- > 0;) {
      if (kc.columns[k] < row.size()) return &row[kc.columns[k]];
    }
    return nullptr;
  }

  // Every non-text value is checked before anything is written, so an unencodable float leaves
  // only the error text in the output, without a line break.
  void renderJSON(Sink& sink) {
    std::string why;
    for (const auto& v : values_.Others()) {
      if (unencodableInJSON(v, &why)) {
        sink.buf() += why;
        return;
      }
    }
    const auto keys = orderedKeys([](const std::string& a, const std::string& b) { return a < b; });
    json::Writer w(sink.buf(), "", "  ");
    w.BeginArray();
    std::vector<RowStore::CellView> row;
    for (size_t r = 0; r < values_.size(); ++r) {
      // View fills row with cells holding either a text or a pointer to another value.
      values_.View(r, row);
      w.BeginObject();
      for (const auto& kc : keys) {
        const RowStore::CellView* v = cellFor(kc, row);
        if (!v) continue;
        w.Key(kc.key);
        // Stored texts are written as JSON strings; other values keep their JSON types.
        if (v->other) writeJSONValue(w, *v->other);
        else w.String(v->text);
      }
      w.EndObject();
      sink.MaybeFlush();
      if (sink.failed()) return;
    }
    w.EndArray();
  }

  // The listing is one document: a sequence of one mapping per row, keys in natural order.
  void renderYAML(Sink& sink) {
    const auto keys = orderedKeys([](const std::string& a, const std::string& b) { return yaml::NaturalLess(a, b); });
    yaml::Emitter e(sink.buf());
    e.BeginDocument();
    e.BeginSequence();
    for (const auto& row : values_) {
      e.BeginMapping();
      for (const auto& kc : keys) {
        const Value* v = cellFor(kc, row);
        if (!v) continue;
        e.Key(kc.key);
        yaml::EmitValue(e, *v);
      }
      e.EndMapping();
      sink.MaybeFlush();
      if (sink.failed()) return;
    }
    e.EndSequence();
    e.EndDocument();
    // Adds the "..." line when the last block text kept trailing line breaks.
    e.EndStream();
  }

  void renderListTable(Sink& sink) {
    // Labels are padded to at least 10 columns, or the longest key plus two bytes, so with "Name"
    // and "Namespace" the width is 11 and "Name:" gets 6 blanks before the three-blank gap.
    size_t labelWidth = 10;
    for (const auto& k : f_.keys) labelWidth = std::max(labelWidth, k.size() + 2);
    std::string& out = sink.buf();
    for (size_t c = 0; c < f_.keys.size(); ++c) {
      std::string label = f_.keys[c] + ":";
      const size_t runes = text::RuneCount(label);
      out += "  ";
      out += label;
      if (runes < labelWidth) out.append(labelWidth - runes, ' ');
      out += "   ";
      bool first = true;
      // One output line per column, listing that column's value from every row, separated by ", ";
      // rows too short for the column are skipped.
      for (const auto& row : values_) {
        if (c >= row.size()) continue;
        if (!first) out += ", ";
        first = false;
        const Value& v = row[c];
        // Values come from servers and documents: what a terminal would act on is escaped.
        out += strfmt::EscapeNonPrintable(v.kind() == Value::Kind::String ? v.AsString() : v.String());
      }
      out += '\n';
      sink.MaybeFlush();
    }
  }

  // Drops the dynamic columns whose cells are all empty texts.
  void applyDynamicKeys() {
    // A column is dropped only when its name is marked dynamic and every row reaching it holds an
    // empty text; any non-text value keeps it, and with no rows every dynamic column goes.
    if (f_.dynamicKeys.empty()) return;
    std::vector<size_t> keep;
    for (size_t c = 0; c < f_.keys.size(); ++c) {
      const bool dynamic =
          std::find(f_.dynamicKeys.begin(), f_.dynamicKeys.end(), f_.keys[c]) != f_.dynamicKeys.end();
      bool allEmpty = true;
      if (dynamic) {
        for (const auto& row : values_) {
          if (c < row.size() && !(row[c].kind() == Value::Kind::String && row[c].AsString().empty())) {
            allEmpty = false;
            break;
          }
        }
      }
      if (!dynamic || !allEmpty) keep.push_back(c);
    }
    // Nothing to drop: the rows are left untouched.
    if (keep.size() == f_.keys.size()) return;
    std::vector<std::string> keys;
    for (size_t c : keep) keys.push_back(f_.keys[c]);
    // Rows are pruned to the kept column indexes; the old column count is passed alongside.
    values_.SelectColumns(std::move(keep), f_.keys.size());
    f_.keys = std::move(keys);
  }

  // One cell laid out: its text (a view into the row value or into the
  // layout's `texts`) and, when it wraps, the index of its lines in `wrapped`.
  struct Cell {
    std::string_view text;
    // UINT32_MAX marks a cell that is not wrapped.
    uint32_t wrap = UINT32_MAX;
  };
  // The cells of one row (or of the header) with the texts they point into.
  struct RowLayout {
    // A deque keeps references to earlier elements valid on push_back, so the cells' views stay
    // valid while more texts are added.
    std::deque<std::string> texts;               // formatted non-text values and joined lines
    std::vector<std::vector<std::string>> wrapped;  // lines of wrapped cells
    std::vector<Cell> cells;
  };

  // Two passes over the rows, each laying out one row at a time: the first
  // finds the column widths, the second writes. Only one row's layout is held,
  // so a long listing costs no more than its stored rows.
  void renderTable(Sink& sink) {
    applyDynamicKeys();
    size_t ncols = f_.keys.size();
    // Rows wider than the header add unnamed columns.
    for (size_t r = 0; r < values_.size(); ++r) ncols = std::max(ncols, values_.CellCount(r));
    // No keys and no cells: nothing is written.
    if (ncols == 0) return;
    std::vector<size_t> widths(ncols, 0);

    bool measuring = true;  // the first pass; the second knows the widths
    // Line breaks become blanks so a cell stays on one row; the joined copy lives in l.texts.
    auto layout = [&](RowLayout& l, std::string_view text, size_t col) -> Cell {
      Cell cell;
      if (text.find('\n') != std::string_view::npos) {
        std::string joined(text);
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        l.texts.push_back(std::move(joined));
        text = l.texts.back();
      }
      cell.text = text;
      // A text is never wider than its bytes: a short one cannot wrap, and once
      // the widths are known its width is needed only for wrapping.
      if (!measuring && text.size() <= kMaxColumnWidth) return cell;
      size_t w = DisplayWidth(text);
      // A word wider than the limit keeps its own width, so a 100-column word makes its column 100
      // wide.
      if (w > kMaxColumnWidth) {
        l.wrapped.push_back(WrapWords(text, kMaxColumnWidth));
        cell.wrap = static_cast<uint32_t>(l.wrapped.size() - 1);
        w = kMaxColumnWidth;
        for (const auto& line : l.wrapped.back()) w = std::max(w, DisplayWidth(line));
      }
      widths[col] = std::max(widths[col], w);
      return cell;
    };
    auto layoutRow = [&](RowLayout& l, const std::vector<RowStore::CellView>& values) {
      // The layout is reused row after row; earlier views are dropped with the texts they point
      // into.
      l.texts.clear();
      l.wrapped.clear();
      l.cells.assign(ncols, Cell{});
      for (size_t c = 0; c < values.size(); ++c) {
        // Cells past values.size() stay empty and are written as padding.
        std::string_view text = values[c].text;
        if (const Value* v = values[c].other) {
          if (v->kind() == Value::Kind::String) {
            text = v->AsString();
          } else {
            l.texts.push_back(v->String());
            text = l.texts.back();
          }
        }
        // Values come from servers and documents: what a terminal would act on
        // is escaped (a line break stays; the layout shows it as a blank).
        if (needsEscape(text)) {
          l.texts.push_back(strfmt::EscapeNonPrintable(text, "\n"));
          text = l.texts.back();
        }
        l.cells[c] = layout(l, text, c);
      }
    };

    RowLayout header;
    header.cells.assign(ncols, Cell{});
    // The header is measured on the raw key; titleOf does not lengthen it, so the width suffices.
    for (size_t c = 0; c < f_.keys.size(); ++c) header.cells[c] = layout(header, f_.keys[c], c);
    RowLayout body;
    std::vector<RowStore::CellView> row;
    // The measuring pass only widens widths; each row's layout is discarded.
    for (size_t r = 0; r < values_.size(); ++r) {
      values_.View(r, row);
      layoutRow(body, row);
    }

    measuring = false;

    std::string& out = sink.buf();
    auto pad = [&](size_t used, size_t width) {
      if (used < width) out.append(width - used, ' ');
    };
    auto writeLines = [&](const RowLayout& l, bool isHeader) {
      // A row is as tall as its most-wrapped cell; unwrapped cells show on the first line and are
      // blank below.
      size_t height = 1;
      for (size_t c = 0; c < ncols; ++c) {
        if (l.cells[c].wrap != UINT32_MAX) height = std::max(height, l.wrapped[l.cells[c].wrap].size());
      }
      // Each line starts with two blanks and each cell, the last included, is padded and followed
      // by two blanks: widths {4, 6} with "ab", "xyz" give "  ab    xyz     ".
      for (size_t line = 0; line < height; ++line) {
        out += "  ";
        for (size_t c = 0; c < ncols; ++c) {
          std::string_view text;
          if (l.cells[c].wrap != UINT32_MAX) {
            const auto& lines = l.wrapped[l.cells[c].wrap];
            if (line < lines.size()) text = lines[line];
          } else if (line == 0) {
            text = l.cells[c].text;
          }
          // Header lines are shown through titleOf; empty header cells are only padded.
          if (isHeader && !text.empty()) {
            std::string title = titleOf(text);
            out += title;
            pad(DisplayWidth(title), widths[c]);
          } else {
            out += text;
            pad(DisplayWidth(text), widths[c]);
          }
          out += "  ";
        }
        out += '\n';
      }
    };
    // Without keys the header line is left out.
    if (!f_.keys.empty()) writeLines(header, true);
    for (size_t r = 0; r < values_.size(); ++r) {
      values_.View(r, row);
      // Only one row's layout is kept, so each row is laid out again before writing.
      layoutRow(body, row);
      writeLines(body, false);
      sink.MaybeFlush();
      if (sink.failed()) return;
    }
  }

  OutputWriterFields f_;
  RowStore values_;
};

}  // namespace

// Applied at construction; it affects AddRow only.
OutputWriterOption WithAutoStringify() {
  return [](OutputWriterFields& f) { f.autoStringifyFields = true; };
}

// Options run in order, null ones skipped, so a later option overrides an earlier one. The writer
// keeps a pointer to out, so the stream must outlive it.
std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, std::string_view outputFormat,
                                                         const std::vector<OutputWriterOption>& opts,
                                                         std::vector<std::string> headers) {
  OutputWriterFields f;
  f.out = &out;
  f.outputFormat = std::string(outputFormat);
  f.keys = std::move(headers);
  for (const auto& opt : opts) {
    if (opt) opt(f);
  }
  return std::make_unique<outputwriter>(std::move(f));
}

std::unique_ptr<OutputWriter> NewOutputWriter(std::ostream& out, std::string_view outputFormat,
                                              std::vector<std::string> headers) {
  // The same writer with no options.
  return NewOutputWriterWithOptions(out, outputFormat, {}, std::move(headers));
}

}  // namespace component
