// Encryption of a page's data.
#pragma once

#include "kv_types.h"

constexpr int AES_OK = 1;
constexpr int AES_ERR_ARGUMENT = -2;
constexpr int AES_ERR_MEMORY = -3;

// AES-128-CBC with PKCS#7 padding of a page's data; the cipher's own steps
// are in aes_cipher.h.
int EncryptionAES(const BYTE *strSrc, int len_src, const char *strKey, const char *strIv, BYTE **strDes,
                  int *len_des);
