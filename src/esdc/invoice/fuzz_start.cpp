// What a start reads back of its own files: the records, a kept log line, the last-invoice
// record and an invoice's audit data, taken up by a new run and stored; nothing crashes or
// is written outside the data folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "esdc/invoice/testing/instant_card.hpp"
#include "esdc/invoice/testing/service_env.hpp"
#include "esdc/invoice/unstored.hpp"
#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/handler.hpp"
#include "logging/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kvirn;
using namespace kvirn::esdc;

struct Discard final : logging::Writer {
    Result<size_t> Write(std::string_view b) override { return b.size(); }
};

// Every path under dir but those under skip.
std::set<std::string> Tree(const fs::path& dir, const fs::path& skip) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        out.insert(it->path().string());
    }
    return out;
}

struct Env {
    fs::path dir, data, root, kept;
    invoice::testing::Env env;
    std::set<std::string> outside;

    Env() {
        logging::SetDefault(logging::NewHandler(std::make_shared<Discard>(), logging::Level::Debug));
        char t[] = "/tmp/kvirn-fuzz-start-XXXXXX";
        dir = ::mkdtemp(t);
        static std::string removeAtExit = dir.string();
        std::atexit([] { fs::remove_all(removeAtExit); });
        // The data folder one level down, so that a climb out of it shows.
        data = dir / "install/data";
        root = data / "AB12CD34";
        kept = data / "errors-kept.log";
        auto card = std::make_shared<invoice::testing::InstantCard>(invoice::testing::Subject());
        if (!env.Build((dir / "install").string(), data.string(), card, invoice::testing::Subject())) std::abort();
        env.deps.Kept = [this](std::string_view msg, std::string_view key) { return logging::ValuesIn(kept, msg, key); };
        outside = Tree(dir, data);
    }

    void Clear() {
        std::error_code ec;
        for (const char* f : {"audit/data", "audit/pending", "invoices/pos-response"}) {
            fs::remove_all(root / f, ec);
            fs::create_directories(root / f, ec);
        }
        fs::remove(root / "last.json", ec);
        for (const auto& e : fs::directory_iterator(data, ec))
            if (!e.is_directory()) fs::remove(e.path(), ec);
        fs::remove(kept, ec);
    }
};

// The input's parts, split at lines of "====".
std::vector<std::string_view> Parts(std::string_view in, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        const size_t at = in.find("\n====\n");
        if (at == std::string_view::npos) break;
        out.push_back(in.substr(0, at));
        in.remove_prefix(at + 6);
    }
    out.push_back(in);
    out.resize(n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static Env* e = new Env();
    e->Clear();
    const auto p = Parts(std::string_view(reinterpret_cast<const char*>(bytes), size), 4);
    const std::string records(p[0]), keptRecord(p[1]), last(p[2]), audit(p[3]);
    (void)fsx::WriteFileAtomic((e->data / std::string(invoice::kRecordsFile)).string(), records);
    // The kept part as a whole line of its own, and as it is.
    const std::string line = "time=2026-01-01T00:00:00Z level=ERROR msg=\"Signed invoice not stored\" record=" +
                             codec::Base64URL(std::span(reinterpret_cast<const uint8_t*>(keptRecord.data()), keptRecord.size())) +
                             "\n" + keptRecord + "\n";
    (void)fsx::WriteFileAtomic(e->kept.string(), line);
    (void)fsx::WriteFileAtomic((e->root / "last.json").string(), last);
    (void)fsx::WriteFileAtomic((e->root / "audit/data/AB12CD34-AB12CD34-1.json").string(), audit);

    // A new run takes up what it finds, then stores it.
    if (!e->env.Make()) std::abort();
    (void)e->env.svc->StoreWaiting();
    if (Tree(e->dir, e->data) != e->outside) std::abort();  // written outside the data folder
    return 0;
}
