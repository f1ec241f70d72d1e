/* Opens one chunk file with nothing but libsodium and libbrotli, as an outside reader would:
 *
 *   chunk_checker KEYFILE CHUNKFILE OUT_COMPRESSED OUT_PLAIN
 *
 * KEYFILE holds the 32-byte key. The chunk file is nonce (12) | ciphertext | tag (16); the
 * decrypted Brotli stream goes to OUT_COMPRESSED and its decompressed bytes to OUT_PLAIN.
 * Exit status: 0 on success, 2 on bad use or I/O, 3 when decryption fails, 4 when
 * decompression fails. */
#include <brotli/decode.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char* slurp(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 1 << 16, n = 0;
  unsigned char* buf = malloc(cap);
  for (;;) {
    if (n == cap) buf = realloc(buf, cap *= 2);
    size_t got = fread(buf + n, 1, cap - n, f);
    if (got == 0) break;
    n += got;
  }
  fclose(f);
  *len = n;
  return buf;
}

static int spill(const char* path, const unsigned char* data, size_t len) {
  FILE* f = fopen(path, "wb");
  if (!f) return -1;
  int ok = fwrite(data, 1, len, f) == len;
  return fclose(f) == 0 && ok ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 5 || sodium_init() < 0) return 2;
  size_t key_len, blob_len;
  unsigned char* key = slurp(argv[1], &key_len);
  unsigned char* blob = slurp(argv[2], &blob_len);
  if (!key || !blob || key_len != crypto_aead_chacha20poly1305_ietf_KEYBYTES) return 2;
  if (blob_len < 12 + crypto_aead_chacha20poly1305_ietf_ABYTES) return 3;

  unsigned char* compressed = malloc(blob_len);
  unsigned long long clen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(compressed, &clen, NULL, blob + 12, blob_len - 12,
                                                NULL, 0, blob, key) != 0)
    return 3;
  if (spill(argv[3], compressed, clen) != 0) return 2;

  BrotliDecoderState* dec = BrotliDecoderCreateInstance(NULL, NULL, NULL);
  size_t cap = 1 << 20, used = 0;
  unsigned char* plain = malloc(cap);
  size_t avail_in = clen;
  const uint8_t* next_in = compressed;
  for (;;) {
    if (used == cap) plain = realloc(plain, cap *= 2);
    size_t avail_out = cap - used;
    uint8_t* next_out = plain + used;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, NULL);
    used = (size_t)(next_out - plain);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return 4;
  }
  BrotliDecoderDestroyInstance(dec);
  return spill(argv[4], plain, used) == 0 ? 0 : 2;
}
