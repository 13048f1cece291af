// The program functions that expressions call by name, and the one entry
// through which the middleware reaches all of them.
#pragma once

#include <string>
#include <unordered_map>

#include "atmi/typed_ubf.hpp"

namespace atmi {

// Name (exact, case included) -> function, for every name registered with
// BBoolSetCBF. Process-wide, without a lock: see BBoolSetCBF.
extern std::unordered_map<std::string, UBFExprFunc> exprfuncmap;

// The entry registered with the middleware for every name: calls the function
// under funcname with a new view of p_ub (length 0) and returns its result
// narrowed to long. A name without a function, or a function that throws,
// gives 0 and a line on standard error.
extern "C" long c_expr_callback_proxy(UBFH* p_ub, char* funcname);

}  // namespace atmi
