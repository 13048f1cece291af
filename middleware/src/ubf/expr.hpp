// Compiled expressions: the tree Bboolco builds, Bboolev/Bfloatev evaluate and
// Bboolpr prints, and the table of functions expressions may call.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/ubf.h"

namespace kvt::ubf::expr {

// Bounds on what Bboolco accepts (BLIMIT beyond them).
constexpr size_t kMaxText = 64 * 1024;  // bytes of expression text
constexpr int kMaxDepth = 200;          // of the tree
// Parentheses and unary operators nest the parser; the printout of a tree of
// the greatest depth nests 2 * kMaxDepth + 1 deep and must read back.
constexpr int kMaxNesting = 2 * kMaxDepth + 2;
// Patterns are matched by an engine whose time is linear in the text, with a
// constant that grows with the compiled program; these bound that program and
// the memory behind it.
constexpr int64_t kRegexMemory = 4 << 20;  // per pattern: program and match cache
constexpr int kMaxRegexProgram = 10000;    // instructions of one compiled pattern
constexpr int kMaxPatterns = 16;           // in one tree

using Function = long (*)(UBFH*, char*);

enum class Op : uint8_t {
  // clang-format off
  kField, kInt, kFloat, kString, kCall,        // leaves
  kNeg, kNot, kBitNot,                         // unary
  kMul, kDiv, kMod, kAdd, kSub,                // arithmetic
  kLt, kLe, kGt, kGe, kEq, kNe,                // comparisons
  kMatch, kNoMatch,                            // regular expressions
  kAnd, kOr,                                   // logic
  // clang-format on
};

struct Node {
  Op op;
  int left = -1;   // operand of a unary node, left operand of a binary one
  int right = -1;  // right operand (of kMatch/kNoMatch: a kString node, the pattern)
  int depth = 1;
  BFLDID field = BBADFLDID;  // kField
  BFLDOCC occ = 0;           // kField
  int64_t i = 0;             // kInt
  double d = 0;              // kFloat
  std::string text;          // kString: the literal; kField, kCall: the name
  Function func = nullptr;   // kCall
  int regex = -1;            // kString as a pattern: index into Tree::regexes
};

constexpr uint32_t kTreeMagic = 0x52505845;  // "EXPR"

struct Tree {
  uint32_t magic = kTreeMagic;
  std::vector<Node> nodes;
  int root = -1;
  std::vector<std::unique_ptr<const re2::RE2>> regexes;  // matched against whole values
};

// The tree behind a handle, or nullptr (Berror BEINVAL) when it is none.
Tree* FromHandle(char* tree);

// The function registered under name, or nullptr.
Function LookupFunction(const std::string& name);

// The operator's text as Bboolpr writes it and Bboolco reads it.
const char* OpText(Op op);

}  // namespace kvt::ubf::expr
