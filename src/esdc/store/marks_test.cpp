// The marks of a card's counters: they only move forward, and the told ranges merge.
#include "esdc/store/marks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lib/fsx/fsx.hpp"

namespace kvirn::esdc::store {
namespace {

namespace fs = std::filesystem;

TEST(Marks, OnlyMoveForwardAndToldRangesMerge) {
    std::string t = (fs::temp_directory_path() / "kvirn-marks-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    auto st = New(t);
    model::Subject s;
    s.SerialNumber = "AB12CD34";
    ASSERT_TRUE(st->Initialize(s));
    EXPECT_EQ(ReadMarks(*st).Checked, 0) << "no file: no marks";
    ASSERT_TRUE(UpdateMarks(*st, [](Marks& m) {
        m.Checked = 10;
        m.Told = {{5, 6}, {3, 4}, {9, 9}};
    }));
    ASSERT_TRUE(MarkAudited(*st, 7));
    ASSERT_TRUE(MarkAudited(*st, 4));
    ASSERT_TRUE(UpdateMarks(*st, [](Marks& m) { m.Checked = 2; }));
    const Marks m = ReadMarks(*st);
    EXPECT_EQ(m.Audited, 7) << "the audited mark moved back";
    EXPECT_EQ(m.Checked, 10) << "the check's mark moved back";
    ASSERT_EQ(m.Told.size(), 2u);
    EXPECT_EQ(m.Told[0].From, 3);
    EXPECT_EQ(m.Told[0].To, 6);
    EXPECT_TRUE(m.IsTold(9));
    EXPECT_FALSE(m.IsTold(7));
    // A file that does not read is no mark, and the next change writes it whole.
    ASSERT_TRUE(fsx::WriteFileAtomic(t + "/AB12CD34/counters.json", "{\"checked\": "));
    EXPECT_EQ(ReadMarks(*st).Checked, 0);
    ASSERT_TRUE(MarkAudited(*st, 1));
    EXPECT_EQ(ReadMarks(*st).Audited, 1);
    fs::remove_all(t);
}

}  // namespace
}  // namespace kvirn::esdc::store
