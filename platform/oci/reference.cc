/*
 * Parses and validates image references, and recognises loopback registries. ParseReference splits
 * off a digest at '@', then a tag at the last ':' not followed by '/'. It then decides whether the
 * first path component names a registry, fills in defaults, and runs checkDigest, checkTag,
 * checkRegistry and checkRepository, wrapping each error with the original text. The Reference
 * methods format the parsed parts for registry URLs and messages.
 */
#include "platform/oci/reference.h"

#include <algorithm>

#include "platform/strfmt/strfmt.h"

namespace oci {
namespace {

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

errors::Error checkDigest(std::string_view d) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos) return strfmt::Errorf("invalid digest %q: missing algorithm", d);
  std::string_view algo = d.substr(0, colon), hex = d.substr(colon + 1);
  // Only sha256 and sha512 are accepted, with 64 and 128 digits; any other algorithm gives want 0
  // and is refused.
  size_t want = algo == "sha256" ? 64 : algo == "sha512" ? 128 : 0;
  if (want == 0) return strfmt::Errorf("invalid digest %q: unsupported algorithm %q", d, algo);
  if (hex.size() != want || !isLowerHex(hex)) {
    return strfmt::Errorf("invalid digest %q: want %d lower-case hexadecimal digits after %q", d, want,
                          std::string(algo) + ":");
  }
  return {};
}

errors::Error checkTag(std::string_view tag) {
  if (tag.size() > 128) return strfmt::Errorf("invalid tag %q: longer than 128 characters", tag);
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) {
      return strfmt::Errorf("invalid tag %q: a tag can only contain letters, digits, '_', '.' and '-'", tag);
    }
  }
  if (!tag.empty() && (tag[0] == '.' || tag[0] == '-')) {
    return strfmt::Errorf("invalid tag %q: a tag cannot start with '.' or '-'", tag);
  }
  return {};
}

errors::Error checkRepository(std::string_view repo) {
  if (repo.empty()) return errors::New("invalid reference: repository name is empty");
  if (repo.size() > 255) return strfmt::Errorf("invalid repository %q: longer than 255 characters", repo);
  for (char c : repo) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) {
      return strfmt::Errorf(
          "invalid repository %q: a repository can only contain lower-case letters, digits and the characters "
          "\"_-./\"",
          repo);
    }
  }
  // Splits on '/' and refuses empty, '.' and '..' components. "a//b" and a trailing '/' fail on an
  // empty component, and "a/../b" fails on "..".
  size_t start = 0;
  while (start <= repo.size()) {
    size_t slash = repo.find('/', start);
    std::string_view comp = repo.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") {
      return strfmt::Errorf("invalid repository %q: empty or relative path component", repo);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

errors::Error checkRegistry(std::string_view reg) {
  if (reg.empty()) return errors::New("invalid reference: registry name is empty");
  for (char c : reg) {
    // ':' and brackets admit ports and bracketed IPv6 literals; nothing beyond the character set
    // is checked.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return strfmt::Errorf("invalid registry %q", reg);
  }
  return {};
}

}  // namespace

std::string Reference::Name() const { return registry + "/" + repository; }

// A digest wins over a tag; ParseReference never fills both.
std::string Reference::Identifier() const { return digest.empty() ? tag : digest; }

std::string Reference::String() const {
  return digest.empty() ? Name() + ":" + tag : Name() + "@" + digest;
}

// Clearing the tag makes String and Identifier use the digest.
Reference Reference::WithDigest(std::string d) const {
  Reference r = *this;
  r.tag.clear();
  r.digest = std::move(d);
  return r;
}

Result<Reference> ParseReference(std::string_view text, bool strict) {
  if (text.empty()) return errors::New("invalid reference: empty text");
  Reference ref;
  std::string_view base = text;
  size_t at = text.find('@');
  if (at != std::string_view::npos) {
    if (text.find('@', at + 1) != std::string_view::npos) {
      return strfmt::Errorf("invalid reference %q: more than one '@'", text);
    }
    base = text.substr(0, at);
    ref.digest = std::string(text.substr(at + 1));
    if (auto err = checkDigest(ref.digest)) return strfmt::Errorf("invalid reference %q: %w", text, err);
  }

  // A tag follows the last ':' that has no '/' after it (otherwise the ':' belongs to a port).
  std::string_view name = base;
  size_t colon = base.rfind(':');
  if (colon != std::string_view::npos && base.find('/', colon) == std::string_view::npos) {
    name = base.substr(0, colon);
    std::string_view tag = base.substr(colon + 1);
    if (auto err = checkTag(tag)) return strfmt::Errorf("invalid reference %q: %w", text, err);
    // With a digest present the tag is still validated but then dropped, so the reference names
    // only the digest.
    if (ref.digest.empty()) ref.tag = std::string(tag);
  }
  if (ref.digest.empty() && ref.tag.empty()) {
    if (strict) return strfmt::Errorf("invalid reference %q: no tag or digest given", text);
    ref.tag = kDefaultTag;
  }

  size_t slash = name.find('/');
  std::string_view first = name.substr(0, slash);
  // The first component counts as a registry only when more components follow and it holds '.' or
  // ':' or is "localhost". "localhost/app" goes to registry localhost, while "myorg/app" stays on
  // the default registry as repository "myorg/app".
  if (slash != std::string_view::npos &&
      (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost")) {
    ref.registry = std::string(first);
    ref.repository = std::string(name.substr(slash + 1));
  } else {
    if (strict && slash == std::string_view::npos) {
      return strfmt::Errorf("invalid reference %q: strict validation requires the full repository path", text);
    }
    ref.registry = kDefaultRegistry;
    ref.repository = std::string(name);
  }
  // Hub aliases are made canonical before the check below, so the "library/" rule applies to them
  // too.
  if (ref.registry == "docker.io" || ref.registry == "registry-1.docker.io") ref.registry = kDefaultRegistry;
  if (auto err = checkRegistry(ref.registry)) return strfmt::Errorf("invalid reference %q: %w", text, err);
  if (ref.registry == kDefaultRegistry && ref.repository.find('/') == std::string::npos) {
    // "ubuntu" thus becomes index.docker.io/library/ubuntu:latest.
    ref.repository = "library/" + ref.repository;
  }
  if (auto err = checkRepository(ref.repository)) return strfmt::Errorf("invalid reference %q: %w", text, err);
  return ref;
}

bool IsLoopbackRegistry(std::string_view registry) {
  std::string_view host = registry;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "::1") return true;
  if (host.substr(0, 4) == "127.") {
    // Any host made of digits and dots that starts with "127." counts, covering the loopback block
    // without parsing the address.
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  }
  return false;
}

}  // namespace oci
