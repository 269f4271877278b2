#include "runtime/component/styler.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace component {

namespace {

std::once_flag styler_once;
std::atomic<bool> styling_on{false};

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string wrap(std::string_view text, const char* on) {
  NewStyler();
  if (!styling_on.load()) return std::string(text);
  return std::string(on) + std::string(text) + "\x1b[0m";
}

// Length in bytes of the trailing white space (ASCII and the common Unicode spaces).
size_t trailingSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) { --end; continue; }
    // U+0085, U+00A0 (two bytes C2 85 / C2 A0)
    if (end >= 2 && static_cast<unsigned char>(s[end - 2]) == 0xC2 && (c == 0x85 || c == 0xA0)) { end -= 2; continue; }
    if (end >= 3) {
      auto b0 = static_cast<unsigned char>(s[end - 3]), b1 = static_cast<unsigned char>(s[end - 2]);
      // U+1680
      if (b0 == 0xE1 && b1 == 0x9A && c == 0x80) { end -= 3; continue; }
      // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b0 == 0xE2 && b1 == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) { end -= 3; continue; }
      if (b0 == 0xE2 && b1 == 0x81 && c == 0x9F) { end -= 3; continue; }
      // U+3000
      if (b0 == 0xE3 && b1 == 0x80 && c == 0x80) { end -= 3; continue; }
    }
    break;
  }
  return s.size() - end;
}

}  // namespace

bool IsTTYEnabled() {
  if (envSet("WOX_CLI_NO_COLOR") || envSet("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  if (term && equalsFold(term, "DUMB")) return false;
  return isatty(STDOUT_FILENO) == 1;
}

void NewStyler() {
  std::call_once(styler_once, [] { styling_on.store(IsTTYEnabled()); });
}

std::string Bold(std::string_view text) { return wrap(text, "\x1b[1m"); }
std::string Underline(std::string_view text) { return wrap(text, "\x1b[4m"); }

std::string Rpad(std::string_view text, int width) {
  int runes = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++runes;
  }
  std::string out(text);
  if (runes < width) out.append(static_cast<size_t>(width - runes), ' ');
  return out;
}

std::string TrimRightSpace(std::string_view text) {
  return std::string(text.substr(0, text.size() - trailingSpace(text)));
}

bool BeginsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace component
