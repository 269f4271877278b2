#include "platform/gotmpl/gotmpl.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using gotmpl::MissingKey;
using gotmpl::Template;
using gotmpl::Value;

std::string render(std::string_view text, const Value& data, MissingKey mk = MissingKey::Default) {
  auto t = Template::Parse("t", text);
  if (!t) return "PARSE: " + t.error().Message();
  t->Option(mk);
  auto out = t->ExecuteToString(data);
  if (!out) return "EXEC: " + out.error().Message();
  return *out;
}

Value sample() {
  return Value::Struct("main.T", {
                                     {"Name", "node<&>\"'"},
                                     {"Count", 3},
                                     {"Empty", ""},
                                     {"On", Value::Bool(true)},
                                     {"List", Value::List({"a", "b"})},
                                     {"Props", Value::StringMap({{"z", "last"}, {"a", "first"}})},
                                     {"Inner", Value::Struct("main.I", {{"X", "inner"}})},
                                 });
}

struct Case {
  const char* text;
  const char* want;
};

TEST(GoTemplate, RendersTheActionsTemplatesUse) {
  const Case cases[] = {
      {"plain text only", "plain text only"},
      {"{{.Name}}", "node<&>\"'"},  // nothing escaped
      {"n={{.Count}} {{.On}}", "n=3 true"},
      {"{{.Inner.X}}", "inner"},
      {"{{.List}} {{.Props}}", "[a b] map[a:first z:last]"},
      {"{{.}}", "{node<&>\"' 3  true [a b] map[a:first z:last] {inner}}"},
      {"{{if .Empty}}yes{{else}}no{{end}}", "no"},
      {"{{if .Empty}}1{{else if .Count}}2{{else}}3{{end}}", "2"},
      {"{{range .List}}<{{.}}>{{end}}", "<a><b>"},
      {"{{range $k, $v := .Props}}{{$k}}={{$v}};{{end}}", "a=first;z=last;"},
      {"{{range $i, $e := .List}}{{$i}}{{$e}}{{end}}", "0a1b"},
      {"{{range .Props.nothing}}x{{else}}none{{end}}", "none"},
      {"{{with .Inner}}{{.X}}{{end}}", "inner"},
      {"{{$n := .Name}}{{with .Inner}}{{$n}}/{{$.Count}}{{end}}", "node<&>\"'/3"},
      {"a  {{- .Count -}}  b", "a3b"},
      {"a {{/* note */}}b{{- /* x */ -}} c", "a bc"},
      {"{{.Name | html}}", "node&lt;&amp;&gt;&#34;&#39;"},
      {"{{printf \"%s-%d\" .Empty .Count}}|{{len .List}}|{{not .On}}", "-3|2|false"},
      {"{{if eq .Count 3}}three{{end}}{{if and .On .Empty}}x{{else}}y{{end}}", "threey"},
      {"{{index .Props \"z\"}}{{index .List 1}}", "lastb"},
      {"{{ .Inner.X }}", "inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, sample()), c.want) << c.text;
}

TEST(GoTemplate, MissingMapKeysFollowTheOption) {
  Value strMap = Value::StringMap({{"a", "1"}});
  Value anyMap = Value::Map({{"a", "1"}});
  EXPECT_EQ(render("[{{.missing}}]", strMap), "[<no value>]");
  EXPECT_EQ(render("[{{.missing}}]", strMap, MissingKey::Zero), "[]");
  EXPECT_EQ(render("[{{.missing}}]", anyMap, MissingKey::Zero), "[<no value>]");
  EXPECT_EQ(render("[{{.missing}}]", Value()), "[<no value>]");
  EXPECT_EQ(render("{{.missing}}", strMap, MissingKey::Error),
            "EXEC: template: t:1:2: executing \"t\" at <.missing>: map has no entry for key \"missing\"");
  EXPECT_EQ(render("x\n{{ .missing }}", strMap, MissingKey::Error),
            "EXEC: template: t:2:3: executing \"t\" at <.missing>: map has no entry for key \"missing\"");
}

TEST(GoTemplate, OutputBeforeAnExecutionFailureIsKept) {
  auto t = Template::Parse("ovf", "before {{.Nope}} after");
  ASSERT_TRUE(t);
  std::ostringstream os;
  auto err = t->Execute(os, sample());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "template: ovf:1:9: executing \"ovf\" at <.Nope>: can't evaluate field Nope in type main.T");
  EXPECT_EQ(os.str(), "before ");
}

TEST(GoTemplate, ExecutionErrors) {
  const Case cases[] = {
      {"{{.Name.X}}", "EXEC: template: t:1:2: executing \"t\" at <.Name.X>: can't evaluate field X in type string"},
      {"{{range .Count}}{{end}}",
       "EXEC: template: t:1:8: executing \"t\" at <{{range .Count}}{{en...>: range can't iterate over 3"},
      {"{{len .Count}}",
       "EXEC: template: t:1:2: executing \"t\" at <len>: error calling len: len of type int"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, sample()), c.want) << c.text;
}

TEST(GoTemplate, ParseErrors) {
  const Case cases[] = {
      {"{{.Name", "PARSE: template: t:1: unclosed action"},
      {"{{if .On}}x", "PARSE: template: t:1: unexpected EOF"},
      {"line\n{{end}}", "PARSE: template: t:2: unexpected {{end}}"},
      {"{{foo .Name}}", "PARSE: template: t:1: function \"foo\" not defined"},
      {"{{$x}}", "PARSE: template: t:1: undefined variable \"$x\""},
      {"{{}}", "PARSE: template: t:1: missing value for command"},
      {"{{if}}{{end}}", "PARSE: template: t:1: missing value for if"},
      {"{{/* open", "PARSE: template: t:1: unclosed comment"},
      {"{{\"abc}}", "PARSE: template: t:1: unterminated quoted string"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, sample()), c.want) << c.text;
}

TEST(GoTemplate, HTMLEscapeString) {
  EXPECT_EQ(gotmpl::HTMLEscapeString(std::string("a<b>&\"'\0z", 9)), "a&lt;b&gt;&amp;&#34;&#39;\xEF\xBF\xBDz");
  EXPECT_EQ(gotmpl::HTMLEscapeString("plain é"), "plain é");
}

}  // namespace
