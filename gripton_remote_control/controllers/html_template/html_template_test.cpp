/*
 * Tests the templates from outside, through Parse and ExecuteTemplate. Two helpers wrap a body in
 * a define and turn the result into one string, either the output or a prefixed error message, so
 * that most checks are plain string comparisons. The cases cover escaping by place, refused
 * places, fields and conditions, trim markers and the wording of errors.
 */
#include "gripton_remote_control/controllers/html_template/html_template.h"

#include <gtest/gtest.h>

namespace gripton_remote_control::controllers::html_template {
namespace {

// The text is always parsed under the name "file" while "page" is rendered by default. That is why
// parse errors below name "file" and rendering errors name the template that ran.
std::string Render(std::string_view text, const Json& data, std::string_view name = "page") {
  auto t = Template::Parse("file", text);
  if (!t) return "PARSE: " + t.error().Message();
  std::string out;
  if (auto err = t->ExecuteTemplate(out, name, data)) return "EXEC: " + err.Message();
  return out;
}

std::string Page(std::string_view body) { return "{{define \"page\"}}" + std::string(body) + "{{end}}"; }

TEST(HtmlTemplate, EscapesByContext) {
  const Json data = {{"S", "<b>\"x\" & 'y'</b>"}, {"N", 42}, {"F", 1.5}, {"B", true}, {"Z", nullptr},
                     {"U", "javascript:alert(1)"}, {"Ok", "https://e.org/?a=1&b=2"}, {"P", "/x y"},
                     {"Obj", {{"a", 1}, {"b", "</script>"}}}};
  // The two href cases with the same value differ by what stands before it: alone it is replaced
  // for its scheme, after "/go?to=" it is kept. The double blanks in the script results are the
  // template's own blank plus the one added around each JSON value.
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {"<p>{{.S}}</p>", "<p>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</p>"},
      {"<p>{{.N}} {{.F}} {{.B}} [{{.Z}}]</p>", "<p>42 1.5 true []</p>"},
      {"<input value=\"{{.S}}\">", "<input value=\"&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;\">"},
      {"<input value='{{.S}}'>", "<input value='&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;'>"},
      {"<input value={{.P}}>", "<input value=/x&#32;y>"},
      {"<a href=\"{{.U}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.Ok}}\">", "<a href=\"https://e.org/?a=1&amp;b=2\">"},
      {"<a href=\"/go?to={{.U}}\">", "<a href=\"/go?to=javascript:alert(1)\">"},
      {"<title>{{.S}}</title>", "<title>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</title>"},
      {"<textarea>{{.S}}</textarea>", "<textarea>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;</textarea>"},
      // In script code a value is JSON: numbers stay numbers, strings are
      // quoted, records are objects; "<" cannot end the script.
      {"<script>var n = {{.N}}, s = {{.S}}, o = {{.Obj}};</script>",
       "<script>var n =  42 , s =  \"\\u003cb\\u003e\\\"x\\\" \\u0026 'y'\\u003c/b\\u003e\" , "
       "o =  {\"a\":1,\"b\":\"\\u003c/script\\u003e\"} ;</script>"},
      {"<script>var s = \"pre {{.S}}\";</script>",
       "<script>var s = \"pre \\u003cb\\u003e\\u0022x\\u0022 \\u0026 \\u0027y\\u0027\\u003c\\/b\\u003e\";</script>"},
      {"<script type=\"module\">x = '{{.N}}';</script>", "<script type=\"module\">x = '42';</script>"},
      // After the script ends, text escaping applies again.
      {"<script>var a = \"</script>\";</script><p>{{.S}}", "<script>var a = \"</script>\";</script><p>&lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt;"},
      {"<!-- c --><p title=\"a>b\">{{.N}}</p>", "<!-- c --><p title=\"a>b\">42</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(Page(c.tmpl), data), c.want) << c.tmpl;
}

TEST(HtmlTemplate, RefusesActionsWhereNoEscapingIsSafe) {
  const Json data = {{"S", "x"}};
  // These templates all parse; the refusal comes only when the action is rendered. The list
  // includes a value in the place of an attribute name and one right after "/" in script code.
  for (std::string_view tmpl : {"<div {{.S}}>", "<div class=\"a\" {{.S}}=\"b\">", "<button onclick=\"f({{.S}})\">",
                                "<p style=\"color: {{.S}}\">", "<style>p { color: {{.S}} }</style>",
                                "<!-- {{.S}} -->", "<script>// {{.S}}\n</script>", "<script>x = `{{.S}}`</script>",
                                "<script>x = /{{.S}}/</script>"}) {
    // Checks the template name and line but not the reason; the second Render only supplies text
    // for a failure message.
    EXPECT_TRUE(Render(Page(tmpl), data).starts_with("EXEC: template: page:1: ")) << tmpl << " -> "
                                                                                   << Render(Page(tmpl), data);
  }
}

TEST(HtmlTemplate, FieldsConditionsAndCalls) {
  const Json data = {{"A", {{"B", "deep"}, {"Empty", ""}, {"List", Json::array()}}}, {"On", true}, {"Zero", 0}};
  EXPECT_EQ(Render(Page("{{.A.B}}"), data), "deep");
  EXPECT_EQ(Render(Page("{{if .On}}yes{{else}}no{{end}}|{{if .Zero}}yes{{else}}no{{end}}"), data), "yes|no");
  // An empty string and an empty array are both false, so the chain falls through two conditions
  // and ends at the third, giving "3".
  EXPECT_EQ(Render(Page("{{if .A.Empty}}1{{else if .A.List}}2{{else if .On}}3{{else}}4{{end}}"), data), "3");
  // A non-empty object is true. The inner {{if}} has no {{else}}, so its false condition writes
  // nothing.
  EXPECT_EQ(Render(Page("{{if .A}}{{if .A.List}}x{{end}}y{{end}}"), data), "y");
  // The called template sees .A as its dot, so .B there is what the page would write as .A.B.
  EXPECT_EQ(Render("{{define \"inner\"}}<i>{{.B}}</i>{{end}}" + Page("[{{template \"inner\" .A}}]"), data),
            "[<i>deep</i>]");
  // A called template continues in the caller's context.
  EXPECT_EQ(Render("{{define \"v\"}}{{.}}{{end}}" + Page("<script>x = {{template \"v\" .A.B}};</script>"), data),
            "<script>x =  \"deep\" ;</script>");
  // The first "}}" lies within the comment and must not end the action.
  EXPECT_EQ(Render(Page("a{{/* a comment with }} inside */}}b"), data), "ab");
}

TEST(HtmlTemplate, TrimMarkers) {
  EXPECT_EQ(Render(Page("<p>\n  {{- .S -}}\n  </p>"), Json{{"S", "x"}}), "<p>x</p>");
  // Markers work around comments as well: the text on both sides loses its blanks and the action
  // itself leaves nothing.
  EXPECT_EQ(Render(Page("a  {{- /* gone */ -}}  b"), Json::object()), "ab");
  // "{{-3}}" without a blank is not a trim marker.
  EXPECT_TRUE(Render(Page("a {{-3}}"), Json::object()).starts_with("PARSE: "));
}

TEST(HtmlTemplate, ErrorsNameTheTemplateAndLine) {
  EXPECT_EQ(Render(Page("x"), nullptr, "index"), "EXEC: html/template: \"index\" is undefined");
  EXPECT_EQ(Render(Page("\n{{.Missing}}"), Json::object()),
            "EXEC: template: page:2: executing <.Missing>: can't evaluate field Missing");
  // Null data gives a different message from an object that lacks the key.
  EXPECT_EQ(Render(Page("{{.A}}"), nullptr), "EXEC: template: page:1: executing <.A>: nil data; no entry for key \"A\"");
  EXPECT_EQ(Render(Page("{{template \"nope\"}}"), nullptr), "EXEC: template: page:1: no such template \"nope\"");
  // Given without Page(), so that {{end}} and {{else}} are met at top level, where nothing is open
  // for them to close.
  for (std::string_view bad : {"{{if .A}}x", "{{end}}", "{{.A", "{{define \"x\"}}", "{{foo}}", "{{/* open }}",
                               "{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "{{else}}"}) {
    EXPECT_TRUE(Render(bad, nullptr).starts_with("PARSE: template: file:")) << bad << " -> " << Render(bad, nullptr);
  }
  // Output before a failing action stays.
  auto t = Template::Parse("file", Page("<p>before {{.Missing}} after"));
  ASSERT_TRUE(t);
  std::string out;
  EXPECT_TRUE(t->ExecuteTemplate(out, "page", Json::object()));
  // The text before the failing action is written, trailing blank included; " after" is never
  // reached.
  EXPECT_EQ(out, "<p>before ");
  // A template that calls itself ends with an error, not a crash.
  auto loop = Template::Parse("file", "{{define \"l\"}}{{template \"l\"}}{{end}}");
  ASSERT_TRUE(loop);
  out.clear();
  // The call passes no data and has no condition to stop it, so the error comes from the limit on
  // call depth.
  EXPECT_TRUE(loop->ExecuteTemplate(out, "l", nullptr));
}

}  // namespace
}  // namespace gripton_remote_control::controllers::html_template
