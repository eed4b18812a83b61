// PNG and JPEG documents: their declared size is checked against the
// image limits before anything is decoded; images within them are printed
// by PAPPL's own image reader. A small file may declare a huge image
// (60000 x 60000 pixels in a few megabytes): decoding it would take the
// memory of the whole machine, or fail line after line for minutes.
#include "printer_app.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// PAPPL's image readers (exported by libpappl, without a public header).
extern "C" bool _papplJobFilterPNG(pappl_job_t *job, pappl_device_t *device, void *data);
extern "C" bool _papplJobFilterJPEG(pappl_job_t *job, pappl_device_t *device, void *data);

namespace {

uint32_t BigEndian32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Width and height from a PNG's IHDR chunk.
bool PngSize(const std::vector<unsigned char> &head, uint32_t *width, uint32_t *height)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (head.size() < 24 || memcmp(head.data(), signature, 8) || memcmp(head.data() + 12, "IHDR", 4))
        return false;
    *width = BigEndian32(head.data() + 16);
    *height = BigEndian32(head.data() + 20);
    return true;
}

// Width and height from a JPEG's first start-of-frame marker.
bool JpegSize(int fd, uint32_t *width, uint32_t *height)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    std::vector<unsigned char> data((size_t)std::min<off_t>(st.st_size, 4 * 1024 * 1024));
    ssize_t got = pread(fd, data.data(), data.size(), 0);
    if (got < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    size_t size = (size_t)got, at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF) {
            at++;
            continue;
        }
        unsigned char marker = data[at + 1];
        if (marker == 0xFF) {
            at++;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        size_t length = (size_t)data[at + 2] << 8 | data[at + 3];
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 9 > size)
                return false;
            *height = (uint32_t)data[at + 5] << 8 | data[at + 6];
            *width = (uint32_t)data[at + 7] << 8 | data[at + 8];
            return true;
        }
        if (marker == 0xD9 || marker == 0xDA || length < 2)
            return false;
        at += 2 + length;
    }
    return false;
}

bool CheckImage(pappl_job_t *job, bool png)
{
    const char *filename = papplJobGetFilename(job);
    int fd = filename ? open(filename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the document: %s", strerror(errno));
        return false;
    }
    uint32_t width = 0, height = 0;
    bool known;
    if (png) {
        std::vector<unsigned char> head(24);
        known = pread(fd, head.data(), head.size(), 0) == (ssize_t)head.size() && PngSize(head, &width, &height);
    } else {
        known = JpegSize(fd, &width, &height);
    }
    close(fd);
    if (!known) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The %s document has no readable image size.", png ? "PNG" : "JPEG");
        papplJobSetMessage(job, "The document is not a readable %s image.", png ? "PNG" : "JPEG");
        return false;
    }
    // Four bytes a pixel: the most any reader keeps of a decoded pixel.
    uint64_t bytes = (uint64_t)width * height * 4;
    if (width == 0 || height == 0 || width > kKvMaxImageSide || height > kKvMaxImageSide ||
        bytes > kKvMaxImageBytes) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                    "The image is %ux%u pixels, over the limit of %d pixels a side and %llu MiB decoded: not "
                    "printed.",
                    width, height, kKvMaxImageSide, (unsigned long long)(kKvMaxImageBytes >> 20));
        papplJobSetMessage(job, "The image is too large (%ux%u pixels).", width, height);
        return false;
    }
    return true;
}

} // namespace

bool KvPngFilter(pappl_job_t *job, pappl_device_t *device, void *data)
{
    return CheckImage(job, true) && _papplJobFilterPNG(job, device, data);
}

bool KvJpegFilter(pappl_job_t *job, pappl_device_t *device, void *data)
{
    return CheckImage(job, false) && _papplJobFilterJPEG(job, device, data);
}
