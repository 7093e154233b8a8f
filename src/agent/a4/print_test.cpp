// The 120-item invoice printed through the print service to the rig's CUPS capture queue as
// A4 pages: the pages that arrive are the pages the layout drew.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/a4/a4.hpp"
#include "agent/a4/testing/invoice.hpp"
#include "agent/a4/testing/texts.hpp"
#include "agent/escpos/testing/decode.hpp"
#include "agent/printer/testing/capture.hpp"
#include "agent/printing/printing.hpp"
#include "config/testing/temp_dir.hpp"
#include "esdc/journal/messages.hpp"
#include "events/bus.hpp"

namespace kvirn::agent::a4 {
namespace {

namespace fs = std::filesystem;

buildinfo::Values Build() {
    buildinfo::Values v;
    v.env = "demo";
    v.version = "1.0";
    return v;
}

using Cups = printer::testing::Cups;

TEST_F(Cups, Invoice120ItemsOnA4) {
    config::testing::TempDir dir;
    dir.Write(config::DefaultFileText());
    auto settings = MUST(config::Load(dir.Path(), {}, Build()));
    settings->Apply([](config::Config& c) {
        c.Agent.Printer.Type = "StandardA4Printer";
        c.Agent.Printer.Name = "Kasa";
    });
    auto svc = MUST(printing::New({.Settings = settings,
                                   .InvoicePages = InvoiceFor<printing::A4Invoice>,
                                   .ReportPages = ReportFor<printing::A4Report>}));
    svc->Bind(events::NewBus(), esdc::journal::NewMessages(""));

    const testing::Sample s = testing::Invoice120();
    ASSERT_TRUE(svc->PrintInvoice({&s.req, nullptr}, s.resp));
    auto pages = printer::testing::ReadRaster(NextJob(), fs::path(dir.Path()) / "a4.ras");

    const testing::JournalTexts texts;
    // The receipt font of the default settings.
    auto want = Invoice("", &s.req, &s.resp, &texts, {}, nullptr, "Consolas");
    ASSERT_TRUE(want) << want.error().Text();
    ASSERT_EQ(want->size(), 3u);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_STREQ(pages[i].h.cupsPageSizeName, "iso_a4_210x297mm");
        EXPECT_EQ(pages[i].h.HWResolution[0], 300u);
        ASSERT_EQ(pages[i].pix.size(), (*want)[i].pix.size());
        size_t differ = 0;
        for (size_t k = 0; k < pages[i].pix.size(); ++k) differ += pages[i].pix[k] != (*want)[i].pix[k];
        EXPECT_EQ(differ, 0u) << "page " << i + 1 << " differs from the layout's";
    }
    // The verification QR code at the end of the receipt reads back from the last page.
    imaging::Gray last = imaging::Gray::New(2480, 3508);
    last.pix = pages.back().pix;
    EXPECT_EQ(escpos::testing::Zbar(last, fs::path(dir.Path()) / "last.png"), testing::kURL);
    svc->Stop();
}

}  // namespace
}  // namespace kvirn::agent::a4
