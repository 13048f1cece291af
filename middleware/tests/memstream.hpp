// What a writing call puts into a stream, as text: shared by the UBF tests and
// the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace kvttest {

// Runs write(f) over a memory stream: the bytes written and write's result.
template <typename Write>
std::pair<std::string, int> Written(Write write) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (f == nullptr) return {std::string(), -1};
  int rc = write(f);
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return {std::move(out), rc};
}

}  // namespace kvttest
