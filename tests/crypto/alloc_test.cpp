// Sealing, opening, signing and hashing run in the receive path; they must
// not touch the heap. The C allocator is interposed before anything else runs
// so every allocation any library makes is counted. Under AddressSanitizer,
// which owns the allocator, the count is not available and the test skips.
#include <gtest/gtest.h>

#include <stddef.h>

#include "Identity.h"
#include "Utils.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef COUNTS_ALLOCATIONS
#define COUNTS_ALLOCATIONS 1
#endif

namespace {
long g_allocs = 0;
}

#if COUNTS_ALLOCATIONS
// glibc's own entry points; free() stays glibc's and accepts their blocks.
extern "C" void* __libc_malloc(size_t n);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t n);

extern "C" void* malloc(size_t n) {
  g_allocs++;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  g_allocs++;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocs++;
  return __libc_realloc(p, n);
}
#endif

namespace {

TEST(CryptoAllocations, NoneInTheReceivePath) {
  if (!COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the allocator";
  crypto_test::XorshiftRNG rng(3);
  mesh::LocalIdentity a(&rng), b(&rng);
  uint8_t secret[32], text[160] = {1}, sealed[200], out[200], sig[64], h[8];
  a.calcSharedSecret(secret, b);
  mesh::Utils::encryptThenMAC(secret, sealed, text, sizeof(text));  // any one-time set-up

  long before = g_allocs;
  for (int i = 0; i < 10; i++) {
    secret[0] = (uint8_t)i;  // a new key each time, as per-contact secrets are
    int n = mesh::Utils::encryptThenMAC(secret, sealed, text, sizeof(text));
    ASSERT_EQ(160, mesh::Utils::MACThenDecrypt(secret, out, sealed, n));
    a.sign(sig, text, sizeof(text));
    ASSERT_TRUE(a.verify(sig, text, sizeof(text)));
    a.calcSharedSecret(secret, b);
    mesh::Utils::sha256(h, sizeof(h), text, sizeof(text));
  }
  long during = g_allocs - before;
  EXPECT_EQ(0, during);
  // The counter itself works: a plain allocation is seen.
  void* volatile p = malloc(16);
  free(p);
  EXPECT_EQ(during + 1, g_allocs - before);
}

}  // namespace
