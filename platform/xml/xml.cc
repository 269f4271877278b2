#include "platform/xml/xml.h"

#include <map>

#include "platform/errors/error.h"
#include "platform/text/text.h"

namespace xml {
namespace {

bool inCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

void escapeInto(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 1;
    char32_t r = text::RuneAt(s, i, &w);
    const char* esc = nullptr;
    switch (r) {
      case '"': esc = "&#34;"; break;
      case '\'': esc = "&#39;"; break;
      case '&': esc = "&amp;"; break;
      case '<': esc = "&lt;"; break;
      case '>': esc = "&gt;"; break;
      case '\t': esc = "&#x9;"; break;
      case '\n': esc = "&#xA;"; break;
      case '\r': esc = "&#xD;"; break;
      default:
        if (!inCharacterRange(r) || (r == 0xFFFD && w == 1)) esc = "\xEF\xBF\xBD";
        break;
    }
    if (esc != nullptr) {
      out += esc;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
}

bool isNameStart(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '_' || r == ':' || r >= 0xC0; }
bool isNameChar(char32_t r) {
  return isNameStart(r) || (r >= '0' && r <= '9') || r == '.' || r == '-' || r == 0xB7;
}

bool isName(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    size_t w = 1;
    char32_t r = text::RuneAt(s, i, &w);
    if (r == 0xFFFD && w == 1) return false;
    if (first ? !isNameStart(r) : !isNameChar(r)) return false;
    first = false;
    i += w;
  }
  return true;
}

class Printer {
 public:
  Printer(std::string_view prefix, std::string_view indent) : prefix_(prefix), indent_(indent) {}

  errors::Error element(const Element& e) {
    if (e.name.empty()) return errors::New("xml: start tag with no name");
    writeIndent(1);
    out_ += '<';
    out_ += e.name;
    if (!e.space.empty()) {
      out_ += " xmlns=\"";
      escapeInto(out_, e.space);
      out_ += '"';
    }
    size_t declared = scopes_.size();
    for (const auto& a : e.attrs) {
      if (a.local.empty()) continue;
      out_ += ' ';
      if (!a.space.empty()) {
        out_ += attrPrefix(a.space);
        out_ += ':';
      }
      out_ += a.local;
      out_ += "=\"";
      escapeInto(out_, a.value);
      out_ += '"';
    }
    out_ += '>';
    escapeInto(out_, e.text);
    for (const auto& c : e.children) {
      if (auto err = element(c)) return err;
    }
    writeIndent(-1);
    out_ += "</";
    out_ += e.name;
    out_ += '>';
    // Prefixes declared on this element go out of scope with it.
    while (scopes_.size() > declared) {
      const std::string& p = scopes_.back();
      prefix_url_.erase(url_of_prefix_[p]);
      url_of_prefix_.erase(p);
      scopes_.pop_back();
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  // Go's createAttrPrefix: reuse a bound prefix, else derive one from the URL
  // and declare it in place.
  std::string attrPrefix(const std::string& url) {
    if (auto it = prefix_url_.find(url); it != prefix_url_.end()) return it->second;
    if (url == "http://www.w3.org/XML/1998/namespace") return "xml";
    std::string p = url;
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (size_t slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
    if (p.empty() || !isName(p) || p.find(':') != std::string::npos) p = "_";
    if (p.size() >= 3 && text::EqualFoldASCII(std::string_view(p).substr(0, 3), "xml")) p = "_" + p;
    if (url_of_prefix_.count(p) != 0) {
      for (seq_++;; seq_++) {
        std::string id = p + "_" + std::to_string(seq_);
        if (url_of_prefix_.count(id) == 0) {
          p = id;
          break;
        }
      }
    }
    prefix_url_[url] = p;
    url_of_prefix_[p] = url;
    out_ += "xmlns:";
    out_ += p;
    out_ += "=\"";
    escapeInto(out_, url);
    out_ += "\" ";
    scopes_.push_back(p);
    return p;
  }

  // Go's printer.writeIndent.
  void writeIndent(int delta) {
    if (prefix_.empty() && indent_.empty()) return;
    if (delta < 0) {
      depth_--;
      if (indented_in_) {
        indented_in_ = false;
        return;
      }
      indented_in_ = false;
    }
    if (put_newline_) {
      out_ += '\n';
    } else {
      put_newline_ = true;
    }
    out_ += prefix_;
    for (int i = 0; i < depth_; i++) out_ += indent_;
    if (delta > 0) {
      depth_++;
      indented_in_ = true;
    }
  }

  std::string prefix_, indent_;
  std::string out_;
  int depth_ = 0;
  bool indented_in_ = false;
  bool put_newline_ = false;
  int seq_ = 0;
  std::map<std::string, std::string> prefix_url_;     // url -> prefix
  std::map<std::string, std::string> url_of_prefix_;  // prefix -> url
  std::vector<std::string> scopes_;
};

}  // namespace

Result<std::string> MarshalIndent(const Element& root, std::string_view prefix, std::string_view indent) {
  Printer p(prefix, indent);
  if (auto err = p.element(root)) return err;
  return p.take();
}

Result<std::string> Marshal(const Element& root) { return MarshalIndent(root, "", ""); }

std::string EscapeText(std::string_view s) {
  std::string out;
  escapeInto(out, s);
  return out;
}

}  // namespace xml
