/*
 * Prints raw bytes or grey raster pages through CUPS. Each print function resolves the printer's
 * name, creates a job, starts one document in it, streams the data and finishes it, in that order.
 * Raster output takes the same path, since the raster stream's write callback feeds the job. A job
 * that is dropped before it finishes is cancelled by its destructor, so an early error return
 * needs no cleanup of its own.
 */
#include "agent/printer/printer.hpp"

#include <cups/cups.h>
#include <cups/raster.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace kvirn::agent::printer {
namespace {

const Error errNotFound = Error::Sentinel("printing: printer not found");

// Reads the library's last error, so it has to be called right after the failing call, before
// another CUPS call replaces the text.
Error CupsError() { return Error::New(cupsLastErrorString() ? cupsLastErrorString() : "unknown error"); }

// Compares names trimmed and without regard to case, but returns the name as CUPS spells it, which
// the job calls need. The first match wins.
Result<std::string> Resolve(std::string_view name) {
    auto list = TRY(List());
    const std::string_view want = text::TrimSpace(name);
    for (const Printer& p : list)
        if (text::EqualFold(text::TrimSpace(p.Name), want)) return p.Name;
    return Fail(Error::WithCause(errNotFound.Text() + ": " + text::Quote(want), errNotFound));
}

// A job in progress; cancelled unless finished.
class Job {
public:
    Job(std::string printer, int id) : printer_(std::move(printer)), id_(id) {}
    // Finish sets the id to 0, so only an unfinished job is cancelled here.
    ~Job() {
        if (id_ > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, printer_.c_str(), id_, 0);
    }
    // A copy would hold the same id and cancel the job a second time.
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    Error Start(std::string_view docName, const char* format) {
        const std::string doc(docName);
        // The final 1 marks this as the job's last document, so a job carries exactly one.
        if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer_.c_str(), id_, doc.empty() ? nullptr : doc.c_str(), format, 1) !=
            HTTP_STATUS_CONTINUE)
            return CupsError();
        return {};
    }
    Error Write(std::span<const uint8_t> data) {
        if (data.empty()) return {};
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data.data()), data.size()) !=
            HTTP_STATUS_CONTINUE)
            return CupsError();
        return {};
    }
    Error Finish() {
        const ipp_status_t st = cupsFinishDocument(CUPS_HTTP_DEFAULT, printer_.c_str());
        // Statuses up to this one are forms of success. On a real failure the id stays set and the
        // destructor cancels the job.
        if (st > IPP_STATUS_OK_CONFLICTING) return CupsError();
        id_ = 0;
        return {};
    }

private:
    std::string printer_;
    int id_;
};

// The caller's word for the step, what, only goes into the error text. CUPS reports failure as id
// 0, and no Job is made then.
Result<std::unique_ptr<Job>> Create(const std::string& printer, std::string_view docName, std::string_view what) {
    const std::string title(docName);
    const int id = cupsCreateJob(CUPS_HTTP_DEFAULT, printer.c_str(), title.c_str(), 0, nullptr);
    if (id <= 0) return Fail(Wrapf(CupsError(), "printing: {} {}", what, text::Quote(printer)));
    return std::make_unique<Job>(printer, id);
}

ssize_t WriteRaster(void* ctx, unsigned char* buf, size_t n) {
    Job* job = static_cast<Job*>(ctx);
    // The raster library expects the byte count, or -1 on failure; a true Error means the write
    // failed.
    return job->Write({buf, n}) ? -1 : static_cast<ssize_t>(n);
}

// The page as 8-bit grey on white, w x h pixels, the image at the top left.
std::vector<uint8_t> PageRows(const imaging::Gray& g, int w, int h) {
    // Starts all white, so an image smaller than the page gets white margins. A larger one is
    // cropped: 600 columns on a page of 576 lose the last 24.
    std::vector<uint8_t> rows(static_cast<size_t>(w) * h, 255);
    for (int y = 0; y < std::min(h, g.height); ++y)
        std::copy_n(&g.pix[static_cast<size_t>(y) * g.width], std::min(w, g.width), &rows[static_cast<size_t>(y) * w]);
    return rows;
}

std::vector<uint8_t> PageRows(const imaging::NRGBA& img, int w, int h) { return PageRows(imaging::ToGray(img), w, h); }

imaging::NRGBA ToNRGBA(const imaging::Gray& g) {
    imaging::NRGBA img = imaging::NRGBA::New(g.width, g.height);
    for (size_t i = 0; i < g.pix.size(); ++i) {
        uint8_t* p = &img.pix[i * 4];
        p[0] = p[1] = p[2] = g.pix[i];
        p[3] = 255;
    }
    return img;
}
// Lets the PrintPage template call ToNRGBA for either image type.
imaging::NRGBA ToNRGBA(const imaging::NRGBA& img) { return img; }

// The PWG header of a grey page pageW x pageH pixels at dpi.
Error WriteHeader(cups_raster_t* ras, pwg_media_t* media, int pageW, int pageH, int dpi) {
    // PrintBands passes the media lookup's result straight in, so a size without media is caught
    // here.
    if (!media) return Error::New("no media for the page size");
    cups_page_header2_t h;
    if (!cupsRasterInitPWGHeader(&h, media, "sgray_8", dpi, dpi, "one-sided", nullptr))
        return Error::New(fmt::format("raster header: {}", cupsRasterErrorString()));
    // Replaces the size derived from the media with the exact pixel size, because the rows that
    // follow must match it byte for byte. Grey at 8 bits takes one byte per pixel, so a line is as
    // long as the page is wide.
    h.cupsWidth = static_cast<unsigned>(pageW);
    h.cupsHeight = static_cast<unsigned>(pageH);
    h.cupsBytesPerLine = static_cast<unsigned>(pageW);
    // Points, rounded to the nearest by adding half the dpi: 600 pixels at 203 dpi are 212.8
    // points and become 213.
    h.PageSize[0] = static_cast<unsigned>((pageW * 72 + dpi / 2) / dpi);
    h.PageSize[1] = static_cast<unsigned>((int64_t{pageH} * 72 + dpi / 2) / dpi);
    h.cupsPageSize[0] = static_cast<float>(pageW * 72.0 / dpi);
    h.cupsPageSize[1] = static_cast<float>(pageH * 72.0 / dpi);
    h.ImagingBoundingBox[2] = h.PageSize[0];
    h.ImagingBoundingBox[3] = h.PageSize[1];
    if (!cupsRasterWriteHeader2(ras, &h)) return Error::New(fmt::format("raster header: {}", cupsRasterErrorString()));
    return {};
}

Error WriteRows(cups_raster_t* ras, std::vector<uint8_t>& rows) {
    // May be called several times for one page, as long as the calls together supply the height
    // given in the header. A short count is an error.
    if (cupsRasterWritePixels(ras, rows.data(), static_cast<unsigned>(rows.size())) != rows.size())
        return Error::New(fmt::format("raster pixels: {}", cupsRasterErrorString()));
    return {};
}

// The media of a page of its own size.
pwg_media_t* MediaOf(int w, int h, int dpi) {
    // PWG sizes are in hundredths of a millimetre, 2540 to the inch: 576 pixels at 203 dpi give
    // 7207, about 72 mm.
    return pwgMediaForSize(static_cast<int>(int64_t{w} * 2540 / dpi), static_cast<int>(int64_t{h} * 2540 / dpi));
}

template <class Image>
Error PrintPage(cups_raster_t* ras, const Image& img, const PrintOptions& o) {
    // The image's own resolution wins over the printer's, so such an image is sent pixel for pixel
    // unless it has to shrink to fit.
    const int dpi = o.ImageDPI > 0 ? o.ImageDPI : (o.PrinterDPI > 0 ? o.PrinterDPI : defaultReceiptDPI);
    pwg_media_t* media;
    int pageW, pageH;
    imaging::NRGBA scaled;
    if (o.A4) {
        media = pwgMediaForPWG("iso_a4_210x297mm");
        // Rounded conversion from hundredths of a millimetre: at 300 dpi A4 becomes 2480 x 3508
        // pixels.
        pageW = (media->width * dpi + 1270) / 2540;
        pageH = (media->length * dpi + 1270) / 2540;
    } else {
        pageW = img.width;
        pageH = img.height;
        media = MediaOf(img.width, img.height, dpi);
    }
    if (!media) return Error::New("no media for the page size");
    // The page uses the image's dpi here, so Place changes the size only when the image overflows
    // the page. Without an image dpi the size is kept and PageRows crops what sticks out.
    const Placement p = o.ImageDPI > 0 ? Place(img.width, img.height, o.ImageDPI, dpi, dpi, pageW, pageH)
                                       : Placement{img.width, img.height};
    const bool scale = p.W != img.width || p.H != img.height;
    // A very thin image could shrink to 0 pixels on one side, hence the minimum of 1.
    if (scale) scaled = imaging::ScaleCatmullRom(ToNRGBA(img), std::max(1, p.W), std::max(1, p.H));
    if (Error e = WriteHeader(ras, media, pageW, pageH, dpi)) return e;
    std::vector<uint8_t> rows = scale ? PageRows(scaled, pageW, pageH) : PageRows(img, pageW, pageH);
    return WriteRows(ras, rows);
}

// A raster job on the printer, its pages written by pages(raster stream).
Result<void> RasterJob(std::string_view name, std::string_view docName,
                       const std::function<Error(cups_raster_t*)>& pages) {
    // Resolving comes first, so an unknown name leaves no job behind.
    const std::string printer = TRY(Resolve(name));
    auto job = TRY(Create(printer, docName, "StartDoc"));
    if (Error e = job->Start(docName, "image/pwg-raster")) return Fail(Wrapf(e, "printing: StartDoc {}", text::Quote(printer)));
    cups_raster_t* ras = cupsRasterOpenIO(WriteRaster, job.get(), CUPS_RASTER_WRITE_PWG);
    if (!ras) return Fail(Errorf("printing: StartDoc {}: {}", text::Quote(printer), cupsRasterErrorString()));
    const Error e = pages(ras);
    // Closed before the page error is looked at, so the stream is freed either way, and before the
    // job ends, because the stream writes into it.
    cupsRasterClose(ras);
    if (e) return Fail(e);
    if (Error f = job->Finish()) return Fail(Wrap(f, "printing: EndDoc"));
    return {};
}

}  // namespace

// Scales from the image's dpi to the device's: 2480 x 3508 at 300 dpi becomes 1678 x 2373 at 203
// dpi. Without an image dpi the pixels are kept.
Placement Place(int w, int h, int imageDPI, int dpiX, int dpiY, int physW, int physH) {
    if (imageDPI <= 0) return {w, h};
    int64_t W = int64_t{w} * dpiX / imageDPI, H = int64_t{h} * dpiY / imageDPI;
    // An overflow of up to 1% is tolerated: on 1000 pixels a width of 1010 stays and 1011 is
    // shrunk. A page size of 0 or less turns fitting off.
    if (physW > 0 && physH > 0 && (int64_t{physW} * 101 < W * 100 || int64_t{physH} * 101 < H * 100)) {
        // Cross-multiplied to find the tighter side without fractions. For 2000 x 1000 on 1000 x
        // 800 it is the width, giving 1000 x 500. The other side is computed first, as it needs
        // the old value.
        if (int64_t{physW} * H < int64_t{physH} * W) {
            H = physW * H / W;
            W = physW;
        } else {
            W = physH * W / H;
            H = physH;
        }
    }
    return {static_cast<int>(W), static_cast<int>(H)};
}

Result<std::vector<Printer>> List() {
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // Having no printers at all may be reported as "not found", which counts as an empty list and
    // not as a failure.
    if (n == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
        return Fail(Wrap(CupsError(), "printing: EnumPrinters"));
    std::vector<Printer> out;
    // Instances are saved option sets of the same queue, so skipping them lists each queue once.
    for (int i = 0; i < n; ++i)
        if (!dests[i].instance) out.push_back({dests[i].name});
    cupsFreeDests(n, dests);
    return out;
}

// A failed listing gives an empty result, the same as having no printers.
std::vector<std::string> Names() {
    std::vector<std::string> out;
    if (auto list = List())
        for (Printer& p : *list) out.push_back(std::move(p.Name));
    return out;
}

std::optional<std::string> Find(std::string_view name) {
    auto r = Resolve(name);
    // A failed listing also ends up as no value, not just an unknown name.
    if (!r) return std::nullopt;
    return *r;
}

Result<void> PrintRaw(std::string_view name, std::string_view docName, std::span<const uint8_t> data) {
    return PrintRawPieces(name, docName, [&](const RawSink& sink) { return sink(data); });
}

namespace {

template <class Image>
Result<void> PrintPages(std::string_view name, std::string_view docName, const std::vector<Image>& pages,
                        const PrintOptions& o) {
    // Checked before the job is created, whereas an empty image is found only when its turn comes;
    // the pages already written are then dropped with the cancelled job.
    if (pages.empty()) return Fail(Error::New("printing: no pages"));
    return RasterJob(name, docName, [&](cups_raster_t* ras) -> Error {
        for (size_t i = 0; i < pages.size(); ++i) {
            if (pages[i].Empty()) return Errorf("printing: page {}: empty image", i + 1);
            if (Error e = PrintPage(ras, pages[i], o)) return Wrapf(e, "printing: page {}", i + 1);
        }
        return {};
    });
}

}  // namespace

Result<void> PrintRawPieces(std::string_view name, std::string_view docName, const RawProducer& produce) {
    const std::string printer = TRY(Resolve(name));
    auto job = TRY(Create(printer, docName, "StartDocPrinter"));
    if (Error e = job->Start(docName, CUPS_FORMAT_RAW)) return Fail(Wrap(e, "printing: StartPagePrinter"));
    // The sink refers to the local job, so the producer must use it only during this call. An
    // error from the producer or from a write returns here and cancels the job.
    TRY(produce([&](std::span<const uint8_t> piece) -> Result<void> {
        if (Error e = job->Write(piece)) return Fail(Wrap(e, "printing: WritePrinter"));
        return {};
    }));
    if (Error e = job->Finish()) return Fail(Wrap(e, "printing: EndDocPrinter"));
    return {};
}

Result<void> PrintBands(std::string_view name, std::string_view docName, const Bands& image, const PrintOptions& o) {
    if (image.Width < 1 || image.Height < 1 || !image.Rows) return Fail(Error::New("printing: no pages"));
    // Bands are sent pixel for pixel; the image dpi and the A4 option are not used here.
    const int dpi = o.PrinterDPI > 0 ? o.PrinterDPI : defaultReceiptDPI;
    return RasterJob(name, docName, [&](cups_raster_t* ras) -> Error {
        for (int top = 0, page = 1; top < image.Height; ++page) {
            int end = top + std::min(maxPageRows, image.Height - top);
            // Break may move a page's end up to a better row, and is not asked on the last page. A
            // row at or before top is ignored, since it would give an empty page and the loop
            // would not advance.
            if (end < image.Height && image.Break)
                if (const int at = image.Break(end); at > top && at < end) end = at;
            const int pageH = end - top;
            if (Error e = WriteHeader(ras, MediaOf(image.Width, pageH, dpi), image.Width, pageH, dpi))
                return Wrapf(e, "printing: page {}", page);
            // Fetches and sends a few rows at a time, so the whole page is never held in memory
            // here. The last band is cut to what is left of the page.
            for (int y = top; y < top + pageH; y += bandRows) {
                const int n = std::min(bandRows, top + pageH - y);
                std::vector<uint8_t> rows = PageRows(image.Rows(y, n), image.Width, n);
                if (Error e = WriteRows(ras, rows)) return Wrapf(e, "printing: page {}", page);
            }
            top = end;
        }
        return {};
    });
}

Result<void> PrintImages(std::string_view name, std::string_view docName, const std::vector<imaging::NRGBA>& pages,
                         const PrintOptions& o) {
    return PrintPages(name, docName, pages, o);
}

Result<void> PrintImages(std::string_view name, std::string_view docName, const std::vector<imaging::Gray>& pages,
                         const PrintOptions& o) {
    return PrintPages(name, docName, pages, o);
}

}  // namespace kvirn::agent::printer
