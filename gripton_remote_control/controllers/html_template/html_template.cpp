/*
 * Turns page templates into trees of nodes and renders them with JSON data, escaping each value
 * for the place in the HTML where it lands. Parsing comes first: Parser makes a map from template
 * name to node list, and Template keeps it. To render, an Executor walks one list, copies literal
 * text to the output and also feeds it to a Context, a state machine that follows HTML and script
 * character by character. That Context then picks the escaping for a value or refuses the place.
 * One Context serves a whole rendering, so branches and called templates carry on where the
 * preceding text stopped.
 */
#include "gripton_remote_control/controllers/html_template/html_template.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "fmt/format.h"

namespace gripton_remote_control::controllers::html_template {

// A parsed piece of a template.
struct Node {
  enum class Kind { Text, Value, If, Call };
  Kind kind = Kind::Text;
  // Line of the action, counted from 1 over the whole parsed text, for rendering errors. Text
  // nodes cannot fail and keep 0.
  int line = 0;
  std::string text;                  // Text: the literal; Call: the template's name
  std::vector<std::string> path;     // Value, If, Call: the field path (empty: the dot)
  bool hasArg = false;               // Call: a pipeline was given
  // An {{else if}} is held as a single If node inside `otherwise`, so a chain becomes nested
  // nodes.
  std::vector<Node> then, otherwise; // If
};

namespace {

using platform::Error;

// Bounds template calls, not nested ifs: the first template runs at depth 0, so 64 nested calls
// work and the 65th fails.
constexpr int kMaxDepth = 64;

// These five characters are HTML's white space, so the same test serves trimming in templates and
// splitting of tags into attributes.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The cast matters: isalnum on a negative char, such as a UTF-8 byte where char is signed, is
// undefined behaviour.
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ---- parsing ----

struct Action {
  // A view into the template text; whatever must outlive parsing is copied into a Node's strings.
  std::string_view body;  // between the delimiters and trim markers, trimmed
  int line = 0;
};

// A recursive-descent parser that reads and parses in one pass: next() cuts off one literal and
// one action, parseList() builds nodes from them, and parseIf() calls back into parseList() for
// each branch. An object is good for one Run(), because the position and line only move forward.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  std::expected<std::map<std::string, std::shared_ptr<const std::vector<Node>>, std::less<>>, Error> Run() {
    std::map<std::string, std::shared_ptr<const std::vector<Node>>, std::less<>> out;
    std::vector<Node> top;
    for (;;) {
      std::string stop;
      // `top` is passed again after each define, so the text before, between and after the defines
      // gathers in one list.
      auto err = parseList(top, stop, /*topLevel=*/true);
      if (err) return std::unexpected(err);
      if (stop.empty()) break;  // end of text
      // A define: its body runs to its {{end}}.
      std::vector<Node> body;
      const std::string defName = pendingDefine_;
      // line_ already stands at the end of the define action here; it is saved because parsing the
      // body moves it on.
      const int defLine = line_;
      std::string end;
      if (auto e = parseList(body, end, false)) return std::unexpected(e);
      if (end.empty()) return std::unexpected(fail(defLine, "unexpected EOF in define clause"));
      if (end != "end") return std::unexpected(fail(line_, "unexpected {{else}} in define clause"));
      if (out.contains(defName)) return std::unexpected(fail(defLine, "template: multiple definition of template \"" + defName + "\""));
      out.emplace(defName, std::make_shared<const std::vector<Node>>(std::move(body)));
    }
    // The top-level text counts as the template `name` unless it is only
    // white space and a define of that name exists (as the usual engine does).
    bool blank = std::all_of(top.begin(), top.end(), [](const Node& n) {
      return n.kind == Node::Kind::Text && TrimRightSpace(n.text).empty();
    });
    // With text "{{define \"file\"}}x{{end}}\n" and name "file" the define is kept. If there were
    // visible text or an action outside it, that content would replace the define. Blank text
    // without such a define still registers an empty template.
    if (!(blank && out.contains(name_))) {
      out.insert_or_assign(std::string(name_), std::make_shared<const std::vector<Node>>(std::move(top)));
    }
    return out;
  }

 private:
  Error fail(int line, std::string_view msg) const {
    return Error::New(fmt::format("template: {}:{}: {}", name_, line, msg));
  }

  // Reads the next piece: text until "{{", or an action. Returns false at
  // the end of the text.
  std::expected<bool, Error> next(std::string& text, std::optional<Action>& action) {
    text.clear();
    action.reset();
    // A trim marker on the very last action has nothing left to trim, so the pending flag does not
    // matter here.
    if (pos_ >= text_.size()) return false;
    const size_t open = text_.find("{{", pos_);
    std::string_view literal = text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
    // The previous action ended in " -}}"; the flag lives across calls because the text it trims
    // is read only now.
    if (trimNext_) {
      while (!literal.empty() && IsSpace(literal.front())) literal.remove_prefix(1);
      trimNext_ = false;
    }
    if (open == std::string_view::npos) {
      text = literal;
      // Counts the untrimmed source, here and below, so that newlines removed by trim markers
      // still move the line number.
      countLines(text_.substr(pos_));
      pos_ = text_.size();
      return true;
    }
    size_t start = open + 2;
    // The blank after "-" is part of the marker: "{{- .A" trims, while "{{-3" leaves "-3" as the
    // body, which parsePipeline() refuses.
    if (start + 1 < text_.size() && text_[start] == '-' && IsSpace(text_[start + 1])) {
      literal = TrimRightSpace(literal);
      start += 2;
    }
    text = literal;
    countLines(text_.substr(pos_, open - pos_));
    // Taken before the action's own newlines are counted, so errors name the line where "{{"
    // stands.
    const int actionLine = line_;
    // A comment may hold "}}"; it ends at "*/".
    size_t bodyStart = start;
    while (bodyStart < text_.size() && IsSpace(text_[bodyStart])) ++bodyStart;
    size_t close;
    if (text_.substr(bodyStart, 2) == "/*") {
      const size_t endComment = text_.find("*/", bodyStart + 2);
      if (endComment == std::string_view::npos) return std::unexpected(fail(actionLine, "unclosed comment"));
      close = text_.find("}}", endComment + 2);
    } else {
      close = text_.find("}}", start);
    }
    if (close == std::string_view::npos) return std::unexpected(fail(actionLine, "unclosed action"));
    size_t bodyEnd = close;
    // The length check stops one blank from serving both markers: in "{{- -}}" the opening marker
    // takes the blank, and the remaining "-" becomes the body.
    if (bodyEnd >= start + 2 && text_[bodyEnd - 1] == '-' && IsSpace(text_[bodyEnd - 2])) {
      bodyEnd -= 1;
      trimNext_ = true;
    }
    std::string_view body = text_.substr(start, bodyEnd - start);
    while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
    body = TrimRightSpace(body);
    countLines(text_.substr(open, close + 2 - open));
    pos_ = close + 2;
    action = Action{body, actionLine};
    return true;
  }

  void countLines(std::string_view s) { line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

  // ".", ".A" or ".A.B"; a missing pipeline gives nullopt.
  std::expected<std::optional<std::vector<std::string>>, Error> parsePipeline(std::string_view s, int line) {
    // Three outcomes are kept apart: "" gives nullopt, "." an empty path, and ".A.B" the path A,
    // B. Callers decide whether nullopt is allowed; {{template}} accepts it, {{if}} does not.
    if (s.empty()) return std::optional<std::vector<std::string>>();
    if (s == ".") return std::optional<std::vector<std::string>>(std::vector<std::string>{});
    std::vector<std::string> path;
    size_t i = 0;
    while (i < s.size()) {
      // Each round must start at a dot, so "foo" fails at once and ".A .B" fails at the blank
      // after A.
      if (s[i] != '.') return std::unexpected(fail(line, fmt::format("unexpected \"{}\" in command", s)));
      size_t j = i + 1;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      // A dot without a name after it, as in ".." or ".A.", is refused.
      if (j == i + 1) return std::unexpected(fail(line, fmt::format("unexpected \"{}\" in command", s)));
      path.emplace_back(s.substr(i + 1, j - i - 1));
      i = j;
    }
    return std::optional<std::vector<std::string>>(std::move(path));
  }

  // A quoted name at the start of `s`; the rest is left in `s`.
  std::expected<std::string, Error> parseName(std::string_view& s, int line, std::string_view keyword) {
    if (s.empty() || s.front() != '"') return std::unexpected(fail(line, fmt::format("unexpected name in {}", keyword)));
    // The next quote ends the name whatever precedes it; there are no backslash escapes in names.
    const size_t end = s.find('"', 1);
    if (end == std::string_view::npos) return std::unexpected(fail(line, "unterminated quoted string"));
    std::string name(s.substr(1, end - 1));
    s.remove_prefix(end + 1);
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    return name;
  }

  // Parses nodes into `out` until an {{end}} or {{else...}} (named in
  // `stop`, with an "else if" pipeline left in elseIf_) or the text's end
  // (`stop` empty). At top level a {{define}} also stops ("define").
  Error parseList(std::vector<Node>& out, std::string& stop, bool topLevel) {
    std::string text;
    std::optional<Action> action;
    for (;;) {
      auto more = next(text, action);
      if (!more) return more.error();
      if (!*more) {
        // parseIf() passes in a `stop` that may still hold "else"; clearing it lets the caller
        // tell the end of the text from a second {{else}}.
        stop.clear();
        return {};
      }
      // The literal precedes the action, so its node goes in first, also when the action then ends
      // the list.
      if (!text.empty()) {
        Node n;
        n.kind = Node::Kind::Text;
        n.text = text;
        out.push_back(std::move(n));
      }
      if (!action) continue;
      std::string_view body = action->body;
      const int line = action->line;
      // A keyword must be followed by the end, white space or a quote. So `template"x"` is a call,
      // while "ending" is no {{end}} and falls through to parsePipeline(), which rejects it.
      auto keyword = [&](std::string_view kw) {
        if (body.substr(0, kw.size()) != kw) return false;
        if (body.size() == kw.size()) return true;
        return IsSpace(body[kw.size()]) || body[kw.size()] == '"';
      };
      // Must come before the other checks, since a comment would otherwise reach parsePipeline()
      // and fail there.
      if (body.substr(0, 2) == "/*") continue;
      if (body.empty()) return fail(line, "missing value for command");
      if (keyword("end")) {
        if (body != "end") return fail(line, "unexpected arguments to end");
        if (topLevel) return fail(line, "unexpected {{end}}");
        stop = "end";
        return {};
      }
      if (keyword("else")) {
        if (topLevel) return fail(line, "unexpected {{else}}");
        std::string_view rest = body.substr(4);
        while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) {
          stop = "else";
          return {};
        }
        if (rest.substr(0, 2) == "if" && (rest.size() == 2 || IsSpace(rest[2]))) {
          // Kept with its leading blank; parseIf() trims it.
          elseIf_ = std::string(rest.substr(2));
          stop = "else if";
          return {};
        }
        return fail(line, "unexpected arguments to else");
      }
      if (keyword("define")) {
        if (!topLevel) return fail(line, "unexpected define: defines are allowed only at top level");
        std::string_view rest = body.substr(6);
        while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
        auto name = parseName(rest, line, "define clause");
        if (!name) return name.error();
        if (!rest.empty()) return fail(line, "unexpected arguments to define");
        // Handed to Run() through a member because `stop` only tells the kind of action that ended
        // the list.
        pendingDefine_ = *name;
        stop = "define";
        return {};
      }
      if (keyword("template")) {
        std::string_view rest = body.substr(8);
        while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
        auto name = parseName(rest, line, "template clause");
        if (!name) return name.error();
        auto arg = parsePipeline(rest, line);
        if (!arg) return arg.error();
        Node n;
        n.kind = Node::Kind::Call;
        n.line = line;
        n.text = *name;
        n.hasArg = arg->has_value();
        if (n.hasArg) n.path = **arg;
        out.push_back(std::move(n));
        continue;
      }
      if (keyword("if")) {
        auto err = parseIf(out, std::string(body.substr(2)), line);
        if (err) return err;
        continue;
      }
      auto value = parsePipeline(body, line);
      if (!value) return value.error();
      Node n;
      n.kind = Node::Kind::Value;
      n.line = line;
      // The double dereference needs a present path: parsePipeline() gives nullopt just for empty
      // text, and an empty body was refused above.
      n.path = **value;
      out.push_back(std::move(n));
    }
  }

  // The rest of an {{if}} whose pipeline is `cond`, through its {{end}}.
  Error parseIf(std::vector<Node>& out, std::string cond, int line) {
    std::string_view c = cond;
    while (!c.empty() && IsSpace(c.front())) c.remove_prefix(1);
    c = TrimRightSpace(c);
    auto path = parsePipeline(c, line);
    if (!path) return path.error();
    if (!path->has_value()) return fail(line, "missing value for if");
    Node n;
    n.kind = Node::Kind::If;
    n.line = line;
    n.path = **path;
    std::string stop;
    // For "{{if .A}}1{{else if .B}}2{{else}}3{{end}}" this reads "1" and stops at "else if". The
    // nested parseIf() then reads "2", "3" and the {{end}}, and the result is one If for A whose
    // `otherwise` holds one If for B.
    if (auto e = parseList(n.then, stop, false)) return e;
    if (stop.empty()) return fail(line, "unexpected EOF");
    if (stop == "else") {
      if (auto e = parseList(n.otherwise, stop, false)) return e;
      if (stop != "end") return fail(line, stop.empty() ? "unexpected EOF" : "expected end; found {{else}}");
    } else if (stop == "else if") {
      // {{else if X}} ... {{end}} is an {{if}} nested in the else branch,
      // sharing the one {{end}}.
      if (auto e = parseIf(n.otherwise, elseIf_, line_)) return e;
    }
    out.push_back(std::move(n));
    return {};
  }

  // Both views point at the caller's strings, which must stay alive until Run() returns.
  std::string_view name_;
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  bool trimNext_ = false;
  std::string pendingDefine_;
  std::string elseIf_;
};

// ---- the place in the page an action writes to ----

enum class State {
  // Each state tells what the next character or value would meet. Decl covers markup that is
  // skipped up to ">", such as a doctype; RawText is the content of an element that only its own
  // end tag can close.
  Text, LtSeen, EndSlash, Bang, BangDash, Decl, Comment, CommentDash1, CommentDash2,
  TagName, Tag, AttrName, AfterAttrName, BeforeValue, AttrDQ, AttrSQ, AttrUnq, RawText
};
enum class AttrKind { Normal, Url, Js, Css };
// The place within a script, meaningful only while the state is RawText and the element is script.
enum class Js { Code, DQ, SQ, Tmpl, LineComment, BlockComment };

// Expects a lower-case name, which startAttr() and step() provide; "HREF" would otherwise count as
// Normal.
AttrKind KindOf(const std::string& attr) {
  // Any longer name that begins with "on" is treated as an event handler, so new handler names
  // need no list.
  if (attr.size() > 2 && attr.starts_with("on")) return AttrKind::Js;
  if (attr == "style") return AttrKind::Css;
  static constexpr std::array<std::string_view, 10> kUrl = {"href", "src", "action", "formaction", "poster",
                                                             "cite", "background", "data", "srcset", "xlink:href"};
  if (std::find(kUrl.begin(), kUrl.end(), attr) != kUrl.end()) return AttrKind::Url;
  return AttrKind::Normal;
}

// Tracks where in the page the output stands. Feed() moves the state with template text and
// Escape() is asked at each value. Escaped values are not fed back, so Escape() itself must record
// what a value changes: the start of an unquoted attribute value and whether the value is still
// empty.
class Context {
 public:
  void Feed(std::string_view s) {
    for (char c : s) step(c);
  }

  // The escaped form of `v` at this place, or why no value may go here.
  std::expected<std::string, std::string> Escape(const Json& v) {
    switch (state_) {
      case State::Text:
        return HtmlEscape(Plain(v));
      case State::RawText:
        if (rawEnd_ == "textarea" || rawEnd_ == "title") return HtmlEscape(Plain(v));
        if (rawEnd_ == "style") return std::unexpected(std::string("action in <style> is not supported"));
        return escapeScript(v);
      case State::BeforeValue:
        // A value straight after "=" starts an unquoted attribute value. The state must be set
        // before escapeAttr(), which reads it to choose the stricter escaping.
        state_ = State::AttrUnq;
        valueEmpty_ = true;
        [[fallthrough]];
      case State::AttrDQ:
      case State::AttrSQ:
      case State::AttrUnq:
        return escapeAttr(v);
      case State::Comment:
      case State::CommentDash1:
      case State::CommentDash2:
        return std::unexpected(std::string("action in an HTML comment is not supported"));
      default:
        return std::unexpected(std::string("action inside a tag (not in an attribute value) is not supported"));
    }
  }

 private:
  // The unescaped text of a value: a string without quotes, null as nothing, anything else as
  // JSON, so 42 gives "42". If the JSON cannot be written, the result is empty.
  static std::string Plain(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    auto text = lmf_lib::helpers::json::Dump(v);
    return text ? *text : std::string();
  }

  static std::string HtmlEscape(std::string_view s, bool unquoted = false) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        // A NUL byte becomes U+FFFD, the replacement character, written here in UTF-8.
        case '\0': out += "\xEF\xBF\xBD"; break;
        default:
          // White space would end an unquoted value, so "/x y" becomes "/x&#32;y"; inside quotes
          // these characters are left as they are.
          if (unquoted && (IsSpace(c) || c == '=' || c == '`')) {
            out += fmt::format("&#{};", static_cast<int>(c));
          } else {
            out += c;
          }
      }
    }
    return out;
  }

  static std::string JsStringEscape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
      // takes for line ends inside a string. Other multi-byte characters pass through byte by
      // byte.
      if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '/') {
        out += "\\/";
      } else if (c < 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c == '`' || c == 0x7F) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  std::expected<std::string, std::string> escapeScript(const Json& v) {
    if (slash_) {
      // A value right after "/" could be taken for a regular expression or
      // a comment; the page needs neither.
      return std::unexpected(std::string("action after '/' in <script> is not supported"));
    }
    switch (js_) {
      case Js::Code: {
        auto text = lmf_lib::helpers::json::Dump(v);
        if (!text) return std::unexpected(text.error().Message());
        // The blanks keep the value from merging with its neighbours: "return{{.N}}" with 42 gives
        // "return 42 " and not "return42".
        return " " + *text + " ";
      }
      case Js::DQ:
      case Js::SQ:
        // Plain() leaves out the quotes, as the template's own text has already opened the string.
        return JsStringEscape(Plain(v));
      case Js::Tmpl:
        return std::unexpected(std::string("action in a JavaScript template literal is not supported"));
      default:
        return std::unexpected(std::string("action in a JavaScript comment is not supported"));
    }
  }

  std::expected<std::string, std::string> escapeAttr(const Json& v) {
    const AttrKind kind = KindOf(attrName_);
    if (kind == AttrKind::Js) return std::unexpected("action in event handler attribute " + attrName_ + " is not supported");
    if (kind == AttrKind::Css) return std::unexpected(std::string("action in a style attribute is not supported"));
    std::string s = Plain(v);
    // Only the start of a URL can hold a scheme, so the check is skipped once the value has
    // content. "/go?to={{.U}}" therefore keeps "javascript:alert(1)" as a plain parameter.
    if (kind == AttrKind::Url && valueEmpty_) {
      const size_t colon = s.find(':');
      const size_t other = s.find_first_of("/?#");
      // A colon names a scheme only before any "/", "?" or "#". In "javascript:alert(1)" the colon
      // is at 10 with none of them present, so the value is replaced; in "/a:b" the slash at 0
      // comes first and the value stays.
      if (colon != std::string::npos && (other == std::string::npos || colon < other)) {
        std::string scheme = s.substr(0, colon);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), Lower);
        if (scheme != "http" && scheme != "https" && scheme != "mailto") s = "#ZgotmplZ";
      }
    }
    // An empty value leaves the flag set, so the next action in the same attribute still gets the
    // scheme check.
    if (!s.empty()) valueEmpty_ = false;
    return HtmlEscape(s, state_ == State::AttrUnq);
  }

  // Called at the ">" of start and end tags alike; endTag_ keeps "</script>" from opening a new
  // raw element. The script state is reset here because the previous script may have ended in the
  // middle of a string.
  void endOfTag() {
    if (!endTag_ && (tagName_ == "script" || tagName_ == "style" || tagName_ == "textarea" || tagName_ == "title")) {
      state_ = State::RawText;
      rawEnd_ = tagName_;
      matched_ = 0;
      js_ = Js::Code;
      jsEscape_ = false;
      slash_ = false;
      star_ = false;
    } else {
      state_ = State::Text;
    }
  }

  void startAttr(char c) {
    state_ = State::AttrName;
    attrName_.assign(1, Lower(c));
  }

  // Follows just enough JavaScript to tell code, strings, template literals and comments apart.
  void stepJs(char c) {
    switch (js_) {
      case Js::Code:
        if (slash_) {
          // The character after a "/" decides whether a comment starts. If it does not, the
          // character is handled as usual below, so it may itself open a string.
          slash_ = false;
          if (c == '/') { js_ = Js::LineComment; return; }
          if (c == '*') { js_ = Js::BlockComment; star_ = false; return; }
        }
        if (c == '"') js_ = Js::DQ;
        else if (c == '\'') js_ = Js::SQ;
        else if (c == '`') js_ = Js::Tmpl;
        else if (c == '/') slash_ = true;
        return;
      case Js::DQ:
      case Js::SQ:
      case Js::Tmpl:
        // The character after a backslash is skipped, so \" does not end the string.
        if (jsEscape_) { jsEscape_ = false; return; }
        if (c == '\\') { jsEscape_ = true; return; }
        // An unescaped newline also ends a quoted string, but not a template literal, which may
        // span lines.
        if ((js_ == Js::DQ && c == '"') || (js_ == Js::SQ && c == '\'') || (js_ == Js::Tmpl && c == '`') ||
            (js_ != Js::Tmpl && c == '\n')) {
          js_ = Js::Code;
        }
        return;
      case Js::LineComment:
        if (c == '\n') js_ = Js::Code;
        return;
      case Js::BlockComment:
        if (star_ && c == '/') js_ = Js::Code;
        star_ = c == '*';
        return;
    }
  }

  void step(char c) {
    switch (state_) {
      case State::Text:
        if (c == '<') state_ = State::LtSeen;
        return;
      case State::LtSeen:
        if (std::isalpha(static_cast<unsigned char>(c))) {
          state_ = State::TagName;
          tagName_.assign(1, Lower(c));
          endTag_ = false;
        } else if (c == '/') {
          state_ = State::EndSlash;
        } else if (c == '!') {
          state_ = State::Bang;
        } else if (c != '<') {
          state_ = State::Text;
        }
        return;
      case State::EndSlash:
        if (std::isalpha(static_cast<unsigned char>(c))) {
          state_ = State::TagName;
          tagName_.assign(1, Lower(c));
          endTag_ = true;
        } else {
          state_ = State::Decl;
        }
        return;
      case State::Bang:
        state_ = c == '-' ? State::BangDash : (c == '>' ? State::Text : State::Decl);
        return;
      case State::BangDash:
        state_ = c == '-' ? State::Comment : (c == '>' ? State::Text : State::Decl);
        return;
      case State::Decl:
        if (c == '>') state_ = State::Text;
        return;
      case State::Comment:
        if (c == '-') state_ = State::CommentDash1;
        return;
      case State::CommentDash1:
        state_ = c == '-' ? State::CommentDash2 : State::Comment;
        return;
      case State::CommentDash2:
        // Further dashes keep this state, so "--->" closes the comment too.
        if (c == '>') state_ = State::Text;
        else if (c != '-') state_ = State::Comment;
        return;
      case State::TagName:
        if (IsSpace(c) || c == '/') state_ = State::Tag;
        else if (c == '>') endOfTag();
        else tagName_ += Lower(c);
        return;
      case State::Tag:
        if (c == '>') endOfTag();
        else if (!IsSpace(c) && c != '/') startAttr(c);
        return;
      case State::AttrName:
        if (c == '=') state_ = State::BeforeValue;
        else if (IsSpace(c)) state_ = State::AfterAttrName;
        else if (c == '>') endOfTag();
        else if (c == '/') state_ = State::Tag;
        else attrName_ += Lower(c);
        return;
      case State::AfterAttrName:
        if (c == '=') state_ = State::BeforeValue;
        else if (c == '>') endOfTag();
        else if (c == '/') state_ = State::Tag;
        else if (!IsSpace(c)) startAttr(c);
        return;
      case State::BeforeValue:
        // The flag is reset for each new value, since escapeAttr() relies on it to find the start
        // of a URL. An unquoted value begins with the character just read and so is not empty.
        if (c == '"') { state_ = State::AttrDQ; valueEmpty_ = true; }
        else if (c == '\'') { state_ = State::AttrSQ; valueEmpty_ = true; }
        else if (c == '>') endOfTag();
        else if (!IsSpace(c)) { state_ = State::AttrUnq; valueEmpty_ = false; }
        return;
      case State::AttrDQ:
        if (c == '"') state_ = State::Tag;
        else valueEmpty_ = false;
        return;
      case State::AttrSQ:
        if (c == '\'') state_ = State::Tag;
        else valueEmpty_ = false;
        return;
      // "/" is not special here: in "<a href=/x/>" the last slash belongs to the value.
      case State::AttrUnq:
        if (IsSpace(c)) state_ = State::Tag;
        else if (c == '>') endOfTag();
        else valueEmpty_ = false;
        return;
      case State::RawText: {
        // "</name" ends the element wherever it stands, also inside a
        // JavaScript string.
        const std::string target = "</" + rawEnd_;
        const char lc = Lower(c);
        if (lc == target[matched_]) {
          ++matched_;
        } else {
          // "<" occurs only at the start of the target, so after a mismatch the match can restart
          // at 1 or 0 and nowhere else: "<</script" is still found.
          matched_ = lc == '<' ? 1 : 0;
        }
        if (matched_ == target.size()) {
          // The name is already complete, so parsing goes on as within an end tag, and its ">"
          // leads back to Text.
          state_ = State::TagName;
          tagName_ = rawEnd_;
          endTag_ = true;
          matched_ = 0;
          return;
        }
        if (rawEnd_ == "script") stepJs(c);
        return;
      }
    }
  }

  State state_ = State::Text;
  std::string tagName_;
  bool endTag_ = false;
  std::string attrName_;
  bool valueEmpty_ = true;
  std::string rawEnd_;
  size_t matched_ = 0;
  Js js_ = Js::Code;
  bool jsEscape_ = false;
  bool slash_ = false;
  bool star_ = false;
};

// ---- execution ----

bool Truth(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// One rendering. It borrows the template map and the output string, so both must outlive it.
class Executor {
 public:
  Executor(const std::map<std::string, std::shared_ptr<const std::vector<Node>>, std::less<>>& templates,
           std::string& out)
      : templates_(templates), out_(out) {}

  // Calls itself for branches with the same data and depth, and for called templates with new data
  // and depth + 1. `name` is the running template's and appears in errors. The first error stops
  // everything, with the output so far left in `out`.
  Error Run(std::string_view name, const std::vector<Node>& nodes, const Json& data, int depth) {
    if (depth > kMaxDepth) return Error::New(fmt::format("template: {}: exceeded maximum template depth ({})", name, kMaxDepth));
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text:
          out_ += n.text;
          // Text goes both to the output and to the Context; without the second step the next
          // value would be escaped for the wrong place.
          ctx_.Feed(n.text);
          break;
        case Node::Kind::Value: {
          auto v = resolve(name, n, data);
          if (!v) return v.error();
          auto escaped = ctx_.Escape(**v);
          if (!escaped) return fail(name, n, escaped.error());
          out_ += *escaped;
          break;
        }
        case Node::Kind::If: {
          // A missing field is an error in a condition too, not a false value.
          auto v = resolve(name, n, data);
          if (!v) return v.error();
          if (auto e = Run(name, Truth(**v) ? n.then : n.otherwise, data, depth)) return e;
          break;
        }
        case Node::Kind::Call: {
          const auto it = templates_.find(n.text);
          if (it == templates_.end()) return fail(name, n, "no such template \"" + n.text + "\"");
          // Static so that `arg` can point at it: a call without a pipeline runs with null data,
          // where {{.}} prints nothing in HTML text and {{.A}} fails.
          static const Json kNull;
          const Json* arg = &kNull;
          if (n.hasArg) {
            auto v = resolve(name, n, data);
            if (!v) return v.error();
            arg = *v;
          }
          if (auto e = Run(n.text, *it->second, *arg, depth + 1)) return e;
          break;
        }
      }
    }
    return {};
  }

 private:
  static Error fail(std::string_view name, const Node& n, std::string_view msg) {
    return Error::New(fmt::format("template: {}:{}: {}", name, n.line, msg));
  }

  static std::string PathText(const std::vector<std::string>& path) {
    std::string s;
    for (const auto& p : path) s += "." + p;
    return s.empty() ? "." : s;
  }

  // Walks the path from `data` and returns a pointer into it, without a copy; an empty path gives
  // `data` itself. The pointer is valid as long as the caller's data is.
  static std::expected<const Json*, Error> resolve(std::string_view name, const Node& n, const Json& data) {
    const Json* v = &data;
    for (const std::string& field : n.path) {
      // Null is tested before the object check to give it a message of its own.
      if (v->is_null()) return std::unexpected(fail(name, n, fmt::format("executing <{}>: nil data; no entry for key \"{}\"", PathText(n.path), field)));
      if (!v->is_object()) return std::unexpected(fail(name, n, fmt::format("executing <{}>: can't evaluate field {} in type {}", PathText(n.path), field, v->type_name())));
      const auto it = v->find(field);
      if (it == v->end()) return std::unexpected(fail(name, n, fmt::format("executing <{}>: can't evaluate field {}", PathText(n.path), field)));
      v = &*it;
    }
    return v;
  }

  const std::map<std::string, std::shared_ptr<const std::vector<Node>>, std::less<>>& templates_;
  std::string& out_;
  // Shared by all nested Run() calls, which lets a template called inside <script> write its
  // values as JSON.
  Context ctx_;
};

}  // namespace

// Calls are not looked up while parsing, so a template may call one defined further down; an
// unknown name shows up when the call is rendered.
std::expected<Template, Error> Template::Parse(std::string_view name, std::string_view text) {
  Parser parser(name, text);
  auto templates = parser.Run();
  if (!templates) return std::unexpected(templates.error());
  Template t;
  t.file_ = name;
  t.templates_ = std::move(*templates);
  return t;
}

Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Json& data) const {
  const auto it = templates_.find(name);
  if (it == templates_.end()) return Error::New(fmt::format("html/template: \"{}\" is undefined", name));
  // A fresh Executor starts its Context in HTML text, whatever `out` already holds.
  Executor ex(templates_, out);
  return ex.Run(name, *it->second, data, 0);
}

}  // namespace gripton_remote_control::controllers::html_template
