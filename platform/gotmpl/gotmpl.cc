/*
 * Implements a template language in the style of Go's text/template: a Parser lexes each {{...}}
 * action into tokens and builds a tree of text, action, if, range and with nodes, checking
 * variable scope as it goes. Template::Parse keeps that tree, and Execute walks it with a State
 * that carries the current dot value and a stack of variable bindings. A pipeline runs its
 * commands left to right, and each command's result becomes the last argument of the next one.
 * Parse errors come back as values; execution errors are thrown as ExecFailure and turned back
 * into the stored error in State::Run.
 */
#include "platform/gotmpl/gotmpl.h"

#include <algorithm>
#include <sstream>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace gotmpl {

// ---------------------------------------------------------------------------
// Values

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::List;
  // Items are held in a const vector behind a shared pointer, so the list can't be changed after
  // construction.
  v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Map(std::map<std::string, Value> entries) {
  Value v;
  v.kind_ = Kind::Map;
  // Copying from std::map leaves the fields sorted by key with no duplicates, which the binary
  // search in evalField depends on.
  std::vector<std::pair<std::string, Value>> f(entries.begin(), entries.end());
  v.fields_ = std::make_shared<const std::vector<std::pair<std::string, Value>>>(std::move(f));
  return v;
}

Value Value::StringMap(const std::map<std::string, std::string>& entries) {
  Value v;
  v.kind_ = Kind::Map;
  // stringElems_ marks a map of strings, so GoType reports map[string]string, and a missing key
  // reads as "" instead of nil under MissingKey::Zero and in index.
  v.stringElems_ = true;
  std::vector<std::pair<std::string, Value>> f;
  f.reserve(entries.size());
  for (const auto& [k, s] : entries) f.emplace_back(k, Value(s));
  v.fields_ = std::make_shared<const std::vector<std::pair<std::string, Value>>>(std::move(f));
  return v;
}

Value Value::Struct(std::string typeName, std::vector<std::pair<std::string, Value>> fields) {
  Value v;
  v.kind_ = Kind::Struct;
  v.typeName_ = std::move(typeName);
  // Struct fields keep the caller's order and are not sorted; evalField searches them linearly,
  // and formatValue prints them in this order.
  v.fields_ = std::make_shared<const std::vector<std::pair<std::string, Value>>>(std::move(fields));
  return v;
}

std::string Value::GoType() const {
  switch (kind_) {
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::String: return "string";
    case Kind::List: return "[]interface {}";
    // This type text appears in the "can't evaluate field" and "len of type" error messages.
    case Kind::Map: return stringElems_ ? "map[string]string" : "map[string]interface {}";
    case Kind::Struct: return typeName_;
  }
  return "";
}

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A NUL byte is not copied; it becomes the three-byte sequence shown.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Go's %v of a value nested in a composite (a nil prints "<nil>").
void formatValue(std::string& out, const Value& v) {
  // Appends to out rather than returning a string, so nested lists and maps build one string; e.g.
  // a list of 1, "a" and nil prints "[1 a <nil>]".
  switch (v.kind()) {
    case Value::Kind::Nil: out += "<nil>"; return;
    case Value::Kind::Bool: out += v.b() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.i()); return;
    case Value::Kind::String: out += v.s(); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out += ' ';
        first = false;
        formatValue(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map:
    case Value::Kind::Struct: {
      // map[k:v k:v] with the keys, {v v} without.
      const bool isMap = v.kind() == Value::Kind::Map;
      // E.g. a map {a:1, b:x} prints "map[a:1 b:x]", while a struct with fields A=1, B=2 prints
      // "{1 2}".
      out += isMap ? "map[" : "{";
      bool first = true;
      for (const auto& [k, e] : v.fields()) {
        if (!first) out += ' ';
        first = false;
        if (isMap) {
          out += k;
          out += ':';
        }
        formatValue(out, e);
      }
      out += isMap ? ']' : '}';
      return;
    }
  }
}

std::string formatV(const Value& v) {
  std::string s;
  formatValue(s, v);
  return s;
}

// Nil, false, Int 0, the empty string and an empty list or map are false; a struct is true
// whatever its fields hold.
bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return false;
    case Value::Kind::Bool: return v.b();
    case Value::Kind::Int: return v.i() != 0;
    case Value::Kind::String: return !v.s().empty();
    case Value::Kind::List: return !v.items().empty();
    case Value::Kind::Map: return !v.fields().empty();
    case Value::Kind::Struct: return true;
  }
  return false;
}

strfmt::Arg toArg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil: return strfmt::Arg::Nil();
    case Value::Kind::Bool: return strfmt::Arg::Bool(v.b());
    case Value::Kind::Int: return strfmt::Arg::Int(v.i());
    case Value::Kind::String: return strfmt::Arg::String(v.s());
    case Value::Kind::List: {
      std::vector<strfmt::Arg> items;
      for (const auto& e : v.items()) items.push_back(toArg(e));
      return strfmt::Arg::List(std::move(items));
    }
    case Value::Kind::Map: {
      std::vector<std::pair<strfmt::Arg, strfmt::Arg>> entries;
      for (const auto& [k, e] : v.fields()) entries.emplace_back(strfmt::Arg::String(k), toArg(e));
      return strfmt::Arg::Map(std::move(entries));
    }
    // A struct has no strfmt counterpart, so it is passed as its formatV text together with its
    // type name.
    case Value::Kind::Struct: return strfmt::Arg::Custom(formatV(v), v.typeName());
  }
  return strfmt::Arg::Nil();
}

}  // namespace

// ---------------------------------------------------------------------------
// Parse tree

namespace internal {

// Pipe stands for a parenthesised pipeline used as an operand.
enum class OpKind { Field, Dot, Variable, String, Number, Bool, Nil, Func, Pipe };

struct Pipe;

// One argument of a command; Field and Variable use chain for trailing .Name steps, and literal
// holds the already-unquoted value for String, Number and Bool.
struct Operand {
  OpKind kind = OpKind::Dot;
  size_t pos = 0;
  std::string text;                // source form, for error contexts
  std::string name;                // variable or function name
  // E.g. ".A.B" gives {"A","B"}; "$x.A" gives name "$x" and chain {"A"}.
  std::vector<std::string> chain;  // field names after the operand
  Value literal;                   // String, Number, Bool
  std::shared_ptr<Pipe> pipe;      // parenthesised pipeline
};

// args[0] decides what the command does: a function receives the remaining operands plus any piped
// value, and any other operand must stand alone.
struct Command {
  size_t pos = 0;
  // Trimmed source of the command, used as the context of error messages.
  std::string text;
  std::vector<Operand> args;
};

struct Pipe {
  size_t pos = 0;
  bool isAssign = false;  // "=" rather than ":="
  // Names declared or assigned by the pipeline: one name, or two for "range $i, $e :=".
  std::vector<std::string> decl;
  // Commands run left to right, each one's result piped into the next.
  std::vector<Command> cmds;
};

enum class NodeKind { Text, Action, If, Range, With };

// list is the body of an If, Range or With node; elseList is its else branch, which for "{{else
// if}}" holds a single nested node of the same kind.
struct Node {
  NodeKind kind = NodeKind::Text;
  size_t pos = 0;
  std::string text;  // text node content, or the source of a control action (error context)
  Pipe pipe;
  std::vector<Node> list;
  std::vector<Node> elseList;
};

struct Tree {
  std::string name;
  std::string source;
  std::vector<Node> root;
};

}  // namespace internal

namespace {

using internal::Command;
using internal::Node;
using internal::NodeKind;
using internal::Operand;
using internal::OpKind;
using internal::Pipe;

// Built-in function names accepted by the parser; callFunc implements each of them.
const char* const kFuncs[] = {"and", "eq", "html", "index", "len", "ne", "not", "or", "print", "printf", "println"};

bool isFunc(const std::string& name) {
  return std::find(std::begin(kFuncs), std::end(kFuncs), name) != std::end(kFuncs);
}

// Only these four ASCII characters count as space, both for trim markers and between tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes 0x80 and above count as identifier characters, so multi-byte UTF-8 letters stay inside
// identifiers without being decoded.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

enum class Tok { Field, Dot, Variable, Ident, String, Number, Pipe, Declare, Assign, Comma, LParen, RParen };

struct Token {
  Tok type;
  std::string text;
  size_t pos;
};

// Byte offset and message of the first parse error; fail() turns the offset into a line number.
struct ParseFailure {
  size_t pos;
  std::string msg;
};

// Single-use recursive-descent parser: pos_ is the read offset into src_, a view that must stay
// valid while Run executes.
class Parser {
 public:
  Parser(std::string name, std::string_view text) : name_(std::move(name)), src_(text) {}

  // Parses the whole source as one list; an {{end}} or {{else}} left over at top level is reported
  // at the keyword's position.
  Result<std::shared_ptr<internal::Tree>> Run() {
    auto tree = std::make_shared<internal::Tree>();
    tree->name = name_;
    tree->source = std::string(src_);
    std::string stop;
    if (!parseList(tree->root, &stop)) return fail();
    if (!stop.empty()) {
      failure_ = {stopPos_, "unexpected {{" + stop + "}}"};
      return fail();
    }
    return tree;
  }

 private:
  errors::Error fail() const {
    // The line is 1 plus the newlines before the failure offset, clamped to the source size
    // because EOF errors use src_.size().
    size_t line = 1 + std::count(src_.begin(), src_.begin() + std::min(failure_.pos, src_.size()), '\n');
    return errors::New(strfmt::Sprintf("template: %s:%d: %s", name_, line, failure_.msg));
  }
  // Records the failure and returns false, so callers can write "return error(...)".
  bool error(size_t pos, std::string msg) {
    failure_ = {pos, std::move(msg)};
    return false;
  }

  // Parses nodes until EOF or a {{end}} / {{else ...}}; *stop receives "end",
  // "else" (with the rest of the else action in elseTokens_) or "" at EOF.
  bool parseList(std::vector<Node>& out, std::string* stop) {
    while (true) {
      size_t open = src_.find("{{", pos_);
      size_t textEnd = open == std::string_view::npos ? src_.size() : open;
      // A left trim marker is "{{-" followed by a space character, so "{{-3}}" is an action
      // holding the number -3 and trims nothing.
      bool trimLeft = open != std::string_view::npos && open + 3 < src_.size() && src_[open + 2] == '-' &&
                      isSpace(src_[open + 3]);
      std::string_view text = src_.substr(pos_, textEnd - pos_);
      // Set when the previous action closed with " -}}"; strips the leading whitespace of this
      // text once.
      if (trimRightPending_) {
        size_t i = 0;
        while (i < text.size() && isSpace(text[i])) ++i;
        text.remove_prefix(i);
        trimRightPending_ = false;
      }
      if (trimLeft) {
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
      }
      // Text that trimming has emptied produces no node.
      if (!text.empty()) {
        Node n;
        n.kind = NodeKind::Text;
        n.pos = pos_;
        n.text = std::string(text);
        out.push_back(std::move(n));
      }
      // At EOF stop is cleared; inside a control block the caller treats that as "unexpected EOF".
      if (open == std::string_view::npos) {
        pos_ = src_.size();
        stop->clear();
        return true;
      }
      // Skips "{{" and, with trimming, the dash and its space too; e.g. for "{{- .X}}" at offset
      // 0, pos_ becomes 4.
      pos_ = open + 2 + (trimLeft ? 2 : 0);
      size_t actionPos = open;
      // Comments: {{/* ... */}}, with optional trim markers.
      size_t p = pos_;
      if (src_.substr(p, 2) == "/*") {
        size_t end = src_.find("*/", p + 2);
        if (end == std::string_view::npos) return error(actionPos, "unclosed comment");
        p = end + 2;
        if (src_.substr(p, 2) == "}}") {
          pos_ = p + 2;
        } else if (p + 4 <= src_.size() && isSpace(src_[p]) && src_.substr(p + 1, 3) == "-}}") {
          pos_ = p + 4;
          trimRightPending_ = true;
        } else {
          return error(actionPos, "comment ends before closing delimiter");
        }
        continue;
      }
      std::vector<Token> toks;
      if (!lexAction(&toks)) return false;
      // Reached for "{{}}" or "{{ }}", which contain no tokens.
      if (toks.empty()) return error(actionPos, "missing value for command");
      const Token& first = toks[0];
      // end and else finish the current list; the tokens after the keyword are saved so
      // parseControlBody can detect "{{else if ...}}".
      if (first.type == Tok::Ident && (first.text == "end" || first.text == "else")) {
        *stop = first.text;
        stopPos_ = first.pos;
        elseTokens_.assign(toks.begin() + 1, toks.end());
        // "{{end}}" may carry nothing else, e.g. "{{end x}}" fails at x.
        if (first.text == "end" && toks.size() > 1) return error(toks[1].pos, "unexpected " + quoteTok(toks[1]) + " in end");
        return true;
      }
      if (first.type == Tok::Ident && (first.text == "if" || first.text == "range" || first.text == "with")) {
        Node n;
        if (!parseControl(first.text, std::vector<Token>(toks.begin() + 1, toks.end()), first.pos, &n)) return false;
        out.push_back(std::move(n));
        continue;
      }
      if (first.type == Tok::Ident &&
          (first.text == "define" || first.text == "template" || first.text == "block" || first.text == "break" ||
           first.text == "continue")) {
        return error(first.pos, "unsupported action {{" + first.text + "}}");
      }
      Node n;
      n.kind = NodeKind::Action;
      n.pos = actionPos;
      size_t i = 0;
      // A plain action may declare or assign one variable but never two, as only range allows.
      if (!parsePipe(toks, &i, "command", true, false, &n.pipe)) return false;
      out.push_back(std::move(n));
    }
  }

  // {{if pipe}} list [{{else}} list | {{else if pipe}} ...] {{end}}; the node keeps
  // its source text as the context of execution errors.
  bool parseControl(const std::string& kw, std::vector<Token> toks, size_t pos, Node* n) {
    // open is the "{{" before the keyword; once the body is parsed, pos_ lies past the closing
    // {{end}}, so n->text covers the whole block.
    size_t open = src_.rfind("{{", pos);
    bool ok = parseControlBody(kw, std::move(toks), n);
    n->text = std::string(src_.substr(open, pos_ - open));
    return ok;
  }

  bool parseControlBody(const std::string& kw, std::vector<Token> toks, Node* n) {
    n->kind = kw == "if" ? NodeKind::If : kw == "range" ? NodeKind::Range : NodeKind::With;
    // Variables declared in the pipeline or body go out of scope at the end of the block; vars_ is
    // cut back to this mark on success.
    size_t varsMark = vars_.size();
    size_t i = 0;
    if (!parsePipe(toks, &i, kw, true, kw == "range", &n->pipe)) return false;
    n->pos = n->pipe.pos;

    std::string stop;
    if (!parseList(n->list, &stop)) return false;
    if (stop.empty()) return error(src_.size(), "unexpected EOF");
    if (stop == "else") {
      std::vector<Token> rest = std::move(elseTokens_);
      // Only the same keyword chains: "{{else if}}" inside an if, "{{else with}}" inside a with;
      // any other token after else fails below.
      if (!rest.empty() && rest[0].type == Tok::Ident && (rest[0].text == "if" || rest[0].text == "with") &&
          rest[0].text == kw) {
        // "{{else if x}}" is "{{else}}{{if x}} ... {{end}}{{end}}" sharing the one {{end}}.
        Node nested;
        size_t p = rest[0].pos;
        std::string k = rest[0].text;
        rest.erase(rest.begin());
        if (!parseControl(k, std::move(rest), p, &nested)) return false;
        n->elseList.push_back(std::move(nested));
        vars_.resize(varsMark);
        return true;
      }
      if (!rest.empty()) return error(rest[0].pos, "unexpected " + quoteTok(rest[0]) + " in else");
      if (!parseList(n->elseList, &stop)) return false;
      if (stop.empty()) return error(src_.size(), "unexpected EOF");
      // A second plain {{else}} in the same block is rejected.
      if (stop == "else") return error(stopPos_, "expected end; found {{else}}");
    }
    vars_.resize(varsMark);
    return true;
  }

  static std::string quoteTok(const Token& t) { return text::Quote(t.text); }

  bool parsePipe(const std::vector<Token>& toks, size_t* i, const std::string& context, bool allowDecl,
                 bool isRange, Pipe* pipe) {
    // The pipeline's position is its first token's, or pos_ (already past the action) when it has
    // no tokens.
    pipe->pos = *i < toks.size() ? toks[*i].pos : pos_;
    // Declarations: $x := / $x = / $i, $e :=
    if (allowDecl && *i < toks.size() && toks[*i].type == Tok::Variable &&
        toks[*i].text.find('.') == std::string::npos) {
      size_t j = *i;
      bool isDecl = true;
      std::vector<std::string> names{toks[j].text};
      // Two names are accepted only in range, in the form "$a , $b :=" or "=": for "$i, $e :=
      // .Items" names become {"$i","$e"} and j moves to the ":=" token.
      if (j + 1 < toks.size() && toks[j + 1].type == Tok::Comma && isRange && j + 3 < toks.size() &&
          toks[j + 2].type == Tok::Variable && (toks[j + 3].type == Tok::Declare || toks[j + 3].type == Tok::Assign)) {
        names.push_back(toks[j + 2].text);
        j += 3;
      } else if (j + 1 < toks.size() && (toks[j + 1].type == Tok::Declare || toks[j + 1].type == Tok::Assign)) {
        j += 1;
      } else {
        isDecl = false;  // a variable used as an operand
      }
      if (isDecl) {
        // "=" needs every name to be in scope already; ":=" adds the names to the scope here.
        pipe->isAssign = toks[j].type == Tok::Assign;
        if (pipe->isAssign) {
          for (const auto& nm : names)
            if (!hasVar(nm)) return error(toks[*i].pos, "undefined variable " + text::Quote(nm));
        } else {
          for (const auto& nm : names) vars_.push_back(nm);
        }
        pipe->decl = names;
        *i = j + 1;
      }
    }
    while (true) {
      Command cmd;
      cmd.pos = *i < toks.size() ? toks[*i].pos : pos_;
      size_t startTok = *i;
      // A command's operands run up to the next "|" or ")"; a ")" is left for the
      // parenthesised-operand caller to consume.
      while (*i < toks.size() && toks[*i].type != Tok::Pipe && toks[*i].type != Tok::RParen) {
        Operand op;
        if (!parseOperand(toks, i, &op)) return false;
        cmd.args.push_back(std::move(op));
      }
      if (cmd.args.empty()) {
        // "{{if}}" fails as "missing value for if", while an empty stage such as "{{.A |}}" fails
        // as "missing value for command".
        if (pipe->cmds.empty() && *i >= toks.size()) return error(pipe->pos, "missing value for " + context);
        return error(cmd.pos, "missing value for command");
      }
      // The command's source ends at the next "|" or ")", or at the end of the last token.
      size_t endPos = *i < toks.size() ? toks[*i].pos : toks.back().pos + toks.back().text.size();
      cmd.text = trim(src_.substr(toks[startTok].pos, endPos - toks[startTok].pos));
      // Only functions, fields and variables may take arguments here, e.g. {{"a" 1}} fails at the
      // 1; fields and variables with arguments still fail later at execution.
      for (size_t k = 1; k < cmd.args.size(); ++k) {
        if (cmd.args[0].kind != OpKind::Func && cmd.args[0].kind != OpKind::Field &&
            cmd.args[0].kind != OpKind::Variable) {
          return error(cmd.args[k].pos, "can't give argument to non-function " + cmd.args[0].text);
        }
      }
      pipe->cmds.push_back(std::move(cmd));
      if (*i < toks.size() && toks[*i].type == Tok::Pipe) {
        ++*i;
        continue;
      }
      return true;
    }
  }

  static std::string trim(std::string_view s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return std::string(s);
  }

  bool hasVar(const std::string& name) const {
    return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
  }

  // Splits on dots and skips empty pieces, e.g. ".A.B" gives {"A","B"}.
  static std::vector<std::string> splitChain(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
      size_t d = s.find('.', p);
      if (d == std::string::npos) d = s.size();
      if (d > p) out.emplace_back(s.substr(p, d - p));
      p = d + 1;
    }
    return out;
  }

  bool parseOperand(const std::vector<Token>& toks, size_t* i, Operand* op) {
    const Token& t = toks[*i];
    op->pos = t.pos;
    op->text = t.text;
    ++*i;
    switch (t.type) {
      case Tok::Field:
        op->kind = OpKind::Field;
        op->chain = splitChain(t.text);
        return true;
      case Tok::Dot:
        op->kind = OpKind::Dot;
        return true;
      case Tok::Variable: {
        op->kind = OpKind::Variable;
        // "$x.A.B" gives name "$x" and chain {"A","B"}; a bare "$" refers to the data and is
        // always in scope.
        size_t d = t.text.find('.');
        op->name = t.text.substr(0, d);
        if (d != std::string::npos) op->chain = splitChain(t.text.substr(d));
        // Variable scope is checked at parse time against vars_.
        if (!hasVar(op->name)) return error(t.pos, "undefined variable " + text::Quote(op->name));
        return true;
      }
      case Tok::String:
        op->kind = OpKind::String;
        return unquote(t, &op->literal);
      case Tok::Number: {
        op->kind = OpKind::Number;
        char* end = nullptr;
        // strtoll with base 0 accepts decimal, 0x hex and leading-zero octal; anything left
        // unread, such as the ".5" of "1.5", is rejected.
        long long v = std::strtoll(t.text.c_str(), &end, 0);
        if (end == nullptr || *end != '\0') return error(t.pos, "illegal number syntax: " + text::Quote(t.text));
        op->literal = Value(static_cast<int64_t>(v));
        return true;
      }
      case Tok::Ident:
        // true, false and nil are reserved words; any other identifier must be one of the built-in
        // functions.
        if (t.text == "true" || t.text == "false") {
          op->kind = OpKind::Bool;
          op->literal = Value::Bool(t.text == "true");
          return true;
        }
        if (t.text == "nil") {
          op->kind = OpKind::Nil;
          return true;
        }
        if (!isFunc(t.text)) return error(t.pos, "function " + text::Quote(t.text) + " not defined");
        op->kind = OpKind::Func;
        op->name = t.text;
        return true;
      case Tok::LParen: {
        op->kind = OpKind::Pipe;
        op->pipe = std::make_shared<Pipe>();
        // A parenthesised pipeline may not declare variables.
        if (!parsePipe(toks, i, "parenthesized pipeline", false, false, op->pipe.get())) return false;
        if (*i >= toks.size() || toks[*i].type != Tok::RParen) return error(t.pos, "unclosed left paren");
        size_t close = toks[*i].pos;
        ++*i;
        op->text = std::string(src_.substr(t.pos, close + 1 - t.pos));
        // A field chain may follow a parenthesised pipeline: (.A).B
        if (*i < toks.size() && toks[*i].type == Tok::Field && toks[*i].pos == close + 1) {
          op->chain = splitChain(toks[*i].text);
          op->text += toks[*i].text;
          ++*i;
        }
        return true;
      }
      default:
        return error(t.pos, "unexpected " + quoteTok(t) + " in operand");
    }
  }

  bool unquote(const Token& t, Value* out) {
    const std::string& s = t.text;
    // Raw strings only lose their backticks; escapes are not processed.
    if (s[0] == '`') {
      *out = Value(s.substr(1, s.size() - 2));
      return true;
    }
    std::string r;
    for (size_t k = 1; k + 1 < s.size(); ++k) {
      char c = s[k];
      if (c != '\\') {
        r += c;
        continue;
      }
      // The lexer always consumes the character after a backslash before it finds the closing
      // quote, so s[++k] stays inside the token.
      char e = s[++k];
      switch (e) {
        case 'n': r += '\n'; break;
        case 't': r += '\t'; break;
        case 'r': r += '\r'; break;
        case '\\': r += '\\'; break;
        case '"': r += '"'; break;
        case '\'': r += '\''; break;
        default: return error(t.pos, "invalid syntax");
      }
    }
    *out = Value(std::move(r));
    return true;
  }

  // Lexes one action from pos_ up to and including its closing delimiter.
  bool lexAction(std::vector<Token>* toks) {
    // Reads tokens until "}}" or " -}}", leaving pos_ just past the closing delimiter.
    size_t start = pos_;
    size_t p = pos_;
    auto n = src_.size();
    while (true) {
      while (p < n && isSpace(src_[p])) {
        // " -}}" closes with trimming.
        if (src_.substr(p + 1, 3) == "-}}") {
          pos_ = p + 4;
          trimRightPending_ = true;
          return true;
        }
        ++p;
      }
      if (p >= n) return error(start, "unclosed action");
      if (src_.substr(p, 2) == "}}") {
        pos_ = p + 2;
        return true;
      }
      char c = src_[p];
      size_t b = p;
      // A dot is a lone dot when no identifier character follows it, or when a digit follows, in
      // which case ".5" is rejected rather than lexed as a number.
      if (c == '.' && (p + 1 >= n || !isAlnum(src_[p + 1]) || (src_[p + 1] >= '0' && src_[p + 1] <= '9'))) {
        if (p + 1 < n && src_[p + 1] >= '0' && src_[p + 1] <= '9') return error(p, "unexpected number in operand");
        toks->push_back({Tok::Dot, ".", p});
        ++p;
      } else if (c == '.' || c == '$') {
        ++p;
        while (p < n && (isAlnum(src_[p]) || (src_[p] == '.' && p + 1 < n && isAlnum(src_[p + 1])))) ++p;
        toks->push_back({c == '.' ? Tok::Field : Tok::Variable, std::string(src_.substr(b, p - b)), b});
      } else if (c == '"' || c == '`') {
        ++p;
        while (p < n && src_[p] != c) {
          // A backslash skips the next byte; a newline leaves an interpreted string unterminated,
          // while raw strings may span lines.
          if (c == '"' && src_[p] == '\\') ++p;
          else if (c == '"' && src_[p] == '\n') break;
          ++p;
        }
        if (p >= n || src_[p] != c) return error(b, c == '"' ? "unterminated quoted string" : "unterminated raw quoted string");
        ++p;
        toks->push_back({Tok::String, std::string(src_.substr(b, p - b)), b});
      } else if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && p + 1 < n && src_[p + 1] >= '0' && src_[p + 1] <= '9')) {
        ++p;
        while (p < n && (isAlnum(src_[p]) || src_[p] == '.')) ++p;
        toks->push_back({Tok::Number, std::string(src_.substr(b, p - b)), b});
      } else if (isAlnum(c)) {
        while (p < n && isAlnum(src_[p])) ++p;
        toks->push_back({Tok::Ident, std::string(src_.substr(b, p - b)), b});
      } else if (c == '|') {
        toks->push_back({Tok::Pipe, "|", p++});
      } else if (c == ':' && p + 1 < n && src_[p + 1] == '=') {
        toks->push_back({Tok::Declare, ":=", p});
        p += 2;
      } else if (c == '=') {
        toks->push_back({Tok::Assign, "=", p++});
      } else if (c == ',') {
        toks->push_back({Tok::Comma, ",", p++});
      } else if (c == '(') {
        toks->push_back({Tok::LParen, "(", p++});
      } else if (c == ')') {
        toks->push_back({Tok::RParen, ")", p++});
      } else {
        size_t size = 0;
        // The byte sequence is decoded only for the message; a negative result from DecodeRune is
        // shown as 0xFFFD.
        int32_t r = text::DecodeRune(src_, p, &size);
        return error(p, strfmt::Sprintf("unexpected bad character U+%04X '%s' in command", r < 0 ? 0xFFFD : r,
                                        std::string(src_.substr(p, size))));
      }
    }
  }

  std::string name_;
  std::string_view src_;
  size_t pos_ = 0;
  // Set by a " -}}" close and consumed by the next text segment in parseList.
  bool trimRightPending_ = false;
  ParseFailure failure_{0, ""};
  // Offset of the last end/else keyword, used for "unexpected" errors.
  size_t stopPos_ = 0;
  std::vector<Token> elseTokens_;
  // Parse-time scope of declared variable names; "$" is always present.
  std::vector<std::string> vars_{"$"};
};

// ---------------------------------------------------------------------------
// Execution

struct ExecFailure {};

// Executes a parsed tree once: vars_ is a stack of name/value bindings searched from the top, and
// each block saves its size and restores it on exit.
class State {
 public:
  State(const internal::Tree& tree, MissingKey mk, std::ostream& out) : tree_(tree), mk_(mk), out_(out) {}

  // "$" is bound to the data first; any fail() below unwinds to the catch with err_ already set.
  errors::Error Run(const Value& data) {
    vars_.emplace_back("$", data);
    try {
      walkList(data, tree_.root);
    } catch (const ExecFailure&) {
      return err_;
    }
    return {};
  }

 private:
  // Reports the byte column after the last newline, e.g. for pos 5 in "ab\n{{.X}}" line is 2 and
  // col is 2; the context is cut to 20 characters plus "...".
  [[noreturn]] void fail(size_t pos, const std::string& context, const std::string& msg, errors::Error cause = {}) {
    std::string_view text(tree_.source);
    text = text.substr(0, pos);
    size_t nl = text.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    size_t line = 1 + std::count(text.begin(), text.end(), '\n');
    std::string ctx = context;
    if (ctx.size() > 20) ctx = ctx.substr(0, 20) + "...";
    std::string full = strfmt::Sprintf("template: %s:%d:%d: executing %q at <%s>: %s", tree_.name, line, col,
                                       tree_.name, ctx, msg);
    // When a cause is given, the formatted message wraps it.
    err_ = cause ? errors::Wrap(full, cause) : errors::New(full);
    throw ExecFailure{};
  }

  void walkList(const Value& dot, const std::vector<Node>& list) {
    for (const auto& n : list) walk(dot, n);
  }

  void walk(const Value& dot, const Node& n) {
    switch (n.kind) {
      case NodeKind::Text:
        out_ << n.text;
        return;
      case NodeKind::Action: {
        Value v = evalPipe(dot, n.pipe);
        // An action that declares or assigns a variable prints nothing.
        if (n.pipe.decl.empty()) printTop(v);
        return;
      }
      case NodeKind::If:
      case NodeKind::With: {
        // Variables declared in the if/with pipeline are visible in both branches and dropped
        // afterwards.
        size_t mark = vars_.size();
        Value v = evalPipe(dot, n.pipe);
        if (truth(v)) {
          // with rebinds dot to the pipeline value; if keeps the outer dot, and the else branch
          // always runs with the outer dot.
          walkList(n.kind == NodeKind::With ? v : dot, n.list);
        } else {
          walkList(dot, n.elseList);
        }
        vars_.resize(mark);
        return;
      }
      case NodeKind::Range: {
        size_t mark = vars_.size();
        // In range mode evalPipe does not bind the pipeline value; with ":=" it pushes nil
        // placeholders that setVars then overwrites for each element.
        Value v = evalPipe(dot, n.pipe, /*rangeDecl=*/true);
        auto setVars = [&](const Value& key, const Value& elem) {
          // One variable receives the element; two receive the index or key first and the element
          // second.
          if (n.pipe.decl.size() == 1) setVar(n.pipe.decl[0], elem);
          if (n.pipe.decl.size() == 2) {
            setVar(n.pipe.decl[0], key);
            setVar(n.pipe.decl[1], elem);
          }
        };
        bool any = false;
        if (v.kind() == Value::Kind::List) {
          int64_t idx = 0;
          for (const auto& e : v.items()) {
            any = true;
            // List indexes are Int values starting at 0.
            setVars(Value(idx++), e);
            walkList(e, n.list);
          }
        } else if (v.kind() == Value::Kind::Map) {
          // Map entries are visited in stored order, which is key order for maps built from
          // std::map.
          for (const auto& [k, e] : v.fields()) {
            any = true;
            setVars(Value(k), e);
            walkList(e, n.list);
          }
        } else if (v.kind() != Value::Kind::Nil) {
          fail(n.pos, n.text, "range can't iterate over " + formatV(v));
        }
        // The else branch runs with the outer dot when nothing was iterated.
        if (!any) walkList(dot, n.elseList);
        vars_.resize(mark);
        return;
      }
    }
  }

  void printTop(const Value& v) {
    // A top-level nil prints "<no value>", while a nil nested in a list or map prints "<nil>".
    if (v.kind() == Value::Kind::Nil) {
      out_ << "<no value>";
      return;
    }
    std::string s;
    formatValue(s, v);
    out_ << s;
  }

  // Overwrites the newest binding with this name, or adds one when none exists.
  void setVar(const std::string& name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    vars_.emplace_back(name, v);
  }

  // An unbound name yields a shared static nil rather than failing.
  const Value& getVar(const std::string& name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    static const Value nil;
    return nil;
  }

  // Each command's result is passed as the last argument of the next, e.g. `.A | printf "%d-%s" 1`
  // calls printf with 1 and then the value of .A.
  Value evalPipe(const Value& dot, const Pipe& pipe, bool rangeDecl = false) {
    Value v;
    bool have = false;
    for (const auto& cmd : pipe.cmds) {
      v = evalCommand(dot, cmd, have ? &v : nullptr);
      have = true;
    }
    if (!rangeDecl) {
      for (const auto& name : pipe.decl) {
        if (pipe.isAssign) {
          setVar(name, v);
        } else {
          // ":=" pushes a new entry even when the name exists, shadowing the outer binding until
          // the block's mark is restored.
          vars_.emplace_back(name, v);
        }
      }
    } else if (!pipe.isAssign) {
      for (const auto& name : pipe.decl) vars_.emplace_back(name, Value());
    }
    return v;
  }

  Value evalCommand(const Value& dot, const Command& cmd, const Value* final) {
    const Operand& first = cmd.args[0];
    if (first.kind == OpKind::Func) return callFunc(dot, cmd, final);
    // A non-function can't take arguments or piped input, e.g. ".A | .B" fails at .B.
    if (cmd.args.size() > 1 || final != nullptr) {
      fail(first.pos, first.text, "can't give argument to non-function " + first.text);
    }
    return evalOperand(dot, first);
  }

  Value evalOperand(const Value& dot, const Operand& op) {
    switch (op.kind) {
      case OpKind::Dot: return dot;
      case OpKind::Field: return evalChain(dot, op);
      // A variable's chain starts from its newest binding.
      case OpKind::Variable: return evalChain(getVar(op.name), op);
      case OpKind::String:
      case OpKind::Number:
      case OpKind::Bool: return op.literal;
      // fail never returns, so this case does not fall through.
      case OpKind::Nil: fail(op.pos, op.text, "nil is not a command");
      case OpKind::Pipe: {
        size_t mark = vars_.size();
        Value v = evalPipe(dot, *op.pipe);
        vars_.resize(mark);
        return evalChain(v, op);
      }
      // A function used as an argument is called with no arguments, e.g. {{print html}} prints the
      // empty string.
      case OpKind::Func: {
        Command c;
        c.pos = op.pos;
        c.text = op.text;
        c.args.push_back(op);
        return callFunc(dot, c, nullptr);
      }
    }
    return {};
  }

  Value evalChain(Value receiver, const Operand& op) {
    // Each step looks up the next field on the previous step's result.
    for (const auto& name : op.chain) receiver = evalField(receiver, name, op);
    return receiver;
  }

  Value evalField(const Value& recv, const std::string& name, const Operand& op) {
    switch (recv.kind()) {
      // Struct fields are matched by linear search; a missing struct field fails whatever the
      // missing-key mode.
      case Value::Kind::Struct:
        for (const auto& [k, v] : recv.fields()) {
          if (k == name) return v;
        }
        fail(op.pos, op.text, "can't evaluate field " + name + " in type " + recv.typeName());
      case Value::Kind::Map: {
        auto& f = recv.fields();
        // Map fields are sorted by key, so a binary search finds the key.
        auto it = std::lower_bound(f.begin(), f.end(), name,
                                   [](const std::pair<std::string, Value>& e, const std::string& k) { return e.first < k; });
        if (it != f.end() && it->first == name) return it->second;
        // Error fails; Zero returns "" for string maps and nil otherwise; Default returns nil,
        // which prints as "<no value>" at top level.
        switch (mk_) {
          case MissingKey::Error: fail(op.pos, op.text, "map has no entry for key " + text::Quote(name));
          case MissingKey::Zero: return recv.stringElems() ? Value("") : Value();
          case MissingKey::Default: return Value();
        }
        return Value();
      }
      case Value::Kind::Nil:
        // A field of nil is nil unless the mode is Error.
        if (mk_ == MissingKey::Error) fail(op.pos, op.text, "nil data; no entry for key " + text::Quote(name));
        return Value();
      default:
        // E.g. .A.B where A holds an int fails with "can't evaluate field B in type int".
        fail(op.pos, op.text, "can't evaluate field " + name + " in type " + recv.GoType());
    }
  }

  // Puts a space between operands when spaces is set (println) or when neither neighbour is a
  // string: print 1 2 "a" 3 gives "1 2a3".
  static std::string sprint(const std::vector<Value>& args, bool spaces) {
    std::string out;
    for (size_t k = 0; k < args.size(); ++k) {
      bool isStr = args[k].kind() == Value::Kind::String;
      if (k > 0 && (spaces || (!isStr && args[k - 1].kind() != Value::Kind::String))) out += ' ';
      formatValue(out, args[k]);
    }
    return out;
  }

  // Compares scalars only; kinds must match, and lists, maps and structs never compare equal here.
  static bool basicEqual(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case Value::Kind::Nil: return true;
      case Value::Kind::Bool: return a.b() == b.b();
      case Value::Kind::Int: return a.i() == b.i();
      case Value::Kind::String: return a.s() == b.s();
      default: return false;
    }
  }

  Value callFunc(const Value& dot, const Command& cmd, const Value* final) {
    const std::string& name = cmd.args[0].name;
    const size_t at = cmd.args[0].pos;
    // and/or evaluate their arguments lazily.
    if (name == "and" || name == "or") {
      // n counts the operands plus the piped value; e.g. {{and .A .B}} has n = 2.
      size_t n = cmd.args.size() - 1 + (final ? 1 : 0);
      if (n < 1) fail(at, name, "wrong number of args for " + name + ": want at least 1 got 0");
      Value v;
      for (size_t k = 1; k <= n; ++k) {
        v = k < cmd.args.size() ? evalOperand(dot, cmd.args[k]) : *final;
        // Returns the first false value for and, or the first true one for or, without evaluating
        // later operands; otherwise returns the last value.
        if (truth(v) != (name == "and")) return v;
      }
      return v;
    }
    std::vector<Value> args;
    for (size_t k = 1; k < cmd.args.size(); ++k) args.push_back(evalOperand(dot, cmd.args[k]));
    if (final) args.push_back(*final);
    // Checks an exact argument count and fails otherwise.
    auto want = [&](size_t n) {
      if (args.size() != n) {
        fail(at, name,
             strfmt::Sprintf("wrong number of args for %s: want %d got %d", name, n, args.size()));
      }
    };
    auto callErr = [&](const std::string& msg) { fail(at, name, "error calling " + name + ": " + msg); };
    // html escapes the same text that print would produce.
    if (name == "html") return Value(HTMLEscapeString(sprint(args, false)));
    if (name == "print") return Value(sprint(args, false));
    if (name == "println") return Value(sprint(args, true) + "\n");
    if (name == "printf") {
      // The format must be a string; the remaining values are converted with toArg.
      if (args.empty() || args[0].kind() != Value::Kind::String) callErr("printf needs a format text");
      std::vector<strfmt::Arg> fa;
      for (size_t k = 1; k < args.size(); ++k) fa.push_back(toArg(args[k]));
      return Value(strfmt::Format(args[0].s(), fa));
    }
    if (name == "not") {
      want(1);
      return Value::Bool(!truth(args[0]));
    }
    if (name == "len") {
      want(1);
      switch (args[0].kind()) {
        case Value::Kind::String: return Value(static_cast<int64_t>(args[0].s().size()));
        case Value::Kind::List: return Value(static_cast<int64_t>(args[0].items().size()));
        case Value::Kind::Map: return Value(static_cast<int64_t>(args[0].fields().size()));
        default: callErr("len of type " + args[0].GoType());
      }
    }
    if (name == "eq" || name == "ne") {
      // ne takes exactly two arguments; eq takes two or more and is true if the first equals any
      // of the rest, e.g. eq .X 1 2 3.
      if (name == "ne") want(2);
      if (args.size() < 2) fail(at, name, "wrong number of args for eq: want at least 1 got 0");
      bool eq = false;
      for (size_t k = 1; k < args.size(); ++k) {
        // Kinds up to String in the enum order are Nil, Bool, Int and String; any list, map or
        // struct argument fails.
        bool comparable = args[0].kind() <= Value::Kind::String && args[k].kind() <= Value::Kind::String;
        if (!comparable) callErr("non-comparable type");
        if (args[0].kind() != args[k].kind()) callErr("incompatible types for comparison");
        if (basicEqual(args[0], args[k])) eq = true;
      }
      return Value::Bool(name == "eq" ? eq : !eq);
    }
    if (name == "index") {
      // With only one argument, index returns it unchanged.
      if (args.empty()) fail(at, name, "wrong number of args for index: want at least 1 got 0");
      Value v = args[0];
      for (size_t k = 1; k < args.size(); ++k) {
        const Value& key = args[k];
        if (v.kind() == Value::Kind::List && key.kind() == Value::Kind::Int) {
          // The bounds are checked before the index is converted to size_t, so a negative index
          // fails instead of wrapping.
          if (key.i() < 0 || static_cast<size_t>(key.i()) >= v.items().size()) {
            callErr(strfmt::Sprintf("index out of range: %d", key.i()));
          }
          v = v.items()[static_cast<size_t>(key.i())];
        } else if (v.kind() == Value::Kind::Map && key.kind() == Value::Kind::String) {
          // A missing map key gives "" for string maps and nil otherwise, never an error, whatever
          // the missing-key mode.
          Value found = v.stringElems() ? Value("") : Value();
          for (const auto& [fk, fv] : v.fields()) {
            if (fk == key.s()) found = fv;
          }
          v = found;
        } else if (v.kind() == Value::Kind::Nil) {
          callErr("index of untyped nil");
        } else {
          callErr("can't index item of type " + v.GoType());
        }
      }
      return v;
    }
    // Reached only for a name that none of the branches above handles.
    fail(at, name, "function " + text::Quote(name) + " not defined");
  }

  // Borrowed tree; it must outlive the State.
  const internal::Tree& tree_;
  MissingKey mk_;
  std::ostream& out_;
  // Runtime variable stack, newest binding last.
  std::vector<std::pair<std::string, Value>> vars_;
  // Set by fail() just before it throws, and returned by Run.
  errors::Error err_;
};

}  // namespace

// Parse errors come back as values; on success the template keeps the shared tree.
Result<Template> Template::Parse(std::string name, std::string_view text) {
  Parser p(name, text);
  auto tree = p.Run();
  if (!tree) return tree.error();
  Template t;
  t.name_ = std::move(name);
  t.tree_ = std::move(*tree);
  return t;
}

errors::Error Template::Execute(std::ostream& out, const Value& data) const {
  // A Template that Parse never filled has no tree and can't execute.
  if (!tree_) return errors::New(strfmt::Sprintf("template: %s: %q is an incomplete or empty template", name_, name_));
  State s(*tree_, missingKey_, out);
  errors::Error err = s.Run(data);
  // A stream that failed after an otherwise successful run is reported as a write failure.
  if (!err && !out) return errors::New("template: " + name_ + ": write failed");
  return err;
}

// Output is buffered, and when execution fails the partial text is discarded.
Result<std::string> Template::ExecuteToString(const Value& data) const {
  std::ostringstream os;
  errors::Error err = Execute(os, data);
  if (err) return err;
  return os.str();
}

}  // namespace gotmpl
