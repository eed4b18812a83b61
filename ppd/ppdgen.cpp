// Writes a model's PPD file from its template (ppd/<model>.ppd.in) and the
// printer's paper table (filter/paper_table.h), at build time:
//
//   kv-ppdgen TEMPLATE OUTPUT
//
// The template is the PPD without its paper sizes. Its lines are copied as
// they are, apart from the lines that start with "@@":
//   @@# ...                 a note on the template, not copied
//   @@default-paper NAME    the default paper of the four lists below
//   @@ImageableArea         the default and the printable area of each paper
//   @@PaperDimension        the default and the size of each paper
//   @@PageSize              the default and the page-device code of each paper
//   @@PageRegion            the same for PageRegion
// The papers are those of the table that fit the model's largest paper, the
// template's MaxMediaWidth x MaxMediaHeight, in the table's order. The output
// is written next to OUTPUT and renamed into place, so a failed run leaves no
// half-written PPD. Exit status 0 on success, 1 on an error in the template
// or a file error, 2 on a usage error.
#include "paper_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kLists[] = {"ImageableArea", "PaperDimension", "PageSize", "PageRegion"};

struct Template {
    std::vector<std::string> lines;
    std::string defaultPaper;
    unsigned maxWidth = 0, maxHeight = 0;
};

bool Fail(const std::string &where, const std::string &what)
{
    fprintf(stderr, "kv-ppdgen: %s: %s\n", where.c_str(), what.c_str());
    return false;
}

// The number in a line `*Keyword: "N"`; 0 when it is not one.
unsigned QuotedNumber(const std::string &line, const char *keyword)
{
    const std::string head = std::string("*") + keyword + ": \"";
    if (line.rfind(head, 0) != 0)
        return 0;
    char *end = nullptr;
    const unsigned long n = strtoul(line.c_str() + head.size(), &end, 10);
    return end && *end == '"' && end[1] == '\0' && n < 100000 ? (unsigned)n : 0;
}

bool ReadTemplate(const char *path, Template *t)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail(path, strerror(errno));
    std::string line;
    int lineNo = 0;
    int seen[std::size(kLists)] = {};
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string where = std::string(path) + ":" + std::to_string(lineNo);
        if (!line.empty() && line.back() == '\r')
            return Fail(where, "line ends with CR; PPD templates use LF line ends");
        if (line.rfind("@@", 0) == 0) {
            const std::string directive = line.substr(2);
            if (directive.rfind("#", 0) == 0)
                continue;
            if (directive.rfind("default-paper ", 0) == 0) {
                if (!t->defaultPaper.empty())
                    return Fail(where, "a second @@default-paper");
                t->defaultPaper = directive.substr(strlen("default-paper "));
                continue;
            }
            bool known = false;
            for (size_t i = 0; i < std::size(kLists); ++i) {
                if (directive == kLists[i]) {
                    known = true;
                    if (seen[i]++)
                        return Fail(where, "a second @@" + directive);
                }
            }
            if (!known)
                return Fail(where, "unknown template line \"" + line + "\"");
        } else {
            for (const char *list : kLists) {
                const std::string own = std::string("*") + list + " ";
                const std::string dflt = std::string("*Default") + list + ":";
                if (line.rfind(own, 0) == 0 || line.rfind(dflt, 0) == 0)
                    return Fail(where, std::string("a ") + list + " line of its own: the paper lists come from the paper table");
            }
            if (unsigned n = QuotedNumber(line, "MaxMediaWidth"))
                t->maxWidth = n;
            if (unsigned n = QuotedNumber(line, "MaxMediaHeight"))
                t->maxHeight = n;
        }
        t->lines.push_back(line);
    }
    if (in.bad())
        return Fail(path, "read error");
    for (size_t i = 0; i < std::size(kLists); ++i)
        if (!seen[i])
            return Fail(path, std::string("no @@") + kLists[i] + " line");
    if (t->defaultPaper.empty())
        return Fail(path, "no @@default-paper line");
    if (t->maxWidth == 0 || t->maxHeight == 0)
        return Fail(path, "no *MaxMediaWidth and *MaxMediaHeight with a number in points");
    return true;
}

bool Fits(const PrinterPaper &paper, const Template &t)
{
    return paper.w <= t.maxWidth && paper.h <= t.maxHeight;
}

// The default and one line per offered paper of the list `list`.
void WriteList(std::ostream &out, const std::string &list, const std::string &defaultName, const Template &t)
{
    out << "*Default" << list << ": " << defaultName << "\n";
    for (const PrinterPaper &paper : kPaperTable) {
        if (!Fits(paper, t))
            continue;
        out << "*" << list << " " << PpdSizeName(paper) << "/" << paper.ppdText << ": \"";
        if (list == "ImageableArea")
            out << PAPER_MARGIN << " " << PAPER_MARGIN << " " << paper.w - PAPER_MARGIN << " "
                << paper.h - PAPER_MARGIN;
        else if (list == "PaperDimension")
            out << paper.w << " " << paper.h;
        else
            out << "<</PageSize[" << paper.w << " " << paper.h << "]/ImagingBBox null>>setpagedevice";
        out << "\"\n";
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: kv-ppdgen TEMPLATE OUTPUT\n");
        return 2;
    }
    const char *templatePath = argv[1];
    const std::string outPath = argv[2];
    Template t;
    if (!ReadTemplate(templatePath, &t))
        return 1;

    // The default names a paper the model offers, by the printer's name or
    // by the PPD's.
    std::string defaultName;
    for (const PrinterPaper &paper : kPaperTable)
        if ((t.defaultPaper == paper.name || t.defaultPaper == PpdSizeName(paper)) && Fits(paper, t))
            defaultName = PpdSizeName(paper);
    if (defaultName.empty()) {
        Fail(templatePath, "the default paper " + t.defaultPaper + " is not a paper of this model");
        return 1;
    }

    std::ostringstream out;
    for (const std::string &line : t.lines) {
        if (line.rfind("@@", 0) == 0)
            WriteList(out, line.substr(2), defaultName, t);
        else
            out << line << "\n";
    }

    const std::string tmp = outPath + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << out.str();
        file.close();
        if (!file) {
            Fail(tmp, "cannot write");
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), outPath.c_str()) != 0) {
        Fail(outPath, strerror(errno));
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
