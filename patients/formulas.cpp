/*
 * Evaluates arithmetic formulas over named values, and rounds and prints numbers the way Python
 * does. An expression has its placeholders bound to numbers first; the parser then pulls tokens
 * from the lexer and stores nodes in one vector, and the evaluator walks them from the root. The
 * first stage that fails supplies the message. The two public evaluators share this path and
 * differ only in the rules they pass. Printing and rounding to a digit count work on the exact
 * decimal expansion of a double, so the half-even decision is made on the true stored value.
 */
#include "patients/formulas.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace vx {

// ---------------------------------------------------------------------------------------------
// Value map

FormulaValues::FormulaValues(std::initializer_list<std::pair<std::string, double>> items) {
  // Goes through set, so a repeated code keeps its first place and takes its last value: A=1, B=2,
  // A=3 ends as A=3, B=2.
  for (const auto& [code, value] : items) set(code, value);
}

// Keeps insertion order, which bare_name depends on when two codes share one identifier form.
// Codes are compared byte by byte and not normalised here, while bind_placeholders looks up
// normalised ones, so a code meant for braces has to be stored in that form.
void FormulaValues::set(std::string_view code, double value) {
  for (auto& item : items_) {
    if (item.first == code) {
      item.second = value;
      return;
    }
  }
  items_.emplace_back(std::string(code), value);
}

// The pointer leads into items_, and a later set may move that storage, so the value should be
// copied out at once, as bind_placeholders does.
const double* FormulaValues::find(std::string_view code) const {
  for (const auto& item : items_) {
    if (item.first == code) return &item.second;
  }
  return nullptr;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Code points

// Next code point at `i`; a byte that does not start a valid UTF-8 sequence is taken as the
// Latin-1 character of the same value, so every byte counts as at least one character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Read before the call, which moves i past this byte.
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::int32_t cp = next_utf8(s, i);
  return cp < 0 ? b0 : static_cast<char32_t>(cp);
}

// Turns a byte offset into a count of characters for error positions. In "é+" the plus sits at
// byte 2, and the count up to there is 1.
std::size_t code_point_count(std::string_view s, std::size_t limit_bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < limit_bytes && i < s.size();) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

bool is_space(char32_t c) { return is_unicode_white(static_cast<std::int32_t>(c)); }
bool is_letter(char32_t c) { return is_unicode_letter(static_cast<std::int32_t>(c)); }
bool is_digit(char32_t c) { return is_unicode_digit(static_cast<std::int32_t>(c)); }
// Shared by the lexer and identifier_form, so a name as the lexer cuts it and a code's bare form
// are made of the same characters.
bool is_word(char32_t c) { return c == '_' || is_letter(c) || is_digit(c); }

// A code's bare-name form: runs of non-word characters become one underscore, underscores at
// both ends go; "" when nothing is left or it starts with a digit.
std::string identifier_form(std::string_view code) {
  std::string out;
  // The underscore is held back until the next word character, so a run of separators yields one:
  // "NEU / LYM" becomes "NEU_LYM".
  bool in_gap = false;
  for (std::size_t i = 0; i < code.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(code, i);
    if (is_word(cp)) {
      if (in_gap) out.push_back('_');
      in_gap = false;
      out.append(code.substr(start, i - start));
    } else {
      in_gap = true;
    }
  }
  if (in_gap) out.push_back('_');
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  out = out.substr(first, last - first + 1);
  std::size_t i = 0;
  // Tested after the trimming, so "_1A" is turned away as well as "1A". The lexer starts no name
  // with a digit, so such codes can be reached through braces only.
  if (is_digit(next_code_point(out, i))) return {};
  return out;
}

// ---------------------------------------------------------------------------------------------
// Python float arithmetic

bool is_odd_integer(double x) { return std::fmod(std::fabs(x), 2.0) == 1.0; }

// Each status but ok has a message of its own in Evaluator::eval.
enum class PowStatus { ok, zero_to_negative, negative_fractional, overflow };

// float.__pow__ of CPython, special cases in its order.
PowStatus python_pow(double iv, double iw, double& out) {
  // Stands before the NaN tests because anything to the power 0 is 1, NaN included.
  if (iw == 0) {
    out = 1.0;
    return PowStatus::ok;
  }
  if (std::isnan(iv)) {
    out = iv;
    return PowStatus::ok;
  }
  if (std::isnan(iw)) {
    out = iv == 1.0 ? 1.0 : iw;
    return PowStatus::ok;
  }
  if (std::isinf(iw)) {
    // Only the size of the base matters here: 2 ** inf is inf, 0.5 ** inf is 0, 0.5 ** -inf is
    // inf, and a base of 1 or -1 gives 1.
    const double a = std::fabs(iv);
    if (a == 1.0)
      out = 1.0;
    else if ((iw > 0.0) == (a > 1.0))
      out = std::fabs(iw);
    else
      out = 0.0;
    return PowStatus::ok;
  }
  if (std::isinf(iv)) {
    // An odd exponent keeps the sign of the infinity: (-inf) ** 3 is -inf, (-inf) ** 2 is inf, and
    // (-inf) ** -3 is -0.0.
    const bool odd = is_odd_integer(iw);
    if (iw > 0.0)
      out = odd ? iv : std::fabs(iv);
    else
      out = odd ? std::copysign(0.0, iv) : 0.0;
    return PowStatus::ok;
  }
  if (iv == 0.0) {
    if (iw < 0.0) return PowStatus::zero_to_negative;
    // Negative zero survives an odd exponent only: (-0.0) ** 3 is -0.0, (-0.0) ** 2 is 0.0.
    out = is_odd_integer(iw) ? iv : 0.0;
    return PowStatus::ok;
  }
  bool negate = false;
  if (iv < 0.0) {
    // A fractional power of a negative number has no real result in general. For a whole exponent
    // the sign is taken off and put back at the end: (-2) ** 3 is computed as 2 ** 3 = 8 and
    // returned as -8.
    if (iw != std::floor(iw)) return PowStatus::negative_fractional;
    iv = -iv;
    negate = is_odd_integer(iw);
  }
  // A base of -1 arrives here too, after its sign was taken off, so (-1) ** 5 gives -1.
  if (iv == 1.0) {
    out = negate ? -1.0 : 1.0;
    return PowStatus::ok;
  }
  double r = std::pow(iv, iw);
  if (std::isinf(r)) return PowStatus::overflow;  // finite operands: the result is out of range
  out = negate ? -r : r;
  return PowStatus::ok;
}

// float.__mod__ of CPython: the result takes the sign of the divisor. The caller has ruled out
// a zero divisor.
double python_mod(double vx, double wx) {
  // fmod takes the sign of the dividend, so a remainder whose sign differs from the divisor's is
  // shifted by one divisor: -7 % 3 gives -1 and then 2, and 7 % -3 gives 1 and then -2.
  double mod = std::fmod(vx, wx);
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) mod += wx;
  } else {
    // A zero remainder also takes the divisor's sign: -6 % 3 is 0.0, not -0.0.
    mod = std::copysign(0.0, wx);
  }
  return mod;
}

// ---------------------------------------------------------------------------------------------
// Exact decimal forms

// The exact decimal expansion of a finite double: digits before and after the point, no sign.
struct ExactDecimal {
  bool negative = false;
  std::string digits;  // integer digits followed by fraction digits
  int point = 0;       // count of integer digits
};

// Needs a finite x; the callers turn away infinities and NaN first. For 2.5 exp2 is 2, so 51
// fraction digits are printed: digits is "25" followed by 50 zeros, and point is 1.
ExactDecimal exact_decimal(double x) {
  ExactDecimal d;
  d.negative = std::signbit(x);
  int exp2 = 0;
  std::frexp(x, &exp2);
  // x = M * 2^(exp2 - 53): that many fraction digits make the expansion exact (at most 1074).
  const int fraction_digits = x == 0.0 ? 0 : std::clamp(53 - exp2, 0, 1074);
  // The longest text is "0." with 1074 digits; the largest doubles have 309 integer digits and no
  // fraction. So to_chars cannot run out of room, and its error code needs no test.
  std::array<char, 1500> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::fixed, fraction_digits);
  std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) {
    d.digits.assign(text);
    d.point = static_cast<int>(text.size());
  } else {
    d.digits.reserve(text.size());
    d.digits.append(text.substr(0, dot));
    d.digits.append(text.substr(dot + 1));
    d.point = static_cast<int>(dot);
  }
  return d;
}

// Rounds the expansion to `places` digits after the point (negative: before it), half to even.
// Afterwards `digits` holds the kept digits and the value is digits * 10^(-places).
void round_digits(ExactDecimal& d, int places) {
  // Counts the digits that survive. The double written 2.675 is really 2.67499999..., so with
  // places 2 three digits stay, the first dropped one is 4 and the result is 267, not 268.
  const long keep_len = static_cast<long>(d.point) + places;
  if (keep_len > static_cast<long>(d.digits.size())) {
    d.digits.append(static_cast<std::size_t>(keep_len - static_cast<long>(d.digits.size())), '0');
    return;
  }
  // 7 rounded to tens has "7", point 1 and places -1, so keep_len is 0: the digits become "07" and
  // point 2. One digit is kept, the dropped 7 rounds it up, and "1" stands for 1 * 10.
  if (keep_len < 1) {  // pad in front so one digit is kept
    d.digits.insert(0, static_cast<std::size_t>(1 - keep_len), '0');
    d.point += static_cast<int>(1 - keep_len);
  }
  const std::size_t keep = static_cast<std::size_t>(d.point + places);
  // When no digit is dropped, keep equals the size, and indexing there yields the string's
  // terminating null, which compares below '5' and so causes no rounding.
  const char first = d.digits[keep];
  const bool rest_nonzero = d.digits.find_first_not_of('0', keep + 1) != std::string::npos;
  const bool last_odd = ((d.digits[keep - 1] - '0') & 1) != 0;
  // Exactly half goes to the even neighbour: 2.5 stays at 2 because 2 is even, 3.5 goes to 4, and
  // 0.125 at two places gives 12, that is 0.12.
  const bool up = first > '5' || (first == '5' && (rest_nonzero || last_odd));
  d.digits.resize(keep);
  if (up) {
    // The carry runs leftwards through nines. 9.96 at one place keeps "99", which turns to "00"
    // and gets a 1 in front: "100" with point 2, that is 10.0.
    std::size_t i = keep;
    while (i > 0) {
      --i;
      if (d.digits[i] == '9') {
        d.digits[i] = '0';
      } else {
        ++d.digits[i];
        break;
      }
      if (i == 0) {
        d.digits.insert(d.digits.begin(), '1');
        ++d.point;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Messages chosen here (the fixed ones are in the header)

constexpr std::string_view kEmpty = "Formula bo\u2018sh";
constexpr std::string_view kSyntax = "Formula sintaksisi xato";
constexpr std::string_view kUnfinished = "Formula sintaksisi xato: ifoda tugallanmagan";
constexpr std::string_view kUnclosed = "Formula sintaksisi xato: qavs yopilmagan";
constexpr std::string_view kTooDeep = "Formula juda murakkab";
constexpr std::string_view kDivisionByZero = "Nolga bo\u2018lish mumkin emas";
constexpr std::string_view kZeroNegativePower = "Nolni manfiy darajaga ko\u2018tarib bo\u2018lmaydi";
constexpr std::string_view kNegativeFractionalPower = "Manfiy sonni kasr darajaga ko\u2018tarib bo\u2018lmaydi";
constexpr std::string_view kPowerTooLarge = "Daraja natijasi juda katta";
constexpr std::string_view kSqrtNegative = "Manfiy sondan ildiz chiqarib bo\u2018lmaydi";
// Ends in a colon and a blank because the evaluator appends the function's name.
constexpr std::string_view kArgumentCount = "Funksiya argumentlari soni noto\u2018g\u2018ri: ";
constexpr std::string_view kRoundDigits = "round() ning ikkinchi argumenti butun son bo\u2018lishi kerak";
constexpr std::string_view kRoundNotFinite = "Cheksiz qiymatni yaxlitlab bo\u2018lmaydi";
constexpr std::string_view kRoundTooLarge = "Yaxlitlangan qiymat juda katta";

// ---------------------------------------------------------------------------------------------
// Engine rules

struct EngineRules {
  // kEngineA and kEngineB fill these fields by position, so a new or moved field has to be matched
  // in both.
  bool bare_names;
  bool has_sqrt;
  bool exponent_limit;
  bool keyword_message;  // own message for a keyword on a whitelisted function
  std::string_view refused;
  std::string_view not_finite;
};

// A resolves names outside braces and limits the exponent; B has sqrt and the separate keyword
// message, and takes values through braces only.
constexpr EngineRules kEngineA{true, false, true, false, kProfileFormulaRefused, kProfileFormulaNotFinite};
constexpr EngineRules kEngineB{false, true, false, true, kWorkspaceFormulaRefused, kWorkspaceFormulaNotFinite};

enum class Fn : std::uint8_t { abs_, min_, max_, round_, sqrt_ };

// The closed function table; sqrt only where the engine has it.
std::optional<Fn> function_named(std::string_view name, const EngineRules& rules) {
  // Names match in lower case only, so "ABS" is unknown. An unknown name is refused by the parser,
  // and under engine A that includes sqrt.
  if (name == "abs") return Fn::abs_;
  if (name == "min") return Fn::min_;
  if (name == "max") return Fn::max_;
  if (name == "round") return Fn::round_;
  if (name == "sqrt" && rules.has_sqrt) return Fn::sqrt_;
  return std::nullopt;
}

std::string_view function_name(Fn fn) {
  switch (fn) {
    case Fn::abs_: return "abs";
    case Fn::min_: return "min";
    case Fn::max_: return "max";
    case Fn::round_: return "round";
    case Fn::sqrt_: return "sqrt";
  }
  return "";
}

// Words of the richer language that must never be read as names.
bool is_operator_word(std::string_view w) {
  // Only the lower-case spellings are listed, so a code such as IF can still be used as a bare
  // name.
  static constexpr std::array<std::string_view, 16> words{"and",  "or",     "not", "if",    "else",  "is",
                                                          "in",   "lambda", "for", "async", "await", "yield",
                                                          "from", "import", "del", "global"};
  return std::find(words.begin(), words.end(), w) != words.end();
}

// ---------------------------------------------------------------------------------------------
// Placeholders

struct Placeholder {
  // Offsets refer to the expression as typed. The text is not rewritten, so error positions count
  // the user's own characters, and a bound value stays one number: with A = -3, {A} ** 2 is 9,
  // while -3 ** 2 is -9.
  std::size_t begin = 0;  // offset of '{'
  std::size_t end = 0;    // offset after '}'
  double value = 0.0;
};

// Every {...} without a brace inside, left to right; a missing code fails at once.
bool bind_placeholders(std::string_view text, const FormulaValues& values, std::vector<Placeholder>& out,
                       std::string& error) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '{' && text[j] != '}') ++j;
    // An unclosed brace ends the scan without an error here; its '{' reaches the lexer later and
    // becomes a refused token.
    if (j >= text.size()) break;
    // Starts again at the inner brace: in "{A{B}" the part {B} is bound, and the first '{' is left
    // for the lexer.
    if (text[j] == '{') {
      i = j;
      continue;
    }
    if (j == i + 1) {  // "{}" stays as it is
      i = j + 1;
      continue;
    }
    // The looked-up code is the normalised one, so { hgb } finds HGB, and the error text shows it
    // in that form.
    const std::string code = normalize_formula_code(text.substr(i + 1, j - i - 1));
    const double* v = values.find(code);
    if (!v) {
      error = "'" + code + "'";
      return false;
    }
    // Entries are added left to right and do not overlap, which lets the lexer follow them with a
    // single index.
    out.push_back({i, j + 1, *v});
    i = j + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tokens

enum class Tok : std::uint8_t {
  end,
  number,
  name,
  plus,
  minus,
  star,
  slash,
  percent,
  power,
  lparen,
  rparen,
  comma,
  assign,
  // A refused token leads to the engine's refusal message, an invalid one to a syntax error with
  // its position.
  refused,
  invalid
};

struct Token {
  Tok kind = Tok::end;
  std::size_t pos = 0;  // byte offset
  std::size_t len = 0;
  double value = 0.0;  // number and placeholder
};

// A cursor over text and placeholders it does not own, so both have to outlive it. A copy moves
// independently of the one it was taken from, and Parser::call uses such a copy to look ahead.
class Lexer {
 public:
  Lexer(std::string_view text, const std::vector<Placeholder>& holders) : text_(text), holders_(&holders) {}

  Token next() {
    skip_blanks();
    Token t;
    t.pos = pos_;
    // The default kind is end and the position stays, so further calls at the end keep returning
    // end.
    if (pos_ >= text_.size()) return t;
    // One index is enough: the entries are in text order, and no number or name can run over a
    // '{', so the position stops exactly at each begin.
    if (next_holder_ < holders_->size() && (*holders_)[next_holder_].begin == pos_) {
      const auto& h = (*holders_)[next_holder_++];
      t.kind = Tok::number;
      t.value = h.value;
      t.len = h.end - h.begin;
      pos_ = h.end;
      return t;
    }
    const char c = text_[pos_];
    // Past the end a null character stands in, so the two-character tests below need no bounds
    // check.
    const char c1 = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    auto single = [&](Tok k, std::size_t n = 1) {
      t.kind = k;
      t.len = n;
      pos_ += n;
      return t;
    };
    // Comes before the switch, where a point is refused: ".5" is a number, a lone "." is not.
    if ((c >= '0' && c <= '9') || (c == '.' && c1 >= '0' && c1 <= '9')) return number(t);
    switch (c) {
      case '+': return single(Tok::plus);
      case '-': return single(Tok::minus);
      case '*': return c1 == '*' ? single(Tok::power, 2) : single(Tok::star);
      case '/': return c1 == '/' ? single(Tok::refused, 2) : single(Tok::slash);
      case '%': return single(Tok::percent);
      case '(': return single(Tok::lparen);
      case ')': return single(Tok::rparen);
      case ',': return single(Tok::comma);
      case '=': return c1 == '=' ? single(Tok::refused, 2) : single(Tok::assign);
      case '!': return c1 == '=' ? single(Tok::refused, 2) : single(Tok::invalid);
      // Comparisons, bitwise operators, strings, lists, sets, attributes, slices: the
      // constructs of a richer language.
      case '<':
      case '>':
      case '&':
      case '|':
      case '^':
      case '~':
      case '@':
      case '\'':
      case '"':
      case '[':
      case ']':
      case '{':
      case '}':
      case '.':
      case ':': return single(Tok::refused);
      default: break;
    }
    std::size_t i = pos_;
    const char32_t cp = next_code_point(text_, i);
    if (cp == '_' || is_letter(cp)) {
      std::size_t end = i;
      // k tries the next character and end follows only when it belongs to the name, so the
      // character that ends the name is left for the next token.
      while (end < text_.size()) {
        std::size_t k = end;
        if (!is_word(next_code_point(text_, k))) break;
        end = k;
      }
      t.kind = Tok::name;
      t.len = end - pos_;
      pos_ = end;
      return t;
    }
    t.kind = Tok::invalid;
    t.len = i - pos_;
    pos_ = i;
    return t;
  }

  std::string_view text_field(const Token& t) const { return text_.substr(t.pos, t.len); }

 private:
  void skip_blanks() {
    while (pos_ < text_.size()) {
      std::size_t i = pos_;
      if (!is_space(next_code_point(text_, i))) break;
      pos_ = i;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // digits [. digits] [e [sign] digits], or . digits [exponent]
  Token number(Token t) {
    std::size_t i = pos_;
    while (i < text_.size() && digit(text_[i])) ++i;
    if (i < text_.size() && text_[i] == '.') {
      // Digits after the point are optional, so "5." is a number. A second point starts a new
      // token: "1.2.3" reads as 1.2 and .3, which the parser rejects as two operands in a row.
      ++i;
      while (i < text_.size() && digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      // Looks past the 'e' and its sign without moving i, so the exponent joins the number only
      // when a digit follows.
      std::size_t k = i + 1;
      if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) ++k;
      if (k >= text_.size() || !digit(text_[k])) {  // "1e", "2e+": not a number
        t.kind = Tok::invalid;
        t.len = i - pos_;
        pos_ = i;
        return t;
      }
      while (k < text_.size() && digit(text_[k])) ++k;
      i = k;
    }
    const std::string_view lit = text_.substr(pos_, i - pos_);
    t.kind = Tok::number;
    t.len = lit.size();
    t.value = literal_value(lit);
    pos_ = i;
    return t;
  }

  // A literal beyond the double range reads as infinity (too large) or 0 (too small), as a
  // Python float literal does.
  static double literal_value(std::string_view lit) {
    double v = 0.0;
    const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // The range error does not tell too large from too small, so the rest of the function judges
    // it by the decimal magnitude.
    if (res.ec == std::errc()) return v;
    // Decimal magnitude: position of the first non-zero digit plus the exponent.
    const auto epos = lit.find_first_of("eE");
    const std::string_view mant = lit.substr(0, epos);
    long long exp10 = 0;
    if (epos != std::string_view::npos) {
      std::size_t k = epos + 1;
      bool neg = false;
      if (lit[k] == '+' || lit[k] == '-') neg = lit[k++] == '-';
      // Capped so that an exponent of any length cannot overflow the sum; the cap is still far
      // outside the range of a double.
      for (; k < lit.size(); ++k) exp10 = std::min<long long>(exp10 * 10 + (lit[k] - '0'), 1LL << 40);
      if (neg) exp10 = -exp10;
    }
    const auto dot = mant.find('.');
    const std::size_t int_len = dot == std::string_view::npos ? mant.size() : dot;
    long long lead = 0;
    bool found = false;
    for (std::size_t k = 0; k < mant.size() && !found; ++k) {
      if (mant[k] == '.') continue;
      if (mant[k] != '0') {
        found = true;
        // "1234e400" has its first non-zero digit at 0 with four integer digits, so lead is 4, the
        // sum is 404 and the result infinity. "0.001e-400" has it at index 4 with one integer
        // digit, so lead is -2, the sum -402 and the result 0.
        lead = k < int_len ? static_cast<long long>(int_len - k) : -static_cast<long long>(k - int_len - 1);
      }
    }
    if (!found) return 0.0;
    return lead + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }

  std::string_view text_;
  const std::vector<Placeholder>* holders_;
  std::size_t pos_ = 0;
  std::size_t next_holder_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Syntax tree

enum class Op : std::uint8_t { num, neg, pos, add, sub, mul, div, mod, pow, call };

// Nodes refer to each other by index, because the vector holding them may move as it grows. A
// unary operator uses lhs only, and -1 marks an unused side.
struct Node {
  Op op = Op::num;
  Fn fn = Fn::abs_;
  double num = 0.0;
  int lhs = -1;
  int rhs = -1;
  int arg_begin = 0;  // into Parser::args_
  int arg_count = 0;
};

// Recursive descent, from loosest to tightest: expr for sums, term for products, factor for signs,
// power, primary. Each of these returns a node index, or -1 once an error is set, and leaves cur_
// on the first token it did not use. Syntax errors stop at once, while a refusal noted by
// refuse_later waits until parse has read the whole text.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<Placeholder>& holders, const FormulaValues& values,
         const EngineRules& rules)
      : lex_(text, holders), text_(text), values_(values), rules_(rules) {
    nodes_.reserve(32);
    cur_ = lex_.next();
  }

  // Root node, or -1 with error() set.
  int parse() {
    if (cur_.kind == Tok::end) return fail_message(kEmpty);
    const int root = expr();
    if (root < 0) return -1;
    if (cur_.kind == Tok::comma) return refuse_now();  // a tuple
    if (cur_.kind != Tok::end) return unexpected();
    // Looked at last, so a syntax error outranks an unknown name: "foo(1" reports the unclosed
    // bracket, "foo(1)" the refusal.
    if (!deferred_.empty()) {
      error_ = deferred_;
      return -1;
    }
    return root;
  }

  const std::string& error() const { return error_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<int>& args() const { return args_; }

 private:
  int add(Node n) {
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size() - 1);
  }

  void advance() { cur_ = lex_.next(); }

  int fail_message(std::string_view m) {
    // The first message stays; callers unwinding with -1 cannot replace it.
    if (error_.empty()) error_ = m;
    return -1;
  }
  int refuse_now() { return fail_message(rules_.refused); }
  // Refusals of names, calls and keywords come after the whole text has parsed.
  void refuse_later(std::string_view m) {
    if (deferred_.empty()) deferred_ = m;
  }
  int unexpected() {
    // Refused operators, and the words of conditions and logic where an operator belongs.
    if (cur_.kind == Tok::refused || (cur_.kind == Tok::name && is_operator_word(lex_.text_field(cur_))))
      return refuse_now();
    // Counts the brackets still open at the end of the text: "(1 +" is reported as unclosed, "1 +"
    // as unfinished.
    if (cur_.kind == Tok::end) return fail_message(open_parens_ > 0 ? kUnclosed : kUnfinished);
    std::string m(kSyntax);
    m += " (";
    // Characters are counted from 1: in "2 $ 3" the '$' is at byte 2, so the message says 3.
    m += std::to_string(code_point_count(text_, cur_.pos) + 1);
    m += "-belgi)";
    return fail_message(m);
  }

  bool enter() {
    // Bounds the recursion of brackets, calls and exponents, the constructs that re-enter the
    // parser. After a failure the count stays raised, which does not matter because parsing ends
    // there.
    if (++depth_ > kFormulaMaxDepth) {
      fail_message(kTooDeep);
      return false;
    }
    return true;
  }
  void leave() { --depth_; }

  // The loop makes the operators left-associative: 10 - 4 - 3 becomes (10 - 4) - 3 = 3. Each
  // result turns into the left side of the next node.
  int expr() {
    int lhs = term();
    while (lhs >= 0 && (cur_.kind == Tok::plus || cur_.kind == Tok::minus)) {
      const Op op = cur_.kind == Tok::plus ? Op::add : Op::sub;
      advance();
      const int rhs = term();
      if (rhs < 0) return -1;
      Node n;
      n.op = op;
      n.lhs = lhs;
      n.rhs = rhs;
      lhs = add(n);
    }
    return lhs;
  }

  // The remainder has the same rank as multiplication and division, and they group to the left:
  // 100 / 10 * 2 is 20.
  int term() {
    int lhs = factor();
    while (lhs >= 0 && (cur_.kind == Tok::star || cur_.kind == Tok::slash || cur_.kind == Tok::percent)) {
      const Op op = cur_.kind == Tok::star ? Op::mul : cur_.kind == Tok::slash ? Op::div : Op::mod;
      advance();
      const int rhs = factor();
      if (rhs < 0) return -1;
      Node n;
      n.op = op;
      n.lhs = lhs;
      n.rhs = rhs;
      lhs = add(n);
    }
    return lhs;
  }

  // Unary signs are read in a loop so a long run of them needs no stack.
  int factor() {
    std::vector<Op> signs;
    while (cur_.kind == Tok::plus || cur_.kind == Tok::minus) {
      signs.push_back(cur_.kind == Tok::plus ? Op::pos : Op::neg);
      advance();
    }
    // The signs wrap the finished power, so -2 ** 2 is -(2 ** 2) = -4. Going through them
    // backwards puts the sign nearest the operand innermost.
    int node = power();
    for (auto it = signs.rbegin(); node >= 0 && it != signs.rend(); ++it) {
      Node n;
      n.op = *it;
      n.lhs = node;
      node = add(n);
    }
    return node;
  }

  // Reading the exponent through factor allows a sign there, as in 2 ** -1, and groups chains to
  // the right: 2 ** 3 ** 2 is 2 ** 9 = 512. Every link of a chain nests once more, so each counts
  // towards the depth limit.
  int power() {
    const int base = primary();
    if (base < 0 || cur_.kind != Tok::power) return base;
    advance();
    if (!enter()) return -1;
    const int exponent = factor();
    leave();
    if (exponent < 0) return -1;
    Node n;
    n.op = Op::pow;
    n.lhs = base;
    n.rhs = exponent;
    return add(n);
  }

  int primary() {
    int node = -1;
    switch (cur_.kind) {
      case Tok::number: {
        Node n;
        n.num = cur_.value;
        node = add(n);
        advance();
        break;
      }
      case Tok::name: node = name(); break;
      case Tok::lparen: {
        advance();
        if (!enter()) return -1;
        // Lowered again only at the matching bracket, so at the end of the text a positive count
        // means one is missing.
        ++open_parens_;
        node = expr();
        leave();
        if (node < 0) return -1;
        if (cur_.kind == Tok::comma) return refuse_now();  // a tuple
        if (cur_.kind != Tok::rparen) return unexpected();
        --open_parens_;
        advance();
        break;
      }
      default: return unexpected();
    }
    if (node < 0) return -1;
    // A call of a number or of a bracketed expression.
    if (cur_.kind == Tok::lparen) return refuse_now();
    return node;
  }

  int name() {
    // A view into the expression and not into the token, so it stays good after advance replaces
    // cur_.
    const std::string_view word = lex_.text_field(cur_);
    if (is_operator_word(word)) return refuse_now();
    advance();
    if (cur_.kind == Tok::lparen) return call(word);
    Node n;
    if (rules_.bare_names) {
      if (const auto v = bare_name(word)) {
        n.num = *v;
        return add(n);
      }
    }
    // Parsing continues with a zero node in the name's place. That zero is not evaluated, because
    // parse returns -1 once a refusal is noted.
    refuse_later(rules_.refused);
    return add(n);
  }

  // The first code of the map, in its order, whose identifier form is this name.
  std::optional<double> bare_name(std::string_view word) const {
    // Case is compared as it stands, so hgb does not find HGB. A code without an identifier form
    // yields "" and matches nothing, since a name has at least one character.
    for (const auto& [code, value] : values_.items()) {
      if (identifier_form(code) == word) return value;
    }
    return std::nullopt;
  }

  int call(std::string_view fname) {
    const auto fn = function_named(fname, rules_);
    if (!fn) refuse_later(rules_.refused);
    advance();  // '('
    if (!enter()) return -1;
    ++open_parens_;
    // Collected apart from args_, because nested calls append their own arguments there in the
    // meantime and each call needs its arguments in one unbroken block.
    std::vector<int> list;
    // An empty list passes here, and so does a comma before the closing bracket, as in "min(1,
    // 2,)". The evaluator judges the number of arguments.
    while (cur_.kind != Tok::rparen) {
      if (cur_.kind == Tok::name) {
        // A copy of the lexer reads one token further, so cur_ and the real position are unchanged
        // when no '=' follows.
        Lexer ahead = lex_;
        if (ahead.next().kind == Tok::assign) {  // keyword argument
          refuse_later(fn && rules_.keyword_message ? kWorkspaceKeywordRefused : rules_.refused);
          // Skips the name and the '=', so the keyword's value is parsed as an ordinary argument
          // and syntax errors after it still surface.
          advance();
          advance();
        }
      }
      const int arg = expr();
      if (arg < 0) return -1;
      list.push_back(arg);
      if (cur_.kind == Tok::comma) {
        advance();
        continue;
      }
      if (cur_.kind != Tok::rparen) return unexpected();
    }
    --open_parens_;
    leave();
    advance();  // ')'
    Node n;
    n.op = Op::call;
    // The fallback fills the field for an unknown function only; its refusal is already noted, so
    // the node is not evaluated.
    n.fn = fn.value_or(Fn::abs_);
    n.arg_begin = static_cast<int>(args_.size());
    n.arg_count = static_cast<int>(list.size());
    args_.insert(args_.end(), list.begin(), list.end());
    return add(n);
  }

  Lexer lex_;
  std::string_view text_;
  const FormulaValues& values_;
  const EngineRules& rules_;
  Token cur_;
  std::vector<Node> nodes_;
  std::vector<int> args_;
  std::string error_;
  std::string deferred_;
  int depth_ = 0;
  int open_parens_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Evaluation, depth first and left to right

class Evaluator {
 public:
  // Meant for a root that parse returned. Nodes and arguments are read from the parser by
  // reference, so it has to outlive the evaluator.
  Evaluator(const Parser& p, const EngineRules& rules) : p_(p), rules_(rules) {}

  // A node is added after its operands, so the recursion runs towards lower indices and ends. Long
  // sums and runs of signs nest as deep as they are long, which the length limit in run_engine
  // bounds.
  bool eval(int idx, double& out) {
    const Node& n = p_.nodes()[static_cast<std::size_t>(idx)];
    double a = 0.0;
    double b = 0.0;
    switch (n.op) {
      case Op::num: out = n.num; return true;
      case Op::neg:
        if (!eval(n.lhs, a)) return false;
        out = -a;
        return true;
      case Op::pos: return eval(n.lhs, out);
      case Op::call: return call(n, out);
      default: break;
    }
    // Left before right, so of two failing sides the left one gives the message: 1 / 0 + 2 % 0
    // fails at the division.
    if (!eval(n.lhs, a) || !eval(n.rhs, b)) return false;
    switch (n.op) {
      // A sum, difference or product that overflows goes on as infinity; run_engine turns it away
      // if it is still there in the final value.
      case Op::add: out = a + b; return true;
      case Op::sub: out = a - b; return true;
      case Op::mul: out = a * b; return true;
      case Op::div:
        // The comparison also holds for -0.0. Without it the division would give an infinity or
        // NaN and the user the general message instead of this one.
        if (b == 0.0) return fail(kDivisionByZero);
        out = a / b;
        return true;
      case Op::mod:
        if (b == 0.0) return fail(kDivisionByZero);
        out = python_mod(a, b);
        return true;
      case Op::pow:
        // The limit is checked on the evaluated exponent before anything is raised.
        if (rules_.exponent_limit && std::fabs(b) > 10) return fail(kProfileExponentTooLarge);
        switch (python_pow(a, b, out)) {
          case PowStatus::ok: return true;
          case PowStatus::zero_to_negative: return fail(kZeroNegativePower);
          case PowStatus::negative_fractional: return fail(kNegativeFractionalPower);
          case PowStatus::overflow: return fail(kPowerTooLarge);
        }
        return false;
      default: return false;
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string_view m) {
    error_ = m;
    return false;
  }

  bool call(const Node& n, double& out) {
    // Up to eight arguments stay on the stack; only longer lists allocate.
    std::array<double, 8> small{};
    std::vector<double> big;
    double* argv = small.data();
    if (n.arg_count > static_cast<int>(small.size())) {
      big.resize(static_cast<std::size_t>(n.arg_count));
      argv = big.data();
    }
    // Arguments are evaluated before their number is checked, so abs(1 / 0, 2) reports the
    // division by zero.
    for (int i = 0; i < n.arg_count; ++i) {
      if (!eval(p_.args()[static_cast<std::size_t>(n.arg_begin + i)], argv[i])) return false;
    }
    const int argc = n.arg_count;
    auto wrong_count = [&] { return fail(std::string(kArgumentCount) + std::string(function_name(n.fn))); };
    switch (n.fn) {
      case Fn::abs_:
        if (argc != 1) return wrong_count();
        out = std::fabs(argv[0]);
        return true;
      case Fn::min_:
      case Fn::max_: {
        // One argument is refused: Python's min and max take a single argument as a sequence,
        // which does not exist here.
        if (argc < 2) return wrong_count();
        // As Python: the first of equal values wins, and a NaN is kept only when it comes first.
        double r = argv[0];
        for (int i = 1; i < argc; ++i) {
          if (n.fn == Fn::min_ ? argv[i] < r : argv[i] > r) r = argv[i];
        }
        out = r;
        return true;
      }
      case Fn::round_: {
        if (argc == 1) {
          const auto r = round_half_even(argv[0]);
          if (!r) return fail(kRoundNotFinite);
          out = *r;
          return true;
        }
        if (argc != 2) return wrong_count();
        const double digits = argv[1];
        if (!std::isfinite(digits) || digits != std::floor(digits)) return fail(kRoundDigits);
        // Keeps the conversion to an integer defined for huge values. The result is unaffected,
        // because round_half_even has a fixed answer far inside these bounds.
        const double clipped = std::clamp(digits, -1e15, 1e15);
        const auto r = round_half_even(argv[0], static_cast<long long>(clipped));
        // Happens when rounding up leaves the range of a double: round(1.7e308, -308) would be
        // 2e308.
        if (!r) return fail(kRoundTooLarge);
        out = *r;
        return true;
      }
      case Fn::sqrt_:
        if (argc != 1) return wrong_count();
        if (argv[0] < 0) return fail(kSqrtNegative);
        out = std::sqrt(argv[0]);
        return true;
    }
    return false;
  }

  const Parser& p_;
  const EngineRules& rules_;
  std::string error_;
};

FormulaResult failure(std::string message) {
  FormulaResult r;
  r.error = std::move(message);
  return r;
}

FormulaResult run_engine(std::string_view expression, const FormulaValues& values, const EngineRules& rules) {
  // A text has at most as many characters as bytes, so the slower count runs only when the byte
  // length is above the limit. The limit itself is in characters.
  if (expression.size() > kFormulaMaxLength && code_point_count(expression, expression.size()) > kFormulaMaxLength)
    return failure(std::string(kFormulaTooLong));
  std::vector<Placeholder> holders;
  std::string error;
  // Runs before parsing, so a missing code is reported even when the syntax is wrong as well.
  if (!bind_placeholders(expression, values, holders, error)) return failure(std::move(error));
  Parser parser(expression, holders, values, rules);
  const int root = parser.parse();
  if (root < 0) return failure(parser.error());
  Evaluator ev(parser, rules);
  double v = 0.0;
  if (!ev.eval(root, v)) return failure(ev.error());
  // Only the final value has to be finite. An infinity on the way may vanish again, as in
  // min(1e999, 5), which gives 5.
  if (!std::isfinite(v)) return failure(std::string(rules.not_finite));
  FormulaResult r;
  r.ok = true;
  r.value = v;
  return r;
}

// Whole-number reading of a stored decimals value; nullopt when it is not one.
// `empty` is set for "" (a text with nothing in it).
std::optional<long long> whole_number(const ojson& v, bool& empty) {
  empty = false;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      // A value above the signed range is held at the maximum instead of turning negative, so the
      // callers' clamp takes it to their upper bound.
      const auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                 ? std::numeric_limits<long long>::max()
                 : static_cast<long long>(u);
    }
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2.0 counts as the whole number 2, while 2.5 is none. The clamp in the next step keeps the
    // conversion defined for huge values.
    if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
    return static_cast<long long>(std::clamp(d, -1e15, 1e15));
  }
  if (v.is_string()) {
    const std::string_view s = trim_view(v.get_ref<const std::string&>());
    if (s.empty()) {
      empty = true;
      return std::nullopt;
    }
    std::size_t i = s.front() == '+' || s.front() == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    // The text is known to be digits with an optional sign here, so a failed parse is taken as out
    // of range, and the sign picks the end to hold it at.
    if (const auto n = parse_int(s)) return n;
    return s.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  return std::nullopt;
}

// Null and a missing field both give nullptr, which the two settings read as 2 decimals. The
// pointer leads into the record and lives no longer than it.
const ojson* decimals_of(const ojson& record) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find("decimals");
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations

FormulaResult profile_safe_formula(std::string_view expression, const FormulaValues& values) {
  return run_engine(expression, values, kEngineA);
}

FormulaResult safe_formula(std::string_view expression, const FormulaValues& values) {
  return run_engine(expression, values, kEngineB);
}

std::string normalize_formula_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if (is_space(cp)) {
      // A blank is noted only once something precedes it and written only before the next
      // character, so outer blanks go and inner runs shrink to one: "  mch   calc " gives "MCH
      // CALC".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    if (cp < 0x80) {
      out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 32) : static_cast<char>(cp));
    } else {
      append_utf8(out, utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
    }
  }
  return out;
}

// Takes the first number found anywhere in the text, with a point or a comma before the decimals:
// "< 5,2 mg" gives 5.2. A sign counts only directly before a digit, so "- 5" gives 5. Exponents
// are not read: "1e5" gives 1.
std::optional<double> formula_numeric(std::string_view text) {
  auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t start = i;
    bool negative = false;
    if ((text[i] == '-' || text[i] == '+') && digit(i + 1)) {
      negative = text[i] == '-';
      start = i + 1;
    } else if (!digit(i)) {
      continue;
    }
    std::size_t end = start;
    while (digit(end)) ++end;
    const std::size_t int_end = end;
    if (end < text.size() && (text[end] == '.' || text[end] == ',') && digit(end + 1)) {
      ++end;
      while (digit(end)) ++end;
    }
    std::string lit;
    lit.reserve(end - start + 1);
    if (negative) lit.push_back('-');
    lit.append(text.substr(start, end - start));
    // from_chars accepts a point only. The place is counted from the end because a minus may stand
    // in front: in "-5,25" the size is 5 and the tail 3 long, so index 2 is replaced.
    if (int_end < end) lit[lit.size() - (end - int_end)] = '.';
    double v = 0.0;
    const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (res.ec == std::errc()) return v;
    // Out of range: too small reads as zero; too large is no usable number.
    const bool int_zero = text.substr(start, int_end - start).find_first_not_of('0') == std::string_view::npos;
    if (int_zero) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> formula_numeric(const ojson& value) {
  if (value.is_string()) return formula_numeric(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_number()) {
    const double d = value.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  // The JSON text is searched like any other, so [7, 8] gives 7; in an object a digit inside a key
  // can be found first.
  if (value.is_array() || value.is_object()) return formula_numeric(std::string_view(value.dump()));
  return std::nullopt;  // null, true, false
}

std::optional<int> profile_decimals_setting(const ojson& formula_record) {
  const ojson* stored = decimals_of(formula_record);
  if (!stored) return 2;
  bool empty = false;
  const auto n = whole_number(*stored, empty);
  if (empty) return 2;
  if (!n) return std::nullopt;
  // A stored 0 reads like an unset value here, unlike in workspace_decimals_setting. Values above
  // 6 come back as 6, and nullopt is left for something that is no whole number.
  if (*n == 0) return 2;
  return static_cast<int>(std::clamp<long long>(*n, 0, 6));
}

std::optional<int> workspace_decimals_setting(const ojson& definition_record) {
  const ojson* stored = decimals_of(definition_record);
  if (!stored) return 2;
  bool empty = false;
  const auto n = whole_number(*stored, empty);
  // An empty text is not told apart here: it gives nullopt, where the profile setting gives 2. A
  // stored 0 stays 0, and 12 becomes 8.
  if (!n) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(*n, 0, 8));
}

std::string format_decimals(double value, int decimals) {
  if (!std::isfinite(value)) return {};
  decimals = std::max(decimals, 0);
  ExactDecimal d = exact_decimal(value);
  round_digits(d, decimals);
  // digits now hold value * 10^decimals.
  std::string out;
  // The sign is that of the value before rounding, so -0.001 with two decimals prints as "-0.00",
  // as Python's formatting does.
  if (d.negative) out.push_back('-');
  const std::size_t n = d.digits.size();
  const std::size_t dec = static_cast<std::size_t>(decimals);
  // Splits the digits by counting from the right: 3.14159 with two decimals leaves "314", so the
  // whole part is "3" and the last two digits follow the point.
  std::string_view whole = std::string_view(d.digits).substr(0, n > dec ? n - dec : 0);
  const auto nz = whole.find_first_not_of('0');
  whole = nz == std::string_view::npos ? std::string_view("0") : whole.substr(nz);
  out.append(whole);
  if (dec > 0) {
    out.push_back('.');
    if (n < dec) out.append(dec - n, '0');
    out.append(std::string_view(d.digits).substr(n > dec ? n - dec : 0));
  }
  return out;
}

std::optional<double> round_half_even(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double r = std::round(x);
  // std::round sends halves away from zero, so a tie is redone on half the value: 2.5 first gives
  // 3, then 2 * round(1.25) = 2. For 3.5 both ways give 4.
  if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r == 0.0 ? 0.0 : r;  // Python gives a whole number here, which has no negative zero
}

std::optional<double> round_half_even(double x, long long digits) {
  if (!std::isfinite(x)) return x;  // nans and infinities round to themselves
  // Beyond these counts every double rounds to itself, or to a zero of its sign.
  if (digits > 323) return x;
  if (digits < -308) return 0.0 * x;
  ExactDecimal d = exact_decimal(x);
  // The two bounds above also keep this narrowing to int exact.
  round_digits(d, static_cast<int>(digits));
  std::string text;
  text.reserve(d.digits.size() + 12);
  if (d.negative) text.push_back('-');
  text += d.digits;
  text += 'e';
  // The digits are read back with an exponent, so from_chars picks the nearest double in one step
  // and no multiplication by a power of ten adds an error: 1234.5 with digits -2 becomes "12e2",
  // that is 1200.
  text += std::to_string(-digits);
  double v = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc()) return v;
  // Results are multiples of 10^-323 at the finest, so only overflow is out of range.
  return std::nullopt;
}

}  // namespace vx
