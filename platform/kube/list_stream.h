// Reading a Kubernetes list as it arrives. The splitter is fed the body piece
// by piece and hands over each element of the list object's top-level "items"
// array as soon as that element is complete, so neither the whole body nor a
// parse tree of it is ever held: memory stays near the size of the decoded
// items. Everything else of the list object (kind, apiVersion, metadata) is
// kept as the list's "skeleton", the object with "items" left empty.
//
//   kube::ListSplitter s(maxItem, [&](std::string_view item) { return decode(item); });
//   for each chunk: if (auto err = s.Feed(chunk)) return err;
//   auto skeleton = s.Finish();   // {"kind":"...","items":[],"metadata":{...}}
//
// Only the structure is followed here (nesting, strings and their escapes);
// the items and the skeleton are checked by the JSON parser that reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace kube {

class ListSplitter {
 public:
  // An item's text is followed by at least kItemPadding bytes that may be
  // read (not written): a parser that reads ahead (simdjson) takes it in place.
  using ItemFn = std::function<errors::Error(std::string_view item)>;
  static constexpr size_t kItemPadding = 64;

  // An item, or the skeleton, longer than `maxPartBytes` fails the read.
  ListSplitter(int64_t maxPartBytes, ItemFn onItem);

  // Takes the next piece of the body; the first error of an item's callback,
  // or of the structure, ends the read.
  errors::Error Feed(std::string_view chunk);

  // After the last piece: the skeleton, or "unexpected end of JSON input" when
  // the text stopped inside a value.
  Result<std::string> Finish();

  // Items handed over so far.
  int64_t Items() const { return items_; }

 private:
  enum class Where { Skeleton, BetweenItems, InItem };

  errors::Error tooLarge(const char* what) const;
  errors::Error endItem();

  int64_t maxPart_;
  ItemFn onItem_;
  Where where_ = Where::Skeleton;
  std::string skeleton_;
  std::string item_;
  int64_t items_ = 0;

  // Lexical state of the whole text.
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  // Keys of the top-level object: whether the next string is a key, the key
  // being read (its first bytes) and the last complete one.
  bool expectKey_ = false;
  bool readingKey_ = false;
  std::string key_;
  std::string lastKey_;
  bool awaitItems_ = false;  // after `"items":`, before its value
  // The element being read: how it began ('{', '[', '"' or another byte).
  char itemStart_ = 0;
};

}  // namespace kube
