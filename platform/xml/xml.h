// A small XML writer producing the text of Go's encoding/xml Marshal and
// MarshalIndent for an element tree: elements are never self-closed, text
// and attribute values are escaped the same way (&#34; &#39; &amp; &lt; &gt;
// &#x9; &#xA; &#xD;, U+FFFD for characters XML cannot hold), an element in a
// namespace gets xmlns="…", and an attribute in a namespace gets a prefix
// derived from the namespace URL, declared just before its first use.
//
//   xml::Element root("unattend");
//   root.Attr("xmlns", "urn:schemas-microsoft-com:unattend");
//   auto& s = root.Add(xml::Element("settings")).Attr("pass", "generalize");
//   s.Add(xml::Element::WithText("Order", "1"));
//   auto text = xml::MarshalIndent(root, "", "    ");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace xml {

inline constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

struct Attribute {
  std::string space;  // namespace URL ("" for none)
  std::string local;  // name; "xmlns:wcm" written as given when space is ""
  std::string value;
};

struct Element {
  std::string name;
  std::string space;  // namespace URL of the element itself ("" for none)
  std::vector<Attribute> attrs;
  std::string text;   // character data written before the children
  std::vector<Element> children;

  Element() = default;
  explicit Element(std::string n) : name(std::move(n)) {}
  static Element WithText(std::string n, std::string t) {
    Element e(std::move(n));
    e.text = std::move(t);
    return e;
  }

  Element& Attr(std::string local, std::string value) {
    attrs.push_back({"", std::move(local), std::move(value)});
    return *this;
  }
  Element& AttrNS(std::string space_url, std::string local, std::string value) {
    attrs.push_back({std::move(space_url), std::move(local), std::move(value)});
    return *this;
  }
  // Appends a child and returns a reference to it (valid until the next Add).
  Element& Add(Element child) {
    children.push_back(std::move(child));
    return children.back();
  }
};

// Go's xml.MarshalIndent(v, prefix, indent) of the tree; an element without a
// name fails with "xml: start tag with no name".
Result<std::string> MarshalIndent(const Element& root, std::string_view prefix, std::string_view indent);
Result<std::string> Marshal(const Element& root);

// Go's xml.EscapeText of a string.
std::string EscapeText(std::string_view s);

}  // namespace xml
