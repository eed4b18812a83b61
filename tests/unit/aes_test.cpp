// Page data encryption: the block cipher against the published known-answer
// vectors, CBC against the published CBC vectors, and the whole padded
// encryption against OpenSSL in both directions.
#include "aes_cipher.h"

#include "kvgdi_stream_builder.h"
#include "aes.h"
#include "kv_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using kvtest::Bytes;

namespace {

// Tests the AES code at three levels: single blocks through EncryptBlock, chained blocks through
// Encrypt, and padded pages through EncryptionAES. For the lower two, an AES object is zeroed and
// given to MakeKey, and m_bKeyInit tells whether the key was accepted. Encrypt moves the object's
// m_chain forward, so a second call continues the first. EncryptionAES takes key and IV as strings
// and returns a buffer that RunEncryptionAES copies and frees.
const char kKey[] = "KestrelMapTileQJ";
const char kIv[] = "GondolaRiverMoPZ";

// Reads two digits per byte, so "2b7e" becomes 0x2b, 0x7e. A single digit left at the end is
// dropped, and a pair that is not hexadecimal raises no error.
Bytes Hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

struct Encrypted {
    int rc = 0;
    Bytes data;
};

// Copies the result into a vector and releases the C buffer, so that tests own nothing. On a
// refusal data stays empty and only rc tells why.
Encrypted RunEncryptionAES(const Bytes &src, const char *key = kKey, const char *iv = kIv)
{
    Encrypted e;
    BYTE *out = nullptr;
    int len = -1;
    // An empty page still passes a buffer: only a missing one is refused.
    const BYTE none = 0;
    e.rc = EncryptionAES(src.empty() ? &none : src.data(), (int)src.size(), key, iv, &out, &len);
    if (e.rc == AES_OK && out)
        e.data.assign(out, out + len);
    // Also runs after a failure, where out may still be null; free accepts that.
    free(out);
    return e;
}

} // namespace

// FIPS-197 Appendix B and C: one block with 128-, 192- and 256-bit keys.
TEST(Aes, BlockKnownAnswers)
{
    struct Case {
        const char *key, *plain, *cipher;
    };
    static const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Bytes key = Hex(c.key), plain = Hex(c.plain), expect = Hex(c.cipher);
        BYTE iv[16] = {};
        AES aes;
        // Cleared first, so that an m_bKeyInit of 1 can only come from MakeKey.
        memset(&aes, 0, sizeof(aes));
        MakeKey(&aes, key.data(), iv, (int)key.size(), 16);
        ASSERT_EQ(aes.m_bKeyInit, 1);
        // Key words plus six: 16, 24 and 32 bytes give 10, 12 and 14 rounds.
        EXPECT_EQ(aes.m_iROUNDS, (int)key.size() / 4 + 6);
        BYTE out[16];
        EncryptBlock(&aes, plain.data(), out);
        EXPECT_EQ(Bytes(out, out + 16), expect);
        // In place gives the same.
        BYTE inplace[16];
        memcpy(inplace, plain.data(), 16);
        // Source and destination are the same block, so the cipher must have read all its input
        // before it stores any output.
        DefEncryptBlock(&aes, inplace, inplace);
        EXPECT_EQ(Bytes(inplace, inplace + 16), expect);
    }
}

// FIPS-197 Appendix A.1: the expanded key's first and last round keys.
TEST(Aes, KeyExpansion128)
{
    Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    BYTE iv[16] = {};
    AES aes;
    memset(&aes, 0, sizeof(aes));
    MakeKey(&aes, key.data(), iv, 16, 16);
    // The first index is the round, the second the word within it. Words are big-endian: the key
    // bytes 2b 7e 15 16 become 0x2b7e1516. Index 10 is the last round key of a 128-bit key.
    EXPECT_EQ(aes.m_Ke[0][0], 0x2b7e1516u);
    EXPECT_EQ(aes.m_Ke[0][3], 0x09cf4f3cu);
    EXPECT_EQ(aes.m_Ke[1][0], 0xa0fafe17u);
    EXPECT_EQ(aes.m_Ke[10][0], 0xd014f9a8u);
    EXPECT_EQ(aes.m_Ke[10][1], 0xc9ee2589u);
    EXPECT_EQ(aes.m_Ke[10][2], 0xe13f0cc8u);
    EXPECT_EQ(aes.m_Ke[10][3], 0xb6630ca6u);
}

// SP 800-38A F.2.1: CBC-AES128 encryption of four blocks, through Encrypt.
TEST(Aes, CbcKnownAnswer)
{
    Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172a"
                      "ae2d8a571e03ac9c9eb76fac45af8e51"
                      "30c81c46a35ce411e5fbc1191a0a52ef"
                      "f69f2445df4f9b17ad2b417be66c3710");
    Bytes expect = Hex("7649abac8119b246cee98e9b12e9197d"
                       "5086cb9b507219ee95db113a917678b2"
                       "73bed6b8e3c1743b7116e69e22229516"
                       "3ff1caa1681fac09120eca307586e1a7");
    AES aes;
    memset(&aes, 0, sizeof(aes));
    MakeKey(&aes, key.data(), iv.data(), 16, 16);
    // No room for padding is needed: Encrypt writes as many bytes as it reads, here 64.
    Bytes out(plain.size());
    ASSERT_EQ(Encrypt(&aes, plain.data(), out.data(), plain.size()), AES_OK);
    EXPECT_EQ(out, expect);
    EXPECT_EQ(Bytes(aes.m_chain, aes.m_chain + 16), Bytes(expect.end() - 16, expect.end())) << "chain = last block";

    // Two calls of two blocks continue the chain like one call of four.
    AES split;
    // A new object is needed because the chain in aes has already moved on to the last cipher
    // block.
    memset(&split, 0, sizeof(split));
    MakeKey(&split, key.data(), iv.data(), 16, 16);
    Bytes half(plain.size());
    ASSERT_EQ(Encrypt(&split, plain.data(), half.data(), 32), AES_OK);
    // Block three must be chained to the cipher block that the first call left in m_chain;
    // starting again from the IV would change everything from byte 32 on.
    ASSERT_EQ(Encrypt(&split, plain.data() + 32, half.data() + 32, 32), AES_OK);
    EXPECT_EQ(half, expect);
}

// Refusals: no key schedule, lengths that are not whole blocks, bad sizes.
TEST(Aes, RefusesWithoutKeyOrWholeBlocks)
{
    Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    BYTE iv[16] = {};
    BYTE in[32] = {1, 2, 3};
    BYTE out[32];

    AES none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(Encrypt(&none, in, out, 16), AES_ERR_ARGUMENT);
    // A known fill, so that a write by EncryptBlock would show.
    memset(out, 0x5A, sizeof(out));
    EncryptBlock(&none, in, out);
    EXPECT_EQ(out[0], 0x5A) << "no key: the block is left alone";

    struct SizeCase {
        const BYTE *key;
        int keylength, blockSize;
    };
    // Each row spoils one argument: lengths just below the shortest key and just above the
    // longest, no length, no key, and a block size other than 16.
    const SizeCase refused[] = {{key.data(), 15, 16}, {key.data(), 0, 16}, {key.data(), 33, 16},
                                {nullptr, 16, 16},    {key.data(), 16, 8}};
    for (const SizeCase &c : refused) {
        AES aes;
        memset(&aes, 0, sizeof(aes));
        MakeKey(&aes, c.key, iv, c.keylength, c.blockSize);
        EXPECT_EQ(aes.m_bKeyInit, 0) << "key length " << c.keylength << ", block " << c.blockSize;
        // A refused key must also stop later calls on the same object.
        EXPECT_EQ(Encrypt(&aes, in, out, 16), AES_ERR_ARGUMENT);
    }

    AES aes;
    memset(&aes, 0, sizeof(aes));
    MakeKey(&aes, key.data(), iv, 16, 16);
    ASSERT_EQ(aes.m_bKeyInit, 1);
    // Zero is a multiple of 16 and is refused all the same; 15, 17 and 31 lie beside whole blocks.
    for (size_t n : {(size_t)0, (size_t)15, (size_t)17, (size_t)31})
        EXPECT_EQ(Encrypt(&aes, in, out, n), AES_ERR_ARGUMENT) << n << " bytes";
    // The same object still encrypts, so the refusals above did not spoil its key.
    EXPECT_EQ(Encrypt(&aes, in, out, 32), AES_OK);
}

// The padded output's size, and the padding itself (decrypted without
// removing it): PKCS#7 always adds 1 to 16 bytes.
TEST(Aes, PaddedSizes)
{
    struct Case {
        size_t len;
        size_t out;
        uint8_t pad;
    };
    // The size is the next multiple of 16 above the length, and the pad byte is the difference:
    // 100 gives 112 and 12, while a full 16 grows to 32 with 16 bytes of padding.
    const Case cases[] = {{0, 16, 16}, {1, 16, 15}, {15, 16, 1}, {16, 32, 16}, {17, 32, 15}, {100, 112, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        Bytes src(c.len);
        // 37 is odd, so these bytes do not repeat within 256 positions, and a shifted or swapped
        // byte would show.
        for (size_t i = 0; i < c.len; ++i)
            src[i] = (uint8_t)(i * 37 + 1);
        Encrypted e = RunEncryptionAES(src);
        ASSERT_EQ(e.rc, AES_OK);
        ASSERT_EQ(e.data.size(), c.out);
        Bytes raw;
        ASSERT_TRUE(kvtest::OpenSslDecrypt(e.data, kKey, kIv, &raw, false));
        // Must hold before the loop below indexes raw up to c.out.
        ASSERT_EQ(raw.size(), c.out);
        EXPECT_TRUE(std::equal(src.begin(), src.end(), raw.begin()));
        for (size_t i = c.len; i < c.out; ++i)
            EXPECT_EQ(raw[i], c.pad) << "byte " << i;
    }
}

// Against OpenSSL: random data of random lengths, in both directions.
TEST(Aes, MatchesOpenSsl)
{
    // A fixed seed gives the same lengths and data on each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Lengths on and beside block boundaries, including the empty page, which chance would rarely
    // pick; the random ones range from 0 to 100000.
    std::vector<size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 4095, 4096, 4097, 100000};
    for (int i = 0; i < 120; ++i)
        lengths.push_back(rng() % 100001);
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        Bytes src(len);
        for (uint8_t &b : src)
            b = (uint8_t)rng();
        Encrypted ours = RunEncryptionAES(src);
        ASSERT_EQ(ours.rc, AES_OK);
        Bytes back;
        ASSERT_TRUE(kvtest::OpenSslDecrypt(ours.data, kKey, kIv, &back));
        EXPECT_EQ(back, src);
        // Stronger than the round trip above: the bytes themselves must be equal, padding
        // included.
        EXPECT_EQ(kvtest::OpenSslEncrypt(src, kKey, kIv), ours.data);
    }
}

// Each call starts again from the IV, so the same page gives the same bytes;
// a different key or IV gives different bytes.
TEST(Aes, SameInputSameOutput)
{
    Bytes src = kvtest::RandomBitmap(64, 10, 5);
    Encrypted a = RunEncryptionAES(src);
    Encrypted b = RunEncryptionAES(src);
    ASSERT_EQ(a.rc, AES_OK);
    EXPECT_EQ(a.data, b.data);
    // Only the last letter changes and the length stays 16. A key or IV of another length would be
    // refused, and the empty data would then differ for the wrong reason.
    EXPECT_NE(RunEncryptionAES(src, "KestrelMapTileQK", kIv).data, a.data);
    EXPECT_NE(RunEncryptionAES(src, kKey, "GondolaRiverMoPY").data, a.data);
}

// Missing or unusable arguments: -2, no length, no buffer to release.
TEST(Aes, ArgumentErrors)
{
    const BYTE src[4] = {1, 2, 3, 4};
    struct Case {
        const char *name;
        const BYTE *src;
        int len;
        const char *key, *iv;
        // Whether the result pointer and the length pointer are passed; false hands over null
        // instead.
        bool des, lenDes;
    };
    // Each row has one fault and is otherwise valid. The short key has 14 characters, the long IV
    // 17.
    const Case cases[] = {
        {"no data", nullptr, 4, kKey, kIv, true, true},
        {"no key", src, 4, nullptr, kIv, true, true},
        {"no iv", src, 4, kKey, nullptr, true, true},
        {"no result pointer", src, 4, kKey, kIv, false, true},
        {"no length pointer", src, 4, kKey, kIv, true, false},
        {"negative length", src, -1, kKey, kIv, true, true},
        {"short key", src, 4, "KestrelMapTile", kIv, true, true},
        {"long iv", src, 4, kKey, "GondolaRiverMoPZZ", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both start with values that no refusal should leave, so the null and the 0 checked below
        // must have been written by the call. The marker is not a real buffer and must not be
        // freed.
        BYTE *out = (BYTE *)0x1;
        int len = 77;
        int rc = EncryptionAES(c.src, c.len, c.key, c.iv, c.des ? &out : nullptr, c.lenDes ? &len : nullptr);
        EXPECT_EQ(rc, AES_ERR_ARGUMENT);
        // Checked even when the other pointer is missing: each output that was passed has to be
        // reset on its own.
        if (c.lenDes) {
            EXPECT_EQ(len, 0);
        }
        if (c.des) {
            EXPECT_EQ(out, nullptr);
        }
    }
}
