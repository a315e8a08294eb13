// Costs of the per-packet crypto: sealing and opening a 160-byte text,
// Ed25519 signing from the expanded key and verification, key agreement.
#include <benchmark/benchmark.h>

#include <string.h>

#include "Identity.h"
#include "Utils.h"

namespace {

// Repeatable byte source for key generation: byte n is n * 131 + 7 cut to 8 bits, so the first two
// are 138 and 13 (269 - 256). Each benchmark makes its own instance and therefore gets the same
// keys on every run. The sequence repeats after 256 bytes.
class BenchRNG : public mesh::RNG {
public:
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = (uint8_t)(_n++ * 131 + 7);
  }

private:
  uint32_t _n = 1;
};

void BM_Seal160(benchmark::State& state) {
  // The text is ten whole 16-byte AES blocks; sealed has 40 bytes more to hold what sealing adds.
  uint8_t secret[32], text[160], sealed[200];
  memset(secret, 0x5A, sizeof(secret));
  memset(text, 'x', sizeof(text));
  for (auto _ : state) {
    benchmark::DoNotOptimize(mesh::Utils::encryptThenMAC(secret, sealed, text, sizeof(text)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Seal160);

void BM_Open160(benchmark::State& state) {
  uint8_t secret[32], text[160], sealed[200], out[200];
  memset(secret, 0x5A, sizeof(secret));
  memset(text, 'x', sizeof(text));
  // Sealed once before timing; n is the sealed length, which opening needs in place of the text
  // length.
  int n = mesh::Utils::encryptThenMAC(secret, sealed, text, sizeof(text));
  for (auto _ : state) {
    // The key matches, so each pass pays for both the MAC check and the decryption. The output
    // goes to its own buffer, which leaves the sealed input intact for the next pass.
    benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(secret, out, sealed, n));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Open160);

// A wrong key fails at the MAC, before any decryption: the cost of trying
// one non-matching candidate on receive.
void BM_OpenWrongKey160(benchmark::State& state) {
  uint8_t secret[32], wrong[32], text[160], sealed[200], out[200];
  memset(secret, 0x5A, sizeof(secret));
  memset(wrong, 0xA5, sizeof(wrong));
  memset(text, 'x', sizeof(text));
  int n = mesh::Utils::encryptThenMAC(secret, sealed, text, sizeof(text));
  for (auto _ : state) benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(wrong, out, sealed, n));
}
BENCHMARK(BM_OpenWrongKey160);

void BM_Sign(benchmark::State& state) {
  BenchRNG rng;
  mesh::LocalIdentity id(&rng);
  uint8_t msg[136], sig[64];  // advert signing input with full app data
  memset(msg, 0x11, sizeof(msg));
  for (auto _ : state) {
    id.sign(sig, msg, sizeof(msg));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  BenchRNG rng;
  mesh::LocalIdentity id(&rng);
  uint8_t msg[136], sig[64];
  memset(msg, 0x11, sizeof(msg));
  // A valid signature over the same message, so that the loop times a verification that succeeds.
  id.sign(sig, msg, sizeof(msg));
  for (auto _ : state) benchmark::DoNotOptimize(id.verify(sig, msg, sizeof(msg)));
}
BENCHMARK(BM_Verify);

void BM_SharedSecret(benchmark::State& state) {
  BenchRNG rng;
  // Both draw from one generator, a first; its counter carries on, so b does not start from the
  // same bytes as a.
  mesh::LocalIdentity a(&rng), b(&rng);
  uint8_t secret[32];
  for (auto _ : state) {
    a.calcSharedSecret(secret, b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SharedSecret);

void BM_Sha256Prefix8(benchmark::State& state) {
  uint8_t msg[185], h[8];
  memset(msg, 0x33, sizeof(msg));
  for (auto _ : state) {
    // The input comes in two pieces, 1 + 184 = 185 bytes, all of msg. With SHA-256 padding that is
    // four 64-byte blocks, and asking for only 8 bytes of digest does not reduce them.
    mesh::Utils::sha256(h, sizeof(h), msg, 1, msg + 1, 184);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Sha256Prefix8);

}  // namespace
