#include "platform/kube/list_stream.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/strfmt/strfmt.h"

namespace kube {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The bytes an item's scan must stop at: outside strings a string's start and
// the brackets, inside a string its end and the escape.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet byteSet(std::string_view bytes) {
  ByteSet set{};
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr ByteSet kStructural = byteSet("\"{}[]");
constexpr ByteSet kStringStop = byteSet("\"\\");

// The index of the first byte of `s` from `i` on that is in `set`, or s.size().
size_t scanTo(std::string_view s, size_t i, const ByteSet& set) {
  while (i < s.size() && !set[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

#if defined(__SSE2__)
// The same for the two sets above, sixteen bytes at a time: the item text is
// most of the answer, and these two scans are most of the splitter's work.
inline __m128i splat(char c) { return _mm_set1_epi8(c); }

size_t scanToStringStop(std::string_view s, size_t i) {
  const __m128i quote = splat('"'), backslash = splat('\\');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
  return scanTo(s, i, kStringStop);
}

size_t scanToStructural(std::string_view s, size_t i) {
  const __m128i quote = splat('"'), open = splat('{'), close = splat('}'), openSq = splat('['),
                closeSq = splat(']');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, open)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, close), _mm_cmpeq_epi8(v, openSq)),
                                            _mm_cmpeq_epi8(v, closeSq)));
    int m = _mm_movemask_epi8(hit);
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
  return scanTo(s, i, kStructural);
}
#else
size_t scanToStringStop(std::string_view s, size_t i) { return scanTo(s, i, kStringStop); }
size_t scanToStructural(std::string_view s, size_t i) { return scanTo(s, i, kStructural); }
#endif

}  // namespace

ListSplitter::ListSplitter(int64_t maxPartBytes, ItemFn onItem)
    : maxPart_(maxPartBytes), onItem_(std::move(onItem)) {}

errors::Error ListSplitter::tooLarge(const char* what) const {
  return strfmt::Errorf("unable to decode the server's answer: %s is larger than %d bytes", what, maxPart_);
}

errors::Error ListSplitter::endItem() {
  where_ = Where::BetweenItems;
  ++items_;
  errors::Error err = onItem_(item_);
  item_.clear();
  return err;
}

errors::Error ListSplitter::Feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];

    if (where_ == Where::BetweenItems) {
      if (isSpace(c) || c == ',') continue;
      if (c == ']') {
        --depth_;
        skeleton_ += ']';
        where_ = Where::Skeleton;
        continue;
      }
      where_ = Where::InItem;
      itemStart_ = c;
    }

    if (where_ == Where::InItem && (itemStart_ == '{' || itemStart_ == '[' || itemStart_ == '"')) {
      // An object, array or string: jump from one byte that matters to the
      // next and copy what was passed over at once, up to the item's end or
      // the chunk's.
      const size_t start = i;
      size_t j = i;
      bool ended = false;
      while (j < chunk.size() && !ended) {
        if (inString_) {
          if (escape_) {
            escape_ = false;
            ++j;
            continue;
          }
          j = scanToStringStop(chunk, j);
          if (j == chunk.size()) break;
          if (chunk[j++] == '\\') {
            escape_ = true;
          } else {
            inString_ = false;
            ended = depth_ == 2 && itemStart_ == '"';
          }
          continue;
        }
        j = scanToStructural(chunk, j);
        if (j == chunk.size()) break;
        const char c = chunk[j++];
        if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (--depth_ == 2) {
          ended = true;
        }
      }
      item_.append(chunk.data() + start, j - start);
      if (static_cast<int64_t>(item_.size()) > maxPart_) return tooLarge("an item of the list");
      if (ended) {
        if (auto err = endItem()) return err;
      }
      i = j - 1;
      continue;
    }

    if (where_ == Where::InItem) {
      // A bare value (number, true, false, null) ends at the first delimiter,
      // which belongs to the array, not to the value.
      if (depth_ == 2 && (isSpace(c) || c == ',' || c == ']')) {
        if (auto err = endItem()) return err;
        --i;  // the delimiter again, between items
        continue;
      }
      // Whatever else a malformed one holds is followed as before, for the
      // JSON parser to reject the same text.
      item_ += c;
      if (static_cast<int64_t>(item_.size()) > maxPart_) return tooLarge("an item of the list");
      if (inString_) {
        if (escape_) escape_ = false;
        else if (c == '\\') escape_ = true;
        else if (c == '"') inString_ = false;
        continue;
      }
      if (c == '"') inString_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if (c == '}' || c == ']') {
        --depth_;
        if (depth_ == 2) {
          if (auto err = endItem()) return err;
        }
      }
      continue;
    }

    // The skeleton: everything outside the items.
    skeleton_ += c;
    if (static_cast<int64_t>(skeleton_.size()) > maxPart_) return tooLarge("the list without its items");
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
        if (readingKey_) key_ += c;
      } else if (c == '"') {
        inString_ = false;
        if (readingKey_) {
          readingKey_ = false;
          lastKey_ = key_;
        }
      } else if (readingKey_ && key_.size() < 16) {
        key_ += c;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (awaitItems_) {
      awaitItems_ = false;
      if (c == '[') {
        ++depth_;
        where_ = Where::BetweenItems;
        continue;
      }
    }
    switch (c) {
      case '"':
        inString_ = true;
        if (depth_ == 1 && expectKey_) {
          readingKey_ = true;
          expectKey_ = false;
          key_.clear();
        }
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1) expectKey_ = c == '{';
        break;
      case '}':
      case ']':
        --depth_;
        break;
      case ':':
        if (depth_ == 1 && lastKey_ == "items") awaitItems_ = true;
        lastKey_.clear();
        break;
      case ',':
        if (depth_ == 1) expectKey_ = true;
        break;
      default:
        break;
    }
    if (depth_ < 0) return errors::New("unable to decode the server's answer as JSON: unbalanced brackets");
  }
  return {};
}

Result<std::string> ListSplitter::Finish() {
  if (where_ != Where::Skeleton || depth_ != 0 || inString_) {
    return errors::New("unable to decode the server's answer as JSON: unexpected end of JSON input");
  }
  return std::move(skeleton_);
}

}  // namespace kube
