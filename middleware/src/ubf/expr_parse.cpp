// Bboolco: expression text to tree, by recursive descent. Precedence, loosest
// first: ||, &&, == != %% !%, < <= > >=, + -, * / %, unary - ! ~; binary
// operators group from the left.
#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "berror.hpp"
#include "convert.hpp"
#include "expr.hpp"
#include "fieldtable.hpp"

namespace kvt::ubf::expr {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// How patterns are read: POSIX extended syntax over the value's bytes, the
// whole value matched, leftmost-longest as POSIX defines it.
re2::RE2::Options PatternOptions() {
  re2::RE2::Options o;
  o.set_posix_syntax(true);
  o.set_longest_match(true);
  o.set_one_line(true);  // ^ and $ only at the ends of the value, never at a newline
  o.set_dot_nl(true);    // "." matches a newline too
  o.set_encoding(re2::RE2::Options::EncodingLatin1);  // bytes, not UTF-8 sequences
  o.set_max_mem(kRegexMemory);
  o.set_log_errors(false);  // a bad pattern is the caller's error, not a line on stderr
  return o;
}

// Whether a bracket expression of p holds a collating element ("[[.a.]]") or
// an equivalence class ("[[=a=]]"). The engine would take their characters as
// plain members, so the pattern would quietly match other text than it says.
bool HasCollation(const std::string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '[') continue;
    // "]" right after "[" or "[^" is a member, not the end.
    size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j < p.size() && p[j] == ']') ++j;
    for (; j < p.size() && p[j] != ']'; ++j) {
      if (p[j] == '\\') {
        ++j;
      } else if (p[j] == '[' && j + 1 < p.size()) {
        if (p[j + 1] == '.' || p[j + 1] == '=') return true;
        if (p[j + 1] == ':') {
          size_t close = p.find(":]", j + 2);
          if (close == std::string::npos) return false;
          j = close + 1;
        }
      }
    }
    i = j;
  }
  return false;
}

class Parser {
 public:
  Parser(const char* text, Tree* tree) : p_(text), tree_(tree) {}

  // 0 with the tree built, or the Berror number.
  int Parse() {
    int root = Or();
    if (err_ == 0) {
      Skip();
      if (*p_ != '\0') err_ = BSYNTAX;
    }
    tree_->root = root;
    return err_;
  }

 private:
  void Skip() {
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
  }

  // Takes the operator tok when it comes next (and is not the start of a longer one).
  bool Accept(const char* tok) {
    Skip();
    size_t n = std::strlen(tok);
    if (std::strncmp(p_, tok, n) != 0) return false;
    // "<" is not "<=", "!" is not "!=" or "!%", "%" is not "%%", "&" never alone.
    if (n == 1 &&
        (p_[1] == '=' || (tok[0] == '%' && p_[1] == '%') || (tok[0] == '!' && p_[1] == '%'))) {
      return false;
    }
    p_ += n;
    return true;
  }

  int Fail(int err) {
    if (err_ == 0) err_ = err;
    return -1;
  }

  int Add(Node n) {
    if (n.left >= 0) n.depth = std::max(n.depth, tree_->nodes[n.left].depth + 1);
    if (n.right >= 0) n.depth = std::max(n.depth, tree_->nodes[n.right].depth + 1);
    if (n.depth > kMaxDepth) return Fail(BLIMIT);
    tree_->nodes.push_back(std::move(n));
    return static_cast<int>(tree_->nodes.size() - 1);
  }

  int Binary(Op op, int l, int r) {
    if (err_ != 0) return -1;
    Node n{};
    n.op = op;
    n.left = l;
    n.right = r;
    return Add(std::move(n));
  }

  // One level of left-associative binary operators.
  template <typename Next>
  int Level(Next next, std::initializer_list<std::pair<const char*, Op>> ops) {
    int l = (this->*next)();
    while (err_ == 0) {
      bool found = false;
      for (auto [tok, op] : ops) {
        if (Accept(tok)) {
          int r = (this->*next)();
          if (err_ == 0 && (op == Op::kMatch || op == Op::kNoMatch)) r = Pattern(r);
          l = Binary(op, l, r);
          found = true;
          break;
        }
      }
      if (!found) break;
    }
    return err_ == 0 ? l : -1;
  }

  int Or() { return Level(&Parser::And, {{"||", Op::kOr}}); }
  int And() { return Level(&Parser::Equality, {{"&&", Op::kAnd}}); }
  int Equality() {
    return Level(&Parser::Relation,
                 {{"==", Op::kEq}, {"!=", Op::kNe}, {"%%", Op::kMatch}, {"!%", Op::kNoMatch}});
  }
  int Relation() {
    return Level(&Parser::Sum, {{"<=", Op::kLe}, {">=", Op::kGe}, {"<", Op::kLt}, {">", Op::kGt}});
  }
  int Sum() { return Level(&Parser::Product, {{"+", Op::kAdd}, {"-", Op::kSub}}); }
  int Product() {
    return Level(&Parser::Unary, {{"*", Op::kMul}, {"/", Op::kDiv}, {"%", Op::kMod}});
  }

  int Unary() {
    if (++nesting_ > kMaxNesting) return Fail(BLIMIT);
    int result;
    Op op;
    if (Accept("-")) {
      op = Op::kNeg;
    } else if (Accept("!")) {
      op = Op::kNot;
    } else if (Accept("~")) {
      op = Op::kBitNot;
    } else {
      result = Primary();
      --nesting_;
      return result;
    }
    int operand = Unary();
    --nesting_;
    if (err_ != 0) return -1;
    Node n{};
    n.op = op;
    n.left = operand;
    return Add(std::move(n));
  }

  // The right operand of %% and !%: a string literal, compiled here.
  int Pattern(int r) {
    Node& n = tree_->nodes[r];
    if (n.op != Op::kString) return Fail(BSYNTAX);
    if (tree_->regexes.size() >= static_cast<size_t>(kMaxPatterns)) return Fail(BLIMIT);
    // Back-references, which would take matching beyond linear time, are
    // refused by the engine as bad escapes.
    if (HasCollation(n.text)) return Fail(BSYNTAX);
    auto re = std::make_unique<const re2::RE2>(n.text, PatternOptions());
    switch (re->error_code()) {
      case re2::RE2::NoError: break;
      case re2::RE2::ErrorRepeatSize:
      case re2::RE2::ErrorPatternTooLarge: return Fail(BLIMIT);
      default: return Fail(BSYNTAX);
    }
    if (re->ProgramSize() > kMaxRegexProgram) return Fail(BLIMIT);
    n.regex = static_cast<int>(tree_->regexes.size());
    tree_->regexes.push_back(std::move(re));
    return r;
  }

  int Primary() {
    Skip();
    Node n{};
    if (*p_ == '(') {
      ++p_;
      int inner = Or();
      if (err_ == 0 && !Accept(")")) return Fail(BSYNTAX);
      return inner;
    }
    if (*p_ == '\'') return StringLiteral();
    if (IsDigit(*p_) || (*p_ == '.' && IsDigit(p_[1]))) return Number();
    if (!IsIdentStart(*p_)) return Fail(BSYNTAX);
    const char* start = p_;
    while (IsIdentChar(*p_)) ++p_;
    n.text.assign(start, p_);
    if (Accept("(")) {
      if (!Accept(")")) return Fail(BSYNTAX);
      n.op = Op::kCall;
      n.func = LookupFunction(n.text);
      if (n.func == nullptr) return Fail(BBADNAME);
      return Add(std::move(n));
    }
    n.op = Op::kField;
    n.field = Bfldid(n.text.c_str());
    if (n.field == BBADFLDID) return Fail(BBADNAME);
    if (Accept("[")) {
      Skip();
      const char* digits = p_;
      while (IsDigit(*p_)) ++p_;
      int64_t occ;
      if (!ParseInt64(std::string_view(digits, p_ - digits), &occ) || occ > INT32_MAX ||
          !Accept("]")) {
        return Fail(BSYNTAX);
      }
      n.occ = static_cast<BFLDOCC>(occ);
    }
    return Add(std::move(n));
  }

  int StringLiteral() {
    Node n{};
    n.op = Op::kString;
    ++p_;
    // \' and \\ stand for ' and \; any other backslash stays, for patterns.
    while (*p_ != '\'') {
      if (*p_ == '\0') return Fail(BSYNTAX);
      if (*p_ == '\\' && (p_[1] == '\'' || p_[1] == '\\')) ++p_;
      n.text += *p_++;
    }
    ++p_;
    return Add(std::move(n));
  }

  int Number() {
    const char* start = p_;
    bool is_float = false;
    while (IsDigit(*p_)) ++p_;
    if (*p_ == '.') {
      is_float = true;
      ++p_;
      while (IsDigit(*p_)) ++p_;
    }
    if (*p_ == 'e' || *p_ == 'E') {
      const char* e = p_ + 1;
      if (*e == '+' || *e == '-') ++e;
      if (IsDigit(*e)) {
        is_float = true;
        p_ = e;
        while (IsDigit(*p_)) ++p_;
      }
    }
    if (IsIdentChar(*p_) || *p_ == '.') return Fail(BSYNTAX);
    std::string_view digits(start, p_ - start);
    Node n{};
    if (is_float) {
      n.op = Op::kFloat;
      if (!ParseDouble(digits, &n.d)) return Fail(BSYNTAX);
    } else {
      n.op = Op::kInt;
      if (!ParseInt64(digits, &n.i)) return Fail(BSYNTAX);
    }
    return Add(std::move(n));
  }

  const char* p_;
  Tree* tree_;
  int err_ = 0;
  int nesting_ = 0;
};

}  // namespace
}  // namespace kvt::ubf::expr

using namespace kvt::ubf;
using namespace kvt::ubf::expr;

extern "C" char* Bboolco(const char* text) try {
  if (text == nullptr) return Fail(BEINVAL), nullptr;
  if (strnlen(text, kMaxText + 1) > kMaxText) return Fail(BLIMIT), nullptr;
  auto tree = std::make_unique<Tree>();
  if (int err = Parser(text, tree.get()).Parse()) return Fail(err), nullptr;
  return reinterpret_cast<char*>(tree.release());
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC), nullptr;
}
