// Field access, printing and binary images of UBF buffers of 2 and of 200 fields.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "heatrec.fd.h"
#include "kvt/calls.h"
#include "kvt/ubf.h"

namespace {

// F_TAG and F_TEMP, and for more than 2 fields others of every type before and
// after them, so that lookups of F_TEMP have fields to pass.
char* MakeBuffer(int fields) {
  char* b = tpalloc("UBF", nullptr, 64 * 1024);
  CBadd(b, F_TAG, "sensor-0042", 0, BFLD_STRING);
  double temp = 21.5;
  CBadd(b, F_TEMP, reinterpret_cast<char*>(&temp), 0, BFLD_DOUBLE);
  for (int i = 0; i < fields - 2; ++i) {
    int type = i % 7;
    // Even numbers from 1000 up keep the ids distinct whatever the type: with 200 fields, i ends
    // at 197, which gives number 1394 and type 1.
    BFLDID id = Bmkfldid(type, 1000 + 2 * i);
    // CBadd converts this text to the field's own type, so one call serves all seven types: i = 5
    // adds "185". A char field holds a single byte and gets a letter instead, 'c' for i = 2.
    std::string text = type == BFLD_CHAR ? std::string(1, static_cast<char>('a' + i % 26))
                                         : std::to_string(i * 37);
    if (CBadd(b, id, text.c_str(), 0, BFLD_STRING) != 0) std::abort();
  }
  return b;
}

void BM_Bget(benchmark::State& state) {
  char* b = MakeBuffer(static_cast<int>(state.range(0)));
  double d;
  for (auto _ : state) {
    Bget(b, F_TEMP, 0, reinterpret_cast<char*>(&d), nullptr);
    benchmark::DoNotOptimize(d);
  }
  tpfree(b);
}

void BM_CBget(benchmark::State& state) {
  char* b = MakeBuffer(static_cast<int>(state.range(0)));
  char text[64];
  for (auto _ : state) {
    // CBget reads the room in text from len and writes the value's length back to it, so it is set
    // anew before each call.
    BFLDLEN len = sizeof text;
    CBget(b, F_TEMP, 0, text, &len, BFLD_STRING);
    benchmark::DoNotOptimize(text);
  }
  tpfree(b);
}

void BM_CBchg(benchmark::State& state) {
  char* b = MakeBuffer(static_cast<int>(state.range(0)));
  double d = 0;
  for (auto _ : state) {
    d += 0.5;
    CBchg(b, F_TEMP, 0, reinterpret_cast<char*>(&d), 0, BFLD_DOUBLE);
  }
  tpfree(b);
}

void BM_Bprint(benchmark::State& state) {
  char* b = MakeBuffer(static_cast<int>(state.range(0)));
  FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) Bfprint(b, out);
  std::fclose(out);
  tpfree(b);
}

void BM_Bwrite(benchmark::State& state) {
  char* b = MakeBuffer(static_cast<int>(state.range(0)));
  static char area[64 * 1024];
  FILE* out = fmemopen(area, sizeof area, "wb");
  for (auto _ : state) {
    // Each image overwrites the one before; without this they would pile up until the fixed area
    // is full.
    std::rewind(out);
    Bwrite(b, out);
  }
  // As each pass starts at position zero, this is the size of one image, not the sum over the
  // passes.
  state.counters["bytes"] = static_cast<double>(std::ftell(out));
  std::fclose(out);
  tpfree(b);
}

BENCHMARK(BM_Bget)->Arg(2)->Arg(200);
BENCHMARK(BM_CBget)->Arg(2)->Arg(200);
BENCHMARK(BM_CBchg)->Arg(2)->Arg(200);
BENCHMARK(BM_Bprint)->Arg(2)->Arg(200);
BENCHMARK(BM_Bwrite)->Arg(2)->Arg(200);

}  // namespace

// A KVT_FIELDTBLS already in the environment wins, since the last argument of setenv is 0.
int main(int argc, char** argv) {
  // Printing looks up names.
  setenv("KVT_FIELDTBLS", KVT_BENCH_FIELDTBLS, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
