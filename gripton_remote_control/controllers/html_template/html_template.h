// The page templates of the web interface: a small template language with
// contextual escaping.
//
// Actions: {{define "name"}}...{{end}} (top level only), {{template "name"}}
// and {{template "name" .A}}, {{.}} and {{.A.B}}, {{if .A}}...{{else if .B}}
// ...{{else}}...{{end}}, {{/* comments */}}, and the trim markers "{{- " and
// " -}}" that remove the white space before or after the action.
//
// A value is escaped for the place it lands in, which is followed through the
// template's own text while it renders: HTML text and the text of <title> and
// <textarea> (HTML-escaped), quoted attribute values (HTML-escaped; in URL
// attributes a value with a scheme other than http, https or mailto becomes
// "#ZgotmplZ"), unquoted attribute values (every character that could end
// the value escaped), and <script> code, where a value is written as JSON (a
// number as a number, a string as a quoted string) or, inside a JavaScript
// string literal, as that string's escaped characters. Anywhere else (inside a
// tag, in comments, in <style>, style or event-handler attributes, in
// template literals) an action is an error rather than a guess.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lmf_lib/helpers/json/json.h"
#include "platform/error.h"

namespace gripton_remote_control::controllers::html_template {

using lmf_lib::helpers::json::Json;

struct Node;

class Template {
 public:
  // Parses `text`; its top-level content becomes the template `name`, every
  // {{define}} a template of its own.
  static std::expected<Template, platform::Error> Parse(std::string_view name, std::string_view text);

  // Renders the template `name` with `data` (records as objects keyed by
  // their field names), appending to `out`. On failure `out` keeps what was
  // rendered before the failing action.
  platform::Error ExecuteTemplate(std::string& out, std::string_view name, const Json& data) const;

  bool Has(std::string_view name) const { return templates_.contains(std::string(name)); }

 private:
  std::string file_;
  std::map<std::string, std::shared_ptr<const std::vector<Node>>, std::less<>> templates_;
};

}  // namespace gripton_remote_control::controllers::html_template
