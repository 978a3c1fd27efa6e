// The field-table checks that guard kProcessRowFields, on a small struct of their own.
#include "PelioShared/FieldTable.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "PelioShared/ProcessRow.h"  // Date

namespace pelio {
namespace {

struct Sample {
  std::int32_t count = 0;
  std::string label;
  double ratio = 0;
  Date when;
};

constexpr std::tuple kComplete{Field<&Sample::count>{"count"}, Field<&Sample::label>{"label"},
                               Field<&Sample::ratio>{"ratio"}, Field<&Sample::when>{"when"}};
static_assert(aggregateMemberCount<Sample>() == 4, "members counted by initializers, a nested aggregate as one");
static_assert(membersDistinct(kComplete) && namesDistinct(kComplete));
static_assert(std::tuple_size_v<decltype(kComplete)> == aggregateMemberCount<Sample>());

// A member left out: the count no longer matches.
constexpr std::tuple kMissing{Field<&Sample::count>{"count"}, Field<&Sample::label>{"label"},
                              Field<&Sample::ratio>{"ratio"}};
static_assert(std::tuple_size_v<decltype(kMissing)> != aggregateMemberCount<Sample>());
// A member listed twice in place of another: the count matches, the members are not distinct.
constexpr std::tuple kTwice{Field<&Sample::count>{"count"}, Field<&Sample::label>{"label"},
                            Field<&Sample::count>{"ratio"}, Field<&Sample::when>{"when"}};
static_assert(!membersDistinct(kTwice));
constexpr std::tuple kSameName{Field<&Sample::count>{"count"}, Field<&Sample::label>{"count"},
                               Field<&Sample::ratio>{"ratio"}, Field<&Sample::when>{"when"}};
static_assert(!namesDistinct(kSameName));

static_assert(Field<&Sample::count>::kind == FieldKind::int32);
static_assert(Field<&Sample::label>::kind == FieldKind::text);
static_assert(Field<&Sample::when>::kind == FieldKind::date);

TEST(FieldTableTest, WalksInOrderAndStopsAtTheFirstFalse) {
  std::vector<std::string_view> seen;
  forEachField(kComplete, [&](const auto& field) { seen.push_back(field.name); });
  EXPECT_EQ(seen, (std::vector<std::string_view>{"count", "label", "ratio", "when"}));

  seen.clear();
  EXPECT_FALSE(everyField(kComplete, [&](const auto& field) {
    seen.push_back(field.name);
    return field.name != "label";
  }));
  EXPECT_EQ(seen, (std::vector<std::string_view>{"count", "label"})) << "nothing after the first false";

  Sample sample;
  Field<&Sample::label>::of(sample) = "x";
  EXPECT_EQ(sample.label, "x") << "of() reaches the member itself";
}

}  // namespace
}  // namespace pelio
