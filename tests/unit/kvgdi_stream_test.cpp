// The job-stream reader behind kvgdi-inspect: streams built here from the
// documented format (JBIG-KIT and OpenSSL used directly) must parse back to
// the pages that went in, and malformed streams must be reported with the
// offset of the fault, never crash and never allocate what is not there.
#include "kvgdi_stream.h"

#include "kvgdi_stream_builder.h"
#include "test_support.h"
#include "aes.h"
#include "jbig_page.h"
#include "kv_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

using kvtest::Bytes;
using kvtest::PageInput;

namespace {

// Key and IV are 16 characters each: the IV fills one AES block, and the key has a length that AES
// accepts. The wrong key used further down is 16 characters long as well, so it fails in
// decryption and not over its length.
const char kKey[] = "KestrelMapTileQJ";
const char kIv[] = "GondolaRiverMoPZ";

// Drops the return value of KvgdiParseStream; the tests read the outcome from bOk, error and
// errorOffset in the result. Key and IV stay null unless given, which is how the missing-key case
// is made.
KvgdiStream Parse(const Bytes &stream, const char *key = nullptr, const char *iv = nullptr)
{
    KvgdiParseOptions options;
    options.key = key;
    options.iv = iv;
    KvgdiStream out;
    KvgdiParseStream(stream.data(), stream.size(), &options, &out);
    return out;
}

// Seed 0 selects the regular pattern, any other seed a random bitmap that is the same on each run.
// The size, bits and colors have to be set before the bitmap is made, because BytesPerLine reads
// them from p. For two planes, height counts the lines of both, stacked one above the other.
// Fields not set here, such as the paper type, keep the defaults of PageInput.
PageInput MakeInput(uint32_t width, uint32_t height, uint8_t bits, uint8_t colors, uint8_t method, uint32_t seed)
{
    PageInput p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.colors = colors;
    p.compMethod = method;
    p.bitmap = seed ? kvtest::RandomBitmap(kvtest::BytesPerLine(p), height, seed, 20)
                    : kvtest::PatternBitmap(kvtest::BytesPerLine(p), height);
    return p;
}

// Offsets inside a stream built by BuildStream with no JCL.
size_t FirstPageOffset(bool encrypted) { return kvtest::BuildJobHeader(encrypted).size(); }

// Overwrites four bytes in place, lowest byte first: 766 (0x2FE) becomes FE 02 00 00. The vector
// does not grow, so at + 4 must not exceed its size.
void PutLE32At(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = (uint8_t)(v >> (8 * i));
}

} // namespace

// Every compression method, plain and encrypted, for 1-bit, 2-bit and
// two-plane pages: the parse gives back every header field and the page.
TEST(KvgdiStream, PagesRoundTrip)
{
    struct Layout {
        // The two-plane height of 80 stands for two planes of 40 lines. The narrow page has a
        // single byte per line, so the first and last byte of a line are the same one, a special
        // case for the corner checksum.
        const char *name;
        uint32_t width, height;
        uint8_t bits, colors;
    };
    const Layout layouts[] = {
        {"1-bit", 128, 70, 1, 1},
        {"2-bit", 96, 40, 2, 1},
        {"two-plane", 64, 80, 1, 2},
        {"narrow", 8, 33, 1, 1},
    };
    for (const Layout &l : layouts) {
        // What sets the methods apart, as checked below: 0 is the raw bitmap, 1 to 4 are JBIG.
        // Methods 2 and 4 carry a full BIE with options 64, methods 1 and 3 do without its header
        // and use options 8. Methods 3 and 4 also end in a checksum word.
        for (uint8_t method = 0; method <= 4; ++method) {
            for (bool encrypted : {false, true}) {
                SCOPED_TRACE(testing::Message() << l.name << ", CompMethod " << (int)method
                                                << (encrypted ? ", encrypted" : ""));
                // The seed is at least 11, so page a is random and page b, with seed 0, is the
                // pattern. Page b also gets other paper and media values, so that fields taken
                // from the wrong page do not go unnoticed.
                PageInput a = MakeInput(l.width, l.height, l.bits, l.colors, method, 11 + method);
                PageInput b = MakeInput(l.width, l.height, l.bits, l.colors, method, 0);
                b.paperType = 143;
                b.mediaType = 17;
                b.mediaPosition = 250;
                b.colorMode = 1;
                Bytes s = kvtest::BuildStream({a, b}, encrypted ? kKey : "", encrypted ? kIv : "");
                // The key is handed over for plain streams too; the reader must go by the stream
                // itself and leave such pages undecrypted.
                KvgdiStream parsed = Parse(s, kKey, kIv);
                ASSERT_TRUE(parsed.bOk) << parsed.error << " at " << parsed.errorOffset;
                ASSERT_EQ(parsed.pages.size(), 2u);
                EXPECT_EQ(parsed.bEncryption, encrypted ? TRUE : FALSE);
                // Follows the layout by hand: the first block starts where the job header ends,
                // each next one where the block before it ends, and the trailer must start at the
                // final value.
                size_t offset = FirstPageOffset(encrypted);
                for (int i = 0; i < 2; ++i) {
                    const PageInput &input = i == 0 ? a : b;
                    const KvgdiPage &p = parsed.pages[i];
                    const uint32_t bpl = kvtest::BytesPerLine(input);
                    EXPECT_EQ(p.offset, offset);
                    // Compares four bytes, so the zero that ends the signature in the page header
                    // is checked along with the letters.
                    EXPECT_EQ(memcmp(p.header.idf, "GDI", 4), 0);
                    EXPECT_EQ(p.header.page_width, input.width);
                    EXPECT_EQ(p.header.page_height, input.height);
                    // datasize is the size before compression, whatever the method: the 128 x 70
                    // page at one bit has 16 bytes a line, 1120 in all.
                    EXPECT_EQ(p.header.datasize, bpl * input.height);
                    EXPECT_EQ(p.header.blackDots, kvtest::CountSetBits(input.bitmap));
                    EXPECT_EQ(p.header.paper_type, input.paperType);
                    EXPECT_EQ(p.header.MediaType, input.mediaType);
                    EXPECT_EQ(p.header.MediaPosition, input.mediaPosition);
                    EXPECT_EQ(p.header.OutBin, 0);
                    EXPECT_EQ(p.header.Bits, input.bits);
                    EXPECT_EQ(p.header.Colors, input.colors);
                    EXPECT_EQ(p.header.ColorMode, input.colorMode);
                    EXPECT_EQ(p.header.CompMethod, method);
                    EXPECT_EQ(p.bEncrypted, encrypted ? TRUE : FALSE);
                    // An encrypted block is the 34-byte page header, a 4-byte ciphertext length
                    // and the ciphertext. compsize still gives the plain length. The padding adds
                    // at least one byte, so a plain length that already fills whole blocks grows
                    // by another one: the raw 2-bit page of 24 x 40 = 960 bytes needs at least
                    // 976.
                    if (encrypted) {
                        EXPECT_EQ(p.cipherLen % 16, 0u);
                        EXPECT_GT(p.cipherLen, p.header.compsize);
                        EXPECT_EQ(p.blockSize, 34u + 4u + p.cipherLen);
                    } else {
                        EXPECT_EQ(p.blockSize, 34u + p.header.compsize);
                    }
                    // Width in bits, not pixels: 96 pixels at two bits are 192 bits, or 24 bytes a
                    // line.
                    EXPECT_EQ(p.bitWidth, input.width * input.bits);
                    EXPECT_EQ(p.bytesPerLine, bpl);
                    EXPECT_EQ(p.lines, input.height);
                    EXPECT_EQ(p.bitmap, input.bitmap) << "page " << i;
                    EXPECT_EQ(p.blackDotsCounted, p.header.blackDots);
                    // A raw page has no JBIG data, so the BIE fields are checked for the other
                    // methods only.
                    if (method == 0) {
                        EXPECT_EQ(p.header.compsize, p.header.datasize);
                    } else {
                        EXPECT_EQ(p.bFullBie, (method == 2 || method == 4) ? TRUE : FALSE);
                        EXPECT_EQ(p.bihOptions, (method == 2 || method == 4) ? 64 : 8);
                    }
                    EXPECT_EQ(p.checksum, method >= 3 ? KVS_CHECKSUM_OK : KVS_CHECKSUM_NONE);
                    // Must come after the checks of this page, which compare against the offset
                    // where it starts.
                    offset += p.blockSize;
                }
                EXPECT_TRUE(parsed.bHasTrailer);
                EXPECT_EQ(parsed.trailerOffset, offset);
            }
        }
    }
}

// A page made the way the filter makes it, with the filter's own JBIG
// adapter, checksum rule and AES, reads back through the independent reader.
TEST(KvgdiStream, FilterCodecOutputReadsBack)
{
    const uint32_t width = 256, height = 96, bpl = width / 8;
    for (bool secondGeneration : {false, true}) {
        SCOPED_TRACE(secondGeneration ? "second generation" : "first generation");
        Bytes page = kvtest::RandomBitmap(bpl, height, 3, 10);
        // The second-generation checksum gets a pointer because it marks the page corners in the
        // buffer it is given. Working on a copy keeps page as it was, for the black dot count and
        // for the final comparison.
        Bytes work = page;
        uint32_t word = secondGeneration ? kvtest::SecondGenerationChecksum(&work, bpl, height)
                                         : kvtest::FirstGenerationChecksum(work, bpl, height);
        // Leaves 4096 bytes beyond the raw size, since coded data can come out larger than the
        // bitmap. The buffer is cut to the real length after the call.
        Bytes data(page.size() + 4096);
        unsigned long total = 0, times = 0;
        long len = Tolvin_JBIGCompression(width, height, work.data(), data.data(), data.size(), &total, &times, 0,
                                          secondGeneration ? 64 : 8, secondGeneration ? 0 : 1);
        ASSERT_GT(len, 0);
        data.resize((size_t)len);
        // The word belongs to the data that gets encrypted, so it is appended first. compsize,
        // taken from data.size() below, therefore counts these four bytes.
        kvtest::AppendLE32(&data, word);
        BYTE *cipher = nullptr;
        int cipherLen = 0;
        ASSERT_EQ(EncryptionAES(data.data(), (int)data.size(), kKey, kIv, &cipher, &cipherLen), AES_OK);

        Bytes s = kvtest::BuildJobHeader(true);
        // Escape and E take two bytes, so the GDI signature with its zero sits at offset 2 of the
        // block. Five 32-bit fields follow from offset 6 and eight single bytes from offset 26,
        // which makes 34.
        Bytes block = {0x1B, 'E', 'G', 'D', 'I', 0};
        for (uint32_t v : {width, height, bpl * height, (uint32_t)data.size(), kvtest::CountSetBits(page)})
            kvtest::AppendLE32(&block, v);
        block.insert(block.end(), {2, 8, 0, 0, 1, 1, 0, (uint8_t)(secondGeneration ? 4 : 3)});
        // The ciphertext length comes after the 34 header bytes and is separate from compsize,
        // which was written above as the length before encryption.
        kvtest::AppendLE32(&block, (uint32_t)cipherLen);
        block.insert(block.end(), cipher, cipher + cipherLen);
        // EncryptionAES hands over a buffer that the caller has to free; its bytes are in the
        // block by now.
        free(cipher);
        s.insert(s.end(), block.begin(), block.end());
        Bytes trailer = kvtest::BuildTrailer(false, false);
        s.insert(s.end(), trailer.begin(), trailer.end());

        KvgdiStream parsed = Parse(s, kKey, kIv);
        ASSERT_TRUE(parsed.bOk) << parsed.error << " at " << parsed.errorOffset;
        ASSERT_EQ(parsed.pages.size(), 1u);
        EXPECT_EQ(parsed.pages[0].checksum, KVS_CHECKSUM_OK);
        EXPECT_EQ(parsed.pages[0].checksumWord, word);
        // Compared with the untouched page and not with work: in the second generation the reader
        // must have put the corner bytes back.
        EXPECT_EQ(parsed.pages[0].bitmap, page);
    }
}

// The checksum verdicts on pages whose values follow from the rules.
TEST(KvgdiStream, ChecksumVerdicts)
{
    // All black, 64 lines: lines 0 and 32 plus the last byte, 3 x 255.
    PageInput black = MakeInput(64, 64, 1, 1, 3, 1);
    // Replaces the random bitmap with the same number of 0xFF bytes, 8 x 64 = 512.
    black.bitmap.assign(black.bitmap.size(), 0xFF);
    KvgdiStream ok = Parse(kvtest::BuildStream({black}));
    ASSERT_TRUE(ok.bOk) << ok.error;
    EXPECT_EQ(ok.pages[0].checksumWord, 765u);
    EXPECT_EQ(ok.pages[0].checksumComputed, 765u);
    EXPECT_EQ(ok.pages[0].checksum, KVS_CHECKSUM_OK);

    // A wrong first-generation word.
    Bytes s = kvtest::BuildStream({black});
    // In a plain stream the checksum word is the last thing in the page data, directly in front of
    // the trailer. With encryption it would lie inside the ciphertext and could not be patched
    // this way.
    size_t wordAt = s.size() - kvtest::BuildTrailer(false, false).size() - 4;
    // One above the true sum, so even the smallest difference has to give the bad verdict.
    PutLE32At(&s, wordAt, 766);
    KvgdiStream bad = Parse(s);
    ASSERT_TRUE(bad.bOk) << "a bad checksum is a verdict, not a parse error";
    EXPECT_EQ(bad.pages[0].checksum, KVS_CHECKSUM_BAD);
    EXPECT_EQ(bad.pages[0].checksumComputed, 765u);

    // Second generation, all black: the word is 0xFFFFFFFF and the restored
    // page is all black again.
    PageInput black2 = black;
    black2.compMethod = 4;
    KvgdiStream ok2 = Parse(kvtest::BuildStream({black2}));
    ASSERT_TRUE(ok2.bOk) << ok2.error;
    // The word is made of the four corner bytes of the original page, each 0xFF here.
    EXPECT_EQ(ok2.pages[0].checksumWord, 0xFFFFFFFFu);
    EXPECT_EQ(ok2.pages[0].checksum, KVS_CHECKSUM_OK);
    // The corners as they came out of the decoder, before the repair: the marker 0xAA replaced
    // them ahead of compression, and finding it there is part of the verdict.
    for (BYTE c : ok2.pages[0].cornersDecoded)
        EXPECT_EQ(c, 0xAA);
    EXPECT_EQ(ok2.pages[0].bitmap, black.bitmap);

    // Second generation whose corners were not marked before compression.
    Bytes unmarked = black.bitmap;
    // Encodes the page as it is, so its corners decode as 0xFF where the marker is expected.
    Bytes bie = kvtest::JbigEncodeBie(unmarked, 64, 64, 64);
    Bytes s2 = kvtest::BuildJobHeader(false);
    Bytes block = {0x1B, 'E', 'G', 'D', 'I', 0};
    // The fields in order: width, height, datasize 8 x 64 = 512, compsize including the 4-byte
    // word, and 64 x 64 = 4096 black dots. All of them are right, so the parse itself succeeds.
    for (uint32_t v : {64u, 64u, 512u, (uint32_t)bie.size() + 4, 4096u})
        kvtest::AppendLE32(&block, v);
    block.insert(block.end(), {2, 8, 1, 0, 1, 1, 0, 4});
    block.insert(block.end(), bie.begin(), bie.end());
    // This is the correct word for an all-black page. The bad verdict can then come only from the
    // corners that lack the marker.
    kvtest::AppendLE32(&block, 0xFFFFFFFF);
    s2.insert(s2.end(), block.begin(), block.end());
    Bytes trailer = kvtest::BuildTrailer(false, false);
    s2.insert(s2.end(), trailer.begin(), trailer.end());
    KvgdiStream bad2 = Parse(s2);
    ASSERT_TRUE(bad2.bOk) << bad2.error;
    EXPECT_EQ(bad2.pages[0].checksum, KVS_CHECKSUM_BAD);

    // One byte per line: the first two corners are one byte, as are the
    // last two, so the word's second and fourth bytes are the marker.
    PageInput narrow = MakeInput(8, 40, 1, 1, 4, 0);
    narrow.bitmap[0] = 0x81;
    narrow.bitmap[39] = 0x3C;
    KvgdiStream n = Parse(kvtest::BuildStream({narrow}));
    ASSERT_TRUE(n.bOk) << n.error;
    EXPECT_EQ(n.pages[0].checksumWord, 0x81AA3CAAu);
    EXPECT_EQ(n.pages[0].checksum, KVS_CHECKSUM_OK);
    // Two bytes of the word belong to each of these lines, and the one taken first is the true
    // value. Writing all four back in the order they were taken would leave 0xAA in both lines.
    EXPECT_EQ(n.pages[0].bitmap, narrow.bitmap) << "corners restored to the page as it was";
}

// Header lines, the JCL string, and the trailer variants.
TEST(KvgdiStream, HeaderJclAndTrailer)
{
    PageInput page = MakeInput(64, 32, 1, 1, 1, 5);
    Bytes s = kvtest::BuildStream({page}, kKey, kIv, "\033%-12345X@PJL SET SOMETHING=1\r\n");
    KvgdiStream parsed = Parse(s, kKey, kIv);
    ASSERT_TRUE(parsed.bOk) << parsed.error;
    EXPECT_TRUE(parsed.bHasHeader);
    // Stops the test before the indexed reads below if too few lines were found.
    ASSERT_GE(parsed.headerLines.size(), 6u);
    EXPECT_EQ(parsed.headerLines[0], "\033E\033%-12345X@PJL CANCEL");
    EXPECT_EQ(parsed.headerLines[1], "@PJL EOJ");
    EXPECT_EQ(parsed.headerLines[2], "\033%-12345X");
    EXPECT_EQ(parsed.headerLines[3], "\033%-12345X@PJL");
    EXPECT_EQ(parsed.headerLines.back(), "@PJL ENTER LANGUAGE=KVGDI");
    // Searched for instead of indexed, so the place of this line among the other settings does not
    // matter.
    EXPECT_NE(std::find(parsed.headerLines.begin(), parsed.headerLines.end(), "@PJL SET ENCRYPTION = SSL"),
              parsed.headerLines.end());
    // The header ends where the JCL string begins; the string is reported on its own and is not
    // part of headerSize.
    EXPECT_EQ(parsed.headerSize, kvtest::BuildJobHeader(true).size());
    EXPECT_EQ(parsed.jclOffset, parsed.headerSize);
    EXPECT_EQ(parsed.jcl, "\033%-12345X@PJL SET SOMETHING=1\r\n");
    EXPECT_EQ(parsed.pages.size(), 1u);
    // A JCL string whose last command has no line end takes in the page
    // block that follows (the printer reads the block as part of it).
    Bytes unended = kvtest::BuildStream({page}, kKey, kIv, "\033%-12345X@PJL SET SOMETHING=1");
    KvgdiStream cut = Parse(unended, kKey, kIv);
    EXPECT_FALSE(cut.bOk);
    const std::string why = "the JCL string at offset " + std::to_string(kvtest::BuildJobHeader(true).size()) +
                            " does not end with a line end";
    // The offset in the text is where the JCL string starts, right after the job header, and not
    // where the parse gave up.
    EXPECT_NE(cut.error.find(why), std::string::npos) << cut.error;
    const std::vector<std::string> normal = {"\033E\033%-12345X@PJL", "@PJL SET TIMEOUT=5", "@PJL EOJ",
                                             "\033%-12345X"};
    // Checks the first stream, the one whose JCL string is properly ended. These four lines are
    // the base for the counts in the cases below.
    EXPECT_EQ(parsed.trailerLines, normal);
    EXPECT_FALSE(parsed.bCancelled);

    struct TrailerCase {
        bool cancelled, alignment;
        size_t lines;
    };
    // Against the four lines of a normal trailer, cancelling adds five and the alignment adds one,
    // so both together give 4 + 5 + 1 = 10.
    for (const TrailerCase &c : {TrailerCase{true, false, 9}, TrailerCase{false, true, 5}, TrailerCase{true, true, 10}}) {
        Bytes t = kvtest::BuildJobHeader(false);
        Bytes block = kvtest::BuildPageBlock(page);
        t.insert(t.end(), block.begin(), block.end());
        Bytes trailer = kvtest::BuildTrailer(c.cancelled, c.alignment);
        t.insert(t.end(), trailer.begin(), trailer.end());
        KvgdiStream p = Parse(t);
        ASSERT_TRUE(p.bOk) << p.error;
        EXPECT_EQ(p.bCancelled, c.cancelled ? TRUE : FALSE);
        EXPECT_EQ(p.bAlignment, c.alignment ? TRUE : FALSE);
        EXPECT_EQ(p.trailerLines.size(), c.lines);
        size_t eoj = 0, hostCancel = 0;
        // Each comparison adds 0 or 1. A cancelled job has a second EOJ and two HOST_CANCEL lines,
        // which a total of lines alone would not prove.
        for (const std::string &line : p.trailerLines) {
            eoj += line == "@PJL EOJ";
            hostCancel += line.find("@PJL HOST_CANCEL") != std::string::npos;
        }
        EXPECT_EQ(eoj, c.cancelled ? 2u : 1u);
        EXPECT_EQ(hostCancel, c.cancelled ? 2u : 0u);
    }

    // A job without pages is the trailer alone.
    KvgdiStream empty = Parse(kvtest::BuildTrailer(false, false));
    ASSERT_TRUE(empty.bOk) << empty.error;
    EXPECT_FALSE(empty.bHasHeader);
    EXPECT_TRUE(empty.pages.empty());
    EXPECT_TRUE(empty.bHasTrailer);
}

// Malformed streams: the fault, and where it is.
TEST(KvgdiStream, MalformedStreamsReportOffset)
{
    // One page for each form of data: coded data without a BIH, a full BIE whose BIH fields can be
    // damaged, and a raw bitmap. Each has 8 x 32 = 256 bytes before compression.
    PageInput jbig = MakeInput(64, 32, 1, 1, 1, 7);
    PageInput full = MakeInput(64, 32, 1, 1, 2, 7);
    PageInput raw = MakeInput(64, 32, 1, 1, 0, 7);
    const size_t page = FirstPageOffset(false);
    const size_t pageEnc = FirstPageOffset(true);
    const Bytes trailer = kvtest::BuildTrailer(false, false);

    // The stream is made when its case runs, and the expected offset is worked out from the
    // finished stream, because some faults are easier to place from its end than from its start.
    struct Case {
        const char *name;
        std::function<Bytes()> make;
        const char *key;
        std::function<size_t(const Bytes &)> at; // expected error offset in the stream
        const char *message;                     // part of the error text
    };
    // Both helpers return a function that holds its number by value; the parameter itself is gone
    // by the time the loop calls it.
    auto fixed = [](size_t offset) { return [offset](const Bytes &) { return offset; }; };
    auto fromEnd = [](size_t back) { return [back](const Bytes &s) { return s.size() - back; }; };
    const Case cases[] = {
        {"empty stream", [] { return Bytes(); }, nullptr, fixed(0), "empty"},
        {"garbage", [] { return Bytes(200, 'x'); }, nullptr, fixed(0), "reset sequence"},
        {"no trailer",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             s.resize(s.size() - trailer.size());
             return s;
         },
         nullptr, fromEnd(0), "without the job trailer"},
        {"nothing after the header", [] { return kvtest::BuildJobHeader(false); }, nullptr, fromEnd(0),
         "without a page block"},
        {"header cut before ENTER LANGUAGE",
         [] {
             Bytes s = kvtest::BuildJobHeader(false);
             // Ten bytes reach into the last header line, so ENTER LANGUAGE is no longer whole and
             // the reader runs to the end of the stream looking for it.
             s.resize(s.size() - 10);
             return s;
         },
         nullptr, fromEnd(0), "ENTER LANGUAGE"},
        {"non-zero byte in the zero block",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             // The zero block starts at 43: the first three header lines take 24 + 10 + 9 bytes,
             // with the two-byte line ends of the first two counted. The damaged byte is thus at
             // 143.
             s[43 + 100] = 1;
             return s;
         },
         nullptr, fixed(143), "zero bytes"},
        {"header line that is no PJL",
         [&] {
             Bytes s = kvtest::BuildJobHeader(false, {"HELLO"});
             // Only the part from the first page onwards is taken. Its offset is that of the
             // standard header, which is the one this stream was built with.
             Bytes rest = kvtest::BuildStream({jbig});
             s.insert(s.end(), rest.begin() + (long)page, rest.end());
             return s;
         },
         nullptr,
         [](const Bytes &s) {
             std::string text(s.begin(), s.end());
             return text.find("HELLO");
         },
         "@PJL"},
        {"page header cut short",
         [&] {
             Bytes s = kvtest::BuildJobHeader(false);
             Bytes b = kvtest::BuildPageBlock(jbig);
             // 20 of the 34 header bytes. The error names the start of the block, not the point
             // where the data runs out.
             s.insert(s.end(), b.begin(), b.begin() + 20);
             return s;
         },
         nullptr, fixed(page), "cut short"},
        {"bad signature",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             // Changes the I, the last letter of the signature. The error still points at offset 2
             // of the block, where the signature begins.
             s[page + 4] = 'X';
             return s;
         },
         nullptr, fixed(page + 2), "GDI"},
        {"unknown CompMethod",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             s[page + 33] = 5;
             return s;
         },
         nullptr, fixed(page + 33), "CompMethod"},
        {"Bits 3",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             s[page + 30] = 3;
             return s;
         },
         nullptr, fixed(page + 30), "Bits"},
        {"Colors 0",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             s[page + 31] = 0;
             return s;
         },
         nullptr, fixed(page + 31), "Colors"},
        {"zero width",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             PutLE32At(&s, page + 6, 0);
             return s;
         },
         nullptr, fixed(page + 6), "empty page"},
        {"two planes, odd height",
         [&] {
             // Two stacked planes need an even number of lines. The error points at the height
             // field, 10 bytes into the block.
             PageInput p = MakeInput(64, 33, 1, 2, 1, 3);
             return kvtest::BuildStream({p});
         },
         nullptr, fixed(page + 10), "odd"},
        {"wrong datasize",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             // The true value is 8 x 32 = 256, so a difference of one byte already counts.
             PutLE32At(&s, page + 14, 255);
             return s;
         },
         nullptr, fixed(page + 14), "datasize"},
        {"huge page",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             // The product of these two is far beyond 32 bits. The size has to be refused from the
             // numbers alone, before any memory is asked for.
             PutLE32At(&s, page + 6, 0x7FFFFFFF);
             PutLE32At(&s, page + 10, 0x7FFFFFFF);
             return s;
         },
         nullptr, fixed(page + 6), "larger than"},
        {"compsize of 4 GiB",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             // The claimed length runs past the stream. The error is placed at offset 34, where
             // the page data begins, and not at the compsize field.
             PutLE32At(&s, page + 18, 0xFFFFFFFF);
             return s;
         },
         nullptr, fixed(page + 34), "past the end"},
        {"raw page with compsize not datasize",
         [&] {
             Bytes s = kvtest::BuildStream({raw});
             // An uncompressed page must have compsize equal to datasize, here 256.
             PutLE32At(&s, page + 18, 200);
             return s;
         },
         nullptr, fixed(page + 18), "raw page"},
        {"JBIG data cut short",
         [&] {
             Bytes b = kvtest::BuildPageBlock(jbig);
             b.resize(b.size() - 2);
             // compsize is corrected to the shorter length, so the block adds up and the trailer
             // is found where it should be. The shortage can only be noticed by the decoder, at
             // the end of the page data.
             PutLE32At(&b, 18, (uint32_t)(b.size() - 34));
             Bytes s = kvtest::BuildJobHeader(false);
             s.insert(s.end(), b.begin(), b.end());
             s.insert(s.end(), trailer.begin(), trailer.end());
             return s;
         },
         nullptr, fromEnd(trailer.size()), "ends before the page is complete"},
        {"bad JBIG marker",
         [&] {
             Bytes b = kvtest::BuildPageBlock(jbig);
             // In JBIG data 0xFF introduces a marker. The exact place where the decoder objects is
             // left open, hence the SIZE_MAX in this case.
             b[34] = 0xFF;
             b[35] = 0x01; // a reserved marker
             Bytes s = kvtest::BuildJobHeader(false);
             s.insert(s.end(), b.begin(), b.end());
             s.insert(s.end(), trailer.begin(), trailer.end());
             return s;
         },
         nullptr, fixed(SIZE_MAX), "bad JBIG data"},
        {"bytes after the JBIG image",
         [&] {
             Bytes b = kvtest::BuildPageBlock(jbig);
             b.insert(b.end(), {0x12, 0x34, 0x56});
             // The three added bytes count as page data, so they are judged as a rest behind the
             // image and not as garbage between blocks. The error points at the first of them.
             PutLE32At(&b, 18, (uint32_t)(b.size() - 34));
             Bytes s = kvtest::BuildJobHeader(false);
             s.insert(s.end(), b.begin(), b.end());
             s.insert(s.end(), trailer.begin(), trailer.end());
             return s;
         },
         nullptr, fromEnd(trailer.size() + 3), "after the end of the JBIG image"},
        {"BIH size differs from the page header",
         [&] {
             Bytes s = kvtest::BuildStream({full});
             // XD is stored high byte first in bytes 4 to 7 of the BIH, so byte 7 is its low byte
             // and 0x40 turns into 0x48. The error points at the start of the field.
             s[page + 34 + 7] = 0x48; // XD 72 instead of 64
             return s;
         },
         nullptr, fixed(page + 34 + 4), "BIH says"},
        {"JBIG data shorter than its BIH",
         [&] {
             Bytes b = kvtest::BuildPageBlock(full);
             // Keeps 12 of the 20 BIH bytes, and compsize is set to match, so the block length
             // itself is consistent.
             b.resize(34 + 12);
             PutLE32At(&b, 18, 12);
             Bytes s = kvtest::BuildJobHeader(false);
             s.insert(s.end(), b.begin(), b.end());
             s.insert(s.end(), trailer.begin(), trailer.end());
             return s;
         },
         nullptr, fixed(page + 34), "shorter than its 20-byte BIH"},
        {"BIH of two bit planes",
         [&] {
             Bytes s = kvtest::BuildStream({full});
             s[page + 34 + 2] = 2; // P
             return s;
         },
         nullptr, fixed(page + 34), "BIH has DL 0, D 0, P 2"},
        {"BIH padding byte not zero",
         [&] {
             Bytes s = kvtest::BuildStream({full});
             s[page + 34 + 3] = 1; // the decoder takes only 0 there
             return s;
         },
         nullptr, fixed(page + 34), "JBIG decoder refused the BIH"},
        {"encrypted page, wrong key",
         [&] { return kvtest::BuildStream({jbig}, kKey, kIv); }, "WrongKeyWrongKey", fixed(pageEnc + 38), "decrypt"},
        {"encrypted page, no key",
         [&] { return kvtest::BuildStream({jbig}, kKey, kIv); }, nullptr, fixed(pageEnc + 34), "key"},
        {"ciphertext length not whole blocks",
         [&] {
             Bytes s = kvtest::BuildStream({jbig}, kKey, kIv);
             // One byte more than a whole AES block. The length is refused before any decryption
             // is tried.
             PutLE32At(&s, pageEnc + 34, 17);
             return s;
         },
         kKey, fixed(pageEnc + 34), "multiple of 16"},
        {"ciphertext longer than the stream",
         [&] {
             Bytes s = kvtest::BuildStream({jbig}, kKey, kIv);
             // A multiple of 16, so this value passes the block check of the case above and has to
             // be stopped by the comparison with the bytes left in the stream.
             PutLE32At(&s, pageEnc + 34, 0xFFFFFFF0);
             return s;
         },
         kKey, fixed(pageEnc + 34), "past the end"},
        {"garbage between pages",
         [&] {
             Bytes s = kvtest::BuildJobHeader(false);
             Bytes b = kvtest::BuildPageBlock(jbig);
             s.insert(s.end(), b.begin(), b.end());
             // Both pages around the text are sound. The error must name the first byte after the
             // first block instead of searching on for the next page.
             kvtest::AppendText(&s, "junk");
             s.insert(s.end(), b.begin(), b.end());
             s.insert(s.end(), trailer.begin(), trailer.end());
             return s;
         },
         nullptr, fixed(page + kvtest::BuildPageBlock(jbig).size()), "expected a page block"},
        {"bytes after the trailer",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             kvtest::AppendText(&s, "extra");
             return s;
         },
         nullptr, fromEnd(5), "after the job trailer"},
        {"trailer without EOJ",
         [&] {
             Bytes s = kvtest::BuildStream({jbig});
             s.resize(s.size() - trailer.size());
             // The regular trailer is exchanged for one in which the EOJ line is left out. The
             // closing escape sequence is 9 bytes long and stands where EOJ is expected, which
             // explains the offset from the end.
             kvtest::AppendText(&s, "\033E\033%-12345X@PJL\r\n@PJL SET TIMEOUT=5\r\n\033%-12345X");
             return s;
         },
         nullptr, fromEnd(9), "@PJL EOJ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = c.make();
        // The IV goes along only when the case has a key; the no-key case must pass neither.
        KvgdiStream parsed = Parse(s, c.key, c.key ? kIv : nullptr);
        ASSERT_FALSE(parsed.bOk);
        EXPECT_NE(parsed.error.find(c.message), std::string::npos) << parsed.error;
        EXPECT_LE(parsed.errorOffset, s.size());
        size_t want = c.at(s);
        // SIZE_MAX can never be a real offset, so it serves as the sign for a fault whose place is
        // only known to lie within the page data.
        if (want == SIZE_MAX) {
            // Somewhere inside the first page's data.
            EXPECT_GE(parsed.errorOffset, page + 34);
            EXPECT_LT(parsed.errorOffset, s.size() - trailer.size());
        } else {
            EXPECT_EQ(parsed.errorOffset, want);
        }
    }
}

// A stream cut at any length is reported, never accepted, never a crash.
TEST(KvgdiStream, EveryTruncationIsAnError)
{
    // The first page is JBIG with a checksum and the second is raw, so the cuts go through coded
    // data, a checksum word, a plain bitmap and, on the second round, ciphertext.
    PageInput a = MakeInput(64, 32, 1, 1, 3, 9);
    PageInput b = MakeInput(32, 16, 1, 1, 0, 0);
    for (bool encrypted : {false, true}) {
        Bytes s = kvtest::BuildStream({a, b}, encrypted ? kKey : "", encrypted ? kIv : "");
        for (size_t cut = 0; cut < s.size(); ++cut) {
            Bytes part(s.begin(), s.begin() + (long)cut);
            KvgdiStream parsed = Parse(part, kKey, kIv);
            ASSERT_FALSE(parsed.bOk) << "cut at " << cut;
            // An offset equal to the cut is right for data that simply ends too early; anything
            // beyond it would point at bytes the reader never had.
            ASSERT_LE(parsed.errorOffset, cut);
            ASSERT_FALSE(parsed.error.empty());
        }
        // The whole stream has to pass, otherwise the errors above could come from something other
        // than the cut.
        ASSERT_TRUE(Parse(s, kKey, kIv).bOk);
    }
}

// Random damage to a valid stream: the reader either accepts a stream whose
// pages are consistent, or reports a fault inside the stream.
TEST(KvgdiStream, RandomDamageNeverCrashes)
{
    // The three pages cover the second-generation checksum, two bits a pixel, and raw stacked
    // planes, so that damage can reach different paths of the reader.
    PageInput a = MakeInput(64, 48, 1, 1, 4, 21);
    PageInput b = MakeInput(48, 20, 2, 1, 1, 22);
    PageInput c = MakeInput(32, 16, 1, 2, 0, 0);
    const Bytes base = kvtest::BuildStream({a, b, c});
    // A fixed seed, and a generator whose sequence the C++ standard lays down, so a failing round
    // can be repeated.
    std::mt19937 rng(77);
    int accepted = 0, rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        // Each round starts from the undamaged stream, so damage does not pile up beyond the one
        // to four edits.
        Bytes s = base;
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The size is read again for each edit, because an erase may have shortened the
            // stream.
            size_t at = 555 + rng() % (s.size() - 555); // beyond the zero block, where the structure is
            switch (rng() % 3) {
            case 0:
                s[at] ^= (uint8_t)(1u << (rng() % 8));
                break;
            case 1:
                s[at] = (uint8_t)rng();
                break;
            default:
                // Removing a byte moves everything behind it, so the lengths in the headers no
                // longer match the data that follows.
                s.erase(s.begin() + (long)at);
                break;
            }
        }
        KvgdiStream parsed = Parse(s);
        if (parsed.bOk) {
            ++accepted;
            // Accepting is allowed, since an edit can hit a harmless byte or write the value that
            // was already there. The bitmap must then have exactly the size its own fields
            // describe.
            for (const KvgdiPage &p : parsed.pages)
                ASSERT_EQ(p.bitmap.size(), (size_t)p.bytesPerLine * p.lines);
        } else {
            ++rejected;
            ASSERT_LE(parsed.errorOffset, s.size());
        }
    }
    // Only a rejection is demanded. The number of accepted streams is recorded with the test
    // result and has no required value.
    EXPECT_GT(rejected, 0);
    RecordProperty("accepted", accepted);
}

// Page images: PBM for 1-bit pages, one image per plane, PGM for 2-bit.
TEST(KvgdiStream, WritesPageImages)
{
    kvtest::TempDir dir;
    PageInput one = MakeInput(64, 32, 1, 1, 1, 4);
    PageInput planes = MakeInput(64, 40, 1, 2, 2, 5);
    PageInput twoBit = MakeInput(5, 3, 2, 1, 0, 0);
    // Pixels 0, 1, 2, 3 | 2 then padding, on every line.
    for (uint32_t y = 0; y < 3; ++y) {
        // Five pixels at two bits need 10 bits, so a line takes two bytes. 0x1B is 00 01 10 11 in
        // binary, and the top two bits of 0x80 hold the fifth pixel.
        twoBit.bitmap[y * 2] = 0x1B;
        twoBit.bitmap[y * 2 + 1] = 0x80;
    }
    KvgdiStream parsed = Parse(kvtest::BuildStream({one, planes, twoBit}));
    ASSERT_TRUE(parsed.bOk) << parsed.error;

    std::vector<std::string> written;
    std::string error;
    // Page numbers in the file names count from 1. The list of names grows over the three calls,
    // which the comparison below relies on.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(KvgdiWritePageImages(&parsed.pages[i], i + 1, dir.path().c_str(), &written, &error)) << error;
    const std::vector<std::string> names = {dir.File("page-001.pbm"), dir.File("page-002-black.pbm"),
                                            dir.File("page-002-red.pbm"), dir.File("page-003.pgm")};
    EXPECT_EQ(written, names);

    // Compares the whole file, text header and pixel data together, so stray bytes at the end
    // would fail as well.
    auto expectFile = [](const std::string &path, const std::string &head, const Bytes &body) {
        Bytes want(head.begin(), head.end());
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(kvtest::ReadFileBytes(path), want) << path;
    };
    expectFile(names[0], "P4\n64 32\n", one.bitmap);
    // The 40 lines of the page are split into 20 for each plane, 8 x 20 = 160 bytes: the first
    // part is the black image, the rest the red one.
    expectFile(names[1], "P4\n64 20\n", Bytes(planes.bitmap.begin(), planes.bitmap.begin() + 8 * 20));
    expectFile(names[2], "P4\n64 20\n", Bytes(planes.bitmap.begin() + 8 * 20, planes.bitmap.end()));
    // Pixel value 0 becomes white (255), 1 becomes 128, and both 2 and 3 become 0. PGM has one
    // byte per pixel and no padding, so each line is exactly five bytes.
    Bytes gray;
    for (int y = 0; y < 3; ++y)
        gray.insert(gray.end(), {255, 128, 0, 0, 0});
    expectFile(names[3], "P5\n5 3\n255\n", gray);

    EXPECT_FALSE(KvgdiWritePageImages(&parsed.pages[0], 1, "/nonexistent-folder", &written, &error));
    EXPECT_FALSE(error.empty());
}

// A page's size against its paper code. The expected sizes are worked out by
// hand from the papers in points: printable = paper less 24 points, times
// dpi / 72 to the nearest pixel, rounded up to a multiple of 32.
//   A4 595 x 842 at 600: 571 x 818 pt -> 4758.3 x 6816.7 -> 4758 x 6817 -> 4768 x 6848
//   A5 420 x 595 at 1200: 396 x 571 pt -> 6600 x 9516.7 -> 6600 x 9517 -> 6624 x 9536
//   Letter 612 x 792 at 600: 588 x 768 pt -> 4900 x 6400 -> 4928 x 6400
//   Postcard 284 x 419 at 600: 260 x 395 pt -> 2166 x 3291 -> 2176 x 3296
TEST(KvgdiStream, PageSizeAgainstPaperCode)
{
    struct Case {
        const char *name;
        uint8_t paper;
        uint8_t colors;
        uint32_t width, height; // as the page header says (both planes)
        uint32_t dpi;           // of the RESOLUTION line, 0: none
        bool fits;
    };
    // A plane is half the height when Colors is 2, so upright A4 asks for 2 x 6848 = 13696 lines.
    // The truncated height fails because 6816 is itself a multiple of 32 and stays, while the
    // rounded 6817 goes up to 6848. Custom sizes are held to the grid of 32 only, plane by plane:
    // 2080 / 2 = 1040 is off it. That needs no resolution, whereas a named paper without one
    // cannot be checked and does not fit.
    const Case cases[] = {
        {"A4 upright", 2, 1, 4768, 6848, 600, true},
        {"A4 upright, height truncated instead of rounded", 2, 1, 4768, 6816, 600, false},
        {"A4 turned", 130, 1, 6848, 4768, 600, true},
        {"A4 turned, two planes stacked", 130, 2, 6848, 9536, 600, true},
        {"A4 turned, planes side by side", 130, 2, 13696, 4768, 600, false},
        {"A4 turned code, upright page", 130, 1, 4768, 6848, 600, false},
        {"A4 upright code, turned page", 2, 1, 6848, 4768, 600, false},
        {"A4 two planes stacked", 2, 2, 4768, 13696, 600, true},
        {"A4 one plane with Colors 2", 2, 2, 4768, 6848, 600, false},
        {"A4 at the wrong resolution", 2, 1, 4768, 6848, 1200, false},
        {"A5 turned at 1200", 3 + 128, 1, 9536, 6624, 1200, true},
        {"Letter at 600", 15, 1, 4928, 6400, 600, true},
        {"Postcard turned, two planes", 28 + 128, 2, 3296, 4352, 600, true},
        {"Postcard turned, two planes side by side", 28 + 128, 2, 6592, 2176, 600, false},
        {"A3 is never turned", 1 + 128, 1, 9728, 6848, 600, false},
        {"unknown code", 5, 1, 1024, 1024, 600, false},
        {"no RESOLUTION line", 2, 1, 4768, 6848, 0, false},
        {"custom size aligned", 96, 1, 1024, 2048, 600, true},
        {"custom size aligned, two planes", 96, 2, 1024, 2048, 600, true},
        {"custom size, width off the grid", 96, 1, 1000, 1024, 600, false},
        {"custom size, plane height off the grid", 96, 2, 1024, 2080, 600, false},
        {"custom size never turned", 96 + 128, 1, 1024, 1024, 600, false},
        {"custom size without a RESOLUTION line", 96, 1, 1024, 1024, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KvgdiPageHeader h = {};
        h.paper_type = c.paper;
        h.Colors = c.colors;
        h.Bits = 1;
        h.page_width = c.width;
        h.page_height = c.height;
        std::string note;
        EXPECT_EQ(KvgdiCheckPageSize(h, c.dpi, &note) != 0, c.fits) << note;
        // The note is filled in for pages that fit as well, not just for misfits.
        EXPECT_FALSE(note.empty());
    }
    // The note names the size the paper wants and the size the page has.
    KvgdiPageHeader side = {};
    // Side by side, the page is 2 x 6848 = 13696 wide. Since planes are counted as stacked, its
    // 4768 lines are read as two planes of 2384, and the note must show that size.
    side.paper_type = 130;
    side.Colors = 2;
    side.Bits = 1;
    side.page_width = 13696;
    side.page_height = 4768;
    std::string note;
    EXPECT_FALSE(KvgdiCheckPageSize(side, 600, &note));
    EXPECT_NE(note.find("6848 x 4768 a plane"), std::string::npos) << note;
    EXPECT_NE(note.find("13696 x 2384 a plane"), std::string::npos) << note;
}

// The parse reads the resolution from the job header, checks every page and
// counts those that do not fit; a misfit is no malformed stream. A page of
// two bits a pixel gives its width in pixels.
TEST(KvgdiStream, ParseChecksEveryPageSize)
{
    // At two bits a pixel a line takes 544 bytes or 4352 bits. The size check has to use the 2176
    // pixels, or this page would look twice as wide as its paper.
    PageInput postcard = MakeInput(2176, 3296, 2, 1, 1, 0);
    postcard.paperType = 28;
    PageInput custom = MakeInput(64, 64, 1, 2, 2, 0);
    // Two turned Postcard planes should be stacked as 3296 x 4352; here they are next to each
    // other, which makes the line twice as long and the page half as high.
    PageInput sideBySide = MakeInput(6592, 2176, 1, 2, 1, 0);
    sideBySide.paperType = 28 + 128;

    KvgdiStream s = Parse(kvtest::BuildStream({postcard, custom, sideBySide}));
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(s.resolution, 600u);
    ASSERT_EQ(s.pages.size(), 3u);
    EXPECT_TRUE(s.pages[0].bSizeFits) << s.pages[0].sizeNote;
    EXPECT_TRUE(s.pages[1].bSizeFits) << s.pages[1].sizeNote;
    EXPECT_FALSE(s.pages[2].bSizeFits) << s.pages[2].sizeNote;
    // The third page is counted as a misfit while bOk stays true, so a caller interested in page
    // sizes has to look at this count too.
    EXPECT_EQ(s.misfitPages, 1u);

    // At another resolution the Postcard page does not fit.
    Bytes at1200 = kvtest::BuildJobHeader(false, {"@PJL SET RESOLUTION=1200"});
    // The builder's own line comes first; the later one wins.
    Bytes block = kvtest::BuildPageBlock(postcard);
    // Joined by hand in the order the reader expects: job header, page block, trailer.
    at1200.insert(at1200.end(), block.begin(), block.end());
    Bytes trailer = kvtest::BuildTrailer(false, false);
    at1200.insert(at1200.end(), trailer.begin(), trailer.end());
    KvgdiStream t = Parse(at1200);
    ASSERT_TRUE(t.bOk) << t.error;
    EXPECT_EQ(t.resolution, 1200u);
    // At 1200 the Postcard asks for 260 x 1200 / 72 = 4333 pixels, rounded up to 4352, by 6583
    // lines, rounded up to 6592. The page still has its 600 dpi size of 2176 x 3296.
    EXPECT_EQ(t.misfitPages, 1u);
}
