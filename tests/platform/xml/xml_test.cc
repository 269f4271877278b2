#include "platform/xml/xml.h"

#include <gtest/gtest.h>

namespace {

TEST(XML, MarshalIndentLayout) {
  xml::Element root("root");
  root.Attr("type", "t").AttrNS("http://example.com/ns", "name", "");
  root.Add(xml::Element("empty"));
  root.Add(xml::Element("items"));
  EXPECT_EQ(*xml::MarshalIndent(root, "", "  "),
            "<root type=\"t\" xmlns:ns=\"http://example.com/ns\" ns:name=\"\">\n"
            "  <empty></empty>\n"
            "  <items></items>\n"
            "</root>");
  EXPECT_EQ(*xml::Marshal(root),
            "<root type=\"t\" xmlns:ns=\"http://example.com/ns\" ns:name=\"\"><empty></empty><items></items></root>");
}

TEST(XML, EscapingAndNamespaces) {
  EXPECT_EQ(xml::EscapeText("\"'&<>\t\n\r\x01" "ok\xff"), "&#34;&#39;&amp;&lt;&gt;&#x9;&#xA;&#xD;\xEF\xBF\xBDok\xEF\xBF\xBD");

  xml::Element e("a");
  e.space = "urn:x";
  e.AttrNS("http://example.com/schemas/ns/1.0", "v", "1");  // not a name -> "_"
  e.AttrNS("urn:a:b", "w", "2");                            // "_" taken -> "__1"
  e.AttrNS("http://example.com/XMLthing", "x", "3");        // xml... -> "_XMLthing"
  auto& child = e.Add(xml::Element::WithText("b", "t"));
  child.AttrNS("http://example.com/schemas/ns/1.0", "v", "4");  // still bound in the child
  EXPECT_EQ(*xml::MarshalIndent(e, "", "    "),
            "<a xmlns=\"urn:x\" xmlns:_=\"http://example.com/schemas/ns/1.0\" _:v=\"1\" xmlns:__1=\"urn:a:b\" __1:w=\"2\" "
            "xmlns:_XMLthing=\"http://example.com/XMLthing\" _XMLthing:x=\"3\">\n"
            "    <b _:v=\"4\">t</b>\n"
            "</a>");
  EXPECT_FALSE(xml::Marshal(xml::Element()).ok());
}

}  // namespace
