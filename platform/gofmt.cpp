/*
 * Formats typed arguments as text in the style of Go's fmt package, and floats for JSON.
 * GoSprintfV parses each directive into a Spec, takes arguments in order and hands both to
 * ValueText, which picks a formatter by the argument's kind and lets Pad apply the width last.
 * Misused directives are reported inside the output as "%!..." text, so a bad template still
 * yields a string. Shortest float output goes through Digits, which separates finding the digits
 * from choosing exponent or plain layout. No state is kept between calls.
 */
#include "platform/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// For example, -1234.5 is held as d "12345", dp 4, neg true.
struct Digits {
  std::string d;  // significant digits, no leading zeros ("0" for zero)
  int dp = 0;     // decimal point position: value = 0.d × 10^dp
  bool neg = false;
};

// Shortest round-trip digits of v as a float of `bits`.
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  // The narrowing matters: a float 0.1 widened to double needs many more digits to round-trip as a
  // double, while as a float it is just "1" with an exponent.
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string s(buf, r.ptr);
  Digits out;
  size_t i = 0;
  if (s[0] == '-') {
    out.neg = true;
    i = 1;
  }
  size_t e = s.find('e');
  for (size_t k = i; k < e; ++k) {
    if (s[k] != '.') out.d.push_back(s[k]);
  }
  int exp = std::atoi(s.c_str() + e + 1);
  // Scientific form has one digit before the point, but Digits puts the point before the first
  // digit, hence one more: "1.2345e+03" gives dp 4.
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 0;
  return out;
}

// The exponent is dp - 1 because one digit moves in front of the point. It gets at least two
// digits, so 1e-7 comes out as "1e-07"; FormatFloatJSON relies on that shape when it trims the
// zero.
std::string ExpForm(const Digits& g, bool upper = false) {
  std::string out = g.neg ? "-" : "";
  out += g.d[0];
  if (g.d.size() > 1) {
    out += '.';
    out += g.d.substr(1);
  }
  int exp = g.d == "0" ? 0 : g.dp - 1;
  out += upper ? 'E' : 'e';
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// Places the point by dp in three ways. With d "12", dp -3 gives "0.00012" and dp 4 gives "1200";
// with d "12345", dp 4 falls inside the digits and gives "1234.5".
std::string PlainForm(const Digits& g) {
  std::string out = g.neg ? "-" : "";
  if (g.d == "0") return out + "0";
  if (g.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.dp), '0');
    out += g.d;
  } else if (static_cast<size_t>(g.dp) >= g.d.size()) {
    out += g.d;
    out.append(static_cast<size_t>(g.dp) - g.d.size(), '0');
  } else {
    out += g.d.substr(0, static_cast<size_t>(g.dp));
    out += '.';
    out += g.d.substr(static_cast<size_t>(g.dp));
  }
  return out;
}

// A width or prec of -1 means not given, which keeps an explicit precision of 0 distinct from
// none.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  // Width counts runes, as the templates are UTF-8 text.
  size_t runes = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so counting the others counts runes.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  if (runes >= static_cast<size_t>(sp.width)) return s;
  size_t n = static_cast<size_t>(sp.width) - runes;
  // Tested before the zero flag, so left alignment wins and zeros are not added on the right,
  // where they would change the number.
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after a leading sign or space: "-5" at width 4 becomes "-005".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(at, std::string(n, '0'));
    return s;
  }
  return std::string(n, ' ') + s;
}

std::string IntText(int64_t iv, uint64_t uv, bool neg, const Spec& sp) {
  int base = 10;
  switch (sp.verb) {
    case 'x': case 'X': base = 16; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit in int64_t. For -5 the result is 5.
  uint64_t mag = neg ? (0 - static_cast<uint64_t>(iv)) : uv;
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (sp.verb == 'X') {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum digit count, applied before prefix and sign: 7 with precision 3 gives
  // "007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec - static_cast<int>(digits.size())), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = sp.verb == 'X' ? "0X" : "0x";
    // A leading zero, from the value 0 or from precision, already marks the number as octal.
    if (base == 8 && digits[0] != '0') prefix = "0";
  }
  if (sp.verb == 'O') prefix = "0o";
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + digits;
}

std::string FloatText(double v, int bits, const Spec& sp) {
  // These return before the sign flags are looked at; positive infinity carries its plus sign
  // regardless.
  if (std::isnan(v) || std::isinf(v)) {
    return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  }
  std::string s;
  char verb = sp.verb;
  if (verb == 'v') verb = 'g';
  // Without a precision, g means the shortest text that reads back as the same value, which printf
  // cannot produce. The other verbs, and g with a precision, go through snprintf with a default
  // precision of 6.
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    s = GoFloatV(v, bits);
    if (verb == 'G') {
      for (auto& c : s) if (c == 'e') c = 'E';
    }
  } else {
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char fmtbuf[16];
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb == 'F' ? 'f' : verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, v);
    s = buf;
  }
  if (sp.plus && s[0] != '-') s = "+" + s;
  else if (sp.space && s[0] != '-') s = " " + s;
  return s;
}

// Appends r as it should appear inside double quotes: named escapes first, then \x escapes for the
// remaining ASCII control characters, then the character itself, encoded as UTF-8 above 0x7F.
void AppendQuotedRune(std::string& out, uint32_t r) {
  char buf[16];
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", r);
    out += buf;
    return;
  }
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // Printable non-ASCII stays as UTF-8.
  if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the length taken, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { r = c; return 1; }
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // The smallest code point for each length, indexed by n. It rejects overlong forms such as C0
  // 80, which would decode to 0; surrogates and values above 0x10FFFF are refused as well.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Declared early because BadVerb and ValueText call each other. The default for methods can be
// given only once, so it stands here and not at the definition.
std::string ValueText(const FmtArg& a, const Spec& sp, bool methods = true);

std::string BadVerb(const FmtArg& a, char verb) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (a.kind() == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += a.type_name();
    out += '=';
    // The default verb v is accepted by every kind ValueText handles, so this call cannot lead
    // back to BadVerb. It also drops the width and flags of the rejected verb.
    Spec v;
    // The value itself, not a unit's text, as Go prints a bad verb's operand.
    out += ValueText(a, v, false);
  }
  out += ')';
  return out;
}

std::string ValueText(const FmtArg& a, const Spec& sp, bool methods) {
  using K = FmtArg::Kind;
  char verb = sp.verb;
  if (methods && a.has_unit_text()) {
    // The verbs that accept text print a unit's text form; the others its number.
    bool text_verb = (verb == 'v' && !sp.sharp) || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
    // Passing false keeps the replacement argument from being looked up for unit text again.
    if (text_verb) return ValueText(FmtArg(a.unit_text()), sp, false);
  }
  switch (a.kind()) {
    case K::Nil:
      return verb == 'v' || verb == 's' ? Pad("<nil>", sp, false) : BadVerb(a, verb);
    case K::Bool:
      if (verb == 'v' || verb == 't') return Pad(a.u() ? "true" : "false", sp, false);
      return BadVerb(a, verb);
    case K::Int:
    case K::Uint: {
      bool neg = a.kind() == K::Int && a.i() < 0;
      // For a negative Int this is the two's complement pattern; IntText ignores it then and takes
      // the magnitude from the signed value.
      uint64_t uv = a.kind() == K::Int ? static_cast<uint64_t>(a.i()) : a.u();
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b': {
          Spec s2 = sp;
          if (verb == 'v') s2.verb = 'd';
          // Zero padding is off once a precision is given, as precision already sets the zeros: 7
          // with "%08.3d" is five spaces and "007".
          return Pad(IntText(a.i(), uv, neg, s2), sp, sp.prec < 0);
        }
        case 'c': {
          std::string out;
          AppendQuotedRune(out, static_cast<uint32_t>(uv));  // printable as is
          // Replaces the escaped form for printable ASCII, so a quote or backslash comes out
          // without an added backslash.
          if (uv >= 0x20 && uv < 0x7F) out = std::string(1, static_cast<char>(uv));
          return Pad(out, sp, false);
        }
        case 'q': {
          std::string out = "'";
          AppendQuotedRune(out, static_cast<uint32_t>(uv));
          return Pad(out + "'", sp, false);
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(uv));
          return Pad(buf, sp, false);
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        default:
          return BadVerb(a, verb);
      }
    }
    case K::Float32:
    case K::Float64: {
      switch (verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          return Pad(FloatText(a.f(), a.kind() == K::Float32 ? 32 : 64, sp), sp, true);
        default:
          return BadVerb(a, verb);
      }
    }
    case K::String:
    case K::Err: {
      std::string text = a.kind() == K::Err ? a.err().Message() : a.s();
      switch (verb) {
        case 'v': case 's': case 'w':
          if (sp.prec >= 0) {
            // Precision counts runes.
            size_t i = 0;
            int n = 0;
            while (i < text.size() && n < sp.prec) {
              uint32_t r;
              size_t len = DecodeRune(text, i, r);
              // An invalid byte counts as one rune and moves one byte on, so the loop always
              // advances. For "héllo" with precision 2, i ends at 3 and the cut falls after the
              // whole é.
              i += len ? len : 1;
              ++n;
            }
            text.resize(i);
          }
          return Pad(text, sp, false);
        case 'q':
          return Pad(GoQuote(text), sp, false);
        case 'x': case 'X': {
          std::string out;
          char buf[4];
          // Going through unsigned char gives two hex digits for each byte, also for those above
          // 0x7F: "hi" becomes "6869".
          for (unsigned char c : text) {
            std::snprintf(buf, sizeof buf, verb == 'x' ? "%02x" : "%02X", c);
            out += buf;
          }
          return Pad(out, sp, false);
        }
        default:
          return BadVerb(a, verb);
      }
    }
    case K::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& x : a.list()) {
        if (!first) out += ' ';
        first = false;
        Spec inner = sp;
        inner.width = -1;
        // Each element goes through the full ValueText, so it may use its own unit text, and a
        // verb it rejects is reported inside the brackets.
        out += ValueText(x, inner);
      }
      return Pad(out + "]", sp, false);
    }
  }
  return {};
}

}  // namespace

std::string GoFloatV(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Digits g = ShortestDigits(v, bits);
  // Zero has dp 0, which would otherwise yield exponent -1. At the limits, 100000 stays plain
  // while 1000000 becomes "1e+06", and 0.0001 stays plain while 0.00001 becomes "1e-05".
  int exp = g.d == "0" ? 0 : g.dp - 1;
  // Shortest %g: exponent form when the exponent is below -4 or at least 6.
  if (exp < -4 || exp >= 6) return ExpForm(g);
  return PlainForm(g);
}

std::string FormatFloatJSON(double v, int bits) {
  // JSON has no literal for NaN or infinity.
  if (std::isnan(v) || std::isinf(v)) return "null";
  Digits g = ShortestDigits(v, bits);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // JSON writers use the shortest exponent: "1e-7", "1e+21".
    std::string s = ExpForm(g);
    size_t e = s.find('e');
    // Drops the padding zero of a one-digit exponent: in "1e-07", e is 1 and s[3] is '0', giving
    // "1e-7". "1e+21" has no zero there and is kept.
    if (e != std::string::npos && s.size() >= e + 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  return PlainForm(g);
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    // A byte that does not start a valid sequence is shown as \x and two hex digits, and decoding
    // resumes at the very next byte, so valid text after it survives.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    AppendQuotedRune(out, r);
    i += n;
  }
  return out + "\"";
}

std::string GoFormatValue(const FmtArg& a) {
  Spec sp;
  return ValueText(a, sp);
}

std::string GoSprintV(std::span<const FmtArg> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == FmtArg::Kind::String;
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 prints as
    // "1 2a3".
    if (i > 0 && !is_string && !prev_string) out += ' ';
    out += GoFormatValue(args[i]);
    prev_string = is_string;
  }
  return out;
}

// Walks the template once with two cursors, i in the text and argi in the arguments. Arguments are
// used strictly in order, and a '*' takes one before the value it applies to.
std::string GoSprintfV(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    auto read_num = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind() == FmtArg::Kind::Int || args[argi].kind() == FmtArg::Kind::Uint)) {
          dst = static_cast<int>(args[argi].kind() == FmtArg::Kind::Int ? args[argi].i() : args[argi].u());
          ++argi;
        } else {
          out += "%!(BADWIDTH)";
          // An argument of the wrong kind is still used up, so the verb takes the one after it.
          if (argi < args.size()) ++argi;
        }
        return;
      }
      bool any = false;
      int v = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = v * 10 + (f[i] - '0');
        // The cap keeps the next multiplication by ten within int, however many digits follow.
        if (v > 1000000) v = 1000000;
        ++i;
        any = true;
      }
      if (any) dst = v;
    };
    read_num(sp.width);
    // Only '*' can give a negative width, since a '-' in the template is read as a flag. A value
    // of -8 means left-aligned at width 8.
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" acts like "%.0f".
      sp.prec = 0;
      read_num(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one UTF-8 character.
    uint32_t r = 0;
    size_t n = DecodeRune(f, i, r);
    if (n == 0) n = 1;
    std::string verb_text(f.substr(i, n));
    i += n;
    // A literal percent takes no value argument, so it is handled before the check for a missing
    // one.
    if (verb_text == "%") {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + verb_text + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // No multi-byte verb exists. Such a verb still uses up its argument and is reported here,
    // because Spec holds the verb in a single char.
    if (n != 1) {
      out += "%!" + verb_text + "(" + a.type_name() + "=" + GoFormatValue(a) + ")";
      continue;
    }
    sp.verb = verb_text[0];
    // Handled here because ValueText has no case for T and would report it as a bad verb.
    if (sp.verb == 'T') {
      out += Pad(a.kind() == FmtArg::Kind::Nil ? "<nil>" : a.type_name(), sp, false);
      continue;
    }
    if (sp.verb == 'v' && sp.sharp && a.kind() == FmtArg::Kind::String) {
      out += Pad(GoQuote(a.s()), sp, false);
      continue;
    }
    // ValueText would accept w for strings too, so the limit to errors is set here. Nil passes
    // through and is rejected there as "%!w(<nil>)".
    if (sp.verb == 'w' && a.kind() != FmtArg::Kind::Err && a.kind() != FmtArg::Kind::Nil) {
      out += BadVerb(a, 'w');
      continue;
    }
    out += ValueText(a, sp);
  }
  // Arguments left over after the template ends are listed with type and value, so a mismatch
  // shows up in the text.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].kind() == FmtArg::Kind::Nil ? "<nil>" : std::string(args[k].type_name()) + "=" + GoFormatValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace platform
