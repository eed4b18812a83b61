// Page data encryption: AES (FIPS-197) in CBC mode with PKCS#7 padding. The
// block cipher is table-driven: the S-box and four 256-entry round tables are
// built at compile time, so a round costs table lookups and XORs only. The
// cipher context lives for one message; the key and the IV are never logged.
#include "aes_cipher.h"
#include "aes.h"
#include "debug_log.h"
#include "kv_types.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char kEncryptTag[] = "EncryptionAES";
const char kMakeKeyTag[] = "MakeKey";

constexpr int kAesBlock = 16;

constexpr BYTE XTime(BYTE b) { return (BYTE)((b << 1) ^ ((b & 0x80) ? 0x1B : 0x00)); }

constexpr BYTE Rotl8(BYTE x, int n) { return (BYTE)((x << n) | (x >> (8 - n))); }

// The S-box: the multiplicative inverse in GF(2^8) followed by the affine
// transform. Walks the field by powers of the generator 3 (p) and of its
// inverse (q), so that q is always the inverse of p.
constexpr std::array<BYTE, 256> MakeSBox()
{
    std::array<BYTE, 256> box{};
    BYTE p = 1, q = 1;
    do {
        p = (BYTE)(p ^ XTime(p));
        q = (BYTE)(q ^ (q << 1));
        q = (BYTE)(q ^ (q << 2));
        q = (BYTE)(q ^ (q << 4));
        if (q & 0x80)
            q = (BYTE)(q ^ 0x09);
        BYTE x = (BYTE)(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4));
        box[p] = (BYTE)(x ^ 0x63);
    } while (p != 1);
    box[0] = 0x63;
    return box;
}

constexpr std::array<BYTE, 256> kSBox = MakeSBox();
static_assert(kSBox[0x00] == 0x63 && kSBox[0x01] == 0x7C && kSBox[0x53] == 0xED && kSBox[0xFF] == 0x16);

constexpr DWORD RotR(DWORD x, int n) { return (x >> n) | (x << (32 - n)); }

// Round table n: SubBytes, ShiftRows and MixColumns for the byte that lands
// in row n of a column, as a big-endian column word.
constexpr std::array<DWORD, 256> MakeRoundTable(int n)
{
    std::array<DWORD, 256> table{};
    for (int i = 0; i < 256; ++i) {
        BYTE s = kSBox[i];
        BYTE s2 = XTime(s);
        BYTE s3 = (BYTE)(s2 ^ s);
        DWORD w = ((DWORD)s2 << 24) | ((DWORD)s << 16) | ((DWORD)s << 8) | (DWORD)s3;
        table[i] = n == 0 ? w : RotR(w, 8 * n);
    }
    return table;
}

constexpr std::array<DWORD, 256> kTe0 = MakeRoundTable(0);
constexpr std::array<DWORD, 256> kTe1 = MakeRoundTable(1);
constexpr std::array<DWORD, 256> kTe2 = MakeRoundTable(2);
constexpr std::array<DWORD, 256> kTe3 = MakeRoundTable(3);
static_assert(kTe0[0x00] == 0xC66363A5u && kTe1[0x00] == 0xA5C66363u);

// Round constants of the key expansion (enough for 16-byte keys).
constexpr BYTE kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

inline DWORD LoadBE32(const BYTE *p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | (DWORD)p[3];
}

inline void StoreBE32(BYTE *p, DWORD v)
{
    p[0] = (BYTE)(v >> 24);
    p[1] = (BYTE)(v >> 16);
    p[2] = (BYTE)(v >> 8);
    p[3] = (BYTE)v;
}

inline DWORD SubWord(DWORD w)
{
    return ((DWORD)kSBox[w >> 24] << 24) | ((DWORD)kSBox[(w >> 16) & 0xFF] << 16) |
           ((DWORD)kSBox[(w >> 8) & 0xFF] << 8) | (DWORD)kSBox[w & 0xFF];
}

} // namespace

// Key expansion of FIPS-197 for 16, 24 or 32 key bytes, with 16-byte blocks:
// round key r is m_Ke[r][0..3]. The chain block starts as `chain`.
void MakeKey(AES *aes, const BYTE *key, const BYTE *chain, int keylength, int blockSize)
{
    if (!aes)
        return;
    aes->m_bKeyInit = 0;
    if (!key || !chain) {
        DbgMessage(kMakeKeyTag, "missing key or chain");
        return;
    }
    if (keylength != 16 && keylength != 24 && keylength != 32) {
        DbgMessage(kMakeKeyTag, "key length %d not supported", keylength);
        return;
    }
    // The cipher works on AES's 16-byte blocks only.
    if (blockSize != kAesBlock) {
        DbgMessage(kMakeKeyTag, "block size %d not supported", blockSize);
        return;
    }

    const int nk = keylength / 4;
    const int rounds = nk + 6;
    const int words = 4 * (rounds + 1);
    DWORD w[60];
    for (int i = 0; i < nk; ++i)
        w[i] = LoadBE32(key + 4 * i);
    for (int i = nk; i < words; ++i) {
        DWORD temp = w[i - 1];
        if (i % nk == 0)
            temp = SubWord((temp << 8) | (temp >> 24)) ^ ((DWORD)kRcon[i / nk] << 24);
        else if (nk > 6 && i % nk == 4)
            temp = SubWord(temp);
        w[i] = w[i - nk] ^ temp;
    }

    memset(aes->m_Ke, 0, sizeof(aes->m_Ke));
    for (int i = 0; i < words; ++i)
        aes->m_Ke[i / 4][i % 4] = w[i];
    memset(w, 0, sizeof(w));

    aes->m_blockSize = blockSize;
    aes->m_iROUNDS = rounds;
    memset(aes->m_chain, 0, sizeof(aes->m_chain));
    memcpy(aes->m_chain, chain, (size_t)blockSize);
    aes->m_bKeyInit = 1;
}

// The AES block cipher: input bytes as big-endian column words, the initial
// round key, m_iROUNDS - 1 full rounds through the round tables, and a final
// round of SubBytes and ShiftRows without column mixing. `in` and `result`
// may be the same block.
void DefEncryptBlock(AES *aes, const BYTE *in, BYTE *result)
{
    const DWORD(*ke)[8] = aes->m_Ke;
    DWORD s0 = LoadBE32(in) ^ ke[0][0];
    DWORD s1 = LoadBE32(in + 4) ^ ke[0][1];
    DWORD s2 = LoadBE32(in + 8) ^ ke[0][2];
    DWORD s3 = LoadBE32(in + 12) ^ ke[0][3];

    const int rounds = aes->m_iROUNDS;
    for (int r = 1; r < rounds; ++r) {
        DWORD t0 = kTe0[s0 >> 24] ^ kTe1[(s1 >> 16) & 0xFF] ^ kTe2[(s2 >> 8) & 0xFF] ^ kTe3[s3 & 0xFF] ^ ke[r][0];
        DWORD t1 = kTe0[s1 >> 24] ^ kTe1[(s2 >> 16) & 0xFF] ^ kTe2[(s3 >> 8) & 0xFF] ^ kTe3[s0 & 0xFF] ^ ke[r][1];
        DWORD t2 = kTe0[s2 >> 24] ^ kTe1[(s3 >> 16) & 0xFF] ^ kTe2[(s0 >> 8) & 0xFF] ^ kTe3[s1 & 0xFF] ^ ke[r][2];
        DWORD t3 = kTe0[s3 >> 24] ^ kTe1[(s0 >> 16) & 0xFF] ^ kTe2[(s1 >> 8) & 0xFF] ^ kTe3[s2 & 0xFF] ^ ke[r][3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    const DWORD *last = ke[rounds];
    DWORD o0 = ((DWORD)kSBox[s0 >> 24] << 24) | ((DWORD)kSBox[(s1 >> 16) & 0xFF] << 16) |
               ((DWORD)kSBox[(s2 >> 8) & 0xFF] << 8) | (DWORD)kSBox[s3 & 0xFF];
    DWORD o1 = ((DWORD)kSBox[s1 >> 24] << 24) | ((DWORD)kSBox[(s2 >> 16) & 0xFF] << 16) |
               ((DWORD)kSBox[(s3 >> 8) & 0xFF] << 8) | (DWORD)kSBox[s0 & 0xFF];
    DWORD o2 = ((DWORD)kSBox[s2 >> 24] << 24) | ((DWORD)kSBox[(s3 >> 16) & 0xFF] << 16) |
               ((DWORD)kSBox[(s0 >> 8) & 0xFF] << 8) | (DWORD)kSBox[s1 & 0xFF];
    DWORD o3 = ((DWORD)kSBox[s3 >> 24] << 24) | ((DWORD)kSBox[(s0 >> 16) & 0xFF] << 16) |
               ((DWORD)kSBox[(s1 >> 8) & 0xFF] << 8) | (DWORD)kSBox[s2 & 0xFF];
    StoreBE32(result, o0 ^ last[0]);
    StoreBE32(result + 4, o1 ^ last[1]);
    StoreBE32(result + 8, o2 ^ last[2]);
    StoreBE32(result + 12, o3 ^ last[3]);
}

void EncryptBlock(AES *aes, const BYTE *in, BYTE *result)
{
    if (!aes || !aes->m_bKeyInit || !in || !result)
        return;
    if (aes->m_blockSize == kAesBlock)
        DefEncryptBlock(aes, in, result);
}

void Xor(AES *aes, BYTE *buff, const BYTE *chain)
{
    if (!aes || !buff || !chain)
        return;
    for (int i = 0; i < aes->m_blockSize; ++i)
        buff[i] ^= chain[i];
}

// CBC: each plaintext block is XORed into the chain, the chain is encrypted,
// and the ciphertext block becomes the next chain.
int Encrypt(AES *aes, const BYTE *in, BYTE *result, size_t n)
{
    if (!aes || !aes->m_bKeyInit || !in || !result || aes->m_blockSize <= 0)
        return AES_ERR_ARGUMENT;
    const size_t block = (size_t)aes->m_blockSize;
    if (n == 0 || n % block != 0)
        return AES_ERR_ARGUMENT;

    for (size_t off = 0; off < n; off += block) {
        Xor(aes, aes->m_chain, in + off);
        EncryptBlock(aes, aes->m_chain, aes->m_chain);
        memcpy(result + off, aes->m_chain, block);
    }
    return AES_OK;
}

int EncryptionAES(const BYTE *strSrc, int len_src, const char *strKey, const char *strIv, BYTE **strDes,
                  int *len_des)
{
    DWORD dwStart = GetTickCount();
    int rc = AES_ERR_ARGUMENT;
    BYTE *lpPadded = nullptr;
    BYTE *lpCipher = nullptr;
    AES aes;
    memset(&aes, 0, sizeof(aes));

    DbgMessage(kEncryptTag, "In, len_src = %d", len_src);
    if (len_des)
        *len_des = 0;

    if (!strSrc || !strKey || !strIv || !strDes || !len_des) {
        DbgMessage(kEncryptTag, "missing argument");
        if (strDes)
            *strDes = nullptr;
    } else if (len_src < 0) {
        DbgMessage(kEncryptTag, "negative length %d", len_src);
        *strDes = nullptr;
    } else if (strnlen(strKey, kAesBlock + 1) != kAesBlock || strnlen(strIv, kAesBlock + 1) != kAesBlock) {
        // The key and the IV are used as raw bytes: both must be 16 characters.
        DbgMessage(kEncryptTag, "key or IV is not 16 characters");
        *strDes = nullptr;
    } else {
        // PKCS#7 always adds 1 to 16 bytes.
        const uint64_t len_data = ((uint64_t)len_src / kAesBlock + 1) * kAesBlock;
        const uint64_t resultSize = 4 * ((len_data + 2) / 3) + 1;
        if (len_data > (uint64_t)INT_MAX) {
            DbgMessage(kEncryptTag, "data of %d bytes too long to encrypt", len_src);
            *strDes = nullptr;
        } else {
            lpPadded = (BYTE *)malloc((size_t)len_data + 1);
            lpCipher = (BYTE *)malloc((size_t)len_data + 1);
            BYTE *lpResult = (BYTE *)malloc((size_t)resultSize);
            *strDes = lpResult;
            if (!lpPadded || !lpCipher || !lpResult) {
                DbgMessage(kEncryptTag, "out of memory for %llu bytes", (unsigned long long)len_data);
                rc = AES_ERR_MEMORY;
            } else {
                memset(lpPadded, 0, (size_t)len_data + 1);
                memset(lpCipher, 0, (size_t)len_data + 1);
                memset(lpResult, 0, (size_t)resultSize);
                memcpy(lpPadded, strSrc, (size_t)len_src);
                const BYTE pad = (BYTE)(kAesBlock - len_src % kAesBlock);
                memset(lpPadded + len_src, pad, (size_t)len_data - (size_t)len_src);

                MakeKey(&aes, (const BYTE *)strKey, (const BYTE *)strIv, kAesBlock, kAesBlock);
                rc = Encrypt(&aes, lpPadded, lpCipher, (size_t)len_data);
                if (rc > 0 && aes.m_bKeyInit) {
                    memcpy(lpResult, lpCipher, (size_t)len_data);
                    *len_des = (int)len_data;
                    rc = AES_OK;
                } else {
                    DbgMessage(kEncryptTag, "encryption refused, rc = %d", rc);
                    rc = AES_ERR_ARGUMENT;
                }
            }
        }
    }

    free(lpPadded);
    free(lpCipher);
    // The context holds the expanded key.
    explicit_bzero(&aes, sizeof(aes));
    DbgMessage(kEncryptTag, "using %4.2f second", TickDiff(GetTickCount(), dwStart) / 1000.0);
    return rc;
}
