/*
 * Assembles printer job streams byte by byte and offers the reverse steps, decoding and
 * decryption, for checking them. BuildStream joins the job header, optional JCL bytes, one block
 * per page and the trailer. BuildPageBlock takes a finished bitmap through checksum, compression
 * and encryption in that order, since each step works on the result of the one before. The helpers
 * share no state; they return new buffers or append to the caller's. RunProgram stands apart and
 * runs a program with a closed environment.
 */
#include "kvgdi_stream_builder.h"
#include "process_runner.h"
#include "test_noise.h"
#include "test_support.h"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

extern "C" {
#include <jbig.h>
}

namespace kvtest {

namespace {

// JBIG-KIT hands over the encoded data in pieces, so this appends to the Bytes object passed as
// the last argument of jbg_enc_init.
void CollectChunk(unsigned char *start, size_t len, void *file)
{
    Bytes *out = static_cast<Bytes *>(file);
    out->insert(out->end(), start, start + len);
}

} // namespace

Bytes JbigEncodeBie(const Bytes &bitmap, unsigned long width, unsigned long height, int options)
{
    Bytes out;
    Bytes copy = bitmap; // the encoder wants a writable pointer
    // The encoder keeps this pointer rather than the pixels, so the copy must live until
    // jbg_enc_out has returned.
    unsigned char *planes[1] = {copy.data()};
    struct jbg_enc_state enc;
    jbg_enc_init(&enc, width, height, 1, planes, CollectChunk, &out);
    jbg_enc_layers(&enc, 0);
    jbg_enc_options(&enc, 0, options, height, 0, 0);
    jbg_enc_out(&enc);
    jbg_enc_free(&enc);
    return out;
}

bool JbigDecodeBie(const Bytes &bie, Bytes *bitmap, unsigned long *width, unsigned long *height)
{
    struct jbg_dec_state dec;
    jbg_dec_init(&dec);
    Bytes copy = bie;
    size_t cnt = 0;
    // Empty input counts as incomplete without calling the decoder. On any result but JBG_EOK the
    // caller's outputs stay untouched.
    int rc = copy.empty() ? JBG_EAGAIN : jbg_dec_in(&dec, copy.data(), copy.size(), &cnt);
    bool ok = rc == JBG_EOK;
    if (ok) {
        *width = jbg_dec_getwidth(&dec);
        *height = jbg_dec_getheight(&dec);
        const unsigned char *img = jbg_dec_getimage(&dec, 0);
        // The image belongs to the decoder and must be copied before jbg_dec_free.
        bitmap->assign(img, img + jbg_dec_getsize(&dec));
    }
    jbg_dec_free(&dec);
    return ok;
}

// The key and the IV must each hold at least 16 bytes, since OpenSSL reads that many through the
// bare pointers. Padding adds 1 to 16 bytes, so 16 plain bytes become 32 and the 32 spare bytes
// are enough.
Bytes OpenSslEncrypt(const Bytes &plain, const std::string &key, const std::string &iv)
{
    Bytes out(plain.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, (const unsigned char *)key.data(),
                                 (const unsigned char *)iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), (int)plain.size()) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("OpenSSL encryption failed");
    out.resize((size_t)(n1 + n2));
    return out;
}

// With removePadding false the padding bytes stay at the end of the result, and the input must
// still be a multiple of 16 bytes. A failure leaves `plain` empty.
bool OpenSslDecrypt(const Bytes &cipher, const std::string &key, const std::string &iv, Bytes *plain,
                    bool removePadding)
{
    plain->assign(cipher.size() + 32, 0);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, (const unsigned char *)key.data(),
                                 (const unsigned char *)iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, removePadding ? 1 : 0) == 1 &&
              EVP_DecryptUpdate(ctx, plain->data(), &n1, cipher.data(), (int)cipher.size()) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain->data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    plain->resize(ok ? (size_t)(n1 + n2) : 0);
    return ok;
}

// Samples one byte in every 32nd line, moving along the line with the line number, and adds the
// last byte of the page. For 75 bytes by 64 lines the offsets are 0, 32 * 75 + 32 = 2432, and
// 4799.
uint32_t FirstGenerationChecksum(const Bytes &page, uint32_t bytesPerLine, uint32_t lines)
{
    if (bytesPerLine == 0 || lines == 0)
        return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < lines; i += 32)
        sum += page.at((size_t)i * bytesPerLine + i % bytesPerLine);
    return sum + page.at((size_t)bytesPerLine * lines - 1);
}

uint32_t SecondGenerationChecksum(Bytes *page, uint32_t bytesPerLine, uint32_t lines)
{
    if (bytesPerLine == 0 || lines == 0)
        return 0xAABBCCDDu;
    const size_t corners[4] = {0, (size_t)bytesPerLine - 1, (size_t)(lines - 1) * bytesPerLine,
                               (size_t)lines * bytesPerLine - 1};
    uint32_t word = 0;
    // The first corner ends up in the highest byte. Each corner is marked right after it is read,
    // so corners that coincide read back 0xAA: a single line of 0x12 0x34 gives 0x1234AAAA.
    for (size_t c : corners) {
        word = (word << 8) | page->at(c);
        page->at(c) = 0xAA;
    }
    return word;
}

// The lowest byte goes first: 0x12345678 is written as 78 56 34 12.
void AppendLE32(Bytes *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back((uint8_t)(v >> (8 * i)));
}

void AppendText(Bytes *out, const std::string &text) { out->insert(out->end(), text.begin(), text.end()); }

// Rounds up to whole bytes: 65 pixels of 1 bit take (65 + 7) / 8 = 9 bytes.
uint32_t BytesPerLine(const PageInput &page) { return (page.width * page.bits + 7) / 8; }

Bytes RandomBitmap(uint32_t bytesPerLine, uint32_t lines, uint32_t seed, int blackPercent)
{
    return NoiseBits((size_t)bytesPerLine * lines, seed, blackPercent);
}

Bytes PatternBitmap(uint32_t bytesPerLine, uint32_t lines)
{
    Bytes out((size_t)bytesPerLine * lines, 0);
    for (uint32_t y = 0; y < lines; ++y) {
        uint8_t *line = out.data() + (size_t)y * bytesPerLine;
        if (y == 0 || y + 1 == lines || (y / 8) % 4 == 1)
            memset(line, 0xFF, bytesPerLine);
        line[0] |= 0x80;
        line[bytesPerLine - 1] |= 0x01;
        line[(y / 8) % bytesPerLine] ^= (uint8_t)(0x80 >> (y % 8)); // a diagonal
    }
    return out;
}

Bytes BuildPageBlock(const PageInput &page, const std::string &key, const std::string &iv)
{
    const uint32_t bpl = BytesPerLine(page);
    const uint32_t bitWidth = page.width * page.bits;
    if (page.bitmap.size() != (size_t)bpl * page.height)
        throw std::runtime_error("page bitmap has the wrong size");

    Bytes data;
    // A copy, because method 4 overwrites the corners. The marks go into the compressed data,
    // while the black dot count below still uses the caller's bitmap.
    Bytes image = page.bitmap;
    uint32_t word = 0;
    if (page.compMethod == 3)
        word = FirstGenerationChecksum(image, bitWidth / 8, page.height);
    if (page.compMethod == 4)
        word = SecondGenerationChecksum(&image, bitWidth / 8, page.height);
    if (page.compMethod == 0) {
        data = image;
    } else {
        bool full = page.compMethod == 2 || page.compMethod == 4;
        Bytes bie = JbigEncodeBie(image, bitWidth, page.height, full ? 64 : 8);
        // Methods 1 and 3 drop the 20-byte BIH at the front of the BIE.
        data.assign(bie.begin() + (full ? 0 : 20), bie.end());
        if (page.compMethod >= 3)
            AppendLE32(&data, word);
    }
    // Taken after the checksum word is appended, so it includes those 4 bytes, and before
    // encryption. With 100 bytes of data this field says 100, while the ciphertext length written
    // later says 112.
    const uint32_t compsize = (uint32_t)data.size();

    // These 6 bytes, five 32-bit values and the 8-byte tail make 34 bytes: ESC E and the 32-byte
    // page header.
    Bytes block = {0x1B, 'E', 'G', 'D', 'I', 0};
    AppendLE32(&block, page.width);
    AppendLE32(&block, page.height);
    AppendLE32(&block, bpl * page.height);
    AppendLE32(&block, compsize);
    AppendLE32(&block, page.blackDots == 0xFFFFFFFF ? CountSetBits(page.bitmap) : page.blackDots);
    const uint8_t tail[8] = {page.paperType, page.mediaType, page.mediaPosition, 0,
                             page.bits,      page.colors,    page.colorMode,     page.compMethod};
    block.insert(block.end(), tail, tail + 8);

    if (!key.empty()) {
        Bytes cipher = OpenSslEncrypt(data, key, iv);
        AppendLE32(&block, (uint32_t)cipher.size());
        block.insert(block.end(), cipher.begin(), cipher.end());
    } else {
        block.insert(block.end(), data.begin(), data.end());
    }
    return block;
}

Bytes BuildJobHeader(bool encryption, const std::vector<std::string> &extraLines)
{
    Bytes out;
    AppendText(&out, "\033E\033%-12345X@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X");
    out.insert(out.end(), 512, 0);
    AppendText(&out, "\033%-12345X@PJL\r\n@PJL JOB NAME=\"12345\"\r\n@PJL SET TIMEOUT=300\r\n");
    AppendText(&out, "@PJL COMMENT JBIG,00, 8\r\n@PJL SET JOBNAME=\"tester:test job\"\r\n");
    AppendText(&out, "@PJL SET RESOLUTION=600\r\n");
    for (const std::string &line : extraLines)
        AppendText(&out, line + "\r\n");
    if (encryption)
        AppendText(&out, "@PJL SET ENCRYPTION = SSL\r\n");
    // ENTER LANGUAGE has to come last, because what follows it is no longer PJL.
    AppendText(&out, "@PJL SET COPIES=1\r\n@PJL SET ORIENTATION=PORTRAIT\r\n@PJL ENTER LANGUAGE=KVGDI\r\n");
    return out;
}

// A cancelled job carries HOST_CANCEL inside the normal trailer and again in a second PJL sequence
// after it. `alignment` adds just the comment line, no padding bytes.
Bytes BuildTrailer(bool cancelled, bool alignment)
{
    Bytes out;
    AppendText(&out, "\033E\033%-12345X@PJL\r\n");
    if (alignment)
        AppendText(&out, "@PJL COMMENT DATA ALIGNMENT 512\r\n");
    AppendText(&out, "@PJL SET TIMEOUT=5\r\n");
    if (cancelled)
        AppendText(&out, "@PJL HOST_CANCEL\r\n");
    AppendText(&out, "@PJL EOJ\r\n\033%-12345X");
    if (cancelled)
        AppendText(&out, "\033E\033%-12345X@PJL HOST_CANCEL\r\n@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X");
    return out;
}

Bytes BuildStream(const std::vector<PageInput> &pages, const std::string &key, const std::string &iv,
                  const std::string &jcl)
{
    // The key alone decides both the ENCRYPTION line and the page encryption, so the two agree.
    // Every page starts again from the same IV and can be decrypted by itself.
    Bytes out = BuildJobHeader(!key.empty());
    AppendText(&out, jcl);
    for (const PageInput &page : pages) {
        Bytes block = BuildPageBlock(page, key, iv);
        out.insert(out.end(), block.begin(), block.end());
    }
    Bytes trailer = BuildTrailer(false, false);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env, const std::string &stdinPath)
{
    ProcessRequest request;
    request.program = program;
    request.argv = args;
    // Nothing is inherited here, unlike in RunCommand: a program that needs PATH or HOME must get
    // it through `env`.
    for (const auto &kv : env)
        request.env.push_back(kv.first + "=" + kv.second);
    request.stdinPath = stdinPath;
    ProcessResult r = RunProcess(request);
    if (!r.started)
        throw std::runtime_error("cannot run " + program + ": " + r.err);
    ProgramResult result;
    result.exitCode = r.exitCode;
    result.out.assign(r.out.begin(), r.out.end());
    result.err = std::move(r.err);
    return result;
}

} // namespace kvtest
