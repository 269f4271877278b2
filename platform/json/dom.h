// JSON texts read into simdjson's document with Go's rules, for readers that
// walk the document themselves (the field engine's JSON source):
//
//   simdjson::dom::parser parser;
//   auto root = json::ParseDOM(parser, text);
//   if (!root) return root.error();   // "invalid character '}' looking for beginning of value"
//
// Kept apart from json.h so that its users do not all compile simdjson's header.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "platform/errors/result.h"

namespace json {

// Parses one JSON text as Parse does (json.h): Go's syntax errors and depth
// limit, and Go's meaning for what simdjson alone would refuse (invalid UTF-8
// and lone surrogates as U+FFFD, integers wider than 64 bits as floats, a
// float beyond float64's range refused). The element lives as long as the
// parser and its next parse; it does not refer to `text`.
Result<simdjson::dom::element> ParseDOM(simdjson::dom::parser& parser, std::string_view text);

}  // namespace json
