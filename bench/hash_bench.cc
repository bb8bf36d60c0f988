// Throughput of the three MurmurHash3 variants for keys from 16 B to 1 MiB.
// The key starts one byte past an aligned address, the way ids are hashed
// straight out of string buffers.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <pbba/foundation/MurmurHash3.h>

namespace {

template <void (*Fn)(const void*, int, uint32_t, void*)>
void BM_Hash(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  std::vector<uint8_t> buffer(static_cast<size_t>(len) + 1);
  for (size_t i = 0; i < buffer.size(); i++) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint8_t* key = buffer.data() + 1;
  uint8_t out[16];
  for (auto _ : state) {
    Fn(key, len, 0, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Hash, MurmurHash3_x86_32)->RangeMultiplier(4)->Range(16, 1 << 20);
BENCHMARK_TEMPLATE(BM_Hash, MurmurHash3_x86_128)->RangeMultiplier(4)->Range(16, 1 << 20);
BENCHMARK_TEMPLATE(BM_Hash, MurmurHash3_x64_128)->RangeMultiplier(4)->Range(16, 1 << 20);

BENCHMARK_MAIN();
