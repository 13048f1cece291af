// Bboolco: expression text to tree, by recursive descent. Precedence, loosest
// first: ||, &&, == != %% !%, < <= > >=, + -, * / %, unary - ! ~; binary
// operators group from the left.
#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "expr.hpp"
#include "fieldtable.hpp"

namespace kvt::ubf::expr {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// Estimates the work glibc's regcomp does for an extended regular expression.
// It copies what a repetition repeats ("x+" becomes "xx*", "x{n,m}" up to
// max(n, m) copies of x), and the closures it computes over stacked or nested
// repetitions ("x***", "((x*)*)*") grow just as fast. So every repetition
// counts as copying what it repeats (at least twice); patterns beyond
// kMaxRegexCost are refused.
bool RegexTooCostly(const std::string& p) {
  std::vector<double> outer;  // the sums of the enclosing groups
  double sum = 0;             // nodes of the current group so far
  double last = 0;            // nodes of the atom a repetition would apply to
  auto atom = [&](double n) {
    last = n;
    sum += n;
  };
  for (size_t i = 0; i < p.size() && sum <= kMaxRegexCost; ++i) {
    char c = p[i];
    if (c == '(') {
      outer.push_back(sum);
      sum = last = 0;
    } else if (c == ')' && !outer.empty()) {
      double group = sum + 1;
      sum = outer.back();
      outer.pop_back();
      atom(group);
    } else if (c == '[') {
      // A bracket expression is one node; "]" right after "[" or "[^" is a member.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
          size_t close = p.find(std::string(1, p[j + 1]) + "]", j + 2);
          j = close == std::string::npos ? p.size() : close + 2;
        } else {
          ++j;
        }
      }
      i = j;
      atom(1);
    } else if (c == '\\') {
      ++i;
      atom(1);
    } else if (c == '+' || c == '*' || c == '?') {
      sum += last + 1;
      last = 2 * last + 1;
    } else if (c == '{' && i + 1 < p.size() && IsDigit(p[i + 1])) {
      double bound = 0, n = 0;
      size_t j = i + 1;
      for (; j < p.size() && (IsDigit(p[j]) || p[j] == ','); ++j) {
        n = p[j] == ',' ? 0 : std::min(n * 10 + (p[j] - '0'), 1e9);
        bound = std::max(bound, n);
      }
      i = j;
      bound = std::max(bound, 2.0);
      sum += last * (bound - 1);
      last *= bound;
    } else if (c == '|') {
      sum += 1;
      last = 0;
    } else {
      atom(1);
    }
  }
  return sum > kMaxRegexCost;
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
    if (n == 1 && (p_[1] == '=' || (tok[0] == '%' && p_[1] == '%') ||
                   (tok[0] == '!' && p_[1] == '%'))) {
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
    return Level(&Parser::Relation, {{"==", Op::kEq}, {"!=", Op::kNe}, {"%%", Op::kMatch},
                                     {"!%", Op::kNoMatch}});
  }
  int Relation() {
    return Level(&Parser::Sum,
                 {{"<=", Op::kLe}, {">=", Op::kGe}, {"<", Op::kLt}, {">", Op::kGt}});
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
    const std::string& pattern = n.text;
    if (RegexTooCostly(pattern)) return Fail(BLIMIT);
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
      // Back-references can make matching exponential; they are not offered.
      if (pattern[i] == '\\' && IsDigit(pattern[i + 1])) return Fail(BSYNTAX);
      if (pattern[i] == '\\') ++i;
    }
    // The pattern must compile on its own, not only inside the anchoring group.
    for (const std::string& source : {pattern, "^(" + pattern + ")$"}) {
      auto re = std::make_unique<Regex>();
      re->compiled = regcomp(&re->re, source.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
      if (!re->compiled) return Fail(BSYNTAX);
      if (source.size() > pattern.size()) {
        n.regex = static_cast<int>(tree_->regexes.size());
        tree_->regexes.push_back(std::move(re));
      }
    }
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
