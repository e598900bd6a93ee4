#include "ui_model/notice_body.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/text.hpp"

namespace vx {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
      {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},     {"trade", 0x2122}, {"mdash", 0x2014},
      {"ndash", 0x2013}, {"hellip", 0x2026}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"bull", 0x2022},
      {"middot", 0xB7},  {"euro", 0x20AC},   {"times", 0xD7},   {"deg", 0xB0},     {"lsquo", 0x2018},
      {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"shy", 0xAD},     {"plusmn", 0xB1},
  };
  return m;
}

struct Builder {
  std::vector<BodyRun> runs;
  std::string tail;  // the last two characters of the text so far, for the line-break rule

  void insert(std::string_view text, std::uint16_t styles, const std::string& link) {
    if (text.empty()) return;
    tail = text.size() >= 2 ? std::string(text.substr(text.size() - 2)) : (tail + std::string(text));
    if (tail.size() > 2) tail.erase(0, tail.size() - 2);
    if (!runs.empty() && runs.back().styles == styles && runs.back().link == link)
      runs.back().text += text;
    else
      runs.push_back({std::string(text), styles, link});
  }
  // n line breaks unless the text already ends with n (judged on its last two characters).
  void ensure(int n, std::uint16_t styles) {
    const bool ends = n == 1 ? (!tail.empty() && tail.back() == '\n') : (tail == "\n\n");
    if (!ends) insert(std::string(static_cast<std::size_t>(n), '\n'), styles, {});
  }
};

std::uint16_t style_of(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B: return body_bold;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I: return body_italic;
    case GUMBO_TAG_U: return body_underline;
    case GUMBO_TAG_CODE: return body_code;
    case GUMBO_TAG_H1: return body_h1;
    case GUMBO_TAG_H2: return body_h2;
    case GUMBO_TAG_H3: return body_h3;
    case GUMBO_TAG_BLOCKQUOTE: return body_quote;
    default: return 0;
  }
}

bool one_of(GumboTag tag, std::initializer_list<GumboTag> tags) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Elements whose content is not shown.
bool skipped(GumboTag tag) {
  return one_of(tag, {GUMBO_TAG_STYLE, GUMBO_TAG_IFRAME, GUMBO_TAG_OBJECT, GUMBO_TAG_SCRIPT});
}
// Elements whose start tag makes the parser take what follows as their raw text, up to their end
// tag, even when the start tag closes itself.
bool takes_raw_text(GumboTag tag) {
  return one_of(tag, {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_IFRAME, GUMBO_TAG_XMP, GUMBO_TAG_NOEMBED,
                      GUMBO_TAG_NOFRAMES, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE, GUMBO_TAG_PLAINTEXT});
}

std::string_view piece(const GumboStringPiece& p) { return {p.data, p.length}; }

// The parse of one source text as the content of a body; freed with it.
class Parsed {
 public:
  explicit Parsed(std::string_view source) : options_(kGumboDefaultOptions) {
    options_.max_errors = 0;  // each recorded error copies the open elements: quadratic on deep nesting
    options_.fragment_context = GUMBO_TAG_BODY;
    options_.fragment_namespace = GUMBO_NAMESPACE_HTML;
    out_ = gumbo_parse_with_options(&options_, source.data(), source.size());
    if (!out_) throw std::runtime_error("the body could not be read");
  }
  ~Parsed() { gumbo_destroy_output(&options_, out_); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  const GumboNode* root() const { return out_->root; }

 private:
  GumboOptions options_;
  GumboOutput* out_ = nullptr;
};

// Walks the parse in document order, turning start and end tags into the body's line breaks,
// styles and links. A style lasts from a start tag written in the source to the first end tag of
// the same style; a start tag that closes itself ("<b/>", "<script/>") is its own end tag.
class Reader {
 public:
  void read(std::string_view source) {
    const Parsed parsed(source);
    struct Frame {
      const GumboNode* node;
      unsigned next;
    };
    std::vector<Frame> stack{{parsed.root(), 0}};
    while (!stack.empty()) {
      const GumboNode* node = stack.back().node;
      const GumboVector& kids = node->v.element.children;
      if (stack.back().next == kids.length) {
        leave(node);
        stack.pop_back();
        continue;
      }
      const auto* child = static_cast<const GumboNode*>(kids.data[stack.back().next++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: b.insert(child->v.text.text, styles_, link_); break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          if (enter(child)) stack.push_back({child, 0});
          break;
        default: break;
      }
    }
  }

  Builder b;

 private:
  // Start-tag rules; whether the element's content is walked.
  bool enter(const GumboNode* node) {
    const GumboElement& e = node->v.element;
    constexpr unsigned kCopies =
        GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
    if (e.original_tag.length == 0 || (node->parse_flags & kCopies)) return true;  // no start tag of its own
    start(e);
    if (!piece(e.original_tag).ends_with("/>")) return !skipped(e.tag);
    end(e.tag);
    return !takes_raw_text(e.tag);  // otherwise what the parser put inside follows it
  }

  void leave(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    std::string_view tag = piece(node->v.element.original_end_tag);  // "</name ...>"
    if (tag.size() < 3) return;
    tag.remove_prefix(2);
    std::size_t n = 0;
    while (n < tag.size() && !std::isspace(static_cast<unsigned char>(tag[n])) && tag[n] != '>' && tag[n] != '/') ++n;
    end(gumbo_tagn_enum(tag.data(), static_cast<unsigned>(n)));
  }

  void start(const GumboElement& e) {
    const GumboTag t = e.tag;
    if (one_of(t, {GUMBO_TAG_P, GUMBO_TAG_DIV, GUMBO_TAG_ARTICLE, GUMBO_TAG_SECTION, GUMBO_TAG_BR}))
      b.ensure(1, styles_);
    if (one_of(t, {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3})) b.ensure(2, styles_);
    if (t == GUMBO_TAG_HR) {
      b.ensure(1, styles_);
      std::string line;
      for (int k = 0; k < 40; ++k) line += "\u2500";
      b.insert(line + "\n", body_muted, {});
    } else if (t == GUMBO_TAG_LI) {
      b.ensure(1, styles_);
      b.insert("  \u2022  ", body_bullet, {});
    } else if (t == GUMBO_TAG_IMG) {
      std::string alt = attribute(e, "alt");
      if (alt.empty()) alt = "Rasm";
      b.insert("[" + alt + "]", body_muted | body_italic, {});
    } else if (t == GUMBO_TAG_A) {
      const std::string href = attribute(e, "href");
      link_ = openable_link(href) ? trim(href) : std::string();
    }
    styles_ = static_cast<std::uint16_t>(styles_ | style_of(t));
  }

  void end(GumboTag t) {
    if (one_of(t, {GUMBO_TAG_P, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_LI, GUMBO_TAG_DIV,
                   GUMBO_TAG_ARTICLE, GUMBO_TAG_SECTION, GUMBO_TAG_BLOCKQUOTE}))
      b.ensure(1, styles_);
    if (t == GUMBO_TAG_A) link_.clear();
    styles_ = static_cast<std::uint16_t>(styles_ & ~style_of(t));
  }

  static std::string attribute(const GumboElement& e, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    return a ? std::string(a->value) : std::string();
  }

  std::uint16_t styles_ = 0;
  std::string link_;
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where `what` (lower case) next occurs in `s` from `from`, in any case; npos when it does not.
std::size_t find_caseless(std::string_view s, std::string_view what, std::size_t from) {
  for (std::size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (s.size() - i < what.size()) break;
    std::size_t n = 0;
    while (n < what.size() && std::tolower(static_cast<unsigned char>(s[i + n])) == what[n]) ++n;
    if (n == what.size()) return i;
  }
  return std::string_view::npos;
}

// Start tags that open no element that stays open: void elements, and those that close an open
// one of their own kind (or merge into it) when they start.
bool opens_nothing(GumboTag t) {
  return one_of(t, {GUMBO_TAG_AREA,   GUMBO_TAG_BASE,     GUMBO_TAG_BR,      GUMBO_TAG_COL,    GUMBO_TAG_EMBED,
                    GUMBO_TAG_HR,     GUMBO_TAG_IMG,      GUMBO_TAG_IMAGE,   GUMBO_TAG_INPUT,  GUMBO_TAG_LINK,
                    GUMBO_TAG_META,   GUMBO_TAG_PARAM,    GUMBO_TAG_SOURCE,  GUMBO_TAG_TRACK,  GUMBO_TAG_WBR,
                    GUMBO_TAG_KEYGEN, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_FRAME,  GUMBO_TAG_P,
                    GUMBO_TAG_LI,     GUMBO_TAG_DT,       GUMBO_TAG_DD,      GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP,
                    GUMBO_TAG_TR,     GUMBO_TAG_TD,       GUMBO_TAG_TH,      GUMBO_TAG_THEAD,  GUMBO_TAG_TBODY,
                    GUMBO_TAG_TFOOT,  GUMBO_TAG_COLGROUP, GUMBO_TAG_CAPTION, GUMBO_TAG_RB,     GUMBO_TAG_RT,
                    GUMBO_TAG_RTC,    GUMBO_TAG_RP,       GUMBO_TAG_HTML,    GUMBO_TAG_HEAD,   GUMBO_TAG_BODY});
}

// The source as the parser gets it, in one pass that steps over comments, quoted attribute values
// and raw text:
// - HTML takes everything after "<script/>" (and the other raw-text elements) as its content up
//   to its end tag; notices are written as if such a tag were empty, so its end tag is put right
//   after it.
// - The parser's scope checks walk the open elements at each tag, which is quadratic in the
//   nesting depth; a start tag that would open more than kMaxOpen elements is left out (its text
//   still shows), as browsers cap the depth of their trees.
constexpr int kMaxOpen = 512;

std::string prepared_source(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  std::size_t copied = 0;
  std::size_t i = 0;
  std::map<std::string, int, std::less<>> open;  // start tags not yet met by an end tag, by name
  int open_total = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.substr(i, 4) == "<!--") {
      const std::size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) break;
      i = e + 3;
      continue;
    }
    const std::size_t tag_from = i;
    std::size_t k = i + 1;
    if (k < s.size() && s[k] == '/') ++k;
    if (k == s.size() || !letter(s[k])) {
      ++i;
      continue;
    }
    const bool end_tag = k == i + 2;
    const std::size_t name_from = k;
    while (k < s.size() && !space(s[k]) && s[k] != '/' && s[k] != '>') ++k;
    const std::string name = lower(s.substr(name_from, k - name_from));
    // To the tag's '>': a value after '=' may be quoted and hold '>'.
    bool value_next = false;
    for (; k < s.size() && s[k] != '>'; ++k) {
      if (s[k] == '=') {
        value_next = true;
      } else if (value_next && (s[k] == '"' || s[k] == '\'')) {
        const std::size_t close = s.find(s[k], k + 1);
        if (close == std::string_view::npos) {
          k = s.size();
          break;
        }
        k = close;
        value_next = false;
      } else if (!space(s[k])) {
        value_next = false;
      }
    }
    if (k == s.size()) break;
    i = k + 1;
    const GumboTag tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    if (end_tag) {
      auto it = open.find(name);
      if (it != open.end() && it->second > 0) {
        --it->second;
        --open_total;
      }
      continue;
    }
    if (takes_raw_text(tag)) {
      if (s[k - 1] == '/') {
        out.append(s.substr(copied, i - copied));
        out += "</" + name + ">";
        copied = i;
        continue;
      }
      if (tag == GUMBO_TAG_PLAINTEXT) break;
      const std::size_t e = find_caseless(s, "</" + name, i);  // its raw text ends there
      if (e == std::string_view::npos) break;
      i = e;
      continue;
    }
    if (opens_nothing(tag)) continue;
    if (open_total >= kMaxOpen) {
      out.append(s.substr(copied, tag_from - copied));
      copied = i;
      continue;
    }
    ++open[name];
    ++open_total;
  }
  out.append(s.substr(copied));
  return out;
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
        const int dgt = std::isdigit(static_cast<unsigned char>(c))           ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                              : -1;
        if (dgt < 0)
          ok = false;
        else
          v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(dgt);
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
    Reader reader;
    reader.read(prepared_source(html));
    return std::move(reader.b.runs);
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
