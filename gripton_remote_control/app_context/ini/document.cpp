#include "gripton_remote_control/app_context/ini/document.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gripton_remote_control/app_context/ini/atomic_file.h"
#include "platform/gofmt.h"

namespace gripton_remote_control::app_context::ini {

namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";

std::string_view TrimLeft(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s) {
  size_t e = s.find_last_not_of(kBlanks);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

bool IsComment(std::string_view trimmed) { return !trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';'); }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// The section written "[DEFAULT]" is the part before the first section.
constexpr std::string_view kDefaultSection = "DEFAULT";
std::string_view SectionKey(std::string_view name) { return name == kDefaultSection ? std::string_view() : name; }

// The parent's name of "a.b.c" is "a.b"; a name without a point has none.
std::optional<std::string_view> ParentOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.empty()) return std::nullopt;
  return name.substr(0, dot);
}

// The line's text is left out: it may hold a secret (a key line that lost its "=").
platform::Error LineError(std::string_view what, size_t line_no) {
  return platform::Error::New(platform::GoSprintf("%s at line %d", what, static_cast<int64_t>(line_no)));
}

// Splits a plain value from its comment: the first "#" or ";" starts it.
std::pair<std::string_view, std::string_view> CutComment(std::string_view raw) {
  size_t c = raw.find_first_of("#;");
  if (c == std::string_view::npos) return {Trim(raw), {}};
  return {Trim(raw.substr(0, c)), TrimRight(raw.substr(c))};
}

}  // namespace

const Key* Section::Find(std::string_view key) const {
  for (const auto& k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

Key* Section::Find(std::string_view key) {
  for (auto& k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

Document::Document() { sections_.push_back(Section{}); }

std::expected<Document, platform::Error> Document::Parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Document doc;
  auto lines = SplitLines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t current = 0;  // index into doc.sections_
  std::vector<std::string> pending;  // comment lines waiting for their key or section

  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty()) continue;
    if (IsComment(line)) {
      pending.emplace_back(line);
      continue;
    }
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return std::unexpected(LineError("unclosed section", i + 1));
      std::string name(Trim(line.substr(1, close - 1)));
      if (name.empty()) return std::unexpected(LineError("empty section name", i + 1));
      name = std::string(SectionKey(name));
      // A repeated section continues the first one of that name.
      auto it = std::find_if(doc.sections_.begin(), doc.sections_.end(),
                             [&](const Section& s) { return s.name == name; });
      if (it == doc.sections_.end()) {
        doc.sections_.push_back(Section{name, {}, {}});
        current = doc.sections_.size() - 1;
      } else {
        current = static_cast<size_t>(it - doc.sections_.begin());
      }
      auto& comments = doc.sections_[current].comments;
      comments.insert(comments.end(), pending.begin(), pending.end());
      pending.clear();
      continue;
    }

    // Work on the raw line from here: a multi-line value keeps its blanks.
    std::string_view raw = lines[i];
    size_t delim = raw.find_first_of("=:");
    if (delim == std::string_view::npos) return std::unexpected(LineError("no \"=\" or \":\"", i + 1));
    std::string name(Trim(raw.substr(0, delim)));
    if (name.empty()) return std::unexpected(LineError("empty key name", i + 1));
    std::string_view rest = TrimLeft(raw.substr(delim + 1));

    Key key;
    key.name = name;
    key.comments = std::move(pending);
    pending.clear();

    auto quoted = [&](std::string_view q) -> std::optional<platform::Error> {
      // The value runs to the last `q` of the line on which one appears.
      std::string_view body = rest.substr(q.size());
      size_t end = body.rfind(q);
      std::string value;
      std::string_view tail;
      if (end != std::string_view::npos) {
        value = std::string(body.substr(0, end));
        tail = body.substr(end + q.size());
      } else {
        value = std::string(body);
        bool closed = false;
        while (++i < lines.size()) {
          std::string_view l = lines[i];
          size_t e = l.rfind(q);
          value += '\n';
          if (e != std::string_view::npos) {
            value += l.substr(0, e);
            tail = l.substr(e + q.size());
            closed = true;
            break;
          }
          value += l;
        }
        if (!closed) {
          return platform::Error::New(platform::GoSprintf("unclosed quoted value of key %q", key.name));
        }
      }
      tail = Trim(tail);
      if (IsComment(tail)) key.inline_comment = std::string(tail);
      key.value = std::move(value);
      return std::nullopt;
    };

    // Three double quotes open a value only when something follows them: a
    // value of just `"""` is a plain value (a double quote in quotes).
    if (rest.starts_with("\"\"\"") && TrimRight(rest).size() > 3) {
      if (auto err = quoted("\"\"\"")) return std::unexpected(*err);
    } else if (rest.starts_with("`")) {
      if (auto err = quoted("`")) return std::unexpected(*err);
    } else {
      auto [value, comment] = CutComment(rest);
      key.inline_comment = std::string(comment);
      std::string v(value);
      while (!v.empty() && v.back() == '\\' && i + 1 < lines.size()) {
        v.pop_back();
        auto [next, ignored] = CutComment(lines[++i]);
        v += next;
      }
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      key.value = std::move(v);
    }

    auto& sec = doc.sections_[current];
    if (Key* existing = sec.Find(key.name)) {
      existing->value = std::move(key.value);
      existing->inline_comment = std::move(key.inline_comment);
      existing->comments.insert(existing->comments.end(), key.comments.begin(), key.comments.end());
    } else {
      sec.keys.push_back(std::move(key));
    }
  }
  doc.trailing_ = std::move(pending);
  return doc;
}

std::expected<Document, platform::Error> Document::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return std::unexpected(platform::Error::New("open " + path.string() + ": " + std::strerror(e)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(platform::Error::New("read " + path.string() + ": input error"));
  return Parse(ss.str());
}

namespace {

// Whether `form` (with `comment` after it) on a key line reads back as
// exactly `value` and the comment, leaving the next line alone. The writer
// asks the reader itself, so the two can never disagree.
bool ReadsBack(std::string_view form, std::string_view value, std::string_view comment) {
  std::string text = "[S]\nk = ";
  text += form;
  if (!comment.empty()) {
    text += ' ';
    text += comment;
  }
  text += "\nz = z\n";
  auto doc = Document::Parse(text);
  if (!doc) return false;
  const Section* s = doc->FindSection("S");
  if (s == nullptr || s->keys.size() != 2) return false;
  const Key* k = s->Find("k");
  const Key* z = s->Find("z");
  return k != nullptr && z != nullptr && k->value == value && k->inline_comment == comment && z->value == "z";
}

bool HasBlankAtEnd(std::string_view v) {
  return !v.empty() && (kBlanks.find(v.front()) != std::string_view::npos ||
                        kBlanks.find(v.back()) != std::string_view::npos);
}

std::optional<std::string> FormFor(std::string_view v, std::string_view comment) {
  const std::string s(v);
  const std::string plain = s, back = "`" + s + "`", triple = "\"\"\"" + s + "\"\"\"", dq = "\"" + s + "\"",
                    sq = "'" + s + "'";
  // The usual form first: line breaks and back-quotes in three double quotes,
  // "#" and ";" in back-quotes, blanks at either end in double quotes; then
  // whichever other form reads back.
  const std::string* preferred = &plain;
  if (v.find_first_of("\n`") != std::string_view::npos) preferred = &triple;
  else if (v.find_first_of("#;") != std::string_view::npos) preferred = &back;
  else if (HasBlankAtEnd(v)) preferred = &dq;
  for (const std::string* form : {preferred, &plain, &back, &dq, &sq, &triple}) {
    if (ReadsBack(*form, v, comment)) return *form;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> QuoteValue(std::string_view v) { return FormFor(v, {}); }

std::expected<std::string, platform::Error> Document::Serialize() const {
  std::string out;
  bool first = true;
  for (const auto& sec : sections_) {
    if (sec.name.empty() && sec.keys.empty() && sec.comments.empty()) continue;
    if (!first) out += '\n';
    first = false;
    for (const auto& c : sec.comments) out += c + '\n';
    if (!sec.name.empty()) out += "[" + sec.name + "]\n";
    size_t width = 0;
    for (const auto& k : sec.keys) width = std::max(width, k.name.size());
    for (const auto& k : sec.keys) {
      for (const auto& c : k.comments) out += c + '\n';
      std::string_view comment = k.inline_comment;
      auto form = FormFor(k.value, comment);
      if (!form && !comment.empty()) {
        // A comment that spoils every form of the value goes on a line of its own.
        form = FormFor(k.value, {});
        if (form) out += k.inline_comment + '\n';
        comment = {};
      }
      // The value itself stays out of the message: it may be a secret.
      if (!form) {
        return std::unexpected(platform::Error::New(platform::GoSprintf(
            "value of key %q in section %q has no form that reads back unchanged", k.name, sec.name)));
      }
      out += k.name;
      out.append(width - k.name.size(), ' ');
      out += " = ";
      out += *form;
      if (!comment.empty()) {
        out += ' ';
        out += comment;
      }
      out += '\n';
    }
  }
  if (!trailing_.empty()) {
    if (!first) out += '\n';
    for (const auto& c : trailing_) out += c + '\n';
  }
  // Section and key names are checked the same way: the text must read back
  // as this document.
  auto back = Parse(out);
  if (!back) return std::unexpected(platform::Error::New("the written settings do not read back: " + back.error().Message()));
  for (const auto& sec : sections_) {
    const Section* got = back->FindSection(sec.name);
    bool same = got != nullptr && got->keys.size() == sec.keys.size();
    for (size_t i = 0; same && i < sec.keys.size(); ++i) {
      const Key* k = got->Find(sec.keys[i].name);
      same = k != nullptr && k->value == sec.keys[i].value;
    }
    if (!same) {
      return std::unexpected(platform::Error::New(
          platform::GoSprintf("section %q of the written settings does not read back unchanged", sec.name)));
    }
    // A value the program set is read with its references expanded against
    // the whole document ("%(Autodetect)s" becomes that key's value): it
    // must come out as it was set.
    for (const auto& k : sec.keys) {
      if (!k.literal) continue;
      const auto seen = back->Get(sec.name, k.name);
      if (!seen || *seen != k.value) {
        return std::unexpected(platform::Error::New(platform::GoSprintf(
            "value of key %q in section %q would be read otherwise: it refers to another key", k.name, sec.name)));
      }
    }
  }
  if (back->sections_.size() != sections_.size()) {
    return std::unexpected(platform::Error::New("the written settings do not read back with the same sections"));
  }
  return out;
}

platform::Error Document::Save(const std::filesystem::path& path) const {
  auto text = Serialize();
  if (!text) return text.error();
  return WriteFileAtomic(path, *text);
}

const Section* Document::FindSection(std::string_view name) const {
  name = SectionKey(name);
  for (const auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Section* Document::FindSectionMutable(std::string_view name) {
  name = SectionKey(name);
  for (auto& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Section& Document::GetOrAddSection(std::string_view name) {
  if (Section* s = FindSectionMutable(name)) return *s;
  sections_.push_back(Section{std::string(SectionKey(name)), {}, {}});
  return sections_.back();
}

const Key* Document::Lookup(std::string_view section, std::string_view name) const {
  std::optional<std::string_view> cur = section;
  while (cur) {
    if (const Section* s = FindSection(*cur)) {
      if (const Key* k = s->Find(name)) return k;
    }
    if (cur->empty()) break;
    cur = ParentOf(*cur);
  }
  return nullptr;
}

std::string Document::Expand(std::string_view section, std::string value) const {
  for (int depth = 0; depth < kMaxInterpolationDepth; ++depth) {
    if (value.find("%(") == std::string::npos) break;
    std::string out;
    bool changed = false;
    size_t pos = 0;
    while (pos < value.size()) {
      size_t open = value.find("%(", pos);
      if (open == std::string::npos) {
        out.append(value, pos);
        break;
      }
      size_t close = value.find(")s", open + 2);
      if (close == std::string::npos) {
        out.append(value, pos);
        break;
      }
      out.append(value, pos, open - pos);
      std::string_view ref = std::string_view(value).substr(open + 2, close - open - 2);
      const Key* k = Lookup(section, ref);
      if (k == nullptr && !section.empty()) k = sections_[0].Find(ref);
      if (k != nullptr) {
        out += k->value;
        changed = true;
      } else {
        out.append(value, open, close + 2 - open);
      }
      pos = close + 2;
    }
    value = std::move(out);
    if (!changed || value.size() > kMaxInterpolatedSize) break;
  }
  return value;
}

std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  if (FindSection(section) == nullptr) return std::nullopt;
  const Key* k = Lookup(section, key);
  if (k == nullptr) return std::nullopt;
  return Expand(section, k->value);
}

void Document::Set(std::string_view section, std::string_view key, std::string value) {
  Section& own = GetOrAddSection(section);
  if (Key* k = own.Find(key)) {
    k->value = std::move(value);
    k->literal = true;
    return;
  }
  // The section sees an ancestor's key of that name; that key is the one set.
  for (auto cur = ParentOf(section); cur; cur = ParentOf(*cur)) {
    if (Section* s = FindSectionMutable(*cur)) {
      if (Key* k = s->Find(key)) {
        k->value = std::move(value);
        k->literal = true;
        return;
      }
    }
  }
  // GetOrAddSection may not have moved `own`, but look it up again to be safe.
  FindSectionMutable(section)->keys.push_back(Key{std::string(key), std::move(value), {}, {}, true});
}

}  // namespace gripton_remote_control::app_context::ini
