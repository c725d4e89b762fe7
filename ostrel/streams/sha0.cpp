/*
 * Computes a SHA-0 digest over data that arrives in pieces of any size. sha0Init sets the start
 * state, sha0Update may then be called any number of times, and sha0Final pads and writes the
 * digest. The context carries the five chaining words, the message length in bits and up to 63
 * bytes that don't yet fill a block. Each full block of 64 bytes goes through compress, which
 * updates the chaining words.
 */
#include "ostrel/streams/sha0.h"

#include <cstring>

namespace Ostrel {

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; the rounds use 5 and 30.
inline unsigned int rotl(unsigned int x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The rounds written out, the expanded words kept in a ring of 16: the encoded content of every
// upload passes through here, and a loop that picks each round's function by its index costs
// about twice as much.
#define SHA0_W(i)                                                                                  \
    ((i) < 16 ? w[(i)&15]                                                                          \
              : (w[(i)&15] = w[((i)-3) & 15] ^ w[((i)-8) & 15] ^ w[((i)-14) & 15] ^ w[(i)&15]))
// Picks bits: where b has a 1 the result is c's bit, elsewhere d's.
#define SHA0_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA0_F2(b, c, d) ((b) ^ (c) ^ (d))
// The majority of the three bits at each place.
#define SHA0_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// From round 16 on SHA0_W overwrites its slot, so a round must expand it exactly once and rounds
// must run in order. For i = 16 it combines slots 13, 8, 2 and 0, and slot 0 still holds word 0.
#define SHA0_ROUND(a, b, c, d, e, f, k, i)                                                         \
    e += rotl(a, 5) + f(b, c, d) + (k) + SHA0_W(i);                                                \
    b = rotl(b, 30);
// Instead of moving values between the variables, each round shifts the roles of the names by one.
// After five rounds every name has its old role again, so these groups can follow one another.
#define SHA0_FIVE(f, k, i)                                                                         \
    SHA0_ROUND(a, b, c, d, e, f, k, (i))                                                           \
    SHA0_ROUND(e, a, b, c, d, f, k, (i) + 1)                                                       \
    SHA0_ROUND(d, e, a, b, c, f, k, (i) + 2)                                                       \
    SHA0_ROUND(c, d, e, a, b, f, k, (i) + 3)                                                       \
    SHA0_ROUND(b, c, d, e, a, f, k, (i) + 4)

void compress(Sha0Context *ctx, const unsigned char *block)
{
    unsigned int w[16];
    // Words are big-endian whatever the machine: bytes 12 34 56 78 (hex) give 0x12345678. Reading
    // single bytes also lets block have any alignment.
    for (int i = 0; i < 16; ++i)
        w[i] = (unsigned int)block[4 * i] << 24 | (unsigned int)block[4 * i + 1] << 16 |
               (unsigned int)block[4 * i + 2] << 8 | (unsigned int)block[4 * i + 3];
    // The only difference from SHA-1: the expanded words are not rotated.
    unsigned int a = ctx->h0, b = ctx->h1, c = ctx->h2, d = ctx->h3, e = ctx->h4;
    // Sixteen groups of five make 80 rounds, 20 for each constant.
    SHA0_FIVE(SHA0_F1, 0x5A827999u, 0)
    SHA0_FIVE(SHA0_F1, 0x5A827999u, 5)
    SHA0_FIVE(SHA0_F1, 0x5A827999u, 10)
    SHA0_FIVE(SHA0_F1, 0x5A827999u, 15)
    SHA0_FIVE(SHA0_F2, 0x6ED9EBA1u, 20)
    SHA0_FIVE(SHA0_F2, 0x6ED9EBA1u, 25)
    SHA0_FIVE(SHA0_F2, 0x6ED9EBA1u, 30)
    SHA0_FIVE(SHA0_F2, 0x6ED9EBA1u, 35)
    SHA0_FIVE(SHA0_F3, 0x8F1BBCDCu, 40)
    SHA0_FIVE(SHA0_F3, 0x8F1BBCDCu, 45)
    SHA0_FIVE(SHA0_F3, 0x8F1BBCDCu, 50)
    SHA0_FIVE(SHA0_F3, 0x8F1BBCDCu, 55)
    SHA0_FIVE(SHA0_F2, 0xCA62C1D6u, 60)
    SHA0_FIVE(SHA0_F2, 0xCA62C1D6u, 65)
    SHA0_FIVE(SHA0_F2, 0xCA62C1D6u, 70)
    SHA0_FIVE(SHA0_F2, 0xCA62C1D6u, 75)
    ctx->h0 += a;
    ctx->h1 += b;
    ctx->h2 += c;
    ctx->h3 += d;
    ctx->h4 += e;
}

#undef SHA0_FIVE
#undef SHA0_ROUND
#undef SHA0_F3
#undef SHA0_F2
#undef SHA0_F1
#undef SHA0_W

}  // namespace

void sha0Init(Sha0Context *ctx)
{
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->h0 = 0x67452301;
    ctx->h1 = 0xEFCDAB89;
    ctx->h2 = 0x98BADCFE;
    ctx->h3 = 0x10325476;
    ctx->h4 = 0xC3D2E1F0;
}

void sha0Update(Sha0Context *ctx, const void *data, size_t length)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    unsigned char *buffer = reinterpret_cast<unsigned char *>(ctx->data);
    // The count is kept as two 32-bit halves: with Nl at 0xFFFFFFF8, one more byte carries into Nh
    // and leaves Nl at 0.
    unsigned long long bits =
        ((unsigned long long)ctx->Nh << 32 | ctx->Nl) + (unsigned long long)length * 8;
    ctx->Nl = (unsigned int)bits;
    ctx->Nh = (unsigned int)(bits >> 32);
    // Top up a partial block first. With 60 bytes held and 100 coming, 4 complete it, 64 are
    // compressed straight from the input and 32 are kept.
    if (ctx->num) {
        size_t take = 64 - ctx->num;
        if (take > length)
            take = length;
        std::memcpy(buffer + ctx->num, in, take);
        ctx->num += (unsigned int)take;
        in += take;
        length -= take;
        if (ctx->num < 64)
            return;
        compress(ctx, buffer);
        ctx->num = 0;
    }
    for (; length >= 64; in += 64, length -= 64)
        compress(ctx, in);
    if (length) {
        std::memcpy(buffer, in, length);
        ctx->num = (unsigned int)length;
    }
}

void sha0Final(unsigned char *digest, Sha0Context *ctx)
{
    unsigned char *buffer = reinterpret_cast<unsigned char *>(ctx->data);
    unsigned int hi = ctx->Nh, lo = ctx->Nl;
    // There is always room for the marker, because sha0Update leaves at most 63 bytes. Padding
    // skips sha0Update, so it doesn't add to the length.
    buffer[ctx->num++] = 0x80;
    // The last 8 bytes are for the length. After 55 data bytes the marker still fits before them;
    // after 56, num is 57 and a second block is needed.
    if (ctx->num > 56) {
        std::memset(buffer + ctx->num, 0, 64 - ctx->num);
        compress(ctx, buffer);
        ctx->num = 0;
    }
    std::memset(buffer + ctx->num, 0, 56 - ctx->num);
    for (int i = 0; i < 4; ++i) {
        buffer[56 + i] = (unsigned char)(hi >> (24 - 8 * i));
        buffer[60 + i] = (unsigned char)(lo >> (24 - 8 * i));
    }
    compress(ctx, buffer);
    const unsigned int h[5] = {ctx->h0, ctx->h1, ctx->h2, ctx->h3, ctx->h4};
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = (unsigned char)(h[i] >> (24 - 8 * k));
    // The chaining words and the length stay as they are, so sha0Init must run before the context
    // takes another message.
    ctx->num = 0;
}

}  // namespace Ostrel
