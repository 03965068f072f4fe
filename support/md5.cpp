// MD5 message digest (RFC 1321), used to identify files by content.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/filesys.h"

namespace {

// Computes MD5 digests as hex text. md5_block passes the input to md5_transform in 64-byte blocks,
// then adds one or two padded tail blocks. Blocks must go in order, because each starts from the
// four words the previous one left in the state. Every digest begins with a fresh state on the
// stack, so calls share nothing but constant tables.
struct Md5State {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// n must stay within 1 to 31, as shifting by 32 is undefined; the table's values run from 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321 3.4.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One 64-byte block; words are little-endian whatever the host order.
void md5_transform(Md5State& s, const unsigned char* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) {
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    // Each group of 16 steps has its own mixing function and visits all 16 words in a different
    // order. At i = 17 the index is (85 + 1) % 16 = 6, at i = 32 it is 101 % 16 = 5.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Computed before the words shift along, since it needs the old a and b. Sums wrap modulo
    // 2^32, as the algorithm requires.
    uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  s.a += a;
  s.b += b;
  s.c += c;
  s.d += d;
}

}  // namespace

int md5_block(const void* data, size_t length, char* out) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  Md5State s;
  size_t left = length;
  while (left >= 64) {
    md5_transform(s, p);
    p += 64;
    left -= 64;
  }
  // Padding: 0x80, zeros to 56 mod 64, then the bit length (64-bit LE).
  unsigned char tail[128] = {};
  // Skipped when nothing is left, so empty input may come with a null pointer.
  if (left) memcpy(tail, p, left);
  tail[left] = 0x80;
  // The 0x80 byte and the length take 9 bytes: 55 left over fill one block exactly, 56 need a
  // second.
  size_t tail_len = left < 56 ? 64 : 128;
  // Counts the whole input, not just the bytes in the tail.
  uint64_t bits = uint64_t(length) * 8;
  for (int i = 0; i < 8; i++) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  md5_transform(s, tail);
  if (tail_len == 128) md5_transform(s, tail + 64);

  const uint32_t words[4] = {s.a, s.b, s.c, s.d};
  static const char hex[] = "0123456789abcdef";
  int k = 0;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; i++) {
      // Lowest byte first: a word 0x12345678 prints as "78563412".
      unsigned byte = (w >> (8 * i)) & 0xff;
      out[k++] = hex[byte >> 4];
      out[k++] = hex[byte & 0xf];
    }
  }
  out[k] = 0;
  return 0;
}

std::string md5_string(const std::string& data) {
  char out[33];
  md5_block(data.data(), data.size(), out);
  return out;
}
