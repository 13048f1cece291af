/*
 * Compiles, prints, evaluates and frees expressions, and lets them call functions of the program.
 * BBoolSetCBF keeps such a function in exprfuncmap and registers one shared C callback under its
 * name. When an evaluation reaches the name, the callback finds the function in the map and runs
 * it on a view of the buffer.
 */
#include "typed_ubf_expr.hpp"

#include <cstdio>
#include <optional>

#include "guarded.hpp"
#include "typed_ubf_detail.hpp"

namespace atmi {

std::unordered_map<std::string, UBFExprFunc> exprfuncmap;

std::pair<ExprTree, UBFError> BBoolCo(const std::string& expr) {
  char* tree = Bboolco(expr.c_str());
  if (tree == nullptr) return {ExprTree{}, NewUBFError()};
  return {ExprTree{tree}, UBFError()};
}

// Clearing the pointer makes a second call on the same object harmless.
void BTreeFree(ExprTree& tree) {
  if (tree.c_ptr != nullptr) Btreefree(tree.c_ptr);
  tree.c_ptr = nullptr;
}

void BBoolPr(const ExprTree& tree, FILE* outf) { Bboolpr(tree.c_ptr, outf); }

UBFError BBoolSetCBF(const std::string& funcname, UBFExprFunc f) {
  if (!f) return UBFError(atmiError{14, "Expression function must not be nil!"});
  // The table entry must exist before the middleware may call the name; on a
  // refusal the table goes back to what it was.
  auto old = exprfuncmap.find(funcname);
  // A copy, because the assignment below overwrites the entry; left empty, it marks a new name,
  // which a refusal erases again.
  std::optional<UBFExprFunc> previous;
  if (old != exprfuncmap.end()) previous = old->second;
  exprfuncmap[funcname] = std::move(f);
  if (Bboolsetcbf(funcname.c_str(), c_expr_callback_proxy) != 0) {
    UBFError err = NewUBFError();
    if (previous)
      exprfuncmap[funcname] = std::move(*previous);
    else
      exprfuncmap.erase(funcname);
    return err;
  }
  return UBFError();
}

// Any result but 1 reads as false, a failed evaluation included.
bool TypedUBF::BBoolEv(const ExprTree& tree) { return Bboolev(Buf.C_ptr, tree.c_ptr) == 1; }

double TypedUBF::BFloatEv(const ExprTree& tree) { return Bfloatev(Buf.C_ptr, tree.c_ptr); }

extern "C" long c_expr_callback_proxy(UBFH* p_ub, char* funcname) {
  ATMIBuf buf(p_ub, 0);
  TypedUBF ub(buf);
  std::string name = funcname ? std::string(funcname) : std::string();
  auto it = exprfuncmap.find(name);
  if (it == exprfuncmap.end() || !it->second) {
    std::fprintf(stderr, "atmi: expression function \"%s\" is not registered; it gives 0\n",
                 name.c_str());
    return 0;
  }
  // A copy, so the function may re-register its own name while it runs.
  UBFExprFunc fn = it->second;
  // Stays 0 when the function throws, as the assignment is then not reached.
  long result = 0;
  Guarded("expression function \"" + name + "\"", "; it gives 0",
          [&] { result = static_cast<long>(fn(ub, name)); });
  return result;
}

}  // namespace atmi
