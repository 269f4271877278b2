// Kubernetes resource quantities: "20Gi", "50G", "1.5", "100m", "1e3",
// "21474836480". Values are exact decimals (finer than 1n is rounded up to the
// next nano), compared exactly whatever their suffixes, and printed in the
// canonical form Kubernetes uses.
//
//   Result<quantity::Quantity> q = quantity::ParseQuantity("40Gi");
//   q->Cmp(*quantity::ParseQuantity("42949672960"));  // 0
//   q->Value();                                       // 42949672960
//   q->String();                                      // "40Gi"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace quantity {

// The suffix family a quantity was written in; String() answers in the same one.
enum class Format {
  DecimalExponent,  // 1e3, 1E-3
  BinarySI,         // Ki Mi Gi Ti Pi Ei
  DecimalSI,        // n u m (none) k M G T P E
};

// Parse errors (sentinels: errors::Is finds them).
const errors::Error& ErrFormatWrong();  // "quantities must match the regular expression '…'"
const errors::Error& ErrSuffix();       // "unable to parse quantity's suffix"
const errors::Error& ErrNumeric();      // "unable to parse numeric part of quantity"

class Quantity {
 public:
  // Zero, DecimalSI.
  Quantity() = default;
  // An integer amount in the given format (NewQuantity).
  Quantity(int64_t value, Format format);

  Format format() const { return format_; }
  bool IsZero() const { return digits_.empty(); }
  int Sign() const { return digits_.empty() ? 0 : (neg_ ? -1 : 1); }

  // -1, 0 or 1 by exact numeric value.
  int Cmp(const Quantity& other) const;
  bool operator==(const Quantity& other) const { return Cmp(other) == 0; }

  // The amount as an integer, rounded away from zero ("1.5" → 2, "1m" → 1,
  // "-0.3" → -1); amounts beyond the int64 range saturate.
  int64_t Value() const;

  // Canonical text. A parsed text that is already canonical comes back verbatim
  // ("+5", "1.G", "1E3"); otherwise the largest suffix that loses nothing is
  // chosen ("1.5Gi" → "1536Mi", "0.5" → "500m", "1000M" → "1G").
  std::string String() const;

 private:
  friend Result<Quantity> ParseQuantity(std::string_view text);

  // value = (neg_ ? -1 : 1) × digits_ × 10^exp_, where digits_ has neither
  // leading nor trailing zeros ("" for zero).
  bool neg_ = false;
  std::string digits_;
  int64_t exp_ = 0;
  Format format_ = Format::DecimalSI;
  std::string verbatim_;  // the parsed text when it was already canonical
};

Result<Quantity> ParseQuantity(std::string_view text);

}  // namespace quantity
