#include "runtime/component/styler.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/text/text.h"

namespace component {

namespace {

std::once_flag styler_once;
std::atomic<bool> styling_on{false};

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::string wrap(std::string_view text, const char* on) {
  NewStyler();
  if (!styling_on.load()) return std::string(text);
  return std::string(on) + std::string(text) + "\x1b[0m";
}

}  // namespace

bool IsTTYEnabled() {
  if (envSet("WOX_CLI_NO_COLOR") || envSet("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  if (term && text::EqualFoldASCII(term, "DUMB")) return false;
  return isatty(STDOUT_FILENO) == 1;
}

void NewStyler() {
  std::call_once(styler_once, [] { styling_on.store(IsTTYEnabled()); });
}

std::string Bold(std::string_view text) { return wrap(text, "\x1b[1m"); }
std::string Underline(std::string_view text) { return wrap(text, "\x1b[4m"); }

std::string Rpad(std::string_view text, int width) {
  const size_t runes = text::RuneCount(text);
  std::string out(text);
  if (width > 0 && runes < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - runes, ' ');
  return out;
}

std::string TrimRightSpace(std::string_view text) {
  return std::string(text::TrimRightSpace(text));
}

bool BeginsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace component
