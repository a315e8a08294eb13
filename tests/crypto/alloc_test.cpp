// Sealing, opening, signing and hashing run in the receive path; after the
// first use they must not touch the heap. OpenSSL's allocator is replaced
// before anything else runs so every allocation it makes is counted
// (libsodium allocates nothing in the calls used).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <openssl/crypto.h>

#include "Identity.h"
#include "Utils.h"
#include "test_util.h"

namespace {

long g_allocs = 0;

void* countMalloc(size_t n, const char*, int) {
  g_allocs++;
  return malloc(n);
}
void* countRealloc(void* p, size_t n, const char*, int) {
  g_allocs++;
  return realloc(p, n);
}
void countFree(void* p, const char*, int) { free(p); }

const bool g_installed = CRYPTO_set_mem_functions(countMalloc, countRealloc, countFree) == 1;

TEST(CryptoAllocations, NoneAfterFirstUse) {
  ASSERT_TRUE(g_installed);
  crypto_test::XorshiftRNG rng(3);
  mesh::LocalIdentity a(&rng), b(&rng);
  uint8_t secret[32], text[160] = {1}, sealed[200], out[200], sig[64], h[8];
  a.calcSharedSecret(secret, b);
  mesh::Utils::encryptThenMAC(secret, sealed, text, sizeof(text));  // warms the cipher context

  long before = g_allocs;
  ASSERT_GT(before, 0);  // the counter sees the context being made
  for (int i = 0; i < 10; i++) {
    secret[0] = (uint8_t)i;  // a new key each time, as per-contact secrets are
    int n = mesh::Utils::encryptThenMAC(secret, sealed, text, sizeof(text));
    ASSERT_EQ(160, mesh::Utils::MACThenDecrypt(secret, out, sealed, n));
    a.sign(sig, text, sizeof(text));
    ASSERT_TRUE(a.verify(sig, text, sizeof(text)));
    a.calcSharedSecret(secret, b);
    mesh::Utils::sha256(h, sizeof(h), text, sizeof(text));
  }
  EXPECT_EQ(before, g_allocs);
}

}  // namespace
