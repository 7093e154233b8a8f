/*
 * Exercises error chains, sentinels, system errors, the TRY and MUST macros and the comparison of
 * Results. Small helpers fail or succeed on request, so that TRY is seen returning early from a
 * real function and MUST ending the process in a death test. Chains are checked by text, by
 * payload and by identity.
 */
#include "lib/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

using namespace kvirn;

namespace {
struct Code {
    int value;
};
const Error kSentinel = Error::Sentinel("lib: unavailable");
// Must follow kSentinel: globals of one file are set up in order of definition, and an alias made
// from a still empty handle would list no sentinel.
const Error kAlias = Error::Sentinel("lib: no service", {kSentinel});

Result<int> Half(int v) {
    if (v % 2) return Fail(Errorf("odd number {}", v));
    return v / 2;
}
// Either call may fail: 8 gives 4 and then 2, while 6 gives 3 and returns the second call's "odd
// number 3".
Result<int> Quarter(int v) {
    int h = TRY(Half(v));
    return TRY(Half(h));
}
Result<void> Check(bool ok) {
    if (!ok) return Fail(Error::New("check failed"));
    return {};
}
Result<int> CheckedOne(bool ok) {
    TRY(Check(ok));
    return 1;
}
}  // namespace

TEST(Error, WrapKeepsChain) {
    Error leaf = Error::WithPayload("pkcs11: C_Login: CKR_PIN_INCORRECT", Code{0xA0});
    Error wrapped = Wrapf(Wrap(leaf, "login"), "store: couldn't retrieve object [path = {}]", "x.json");
    EXPECT_EQ(wrapped.Text(), "store: couldn't retrieve object [path = x.json]: login: pkcs11: C_Login: CKR_PIN_INCORRECT");
    ASSERT_NE(wrapped.As<Code>(), nullptr);
    EXPECT_EQ(wrapped.As<Code>()->value, 0xA0);
    EXPECT_EQ(wrapped.As<Errno>(), nullptr);
    // Two steps down, past the "login" context; == compares nodes, so this is the very same leaf
    // and not just an equal text.
    EXPECT_EQ(wrapped.Unwrap().Unwrap(), leaf);
}

TEST(Error, SentinelsAndJoin) {
    Error e = Wrap(kAlias, "pcsc");
    EXPECT_TRUE(e.Is(kAlias));
    EXPECT_TRUE(e.Is(kSentinel));
    // Equality runs one way: the alias lists the sentinel, but the sentinel knows nothing of the
    // alias.
    EXPECT_FALSE(Wrap(kSentinel, "x").Is(kAlias));
    EXPECT_FALSE(Error::New("lib: unavailable").Is(kSentinel));  // identity, not text

    Error j = Error::Join({Error::New("a"), Error{}, Wrap(kSentinel, "b")});
    EXPECT_EQ(j.Text(), "a\nb: lib: unavailable");
    EXPECT_TRUE(j.Is(kSentinel));
    EXPECT_FALSE(Error::Join({Error{}, Error{}}));
    EXPECT_EQ(Error{}.Text(), "<nil>");
}

TEST(Error, SysErrorsAndTry) {
    Error e = SysError("open", "/x/t.tmpl", ENOENT);
    EXPECT_EQ(e.Text(), "open /x/t.tmpl: no such file or directory");
    EXPECT_TRUE(IsNotExist(Wrap(e, "journal")));
    EXPECT_FALSE(IsNotExist(SysError("open", "/x", EACCES)));

    EXPECT_EQ(*Quarter(8), 2);
    EXPECT_EQ(Quarter(6).error().Text(), "odd number 3");
    EXPECT_EQ(*CheckedOne(true), 1);
    EXPECT_EQ(CheckedOne(false).error().Text(), "check failed");
}

// A move-only value made by a lambda: g++ 12 lost it when the macros ended in an xvalue.
Result<int> OwnedThroughTry() {
    auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
    auto owned = TRY(make());
    if (!owned) return Fail(Error::New("value lost"));
    return *owned;
}

TEST(Error, MustYieldsTheValueOrAbortsWithTheText) {
    EXPECT_EQ(MUST(Quarter(8)), 2);
    MUST(Check(true));
    auto owned = MUST([]() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); }());
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(*owned, 7);
    EXPECT_EQ(*OwnedThroughTry(), 7);

    // The statement runs in a child process whose stderr is matched with the regular expression,
    // hence the escaped brackets.
    EXPECT_DEATH(MUST(Quarter(6)), R"(MUST\(Quarter\(6\)\): odd number 3)");
    EXPECT_DEATH(MUST(Check(false)), "check failed");
}

TEST(Error, ResultsCompareByValueOrByError) {
    const Error e = Error::New("gone");
    EXPECT_EQ(Result<bool>(true), Result<bool>(true));
    EXPECT_NE(Result<bool>(true), Result<bool>(false));
    EXPECT_NE(Result<bool>(true), Result<bool>(Fail(e)));
    // Equal because both share the node of e; another Error::New("gone") would differ.
    EXPECT_EQ(Result<bool>(Fail(e)), Result<bool>(Fail(e)));
    EXPECT_EQ(Result<void>(), Result<void>());
    EXPECT_TRUE(*Quarter(8) == 2 && Quarter(8) == 2);
}
