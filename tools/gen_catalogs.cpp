// Build-time generator of the language catalog tables.
//
// Usage: gen_catalogs IDS_HEADER TEXTS_DIR OUTPUT
//
// Reads the catalog names, in order, from `enum class CatalogId` in IDS_HEADER, reads
// TEXTS_DIR/<name>.tsv for each and writes OUTPUT, a C++ source defining catalog_entries() and
// catalog_name(). A file is UTF-8 with LF line ends: first the line "key<TAB>uz<TAB>ru<TAB>en",
// then one line per key with exactly those four fields, tab-separated. An empty text field means
// that language lacks the key (the lookup then falls back to Uzbek, then to the key). Inside a
// text, \t, \n and \\ stand for a tab, a line break and a backslash; no other backslash escape
// exists. Any fault (wrong field count, a key given twice, a missing or unknown file, a bad
// escape) stops the generator with "file:line: message" and a non-zero exit, failing the build.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "key\tuz\tru\ten";
constexpr std::size_t kFields = 4;

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const fs::path& file, std::size_t line, const std::string& what) {
  std::string where = file.string();
  if (line > 0) where += ":" + std::to_string(line);
  throw Failure{where + ": " + what};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, 0, "cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the catalog names ----

std::string strip_comments(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<std::string> catalog_names(const fs::path& header) {
  const std::string text = read_file(header);
  const std::size_t at = text.find("enum class CatalogId");
  if (at == std::string::npos) fail(header, 0, "holds no `enum class CatalogId`");
  const std::size_t open = text.find('{', at), close = text.find('}', at);
  if (open == std::string::npos || close == std::string::npos || close < open) fail(header, 0, "CatalogId has no body");
  const std::string body = strip_comments(std::string_view(text).substr(open + 1, close - open - 1));
  std::vector<std::string> names;
  std::stringstream items(body);
  for (std::string item; std::getline(items, item, ',');) {
    const auto b = item.find_first_not_of(" \t\r\n"), e = item.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    item = item.substr(b, e - b + 1);
    if (!is_identifier(item)) fail(header, 0, "CatalogId member `" + item + "` is not a plain name");
    names.push_back(item);
  }
  if (names.empty()) fail(header, 0, "CatalogId has no members");
  return names;
}

// ---- one text file ----

struct Row {
  std::string key;
  std::optional<std::string> text[3];  // uz, ru, en; nullopt: that language lacks the key
};

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid UTF-8.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string unescape(std::string_view field, const fs::path& file, std::size_t line) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    const char next = i + 1 < field.size() ? field[i + 1] : '\0';
    switch (next) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case '\\': out += '\\'; break;
      default: fail(file, line, "unknown escape in a text (only \\t, \\n and \\\\ exist; write a backslash as \\\\)");
    }
    ++i;
  }
  return out;
}

std::vector<Row> read_catalog(const fs::path& file) {
  const std::string data = read_file(file);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    lines.push_back(std::string_view(data).substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) fail(file, 1, "empty file; it needs at least the header line");

  std::vector<Row> rows;
  std::map<std::string, std::size_t, std::less<>> first_line;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    const std::size_t number = n + 1;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t len = utf8_length(line, i);
      if (len == 0) fail(file, number, "not valid UTF-8");
      if (line[i] == '\r') fail(file, number, "carriage return; the texts use LF line ends only");
      i += len;
    }
    if (n == 0) {
      if (line != kHeader) fail(file, number, "the first line must be the header \"key<TAB>uz<TAB>ru<TAB>en\"");
      continue;
    }
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() != kFields) {
      fail(file, number,
           std::to_string(fields.size()) + " field(s), want " + std::to_string(kFields) +
               " (key, uz, ru, en separated by tabs)");
    }
    Row row;
    row.key = std::string(fields[0]);
    if (!is_identifier(row.key)) fail(file, number, "bad key `" + row.key + "` (letters, digits and _ only)");
    if (auto it = first_line.find(row.key); it != first_line.end()) {
      fail(file, number, "key `" + row.key + "` given twice (first on line " + std::to_string(it->second) + ")");
    }
    first_line.emplace(row.key, number);
    bool any = false;
    for (std::size_t l = 0; l < 3; ++l) {
      if (fields[l + 1].empty()) continue;
      row.text[l] = unescape(fields[l + 1], file, number);
      any = true;
    }
    if (!any) fail(file, number, "key `" + row.key + "` has no text in any language");
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- output ----

std::string c_literal(std::string_view text) {
  std::string out = "\"";
  bool after_hex = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool hex_digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
      after_hex = false;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      after_hex = true;
    } else {
      if (after_hex && hex_digit) out += "\" \"";  // a hex escape must not swallow the next character
      out += ch;
      after_hex = false;
    }
  }
  return out + "\"";
}

std::string render(const std::vector<std::string>& names, const std::vector<std::vector<Row>>& tables) {
  std::string o;
  o += "// Generated at build time by tools/gen_catalogs from texts/*.tsv. Do not edit: change the texts.\n";
  o += "#include \"common/catalog.hpp\"\n\nnamespace vx {\nnamespace {\n\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (tables[i].empty()) {
      o += "// " + names[i] + ": no texts yet.\n\n";
      continue;
    }
    o += "// " + names[i] + ": " + std::to_string(tables[i].size()) + " keys.\n";
    o += "constexpr CatalogEntry k_" + names[i] + "[] = {\n";
    for (const Row& r : tables[i]) {
      o += "    {" + c_literal(r.key);
      for (const auto& t : r.text) o += ", " + (t ? c_literal(*t) : std::string("nullptr"));
      o += "},\n";
    }
    o += "};\n\n";
  }
  o += "}  // namespace\n\n";
  o += "static_assert(kCatalogCount == " + std::to_string(names.size()) + ", \"one text file per CatalogId\");\n\n";
  o += "std::span<const CatalogEntry> catalog_entries(CatalogId id) {\n  switch (id) {\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    o += "    case CatalogId::" + names[i] + ": return " + (tables[i].empty() ? "{}" : "k_" + names[i]) + ";\n";
  }
  o += "  }\n  return {};\n}\n\n";
  o += "std::string_view catalog_name(CatalogId id) {\n  switch (id) {\n";
  for (const auto& name : names) o += "    case CatalogId::" + name + ": return \"" + name + "\";\n";
  o += "  }\n  return {};\n}\n\n}  // namespace vx\n";
  return o;
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec)) {
    std::ifstream in(out, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == text) return;  // nothing to recompile
  }
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) fail(tmp, 0, "cannot be written");
  }
  fs::rename(tmp, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_catalogs IDS_HEADER TEXTS_DIR OUTPUT\n");
    return 2;
  }
  const fs::path header = argv[1], dir = argv[2], out = argv[3];
  try {
    const std::vector<std::string> names = catalog_names(header);
    std::vector<std::vector<Row>> tables;
    for (const auto& name : names) {
      const fs::path file = dir / (name + ".tsv");
      if (!fs::is_regular_file(file)) fail(file, 0, "missing: every CatalogId needs its text file");
      tables.push_back(read_catalog(file));
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".tsv") continue;
      const std::string stem = entry.path().stem().string();
      if (std::find(names.begin(), names.end(), stem) == names.end()) {
        fail(entry.path(), 0, "no CatalogId of this name (add it to enum class CatalogId, or remove the file)");
      }
    }
    write_if_changed(out, render(names, tables));
  } catch (const Failure& f) {
    std::fprintf(stderr, "gen_catalogs: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_catalogs: %s\n", e.what());
    return 1;
  }
  return 0;
}
