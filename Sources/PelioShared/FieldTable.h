// A struct's fields described once, as a tuple of descriptors that code walks at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace pelio {

struct Date;

// How a field's value is written and read: from the member's type, so the two cannot disagree.
enum class FieldKind : std::uint8_t { int32, uint32, uint64, real, text, boolean, date };

// How a field shows as a cell of the text table.
enum class CellFormat : std::uint8_t {
  none,       // not shown
  integer,    // all digits
  text,       // escaped for the terminal, left-aligned
  decimal1,   // one decimal
  decimal2,   // two decimals
  bytes,      // binary units, "1.5 MiB"
  byteRate,   // binary units per second
  timestamp,  // UTC, "2023-11-14T22:13:20Z", left-aligned
};

// Who may see a field of a process that is not the viewer's to trace, as the kernel's /proc shows
// that process to that user. Every field must say which: undeclared is what a field that forgot to
// say gets, and a row's table is checked for it at compile time.
enum class Visibility : std::uint8_t {
  undeclared,
  // Whoever sees the process listed at all: its pid, and the owner of its /proc directory.
  listed,
  // Whoever may read its world-readable files (stat, statm, status, schedstat).
  readable,
  // Only a user who may trace it (the kernel's ptrace read check): exe, io and what comes of them.
  traceable,
  // Traceable as it is; anyone who may read it gets the process's own name (stat's command name)
  // in its place.
  traceableElseProcessName,
};

// A field's column in the text table: its header, its cell, and its rank: columns stand from the
// left in rising rank, so a new column goes between two others without renumbering them.
struct TableColumn {
  std::string_view header;
  CellFormat format = CellFormat::none;
  int rank = 0;
};

namespace detail {

template <typename T>
struct MemberPointer;
template <typename Class, typename T>
struct MemberPointer<T Class::*> {
  using ClassType = Class;
  using Type = T;
};

template <typename T>
constexpr FieldKind kindOf() {
  if constexpr (std::is_same_v<T, std::int32_t>) return FieldKind::int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return FieldKind::uint32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return FieldKind::uint64;
  else if constexpr (std::is_same_v<T, double>) return FieldKind::real;
  else if constexpr (std::is_same_v<T, std::string>) return FieldKind::text;
  else if constexpr (std::is_same_v<T, bool>) return FieldKind::boolean;
  else if constexpr (std::is_same_v<T, Date>) return FieldKind::date;
  else static_assert(!sizeof(T), "a field of a type that JSON, equality and hashing do not know yet");
}

// Converts to anything: brace-initializing an aggregate with N of these compiles exactly when it
// has at least N members.
struct AnyMember {
  template <typename T>
  constexpr operator T() const;
};

template <typename T, std::size_t... I>
constexpr bool initializableWith(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyMember{})...}; };
}

}  // namespace detail

// The number of members of an aggregate, counted by how many initializers it takes.
template <typename T, std::size_t N = 0>
constexpr std::size_t aggregateMemberCount() {
  if constexpr (!detail::initializableWith<T>(std::make_index_sequence<N + 1>{})) {
    return N;
  } else {
    return aggregateMemberCount<T, N + 1>();
  }
}

// One field: its name (the JSON member's), its member, who may see it and the column it shows in,
// if any.
template <auto Member>
struct Field {
  using Class = typename detail::MemberPointer<decltype(Member)>::ClassType;
  using Type = typename detail::MemberPointer<decltype(Member)>::Type;
  static constexpr FieldKind kind = detail::kindOf<Type>();
  static constexpr auto member = Member;

  std::string_view name;
  Visibility visibility = Visibility::undeclared;
  TableColumn column = {};

  static constexpr Type& of(Class& object) { return object.*Member; }
  static constexpr const Type& of(const Class& object) { return object.*Member; }
};

// Calls visit(field) for each field in order.
template <typename Fields, typename Visit>
constexpr void forEachField(const Fields& fields, Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, fields);
}

// Calls visit(field) in order while it returns true; true when every call did.
template <typename Fields, typename Visit>
constexpr bool everyField(const Fields& fields, Visit&& visit) {
  return std::apply([&](const auto&... field) { return (visit(field) && ...); }, fields);
}

// True when same(a, b) holds for no two different fields a and b.
template <typename Fields, typename Same>
constexpr bool noTwoFields(const Fields& fields, Same&& same) {
  bool none = true;
  std::size_t i = 0;
  forEachField(fields, [&](const auto& a) {
    std::size_t j = 0;
    forEachField(fields, [&](const auto& b) {
      if (i != j && same(a, b)) none = false;
      ++j;
    });
    ++i;
  });
  return none;
}

// True when no two fields name the same member (the same member makes the same Field type): with
// the count equal to the members', every member then has exactly one field.
template <typename Fields>
constexpr bool membersDistinct(const Fields& fields) {
  return noTwoFields(fields, [](const auto& a, const auto& b) { return std::is_same_v<decltype(a), decltype(b)>; });
}

// True when every field says who may see it.
template <typename Fields>
constexpr bool visibilitiesDeclared(const Fields& fields) {
  return everyField(fields, [](const auto& field) { return field.visibility != Visibility::undeclared; });
}

// True when no two fields share a name.
template <typename Fields>
constexpr bool namesDistinct(const Fields& fields) {
  return noTwoFields(fields, [](const auto& a, const auto& b) { return a.name == b.name; });
}

}  // namespace pelio
