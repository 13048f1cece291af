// Bboolpr and Btreefree. The printout is fully parenthesised and compiles back
// to the same tree.
#include <cstdio>
#include <new>
#include <string>

#include "berror.hpp"
#include "convert.hpp"
#include "expr.hpp"

namespace kvt::ubf::expr {

// Turns a compiled expression tree back into text and releases such trees. Bboolpr resolves the
// handle and lets Print walk the nodes from the root, appending to one string that is written out
// only once it is complete. Print takes its operator spellings from OpText, while leaf nodes write
// their own text.
const char* OpText(Op op) {
  switch (op) {
    case Op::kNeg: return "-";
    case Op::kNot: return "!";
    case Op::kBitNot: return "~";
    case Op::kMul: return "*";
    case Op::kDiv: return "/";
    case Op::kMod: return "%";
    case Op::kAdd: return "+";
    case Op::kSub: return "-";
    case Op::kLt: return "<";
    case Op::kLe: return "<=";
    case Op::kGt: return ">";
    case Op::kGe: return ">=";
    case Op::kEq: return "==";
    case Op::kNe: return "!=";
    case Op::kMatch: return "%%";
    case Op::kNoMatch: return "!%";
    case Op::kAnd: return "&&";
    case Op::kOr: return "||";
    default: return "";
  }
}

namespace {

void Print(const Tree& t, int n, std::string* out) {
  const Node& node = t.nodes[n];
  switch (node.op) {
    case Op::kField:
      *out += node.text;
      // Occurrence 0 is left implicit, so only a nonzero one gets a subscript, such as NAME[2].
      if (node.occ != 0) {
        *out += '[';
        *out += std::to_string(node.occ);
        *out += ']';
      }
      return;
    case Op::kInt: *out += std::to_string(node.i); return;
    case Op::kFloat: {
      // A value formatted as 3 becomes 3.0; text that already has a point or an exponent stays as
      // it is.
      std::string s = FormatDouble(node.d);
      // Keep it a float literal when it reads back.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      *out += s;
      return;
    }
    case Op::kString:
      *out += '\'';
      for (char c : node.text) {
        // Quotes and backslashes get a backslash, so a'b prints as 'a\'b' and the quote does not
        // end the literal early.
        if (c == '\'' || c == '\\') *out += '\\';
        *out += c;
      }
      *out += '\'';
      return;
    case Op::kCall:
      *out += node.text;
      *out += "()";
      return;
    case Op::kNeg:
    case Op::kNot:
    case Op::kBitNot:
      *out += '(';
      *out += OpText(node.op);
      Print(t, node.left, out);
      *out += ')';
      return;
    // Every operator not handled above is taken as binary, so both child indexes must be valid.
    // Nested nodes bring their own parentheses, as in (A + (B * 2)).
    default:
      *out += '(';
      Print(t, node.left, out);
      *out += ' ';
      *out += OpText(node.op);
      *out += ' ';
      Print(t, node.right, out);
      *out += ')';
      return;
  }
}

}  // namespace
}  // namespace kvt::ubf::expr

using namespace kvt::ubf;
using namespace kvt::ubf::expr;

extern "C" void Bboolpr(char* tree, FILE* outf) try {
  Tree* t = FromHandle(tree);
  if (t == nullptr) return;
  if (outf == nullptr) {
    Fail(BEINVAL);
    return;
  }
  std::string out;
  Print(*t, t->root, &out);
  out += '\n';
  // Flushing here makes an error in writing the buffered output show up in this call.
  if (std::fwrite(out.data(), 1, out.size(), outf) != out.size() || std::fflush(outf) != 0) {
    Fail(BEUNIX);
  }
} catch (const std::bad_alloc&) {
  Fail(BMALLOC);
}

extern "C" void Btreefree(char* tree) {
  // Null returns before the handle lookup, so freeing nothing does nothing.
  if (tree == nullptr) return;
  Tree* t = FromHandle(tree);
  if (t == nullptr) return;
  t->magic = 0;
  delete t;
}
