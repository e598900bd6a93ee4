/*
 * Runs two formula evaluators over the same texts and values and pins down where they agree and
 * where they differ: profile_safe_formula is engine A in the tables, safe_formula is engine B. A
 * table row holds a formula and one expectation per engine; run_table evaluates both, and check
 * compares the outcome down to the sign of zero. The expected numbers follow Python's float rules,
 * so some rows look odd to a C++ reader. Further tests cover length and nesting limits, random
 * input, reading a number out of a result text, and how many decimals are shown.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "patients/formulas.hpp"

using namespace vx;

namespace {

// What one engine gives for a formula: a number, a fixed message, or some failure whose
// wording is ours (the prefix, when given, must start it).
struct Expect {
  // The kind decides which field counts: number for a value, text as the whole error for a
  // message, and text as the start of the error for a failure.
  enum Kind { value, message, fails } kind;
  double number = 0.0;
  std::string text;
};
// The sign of zero is part of the expectation: V(0) and V(-0.0) are different results.
Expect V(double v) { return {Expect::value, v, {}}; }
Expect M(std::string_view m) { return {Expect::message, 0.0, std::string(m)}; }
// Without a prefix any error text will do, because each text starts with the empty one.
Expect F(std::string prefix = {}) { return {Expect::fails, 0.0, std::move(prefix)}; }

const std::string kRefA(kProfileFormulaRefused);
const std::string kRefB(kWorkspaceFormulaRefused);

// The ASSERT lines leave only this helper, so after a failed row run_table still goes on to the
// next one.
void check(const char* engine, const std::string& formula, const FormulaResult& r, const Expect& e) {
  SCOPED_TRACE(std::string(engine) + ": " + formula);
  // Holds for each row whatever is expected: success means a finite value and no error text,
  // failure means an error text and the value 0.0.
  if (r.ok) {
    EXPECT_TRUE(std::isfinite(r.value));
    EXPECT_TRUE(r.error.empty());
  } else {
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.value, 0.0);
  }
  switch (e.kind) {
    case Expect::value:
      ASSERT_TRUE(r.ok) << r.error;
      // An exact comparison with no tolerance. Since 0.0 == -0.0 is true, the sign needs its own
      // check on the next line.
      EXPECT_EQ(r.value, e.number);
      EXPECT_EQ(std::signbit(r.value), std::signbit(e.number));
      break;
    case Expect::message:
      ASSERT_FALSE(r.ok) << r.value;
      EXPECT_EQ(r.error, e.text);
      break;
    case Expect::fails:
      ASSERT_FALSE(r.ok) << r.value;
      // Searching backwards from position 0 can match only at the start, so this is a "starts
      // with" test.
      EXPECT_EQ(r.error.rfind(e.text, 0), 0u) << r.error;
      // Arithmetic and syntax failures are not the fixed refusals or the non-finite messages.
      EXPECT_NE(r.error, kRefA);
      EXPECT_NE(r.error, kRefB);
      EXPECT_NE(r.error, kProfileFormulaNotFinite);
      EXPECT_NE(r.error, kWorkspaceFormulaNotFinite);
      break;
  }
}

struct Row {
  std::string formula;
  Expect a;  // engine A
  Expect b;  // engine B
};

// Both engines get the same values, and the engine's letter goes into the trace to tell two
// failures of one formula apart.
void run_table(const std::vector<Row>& rows, const FormulaValues& values) {
  for (const auto& row : rows) {
    check("A", row.formula, profile_safe_formula(row.formula, values), row.a);
    check("B", row.formula, safe_formula(row.formula, values), row.b);
  }
}

// MCH CALC and RDW-CV contain characters that a bare name cannot have. Braces take such codes as
// written, while engine A also knows them as MCH_CALC and RDW_CV. NEG is there for signs and
// powers, ZERO for division.
const FormulaValues kBlood{{"HGB", 150}, {"RBC", 5}, {"ZERO", 0}, {"MCH CALC", 7}, {"RDW-CV", 12.5}, {"NEG", -2}};

}  // namespace

// A power binds tighter than a minus on its left but takes one on its right: -2 ** 2 is -4 and 2
// ** -1 is 0.5. Powers group from the right, so 2 ** 3 ** 2 is 2 ** 9 = 512.
TEST(FormulaEngines, ArithmeticFollowsPythonFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  (void)inf;
  // The remainder takes the sign of the divisor, unlike fmod in C++: -7 % 3 is 2, 7 % -3 is -2,
  // and 6 % -3 is minus zero. A literal too small for a double becomes 0, so 1 / 1e-400 fails as a
  // division by zero, while a literal too large becomes infinite and is refused only if the final
  // result is still not finite.
  run_table(
      {
          {"{ hgb } / {rbc}", V(30), V(30)},
          {"({HGB} * 3) / ({RBC} * 100)", V(0.9), V(0.9)},
          {"1 + 2 * 3", V(7), V(7)},
          {"(1 + 2) * 3", V(9), V(9)},
          {"1 - 2 - 3", V(-4), V(-4)},
          {"8 / 2 / 2", V(2), V(2)},
          {"2 * 3 % 4", V(2), V(2)},
          {"7 / 2", V(3.5), V(3.5)},
          {"-2 ** 2", V(-4), V(-4)},
          {"(-2) ** 2", V(4), V(4)},
          {"2 ** 3 ** 2", V(512), V(512)},
          {"2 ** -1", V(0.5), V(0.5)},
          {"-2 ** -2", V(-0.25), V(-0.25)},
          {"2 ** --1", V(2), V(2)},
          {"0 ** 0", V(1), V(1)},
          {"(-8) ** (1 / 3)", F(), F()},
          {"(-2) ** 3", V(-8), V(-8)},
          {"0 ** -1", F(), F()},
          {"-7 % 3", V(2), V(2)},
          {"7 % -3", V(-2), V(-2)},
          {"7.5 % 2", V(1.5), V(1.5)},
          {"-6 % 3", V(0), V(0)},
          {"6 % -3", V(-0.0), V(-0.0)},
          {"-1 % 1e308", V(1e308), V(1e308)},
          {"5 % 0", F(), F()},
          {"{HGB} / {ZERO}", F(), F()},
          {"1 / -0.0", F(), F()},
          {"--3", V(3), V(3)},
          {"-+-3", V(3), V(3)},
          {"+3", V(3), V(3)},
          {"- 0", V(-0.0), V(-0.0)},
          {".5 + 5.", V(5.5), V(5.5)},
          {"1e3 + 2.5E-2", V(1000.025), V(1000.025)},
          {"007", V(7), V(7)},
          {"1e400", M(kProfileFormulaNotFinite), M(kWorkspaceFormulaNotFinite)},
          {"1 / 1e400", V(0), V(0)},
          {"1e-400", V(0), V(0)},
          {"1 / 1e-400", F(), F()},
          {"1e308 * 10", M(kProfileFormulaNotFinite), M(kWorkspaceFormulaNotFinite)},
          {"1e308 * 10 - 1e308 * 10", M(kProfileFormulaNotFinite), M(kWorkspaceFormulaNotFinite)},
          {"1 / (1e308 * 10)", V(0), V(0)},  // an infinite intermediate is not checked
          {"0.1 + 0.2", V(0.1 + 0.2), V(0.1 + 0.2)},
          {"  {HGB}\t+ 1 ", V(151), V(151)},
      },
      kBlood);
}

// Engine A refuses an exponent beyond 10 in either direction, fractions included, so 10.5 is
// already too much. Engine B has no such limit and calculates 2 ** 11 = 2048.
TEST(FormulaEngines, PowerLimitAndRange) {
  // Two kinds of overflow are told apart. A finite base that overflows, as in 1e300 ** 2, is an
  // arithmetic failure. A base that is already infinite gives infinity without an error, and the
  // check of the final result then reports it as not finite.
  run_table(
      {
          {"2 ** 10", V(1024), V(1024)},
          {"2 ** 11", M(kProfileExponentTooLarge), V(2048)},
          {"2 ** -10", V(1.0 / 1024), V(1.0 / 1024)},
          {"2 ** -11", M(kProfileExponentTooLarge), V(1.0 / 2048)},
          {"2 ** 10.5", M(kProfileExponentTooLarge), V(std::pow(2.0, 10.5))},
          // The exponent is checked before the power is tried.
          {"0 ** -11", M(kProfileExponentTooLarge), F()},
          {"(-8) ** 10.5", M(kProfileExponentTooLarge), F()},
          {"1 ** (1e308 * 10)", M(kProfileExponentTooLarge), V(1)},
          {"10 ** 400", M(kProfileExponentTooLarge), F()},
          {"1e300 ** 2", F(), F()},
          {"(-1e300) ** 3", F(), F()},
          {"(1e308 * 10) ** 2", M(kProfileFormulaNotFinite), M(kWorkspaceFormulaNotFinite)},
          {"(1e308 * 10) ** -1", V(0), V(0)},
          {"0.1 ** 400", M(kProfileExponentTooLarge), V(0)},  // underflow is not an error
          {"{NEG} ** 2", V(4), V(4)},                         // bound as a number, not pasted
      },
      kBlood);
}

// min and max need at least two arguments and keep the first unless a later one is strictly
// better. With not-a-number first, min returns it and the result is refused; with 1 first, 1
// stays. For the same reason min(0.0, -0.0) is plain 0.0. Only engine B knows sqrt; for A the name
// itself is refused.
TEST(FormulaEngines, Functions) {
  // Exact halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. With a digit count the
  // stored binary value decides: 2.675 lies slightly below its decimal form and gives 2.67.
  // Negative counts round left of the point, so 1350 with -2 gives 1400. With one argument the
  // result is a whole number and loses a minus zero; with two it keeps it.
  run_table(
      {
          {"abs(-3)", V(3), V(3)},
          {"abs(1, 2)", F(), F()},
          {"abs()", F(), F()},
          {"min(4, 5)", V(4), V(4)},
          {"max(4, 6, 5)", V(6), V(6)},
          {"min(1, 2,)", V(1), V(1)},
          {"min(5)", F(), F()},
          {"max()", F(), F()},
          {"min(1e308 * 10 - 1e308 * 10, 1)", M(kProfileFormulaNotFinite), M(kWorkspaceFormulaNotFinite)},
          {"min(1, 1e308 * 10 - 1e308 * 10)", V(1), V(1)},
          {"min(0.0, -0.0)", V(0.0), V(0.0)},
          {"round(2.5)", V(2), V(2)},
          {"round(3.5)", V(4), V(4)},
          {"round(-2.5)", V(-2), V(-2)},
          {"round(0.5)", V(0), V(0)},
          {"round(-0.5)", V(0.0), V(0.0)},
          {"-round(-0.4)", V(-0.0), V(-0.0)},
          {"round(2.4999999999999996)", V(2), V(2)},
          {"round(4503599627370497)", V(4503599627370497.0), V(4503599627370497.0)},
          {"round(1e308 * 10)", F(), F()},
          {"round(2.675, 2)", V(2.67), V(2.67)},
          {"round(0.125, 2)", V(0.12), V(0.12)},
          {"round(0.375, 2)", V(0.38), V(0.38)},
          {"round(1.005, 2)", V(1.0), V(1.0)},
          {"round(-2.675, 2)", V(-2.67), V(-2.67)},
          {"round(-0.001, 2)", V(-0.0), V(-0.0)},
          {"round(1250, -2)", V(1200), V(1200)},
          {"round(1350, -2)", V(1400), V(1400)},
          {"round(50, -2)", V(0), V(0)},
          {"round(51, -2)", V(100), V(100)},
          {"round(9999.5, 0)", V(10000), V(10000)},
          {"round(1.5, 400)", V(1.5), V(1.5)},
          {"round(-123.4, -400)", V(-0.0), V(-0.0)},
          {"round(5e-324, 323)", V(0), V(0)},
          {"round(7.4e-323, 323)", V(7e-323), V(7e-323)},
          {"round(1.7976931348623157e308, -308)", F(), F()},
          {"round(2.5, 0.5)", F(), F()},
          {"round(1, 2, 3)", F(), F()},
          {"sqrt(16)", M(kRefA), V(4)},
          {"sqrt(-1)", M(kRefA), F()},
          {"sqrt(-0.0)", M(kRefA), V(-0.0)},
          {"sqrt(16, 2)", M(kRefA), F()},
          {"abs(1 / 0)", F(), F()},  // arguments are evaluated before the call
      },
      kBlood);
}

// A refusal and a syntax error are different answers. Forms that are recognised but not allowed,
// such as comparisons, strings, lists and attributes, get the engine's fixed refusal; text that
// cannot be read gets the syntax message.
TEST(FormulaEngines, RefusalsAndSyntaxErrors) {
  // Only engine B has a separate message for keyword arguments, and only for a function it allows:
  // foo(x=1) gets the general refusal.
  const Expect kw = M(kWorkspaceKeywordRefused);
  // Bare names work in engine A alone and must match in case: HGB / RBC gives 30, hgb / rbc is
  // refused. Engine B accepts codes only in braces.
  run_table(
      {
          {"HGB / RBC", V(30), M(kRefB)},
          {"hgb / rbc", M(kRefA), M(kRefB)},
          {"RDW_CV * 2", V(25), M(kRefB)},
          {"MCH_CALC", V(7), M(kRefB)},
          {"abs(x=1)", M(kRefA), kw},
          {"max(1, y=2)", M(kRefA), kw},
          {"foo(x=1)", M(kRefA), M(kRefB)},
          {"ABS(1)", M(kRefA), M(kRefB)},
          {"HGB(1)", M(kRefA), M(kRefB)},
          {"abs", M(kRefA), M(kRefB)},
          {"abs(1)(2)", M(kRefA), M(kRefB)},
          {"(abs)(1)", M(kRefA), M(kRefB)},
          {"{HGB} > 1", M(kRefA), M(kRefB)},
          {"{HGB} == 1", M(kRefA), M(kRefB)},
          {"{HGB} != 1", M(kRefA), M(kRefB)},
          {"{HGB} <= 1", M(kRefA), M(kRefB)},
          {"{HGB} // 2", M(kRefA), M(kRefB)},
          {"1 & 2", M(kRefA), M(kRefB)},
          {"1 | 2", M(kRefA), M(kRefB)},
          {"1 ^ 2", M(kRefA), M(kRefB)},
          {"~1", M(kRefA), M(kRefB)},
          {"1 << 2", M(kRefA), M(kRefB)},
          {"1 and 2", M(kRefA), M(kRefB)},
          {"not 1", M(kRefA), M(kRefB)},
          {"1 if 1 else 2", M(kRefA), M(kRefB)},
          {"lambda: 1", M(kRefA), M(kRefB)},
          {"'HGB'", M(kRefA), M(kRefB)},
          {"\"1\"", M(kRefA), M(kRefB)},
          {"[1, 2]", M(kRefA), M(kRefB)},
          {"(1, 2)", M(kRefA), M(kRefB)},
          {"1, 2", M(kRefA), M(kRefB)},
          {"HGB[0]", M(kRefA), M(kRefB)},
          {"{HGB}.real", M(kRefA), M(kRefB)},
          {"HGB.real", M(kRefA), M(kRefB)},
          {"__import__('os').system('x')", M(kRefA), M(kRefB)},
          {"exec(1)", M(kRefA), M(kRefB)},
          {"True", M(kRefA), M(kRefB)},
          {"{}", M(kRefA), M(kRefB)},
          {"{{HGB}}", M(kRefA), M(kRefB)},
          {"x := 1", M(kRefA), M(kRefB)},
          {"1 @ 2", M(kRefA), M(kRefB)},
          // Refused names are reported before any arithmetic runs.
          {"1 / 0 + foo", M(kRefA), M(kRefB)},
          // Malformed text.
          {"", F("Formula"), F("Formula")},
          {"   ", F("Formula"), F("Formula")},
          {"1 +", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"(1 + 2", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"1 + 2)", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"* 2", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"2 * * 3", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"2 3", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"2HGB", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"1e", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"1.5.2", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"1_000", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"0x10", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"abs(1 2)", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"min(1,,2)", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"1 $ 2", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"2 \u00d7 3", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          // "#" is not a comment: the rest of the formula must not be dropped silently.
          {"HGB # * 2", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"abs(x=)", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
      },
      kBlood);
}

TEST(FormulaEngines, SyntaxErrorNamesTheCharacter) {
  // Positions count characters, not bytes.
  const auto r = safe_formula("\u00d7\u00d7 1 $", FormulaValues{});
  // The first unreadable character is the one reported, counted from 1, so the later "$" is not
  // mentioned.
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Formula sintaksisi xato (1-belgi)");
  const auto r2 = safe_formula("{\u0413\u0415\u041c} + 1 $", FormulaValues{{"\u0413\u0415\u041c", 1}});
  // The placeholder takes characters 1 to 5 and "$" is the 11th. Counting bytes would give 14, and
  // counting after the placeholder was replaced would give another number again.
  EXPECT_EQ(r2.error, "Formula sintaksisi xato (11-belgi)");
}

TEST(FormulaEngines, Placeholders) {
  // Several codes are themselves valid expressions or hold operators. That shows whether a value
  // is bound or text is pasted in: {2**2} * 2 must be 10 * 2 = 20, where pasting the code would
  // give 8.
  const FormulaValues odd{{"RDW-CV", 12.5}, {"LYM#", 2}, {"LYM%", 30}, {"MCH CALC", 7},           {"A'B", 3},
                          {"2**2", 10},     {"1/0", 4},  {"X(Y)", 5},  {"\u0413\u0415\u041c", 8}, {"", 9},
                          {"NEG", -2}};
  // The text in braces is trimmed, its runs of blanks become one space, a no-break space included,
  // and it is upper-cased before the lookup. Two placeholders side by side are a syntax error just
  // like "2 3", and calling one as a function is refused.
  run_table(
      {
          {"{rdw-cv}", V(12.5), V(12.5)},
          {"{LYM#} + {LYM%}", V(32), V(32)},
          {"{mch  calc}", V(7), V(7)},
          {"{ \tMch\u00a0 Calc }", V(7), V(7)},
          {"{a'b}", V(3), V(3)},
          {"{2**2} * 2", V(20), V(20)},
          {"{1/0}", V(4), V(4)},
          {"{x(y)}", V(5), V(5)},
          {"{\u0433\u0435\u043c} * 2", V(16), V(16)},  // Cyrillic code, lower-cased in the text
          {"{ }", V(9), V(9)},                         // the empty code, if a map holds one
          {"{NEG}**2", V(4), V(4)},
          {"-{NEG}", V(2), V(2)},
          {"{LYM#}{LYM%}", F("Formula sintaksisi xato"), F("Formula sintaksisi xato")},
          {"{LYM#}(1)", M(kRefA), M(kRefB)},
      },
      odd);

  // A missing code fails at once, naming it, before the text is parsed or evaluated.
  const FormulaValues hgb{{"HGB", 150}};
  // The error is the code in its normal form inside quotes, so {plt} and {Plt} are both reported
  // as 'PLT'. It wins over a refused operator, a division by zero and an unfinished formula.
  for (const std::string f : {"{HGB} / {plt}", "{HGB} > {PLT}", "1/0 + {Plt}", "{PLT} +"}) {
    EXPECT_EQ(safe_formula(f, hgb).error, "'PLT'") << f;
    EXPECT_EQ(profile_safe_formula(f, hgb).error, "'PLT'") << f;
  }
  EXPECT_EQ(safe_formula("{mch   calc}", hgb).error, "'MCH CALC'");
  // A brace without its partner makes no placeholder, so the answer is a refusal and not a missing
  // code.
  EXPECT_EQ(safe_formula("{HGB", hgb).error, kRefB);
  EXPECT_EQ(safe_formula("HGB}", hgb).error, kRefB);
}

TEST(FormulaEngines, BareNamesTakeTheFirstCodeOfAForm) {
  // LYM# and LYM% both shorten to the bare name LYM. The one added first wins, so the order in
  // which values are put in is part of the result.
  FormulaValues v{{"LYM#", 2}, {"LYM%", 30}};
  EXPECT_EQ(profile_safe_formula("LYM", v).value, 2);
  v.set("LYM#", 4);  // a known code keeps its place
  EXPECT_EQ(profile_safe_formula("LYM", v).value, 4);
  // The same two codes in the opposite order give the other value.
  EXPECT_EQ(profile_safe_formula("LYM", FormulaValues{{"LYM%", 30}, {"LYM#", 2}}).value, 30);

  // Each run of other characters turns into one underscore, and underscores at the ends are
  // dropped: "_X_" is reached as X and "A-#-B" as A_B, so X + A_B is 1 + 4 = 5. Cyrillic letters
  // are kept.
  const FormulaValues forms{{"_X_", 1}, {"1ABC", 2}, {"#", 3}, {"A-#-B", 4}, {"\u0413\u0415\u041c", 5}, {"SAFE_1", 6}};
  EXPECT_EQ(profile_safe_formula("X + A_B", forms).value, 5);
  EXPECT_EQ(profile_safe_formula("\u0413\u0415\u041c * SAFE_1", forms).value, 30);
  // The leading digit of 1ABC is not simply cut off, so ABC does not reach it. Nor does _X_ work
  // as a bare name, since only the shortened form is known.
  EXPECT_EQ(profile_safe_formula("ABC", forms).error, kRefA);
  EXPECT_EQ(profile_safe_formula("_X_", forms).error, kRefA);
}

TEST(FormulaEngines, ValuesAreNotChanged) {
  const FormulaValues v{{"HGB", 150}, {"RBC", 5}};
  // A copy taken before the calls, to compare with afterwards.
  const auto before = v.items();
  profile_safe_formula("HGB / {RBC}", v);
  safe_formula("{HGB} / {RBC}", v);
  EXPECT_EQ(v.items(), before);
}

TEST(FormulaEngines, LengthLimitCountsCharacters) {
  // One digit and 249 times "+1" make 499 characters with the sum 250. The trailing space brings
  // the text to exactly 500, the longest that is accepted.
  std::string ok = "1";
  for (int i = 0; i < 249; ++i) ok += "+1";
  ASSERT_EQ(ok.size(), 499u);
  ok += " ";
  EXPECT_EQ(safe_formula(ok, {}).value, 250);
  EXPECT_EQ(profile_safe_formula(ok, {}).value, 250);
  // The 501st character. The text would also be a syntax error, but the length is reported because
  // it is checked first.
  const std::string long_text = ok + "1";
  EXPECT_EQ(safe_formula(long_text, {}).error, kFormulaTooLong);
  EXPECT_EQ(profile_safe_formula(long_text, {}).error, kFormulaTooLong);
  // Checked before the placeholders: a missing code is not reported.
  EXPECT_EQ(safe_formula("{PLT}" + std::string(496, ' '), {}).error, kFormulaTooLong);

  // 500 two-byte characters are 1,000 bytes and still within the limit.
  const std::string cyr = "\u0413";  // one character, two bytes
  std::string code;
  // 498 letters and two braces make 500 characters in 998 bytes; the last check adds one letter
  // and goes over the limit.
  for (int i = 0; i < 498; ++i) code += cyr;
  const FormulaValues v{{code, 3}};
  const std::string f500 = "{" + code + "}";
  ASSERT_EQ(f500.size(), 998u);
  EXPECT_EQ(safe_formula(f500, v).value, 3);
  EXPECT_EQ(safe_formula("{" + code + cyr + "}", FormulaValues{{code + cyr, 3}}).error, kFormulaTooLong);
}

TEST(FormulaEngines, NestingDepthIsBounded) {
  const auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  // The limit itself is still allowed; one more pair of parentheses is refused with a message of
  // its own.
  EXPECT_EQ(safe_formula(nested(kFormulaMaxDepth), {}).value, 1);
  EXPECT_EQ(safe_formula(nested(kFormulaMaxDepth + 1), {}).error, "Formula juda murakkab");
  // The deepest text that the length limit lets through must come back as a failure and not
  // exhaust the stack.
  EXPECT_FALSE(profile_safe_formula(std::string(500, '('), {}).ok);

  std::string calls;
  // 99 nested calls around -1 take 497 characters, so this stays within the length limit and tests
  // the nesting of calls alone.
  for (int i = 0; i < 99; ++i) calls += "abs(";
  calls += "-1" + std::string(99, ')');
  EXPECT_EQ(safe_formula(calls, {}).value, 1);

  // Grows to 1 + 166 * 3 = 499 characters. Powers group from the right, so the chain nests as
  // deeply as it is long and must still be evaluated.
  std::string chain = "1";
  while (chain.size() + 3 <= 500) chain += "**1";
  EXPECT_EQ(profile_safe_formula(chain, {}).value, 1);

  // An odd number of minus signs leaves -1. A run of signs this long must not count as too deep,
  // but the same run without an operand must fail.
  EXPECT_EQ(safe_formula(std::string(499, '-') + "1", {}).value, -1);
  EXPECT_FALSE(safe_formula(std::string(500, '-'), {}).ok);
}

TEST(FormulaEngines, NeverReturnsANonFiniteValue) {
  // Random texts over the language's pieces, some nonsense among them.
  const std::vector<std::string> pieces{
      "1",      "0",  "-",  "+",     "*",      "/",     "%",   "**",   "(",    ")",      ",",      "1e308",
      "1e-308", ".5", "10", "{HGB}", "{ZERO}", "{NEG}", "HGB", "abs(", "min(", "max(",   "round(", "sqrt(",
      "x=",     " ",  "2",  "3.5",   "{",      "}",     ">",   "'",    "e",    "\u0413", "#",      "11"};
  // The fixed seed gives the same texts in each run, so a failure can be repeated. Taking the
  // remainder instead of a standard distribution keeps them equal across standard libraries too.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string f;
    const int n = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) f += pieces[rng() % pieces.size()];
    for (const auto& r : {profile_safe_formula(f, kBlood), safe_formula(f, kBlood)}) {
      if (r.ok) {
        ASSERT_TRUE(std::isfinite(r.value)) << f;
      } else {
        // A failure without a text would leave the caller with nothing to show, so it counts as an
        // error here as well.
        ASSERT_FALSE(r.error.empty()) << f;
      }
    }
  }
  // Raw bytes, invalid UTF-8 included.
  for (int i = 0; i < 5000; ++i) {
    std::string f;
    // From 0 to 39 bytes, so the empty text can come up too.
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) f.push_back(static_cast<char>(rng() % 256));
    const auto r = safe_formula(f, kBlood);
    ASSERT_TRUE(r.ok ? std::isfinite(r.value) : !r.error.empty());
  }
}

TEST(FormulaNumeric, ReadsTheFirstNumber) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // A number starts at a digit, with a sign only directly before it, and has at most one fraction
  // after a point or a comma. So ".5" gives 5, "- 3" loses its minus, "1e5" stops at 1 and
  // "1.234,5" at 1.234. Too many digits for a double give nullopt, while a value too small becomes
  // 0.
  const std::vector<Case> cases{
      {"12,5", 12.5},
      {"<5.0", 5.0},
      {"H 7.2 x10^9/L", 7.2},
      {"1e5", 1},
      {"1.234,5", 1.234},
      {"-3", -3},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+4", 4},
      {"a-5", -5},
      {"5-3", 5},
      {"--5", -5},
      {".5", 5},
      {"5.", 5},
      {"1,", 1},
      {"- 3", 3},
      {"0.10", 0.1},
      {"\u0661\u0662", std::nullopt},
      {"0." + std::string(400, '0') + "1", 0.0},
      {std::string(400, '9'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formula_numeric(c.text), c.want) << c.text;
  // A JSON text is read like plain text and a JSON number is taken as it is. Null and true are not
  // numbers, so true does not become 1.
  EXPECT_EQ(formula_numeric(ojson("12,5")), 12.5);
  EXPECT_EQ(formula_numeric(ojson(7)), 7);
  EXPECT_EQ(formula_numeric(ojson(2.5)), 2.5);
  EXPECT_EQ(formula_numeric(ojson()), std::nullopt);
  EXPECT_EQ(formula_numeric(ojson(true)), std::nullopt);
}

TEST(FormulaDecimals, StoredCountsPerEngine) {
  struct Case {
    const char* json;
    std::optional<int> profile;
    std::optional<int> workspace;
  };
  // For the profile, 0 and an empty text count as not set and give 2, and the range is 0 to 6. The
  // workspace keeps 0, gives nullopt for an empty text and allows up to 8. Integers too large for
  // an int are brought into the range instead of wrapping round. 3.0 passes as whole, but the text
  // "2.0" does not.
  const std::vector<Case> cases{
      {R"({})", 2, 2},
      {R"({"decimals": null})", 2, 2},
      {R"({"decimals": 0})", 2, 0},
      {R"({"decimals": "0"})", 2, 0},
      {R"({"decimals": ""})", 2, std::nullopt},
      {R"({"decimals": 3})", 3, 3},
      {R"({"decimals": " 4 "})", 4, 4},
      {R"({"decimals": 3.0})", 3, 3},
      {R"({"decimals": -1})", 0, 0},
      {R"({"decimals": 7})", 6, 7},
      {R"({"decimals": 12})", 6, 8},
      {R"({"decimals": 18446744073709551615})", 6, 8},
      {R"({"decimals": "-99999999999999999999"})", 0, 0},
      {R"({"decimals": 2.5})", std::nullopt, std::nullopt},
      {R"({"decimals": "2.0"})", std::nullopt, std::nullopt},
      {R"({"decimals": "x"})", std::nullopt, std::nullopt},
      {R"({"decimals": true})", std::nullopt, std::nullopt},
      {R"({"decimals": [2]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ojson rec = ojson::parse(c.json);
    EXPECT_EQ(profile_decimals_setting(rec), c.profile) << c.json;
    EXPECT_EQ(workspace_decimals_setting(rec), c.workspace) << c.json;
  }
  // The example of the profile and workspace rows: HGB 150 / RBC 5.
  const FormulaValues v{{"HGB", 150}, {"RBC", 5}};
  const double x = safe_formula("{HGB} / {RBC}", v).value;
  // The same stored 0 shows as "30.00" in a profile and as "30" in a workspace.
  EXPECT_EQ(format_decimals(x, *profile_decimals_setting(ojson::parse(R"({"decimals": 0})"))), "30.00");
  EXPECT_EQ(format_decimals(x, *workspace_decimals_setting(ojson::parse(R"({"decimals": 0})"))), "30");
  EXPECT_EQ(format_decimals(x, *workspace_decimals_setting(ojson::parse(R"({"decimals": 12})"))), "30.00000000");
}

TEST(FormulaDecimals, FixedNotationFromTheExactBinaryValue) {
  struct Case {
    double x;
    int decimals;
    const char* want;
  };
  // The exact stored value is rounded and true halves go to the even digit: 9.995 is stored
  // slightly lower and gives 9.99, while 0.125 is an exact half and gives 0.12. A negative count
  // acts as 0 and does not round to tens. The largest double needs 309 digits, so the output
  // cannot rely on a short fixed buffer.
  const std::vector<Case> cases{
      {30, 2, "30.00"},
      {2.675, 2, "2.67"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-2.5, 0, "-2"},
      {0.5, 0, "0"},
      {9.995, 2, "9.99"},
      {999.9999, 2, "1000.00"},
      {-0.001, 2, "-0.00"},
      {1.005, 2, "1.00"},
      {1e22, 1, "10000000000000000000000.0"},
      {1e-7, 8, "0.00000010"},
      {5e-324, 8, "0.00000000"},
      {0.1, 20, "0.10000000000000000555"},
      {123.456, -3, "123"},
      {1.7976931348623157e308, 0,
       "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
       "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
       "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
       "168738177180919299881250404026184124858368"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_decimals(c.x, c.decimals), c.want) << c.x;
  // Values that are not finite give an empty text, so "nan" or "inf" never reaches the reader.
  EXPECT_EQ(format_decimals(std::nan(""), 2), "");
  EXPECT_EQ(format_decimals(std::numeric_limits<double>::infinity(), 2), "");
}
