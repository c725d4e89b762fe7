#pragma once
// The first Secure Hash Algorithm (FIPS 180, 1993), which OpenSSL 3 no longer offers. Still needed
// because the storage service identifies uploaded content by it. The context has the same layout
// as OpenSSL's SHA_CTX (five chaining words, the bit count in two halves, a 64-byte block buffer
// and its fill count), so a hash stream's state reads the same whichever algorithm it runs.
#include <cstddef>

namespace Ostrel {

struct Sha0Context
{
    unsigned int h0, h1, h2, h3, h4;
    unsigned int Nl, Nh;  // message length in bits, low and high 32 bits
    unsigned int data[16];  // the partial block, as raw bytes
    unsigned int num;  // bytes held in data
};

void sha0Init(Sha0Context *ctx);
void sha0Update(Sha0Context *ctx, const void *data, size_t length);
// Writes the 20-byte digest; the context must be initialised again before reuse.
void sha0Final(unsigned char *digest, Sha0Context *ctx);

}  // namespace Ostrel
