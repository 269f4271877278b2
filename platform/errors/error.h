// Error values: a message, the causes it wraps, an optional identity and an
// optional typed detail. A default-constructed Error means success.
//
//   errors::Error err = doThing();
//   if (err) return strfmt::Errorf("doing thing: %w", err);
//
// Identity: an error made with errors::New is its own identity; errors::Is walks
// the wrap chain and compares identities, so a sentinel stays recognisable after
// any amount of wrapping. Detail: a layer may attach a typed record (for example
// an API status) that errors::As<T> finds anywhere in the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace errors {

// Base of typed records attached to an error (see As<T>).
struct Detail {
  virtual ~Detail() = default;
};

class Error {
 public:
  Error() = default;

  // True when this is a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text ("" for success).
  const std::string& Message() const;

  // The errors this one wraps (empty for a leaf).
  const std::vector<Error>& Causes() const;

  // The first wrapped error, or success when there is none.
  Error Unwrap() const;

  const std::shared_ptr<const Detail>& GetDetail() const;

  // Identity comparison (not text comparison).
  bool SameAs(const Error& other) const { return impl_ && impl_ == other.impl_; }

  // Builders used by the free functions below.
  static Error Make(std::string message, std::vector<Error> causes,
                    std::shared_ptr<const Detail> detail);

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const Detail> detail;
  };
  std::shared_ptr<const Impl> impl_;
};

// A new leaf error with the given text; it is its own identity (a sentinel when
// kept in a static).
Error New(std::string message);

// An error with the given text that wraps `cause` (which stays reachable by Is/As).
Error Wrap(std::string message, Error cause);

// An error with a typed detail attached, optionally wrapping a cause.
Error WithDetail(std::string message, std::shared_ptr<const Detail> detail, Error cause = {});

// Joins several errors into one whose text is their texts joined by `sep`;
// every joined error stays reachable. Success values are skipped; all success
// yields success.
Error Join(const std::vector<Error>& errs, std::string_view sep = "\n");

// True when `err` or anything it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The first detail of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const T*>(err.GetDetail().get())) return d;
  for (const auto& c : err.Causes()) {
    if (auto* d = As<T>(c)) return d;
  }
  return nullptr;
}

}  // namespace errors
