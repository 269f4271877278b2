// JSON texts as Go's encoding/json reads and writes them, over nlohmann-json
// values (written with json::Writer, see writer.h; read with simdjson).
//
//   json::Marshal(v)              compact, no trailing newline
//   json::MarshalIndent(v, "", "  ")
//
// Objects come out in the value's own key order: nlohmann::json keeps keys
// sorted byte-wise (Go's order for maps), nlohmann::ordered_json keeps the
// insertion order (Go's order for struct fields). Strings are escaped for
// HTML safety ("<" ">" "&" as \u003c \u003e \u0026), U+2028/U+2029 are escaped,
// invalid UTF-8 becomes \ufffd, and floats use Go's shortest form with the
// exponent form outside 1e-6 <= |x| < 1e21. NaN and infinities fail with
// "json: unsupported value: NaN" like Go.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/json/writer.h"

namespace json {

// Compact text.
Result<std::string> Marshal(const nlohmann::json& v, EncodeOptions opts = {});
Result<std::string> Marshal(const nlohmann::ordered_json& v, EncodeOptions opts = {});

// Indented text: every line after the first begins with `prefix`, nesting adds
// one `indent` per level, empty arrays/objects stay "[]"/"{}".
Result<std::string> MarshalIndent(const nlohmann::json& v, std::string_view prefix, std::string_view indent,
                                  EncodeOptions opts = {});
Result<std::string> MarshalIndent(const nlohmann::ordered_json& v, std::string_view prefix,
                                  std::string_view indent, EncodeOptions opts = {});

// Parses one JSON text (surrounding white space allowed) with simdjson and
// Go's rules: syntax errors read like Go's ("invalid character '}' looking
// for beginning of object key string", "unexpected end of JSON input"),
// invalid UTF-8 and escaped lone surrogates in strings become U+FFFD, a
// repeated key keeps its last value, integers are uint64 when non-negative
// and int64 when negative, wider integers become floats, and a float beyond
// float64's range is Go's "json: cannot unmarshal number 1e400 into Go value
// of type float64". Nesting deeper than Go's 10,000 levels is refused.
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// Lenient reading, for answers whose failure the caller reports in its own
// words: the value, or a discarded value (is_discarded()) when the text is
// not JSON.
nlohmann::json ParseOrDiscard(std::string_view text);

// The Go-style syntax check used by Parse; success when `text` is one valid value.
errors::Error Validate(std::string_view text);

// For readers that walk simdjson's DOM themselves: rewrites a text Validate
// accepted and simdjson refused into one simdjson takes, with the meaning Go's
// decoder gives it (invalid UTF-8 and lone surrogates as U+FFFD, integers
// beyond 64 bits as floats); a float beyond float64's range is Go's
// "json: cannot unmarshal number 1e400 into Go value of type float64".
Result<std::string> RepairForSimdjson(std::string_view text);

}  // namespace json
