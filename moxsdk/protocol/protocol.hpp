#pragma once

// Record routines of the platform SDK: a fixed-size record (a struct whose fields are integers
// and arrays of integers, named by its `Tie()`) is written and read as packed little-endian
// bytes, its fields in declaration order with no padding. `Reader` reads single values.
// Pure functions; thread-safe on distinct data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

// Inside a record: names its fields, in wire order, for the routines below.
#define MOXSDK_RECORD_FIELDS(...)              \
  auto Tie() { return std::tie(__VA_ARGS__); } \
  auto Tie() const { return std::tie(__VA_ARGS__); }

namespace moxsdk::protocol {

template <class T>
concept Record = requires(T& t, const T& c) {
  t.Tie();
  c.Tie();
};

namespace detail {

template <class T>
struct FieldSize {
  static_assert(std::is_integral_v<T>, "record fields are integers or arrays of integers");
  static constexpr std::size_t value = sizeof(T);
};
template <class T, std::size_t N>
struct FieldSize<std::array<T, N>> {
  static constexpr std::size_t value = FieldSize<T>::value * N;
};

template <class T>
void Put(std::uint8_t*& out, const T& v) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      *out++ = static_cast<std::uint8_t>(u >> (8 * i));
    }
  } else {
    for (const auto& e : v) {
      Put(out, e);
    }
  }
}

template <class T>
void Get(const std::uint8_t*& in, T& v) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      u = static_cast<U>(u | static_cast<U>(static_cast<U>(*in++) << (8 * i)));
    }
    v = static_cast<T>(u);
  } else {
    for (auto& e : v) {
      Get(in, e);
    }
  }
}

template <class Tuple>
struct TupleSize;
template <class... Ts>
struct TupleSize<std::tuple<Ts&...>> {
  static constexpr std::size_t value = (FieldSize<std::remove_const_t<Ts>>::value + ... + 0);
};

}  // namespace detail

// The packed size of a record (17 for the registration reply head).
template <Record T>
constexpr std::size_t SizeStruct(const T* = nullptr) {
  return detail::TupleSize<decltype(std::declval<T&>().Tie())>::value;
}

template <Record T>
std::vector<std::uint8_t> ToBytes(const T& v) {
  std::vector<std::uint8_t> out(SizeStruct<T>());
  std::uint8_t* p = out.data();
  std::apply([&](const auto&... f) { (detail::Put(p, f), ...); }, v.Tie());
  return out;
}
// No record: one zero byte.
inline std::vector<std::uint8_t> ToBytes(std::nullptr_t) { return {0}; }

// Reads one record from the start of `bytes` (later bytes are ignored). Too few bytes: ErrEOF
// when there are none, ErrUnexpectedEOF otherwise; `v` is then unchanged.
template <Record T>
base::Error ToInstance(std::span<const std::uint8_t> bytes, T& v) {
  if (bytes.empty()) {
    return base::ErrEOF;
  }
  if (bytes.size() < SizeStruct<T>()) {
    return base::ErrUnexpectedEOF;
  }
  const std::uint8_t* p = bytes.data();
  std::apply([&](auto&... f) { (detail::Get(p, f), ...); }, v.Tie());
  return {};
}

// Little-endian values from a byte sequence it does not own. A read past the end returns 0,
// sets LastErr to ErrEOF and does not advance.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : buf(bytes), length(bytes.size()) {}

  std::uint16_t ReadUint16();
  std::uint32_t ReadUint32();
  // ReadUint16 values up to a 0 unit, which is consumed and not returned; stops at the end.
  std::vector<std::uint16_t> ReadUint16Slice();

  std::span<const std::uint8_t> buf;
  base::Error LastErr;
  std::size_t offset = 0;
  std::size_t length = 0;
};

inline Reader NewReader(std::span<const std::uint8_t> bytes) { return Reader(bytes); }

}  // namespace moxsdk::protocol
