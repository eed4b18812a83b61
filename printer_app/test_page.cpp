// The printer's test page: a one-page PDF of the printer's default paper
// size with a frame just inside the printable area, the model's name and the
// printer's name, and five solid squares at fixed places, which the job then
// prints the way every PDF prints (ghostscript, the filter, the device).
//
// Places on the page, in points from the paper's top left corner, with the
// printable area starting 12 points in on every side:
//   frame: a 2-point line whose outer edge is the printable area's edge;
//   squares of 36 points: 36 points inside each corner of the printable area
//   (their outer corners at 48 points from the paper's edges) and one in the
//   middle of the page.
#include "printer_app.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string gSpoolFolder;

// Text for a PDF string: only printable ASCII, with ( ) \ escaped.
std::string PdfText(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E)
            c = '?';
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += (char)c;
    }
    return out;
}

std::string Number(double value)
{
    char text[32];
    snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

} // namespace

void KvSetTestPageFolder(const std::string &folder)
{
    gSpoolFolder = folder;
}

std::string KvTestPagePdf(double widthPt, double lengthPt, const std::string &model, const std::string &printer)
{
    const double m = kKvTestPageMargin, s = kKvTestPageSquare;
    // PDF's origin is the bottom left corner.
    std::string content = "q 0 g 0 G 2 w\n";
    content += Number(m + 1) + " " + Number(m + 1) + " " + Number(widthPt - 2 * m - 2) + " " +
               Number(lengthPt - 2 * m - 2) + " re S\n";
    const double inset = m + kKvTestPageSquareInset;
    const double corners[4][2] = {{inset, inset},
                                  {widthPt - inset - s, inset},
                                  {inset, lengthPt - inset - s},
                                  {widthPt - inset - s, lengthPt - inset - s}};
    for (const auto &c : corners)
        content += Number(c[0]) + " " + Number(c[1]) + " " + Number(s) + " " + Number(s) + " re f\n";
    content += Number((widthPt - s) / 2) + " " + Number((lengthPt - s) / 2) + " " + Number(s) + " " + Number(s) +
               " re f\n";
    // Text between the upper squares and the middle one.
    double y = lengthPt - inset - s - 40;
    content += "BT /F1 20 Tf " + Number(inset) + " " + Number(y) + " Td (" + PdfText(model) + ") Tj ET\n";
    content += "BT /F1 12 Tf " + Number(inset) + " " + Number(y - 20) + " Td (Test page of the printer " +
               PdfText(printer) + ") Tj ET\n";
    content += "Q\n";

    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(widthPt) + " " + Number(lengthPt) +
            "] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); i++) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[32];
        snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

const char *KvTestPage(pappl_printer_t *printer, char *buffer, size_t bufsize)
{
    const KvModel *model = KvFindModel(papplPrinterGetDriverName(printer));
    if (!model || gSpoolFolder.empty())
        return nullptr;
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    double widthPt = data.media_default.size_width * 72.0 / 2540.0;
    double lengthPt = data.media_default.size_length * 72.0 / 2540.0;
    if (widthPt < 144 || lengthPt < 144) {
        const KvPaper *paper = nullptr;
        for (const KvPaper &p : model->papers) {
            if (p.pwgName == model->defaultPwg)
                paper = &p;
        }
        if (!paper)
            paper = &model->papers.front();
        widthPt = paper->widthPt;
        lengthPt = paper->lengthPt;
    }
    const char *name = papplPrinterGetName(printer);
    std::string pdf = KvTestPagePdf(widthPt, lengthPt, model->makeAndModel, name ? name : "");

    // A new private file in the spool folder; PAPPL takes it as the job's
    // document.
    std::string path = gSpoolFolder + "/testpage-" + std::to_string(papplPrinterGetID(printer)) + "-" +
                       std::to_string((long long)time(nullptr)) + ".pdf";
    if (path.size() >= bufsize)
        return nullptr;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to make the test page \"%s\": %s", path.c_str(),
                        strerror(errno));
        return nullptr;
    }
    bool ok = write(fd, pdf.data(), pdf.size()) == (ssize_t)pdf.size();
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path.c_str());
        return nullptr;
    }
    papplCopyString(buffer, path.c_str(), bufsize);
    return buffer;
}
