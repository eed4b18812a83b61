// The block cipher behind EncryptionAES: the cipher context of one message
// (round keys and CBC chain) and the steps that set it up and run it. Only
// the encryption module and its test use them; the rest of the filter calls
// EncryptionAES (aes.h).
#pragma once

#include "kv_types.h"

#include <cstddef>

struct AES {
    int m_bKeyInit;
    DWORD m_Ke[15][8];
    int m_blockSize;
    int m_iROUNDS;
    BYTE m_chain[32];
};

void MakeKey(AES *aes, const BYTE *key, const BYTE *chain, int keylength, int blockSize);
int Encrypt(AES *aes, const BYTE *in, BYTE *result, size_t n);
void EncryptBlock(AES *aes, const BYTE *in, BYTE *result);
void DefEncryptBlock(AES *aes, const BYTE *in, BYTE *result);
void Xor(AES *aes, BYTE *buff, const BYTE *chain);
