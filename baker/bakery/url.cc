// URL parsing with the rules and messages of Go's net/url, as far as the
// validation reads a URL: scheme, authority (user information, host, port),
// and the escapes of path and fragment.
#include <string_view>

#include "baker/bakery/validation.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace bakery {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Mode { Host, Zone, Path, UserPassword, Fragment };

// Characters allowed unescaped in a host name besides letters and digits.
bool hostChar(char c) {
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Checks percent escapes (and, for hosts, the characters) like net/url's unescape.
errors::Error checkEscapes(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return errors::New("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      // In a host, escapes may only stand for non-ASCII bytes (or the zone's %25).
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return errors::New("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      if (mode == Mode::Zone) {
        int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
        bool plainHostByte = v < 0x80 && (isAlpha(static_cast<char>(v)) || isDigit(static_cast<char>(v)) ||
                                          hostChar(static_cast<char>(v)));
        if (s.substr(i, 3) != "%25" && v != ' ' && !plainHostByte) {
          return errors::New("invalid URL escape " + text::Quote(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 && !isAlpha(c) &&
        !isDigit(c) && !hostChar(c)) {
      return errors::New("invalid character " + text::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  return {};
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return errors::New("invalid port " + text::Quote(colonPort) + " after host");
    }
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto err = checkEscapes(host.substr(0, zone), Mode::Host)) return err;
      if (auto err = checkEscapes(host.substr(zone, close - zone), Mode::Zone)) return err;
      if (auto err = checkEscapes(host.substr(close), Mode::Host)) return err;
      return std::string(host);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return errors::New("invalid port " + text::Quote(colonPort) + " after host");
    }
  }
  if (auto err = checkEscapes(host, Mode::Host)) return err;
  return std::string(host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> parseAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return errors::New("net/url: invalid userinfo");
    if (auto err = checkEscapes(userinfo, Mode::UserPassword)) return err;
  }
  return host;
}

errors::Error parse(std::string_view raw, ParsedURL* out) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return errors::New("net/url: invalid control character in URL");
  }
  if (raw == "*") return {};
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::New("missing protocol scheme");
      out->scheme = std::string(raw.substr(0, i));
      for (auto& ch : out->scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is not looked at.
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!out->scheme.empty()) return {};  // opaque: no host
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return errors::New("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!out->scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = parseAuthority(authority);
    if (!host) return host.error();
    out->host = *host;
  }
  return checkEscapes(rest, Mode::Path);
}

}  // namespace

Result<ParsedURL> ParseURL(const std::string& raw) {
  std::string_view all = raw;
  std::string_view main = all;
  std::string_view fragment;
  bool hasFragment = false;
  if (auto hash = all.find('#'); hash != std::string_view::npos) {
    main = all.substr(0, hash);
    fragment = all.substr(hash + 1);
    hasFragment = true;
  }
  ParsedURL url;
  if (auto err = parse(main, &url)) return strfmt::Errorf("parse %q: %w", main, err);
  if (hasFragment && !fragment.empty()) {
    if (auto err = checkEscapes(fragment, Mode::Fragment)) return strfmt::Errorf("parse %q: %w", all, err);
  }
  return url;
}

}  // namespace bakery
