#include "ui_model/notice_body.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <utility>

#include "common/text.hpp"

namespace vx {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

const std::map<std::string, std::uint32_t, std::less<>>& named_entities() {
  static const std::map<std::string, std::uint32_t, std::less<>> m = {
      {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"mdash", 0x2014},
      {"ndash", 0x2013}, {"hellip", 0x2026}, {"laquo", 0xAB},  {"raquo", 0xBB},   {"bull", 0x2022},
      {"middot", 0xB7},  {"euro", 0x20AC},  {"times", 0xD7},   {"deg", 0xB0},     {"lsquo", 0x2018},
      {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"shy", 0xAD},     {"plusmn", 0xB1},
  };
  return m;
}

// The tokens of the source.
struct Token {
  enum class Kind { text, start, end } kind;
  std::string name;  // lower-cased tag name
  std::string text;  // decoded text
  std::vector<std::pair<std::string, std::string>> attrs;  // lower-cased names, decoded values
  std::optional<std::string> attr(std::string_view n) const {
    for (const auto& [k, v] : attrs)
      if (k == n) return v;
    return std::nullopt;
  }
};

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) out.push_back({Token::Kind::text, {}, decode_entities(text), {}});
    text.clear();
  };
  while (i < s.size()) {
    if (s[i] != '<') {
      text += s[i++];
      continue;
    }
    if (s.substr(i, 4) == "<!--") {
      const std::size_t e = s.find("-->", i + 4);
      flush();
      i = e == std::string_view::npos ? s.size() : e + 3;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      const std::size_t e = s.find('>', i);
      flush();
      i = e == std::string_view::npos ? s.size() : e + 1;
      continue;
    }
    const bool closing = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t k = i + (closing ? 2 : 1);
    const std::size_t name_from = k;
    while (k < s.size() && name_char(s[k])) ++k;
    if (k == name_from || !std::isalpha(static_cast<unsigned char>(s[name_from]))) {
      text += s[i++];  // a lone '<' is text
      continue;
    }
    Token tok{closing ? Token::Kind::end : Token::Kind::start, lower(s.substr(name_from, k - name_from)), {}, {}};
    // Attributes up to the closing '>' (quoted values may hold '>').
    while (k < s.size() && s[k] != '>') {
      if (std::isspace(static_cast<unsigned char>(s[k])) || s[k] == '/') {
        ++k;
        continue;
      }
      const std::size_t an = k;
      while (k < s.size() && !std::isspace(static_cast<unsigned char>(s[k])) && s[k] != '=' && s[k] != '>' &&
             s[k] != '/')
        ++k;
      std::string aname = lower(s.substr(an, k - an));
      while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
      std::string value;
      if (k < s.size() && s[k] == '=') {
        ++k;
        while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
        if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
          const char q = s[k++];
          const std::size_t vf = k;
          while (k < s.size() && s[k] != q) ++k;
          value = std::string(s.substr(vf, k - vf));
          if (k < s.size()) ++k;
        } else {
          const std::size_t vf = k;
          while (k < s.size() && !std::isspace(static_cast<unsigned char>(s[k])) && s[k] != '>') ++k;
          value = std::string(s.substr(vf, k - vf));
        }
      }
      if (!aname.empty()) tok.attrs.emplace_back(std::move(aname), decode_entities(value));
    }
    flush();
    i = k < s.size() ? k + 1 : s.size();
    const std::string name = tok.name;
    out.push_back(std::move(tok));
    // Script and style hold raw text up to their end tag.
    if (!closing && (name == "script" || name == "style")) {
      const std::string rest = lower(s.substr(i));
      const std::size_t e = rest.find("</" + name);
      i = e == std::string::npos ? s.size() : i + e;
    }
  }
  flush();
  return out;
}

struct Builder {
  std::vector<BodyRun> runs;
  std::string all;  // the text so far, for the line-break rule

  void insert(std::string_view text, std::uint16_t styles, const std::string& link) {
    if (text.empty()) return;
    all += text;
    if (!runs.empty() && runs.back().styles == styles && runs.back().link == link) runs.back().text += text;
    else runs.push_back({std::string(text), styles, link});
  }
  // n line breaks unless the text already ends with n (judged on its last two characters).
  void ensure(int n, std::uint16_t styles) {
    const std::string_view tail = std::string_view(all).substr(all.size() >= 2 ? all.size() - 2 : 0);
    const bool ends = n == 1 ? (!tail.empty() && tail.back() == '\n') : (tail == "\n\n");
    if (!ends) insert(std::string(static_cast<std::size_t>(n), '\n'), styles, {});
  }
};

std::uint16_t style_of(const std::string& tag) {
  static const std::map<std::string, std::uint16_t, std::less<>> m = {
      {"strong", body_bold}, {"b", body_bold},   {"em", body_italic}, {"i", body_italic}, {"u", body_underline},
      {"code", body_code},   {"h1", body_h1},    {"h2", body_h2},     {"h3", body_h3},    {"blockquote", body_quote},
  };
  auto it = m.find(tag);
  return it == m.end() ? 0 : it->second;
}

bool one_of(const std::string& s, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

}  // namespace

std::string decode_entities(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i++];
      continue;
    }
    const std::string_view body = s.substr(i + 1, semi - i - 1);
    std::optional<std::uint32_t> cp;
    if (body.size() >= 2 && body[0] == '#') {
      const bool hex = body[1] == 'x' || body[1] == 'X';
      const std::string_view num = body.substr(hex ? 2 : 1);
      std::uint64_t v = 0;
      bool ok = !num.empty() && num.size() <= 8;
      for (char c : num) {
        const int dgt = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                              : -1;
        if (dgt < 0) ok = false;
        else v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(dgt);
      }
      if (ok) cp = v > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(v);
    } else if (auto it = named_entities().find(body); it != named_entities().end()) {
      cp = it->second;
    }
    if (!cp) {
      out += s[i++];
      continue;
    }
    append_utf8(out, *cp);
    i = semi + 1;
  }
  return out;
}

bool openable_link(std::string_view href) {
  const std::string h = lower(trim(href));
  return h.starts_with("http://") || h.starts_with("https://") || h.starts_with("mailto:");
}

std::vector<BodyRun> render_notice_body(std::string_view html) {
  try {
    Builder b;
    std::uint16_t styles = 0;
    std::string link;
    int skipping = 0;
    for (const Token& t : tokenize(html)) {
      const std::string& n = t.name;
      const bool skip_tag = one_of(n, {"style", "iframe", "object", "script"});
      if (t.kind == Token::Kind::text) {
        if (skipping == 0) b.insert(t.text, styles, link);
        continue;
      }
      if (skip_tag) {
        if (t.kind == Token::Kind::start) ++skipping;
        else if (skipping > 0) --skipping;
        continue;
      }
      if (skipping > 0) continue;
      if (t.kind == Token::Kind::start) {
        if (one_of(n, {"p", "div", "article", "section", "br"})) b.ensure(1, styles);
        if (one_of(n, {"h1", "h2", "h3"})) b.ensure(2, styles);
        if (n == "hr") {
          b.ensure(1, styles);
          std::string line;
          for (int k = 0; k < 40; ++k) line += "\u2500";
          b.insert(line + "\n", body_muted, {});
        } else if (n == "li") {
          b.ensure(1, styles);
          b.insert("  \u2022  ", body_bullet, {});
        } else if (n == "img") {
          std::string alt = t.attr("alt").value_or("");
          if (alt.empty()) alt = "Rasm";
          b.insert("[" + alt + "]", body_muted | body_italic, {});
        } else if (n == "a") {
          const std::string href = t.attr("href").value_or("");
          link = openable_link(href) ? trim(href) : std::string();
        }
        styles = static_cast<std::uint16_t>(styles | style_of(n));
      } else {
        if (one_of(n, {"p", "h1", "h2", "h3", "li", "div", "article", "section", "blockquote"})) b.ensure(1, styles);
        if (n == "a") link.clear();
        styles = static_cast<std::uint16_t>(styles & ~style_of(n));
      }
    }
    return b.runs;
  } catch (...) {
    return {BodyRun{std::string(html), 0, {}}};
  }
}

std::string body_plain_text(const std::vector<BodyRun>& runs) {
  std::string out;
  for (const BodyRun& r : runs) out += r.text;
  return out;
}

}  // namespace vx
