// Bboolev and Bfloatev: evaluating a tree against a buffer; Bboolsetcbf and the
// table of functions.
//
// Values are 64-bit integers, doubles or texts. A field reads as its value:
// short and long as integers, float and double as doubles, char, string and
// carray as text; an absent occurrence reads as 0 or the empty text. Where a
// truth is wanted (the whole expression for Bboolev, the operands of && || !),
// a bare field reference means "the occurrence is present"; any other value is
// true when it is non-zero or non-empty.
// Arithmetic takes text as the number it spells (the empty text as 0, anything
// else that is no number is an error); integers stay integers (wrapping on
// overflow) unless a double takes part. Division by zero is an error.
// Comparisons compare numbers as numbers, texts byte by byte, and a number
// with a text as numbers when the text spells one, else as texts.
// %% and !% match the whole value, as text, against an extended regular
// expression, in time linear in the value's length.
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include "berror.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "expr.hpp"
#include "fieldtable.hpp"
#include "posix/thread_safety.hpp"

namespace kvt::ubf::expr {
namespace {

posix::Mutex g_functions_mutex;
std::unordered_map<std::string, Function>& Functions() REQUIRES(g_functions_mutex) {
  static std::unordered_map<std::string, Function> functions;
  return functions;
}

struct Val {
  enum Kind { kInt, kDouble, kText } kind = kInt;
  int64_t i = 0;
  double d = 0;
  std::string s;
};

Val Int(int64_t i) {
  Val v;
  v.i = i;
  return v;
}
Val Double(double d) {
  Val v;
  v.kind = Val::kDouble;
  v.d = d;
  return v;
}

std::string TextOf(const Val& v) {
  switch (v.kind) {
    case Val::kInt: return std::to_string(v.i);
    case Val::kDouble: return FormatDouble(v.d);
    default: return v.s;
  }
}

// The number a text spells: an integer, a double, or none.
bool TextNumber(const std::string& s, Val* out) {
  int64_t i;
  double d;
  if (ParseInt64(s, &i)) return *out = Int(i), true;
  if (ParseDouble(s, &d)) return *out = Double(d), true;
  return false;
}

double AsDouble(const Val& v) { return v.kind == Val::kInt ? static_cast<double>(v.i) : v.d; }

int64_t Wrap(uint64_t u) { return static_cast<int64_t>(u); }

class Evaluator {
 public:
  Evaluator(const Tree& t, UBFH* p_ub, const Header& h) : t_(t), p_ub_(p_ub), h_(h) {}
  int err = 0;

  bool Truth(int n) {
    const Node& node = t_.nodes[n];
    if (node.op == Op::kField) {
      Entry e;
      int rc = FindOccurrence(p_ub_, h_, node.field, node.occ, &e);
      if (rc < 0) err = Berror;
      return rc == 1;
    }
    Val v = Eval(n);
    switch (v.kind) {
      case Val::kInt: return v.i != 0;
      case Val::kDouble: return v.d != 0;
      default: return !v.s.empty();
    }
  }

  Val Eval(int n) {
    const Node& node = t_.nodes[n];
    if (err != 0) return Val{};
    switch (node.op) {
      case Op::kInt: return Int(node.i);
      case Op::kFloat: return Double(node.d);
      case Op::kString: {
        Val v;
        v.kind = Val::kText;
        v.s = node.text;
        return v;
      }
      case Op::kField: return Field(node);
      case Op::kCall: {
        // The callee gets a name it may write to without touching the tree.
        std::string name = node.text;
        return Int(node.func(p_ub_, name.data()));
      }
      case Op::kNot: return Int(Truth(node.left) ? 0 : 1);
      case Op::kAnd: return Int(Truth(node.left) && err == 0 && Truth(node.right) ? 1 : 0);
      case Op::kOr: return Int(Truth(node.left) || (err == 0 && Truth(node.right)) ? 1 : 0);
      case Op::kNeg:
      case Op::kBitNot: return UnaryArith(node.op, Number(Eval(node.left)));
      case Op::kMatch:
      case Op::kNoMatch: return Match(node);
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe:
      case Op::kEq:
      case Op::kNe: return Compare(node.op, Eval(node.left), Eval(node.right));
      default: {
        Val l = Number(Eval(node.left));
        Val r = Number(Eval(node.right));
        return Arith(node.op, l, r);
      }
    }
  }

  // A value as a number; texts converted, errors noted.
  Val Number(const Val& v) {
    if (v.kind != Val::kText) return v;
    Val out;
    if (v.s.empty()) return Int(0);
    if (!TextNumber(v.s, &out) && err == 0) err = BBADCONV;
    return out;
  }

 private:
  Val Field(const Node& node) {
    Entry e;
    int rc = FindOccurrence(p_ub_, h_, node.field, node.occ, &e);
    if (rc < 0) err = Berror;
    int type = TypeOf(node.field);
    Val v;
    switch (type) {
      case BFLD_SHORT:
      case BFLD_LONG:
        if (rc == 1) ToInt64(StoredValue(type, e.data, e.len), &v.i);
        return v;
      case BFLD_FLOAT:
      case BFLD_DOUBLE:
        v.kind = Val::kDouble;
        if (rc == 1) ToDouble(StoredValue(type, e.data, e.len), &v.d);
        return v;
      default:
        v.kind = Val::kText;
        if (rc == 1) ToText(StoredValue(type, e.data, e.len), &v.s);
        return v;
    }
  }

  Val UnaryArith(Op op, const Val& v) {
    if (err != 0) return Val{};
    if (op == Op::kNeg) {
      return v.kind == Val::kInt ? Int(Wrap(0 - static_cast<uint64_t>(v.i))) : Double(-v.d);
    }
    if (v.kind == Val::kInt) return Int(~v.i);
    if (!(v.d >= -0x1p63 && v.d < 0x1p63)) return err = BBADCONV, Val{};
    return Int(~static_cast<int64_t>(v.d));
  }

  Val Arith(Op op, const Val& l, const Val& r) {
    if (err != 0) return Val{};
    if (l.kind == Val::kInt && r.kind == Val::kInt) {
      uint64_t a = static_cast<uint64_t>(l.i), b = static_cast<uint64_t>(r.i);
      switch (op) {
        case Op::kAdd: return Int(Wrap(a + b));
        case Op::kSub: return Int(Wrap(a - b));
        case Op::kMul: return Int(Wrap(a * b));
        default:
          if (r.i == 0) return err = BEINVAL, Val{};
          if (r.i == -1) return Int(op == Op::kDiv ? Wrap(0 - a) : 0);  // INT64_MIN / -1
          return Int(op == Op::kDiv ? l.i / r.i : l.i % r.i);
      }
    }
    double a = AsDouble(l), b = AsDouble(r);
    switch (op) {
      case Op::kAdd: return Double(a + b);
      case Op::kSub: return Double(a - b);
      case Op::kMul: return Double(a * b);
      default:
        if (b == 0) return err = BEINVAL, Val{};
        return Double(op == Op::kDiv ? a / b : std::fmod(a, b));
    }
  }

  Val Compare(Op op, Val l, Val r) {
    if (err != 0) return Val{};
    int c;
    if (l.kind == Val::kText && r.kind != Val::kText) TextNumber(l.s, &l);
    if (r.kind == Val::kText && l.kind != Val::kText) TextNumber(r.s, &r);
    if (l.kind == Val::kText || r.kind == Val::kText) {
      // Still a text on one side: compare as texts.
      c = TextOf(l).compare(TextOf(r));
    } else if (l.kind == Val::kInt && r.kind == Val::kInt) {
      c = l.i < r.i ? -1 : l.i > r.i;
    } else {
      double a = AsDouble(l), b = AsDouble(r);
      if (std::isnan(a) || std::isnan(b)) return Int(op == Op::kNe ? 1 : 0);
      c = a < b ? -1 : a > b;
    }
    switch (op) {
      case Op::kLt: return Int(c < 0);
      case Op::kLe: return Int(c <= 0);
      case Op::kGt: return Int(c > 0);
      case Op::kGe: return Int(c >= 0);
      case Op::kEq: return Int(c == 0);
      default: return Int(c != 0);
    }
  }

  Val Match(const Node& node) {
    std::string text = TextOf(Eval(node.left));
    if (err != 0) return Val{};
    const re2::RE2& re = *t_.regexes[t_.nodes[node.right].regex];
    bool hit = re2::RE2::FullMatch(text, re);
    return Int(hit == (node.op == Op::kMatch) ? 1 : 0);
  }

  const Tree& t_;
  UBFH* p_ub_;
  const Header& h_;
};

}  // namespace

Tree* FromHandle(char* tree) {
  Tree* t = reinterpret_cast<Tree*>(tree);
  if (t == nullptr || t->magic != kTreeMagic) return Fail(BEINVAL), nullptr;
  return t;
}

Function LookupFunction(const std::string& name) {
  posix::MutexLock lock(g_functions_mutex);
  auto it = Functions().find(name);
  return it == Functions().end() ? nullptr : it->second;
}

}  // namespace kvt::ubf::expr

using namespace kvt::ubf;
using namespace kvt::ubf::expr;

extern "C" int Bboolev(UBFH* p_ub, char* tree) try {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  Tree* t = FromHandle(tree);
  if (t == nullptr) return -1;
  Evaluator ev(*t, p_ub, h);
  bool truth = ev.Truth(t->root);
  if (ev.err != 0) return Fail(ev.err);
  return truth ? 1 : 0;
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" double Bfloatev(UBFH* p_ub, char* tree) try {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  Tree* t = FromHandle(tree);
  if (t == nullptr) return -1;
  Evaluator ev(*t, p_ub, h);
  Val v = ev.Number(ev.Eval(t->root));
  if (ev.err != 0) return Fail(ev.err);
  return AsDouble(v);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bboolsetcbf(const char* funcname,
                           long (*functionPtr)(UBFH* p_ub, char* funcname)) try {
  if (funcname == nullptr || !IsIdentifier(funcname)) return Fail(BEINVAL);
  posix::MutexLock lock(g_functions_mutex);
  if (functionPtr == nullptr) {
    Functions().erase(funcname);
  } else {
    Functions()[funcname] = functionPtr;
  }
  return 0;
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}
