#include "platform/kube/list_stream.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/strfmt/strfmt.h"

namespace kube {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The bytes a string item's scan must stop at: its end and the escape.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet byteSet(std::string_view bytes) {
  ByteSet set{};
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr ByteSet kStringStop = byteSet("\"\\");

// The index of the first byte of `s` from `i` on that is in `set`, or s.size().
size_t scanTo(std::string_view s, size_t i, const ByteSet& set) {
  while (i < s.size() && !set[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

#if defined(__SSE2__)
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
#else
size_t scanToStringStop(std::string_view s, size_t i) { return scanTo(s, i, kStringStop); }
#endif

// Where the bytes that matter to an object or array item are in a block of
// up to 64 bytes: one bit per byte, the first byte in the lowest bit. The
// item text is most of the answer, so it is read a block at a time and only
// its brackets outside strings are visited one by one.
struct Block {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

Block classify(const char* p, size_t n) {
  char buf[64];
  if (n < 64) {  // the chunk's tail: blanks after it mean nothing
    std::memset(buf, ' ', sizeof buf);
    std::memcpy(buf, p, n);
    p = buf;
  }
  Block b;
#if defined(__SSE2__)
  const __m128i quote = splat('"'), backslash = splat('\\'), open = splat('{'), openSq = splat('['),
                close = splat('}'), closeSq = splat(']');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i m) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k); };
    b.quote |= bits(_mm_cmpeq_epi8(v, quote));
    b.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    b.open |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, openSq)));
    b.close |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, close), _mm_cmpeq_epi8(v, closeSq)));
  }
#else
  for (size_t k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    switch (p[k]) {
      case '"': b.quote |= bit; break;
      case '\\': b.backslash |= bit; break;
      case '{': case '[': b.open |= bit; break;
      case '}': case ']': b.close |= bit; break;
      default: break;
    }
  }
#endif
  return b;
}

// The bytes escaped by a backslash, given the backslashes of a block of `n`
// bytes and whether the one before the block escapes its first byte; `carry`
// becomes whether the block's last byte escapes the next block's first.
uint64_t escapedBytes(uint64_t backslash, size_t n, bool& carry) {
  uint64_t escaped = 0;
  if (carry) {
    escaped = 1;
    backslash &= ~uint64_t{1};  // an escaped backslash escapes nothing
    carry = false;
  }
  while (backslash != 0) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(backslash));
    if (i + 1 >= n) {
      carry = true;
      break;
    }
    const uint64_t next = uint64_t{1} << (i + 1);
    escaped |= next;
    backslash &= ~next;
    backslash &= backslash - 1;
  }
  return escaped;
}

// Each bit set where an odd number of the bits up to and including it are set:
// from the quotes, the bytes from a string's opening quote to just before its
// closing one.
uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

ListSplitter::ListSplitter(int64_t maxPartBytes, ItemFn onItem)
    : maxPart_(maxPartBytes), onItem_(std::move(onItem)) {}

errors::Error ListSplitter::tooLarge(const char* what) const {
  return strfmt::Errorf("unable to decode the server's answer: %s is larger than %d bytes", what, maxPart_);
}

errors::Error ListSplitter::endItem() {
  where_ = Where::BetweenItems;
  ++items_;
  if (item_.capacity() - item_.size() < kItemPadding) item_.reserve(item_.size() + kItemPadding);
  errors::Error err = onItem_(item_);
  item_.clear();
  return err;
}

errors::Error ListSplitter::Feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];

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

    if (where_ == Where::InItem && (itemStart_ == '{' || itemStart_ == '[')) {
      // An object or array: up to the item's end or the chunk's, a block at a
      // time, copying what was passed over at once.
      const size_t start = i;
      size_t j = i;
      bool ended = false;
      while (j < chunk.size() && !ended) {
        const size_t n = std::min<size_t>(64, chunk.size() - j);
        const Block b = classify(chunk.data() + j, n);
        const uint64_t valid = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        bool carry = escape_;
        const uint64_t escaped = escapedBytes(b.backslash, n, carry);
        const uint64_t inString = prefixXor(b.quote & ~escaped) ^ (inString_ ? ~uint64_t{0} : 0);
        if ((b.backslash & ~inString & valid) != 0) {
          // A backslash outside strings (not JSON): an ordinary byte, as the
          // byte-by-byte walk below takes it; that walk reads this item on.
          break;
        }
        uint64_t brackets = (b.open | b.close) & ~inString & valid;
        size_t used = n;
        while (brackets != 0) {
          const unsigned k = static_cast<unsigned>(__builtin_ctzll(brackets));
          if ((b.open >> k) & 1) {
            ++depth_;
          } else if (--depth_ == 2) {
            ended = true;
            used = k + 1;
            break;
          }
          brackets &= brackets - 1;
        }
        if (ended) {
          inString_ = false;  // a bracket outside strings ended it
          escape_ = false;
        } else {
          inString_ = (inString >> (n - 1)) & 1;
          escape_ = carry;
        }
        j += used;
      }
      item_.append(chunk.data() + start, j - start);
      if (static_cast<int64_t>(item_.size()) > maxPart_) return tooLarge("an item of the list");
      if (ended) {
        if (auto err = endItem()) return err;
      }
      if (ended || j == chunk.size()) {
        i = j - 1;
        continue;
      }
      // The block with a backslash outside strings: its next byte goes the
      // byte-by-byte way below, and the next one back here.
      i = j;
      c = chunk[i];
    }

    if (where_ == Where::InItem && itemStart_ == '"') {
      // A string: from one quote or escape to the next.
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
        if (chunk[j++] == '"') inString_ = true;  // the string's opening quote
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
