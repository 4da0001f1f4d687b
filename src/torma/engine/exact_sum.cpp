#include "torma/engine/exact_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace torma::engine {

ExactSum::~ExactSum() { release(); }

ExactSum::ExactSum(const ExactSum& other) { *this = other; }

ExactSum& ExactSum::operator=(const ExactSum& other) {
  if (this == &other) return *this;
  release();
  pending_ = other.pending_;
  low_ = other.low_;
  size_ = other.size_;
  flags_ = other.flags_;
  if (flags_ & ON_HEAP) {
    heap_ = new std::int64_t[DIGITS];
    std::memcpy(heap_, other.heap_, sizeof(std::int64_t) * DIGITS);
  } else {
    std::memcpy(inline_, other.inline_, sizeof(inline_));
  }
  return *this;
}

ExactSum::ExactSum(ExactSum&& other) noexcept { *this = std::move(other); }

ExactSum& ExactSum::operator=(ExactSum&& other) noexcept {
  if (this == &other) return *this;
  release();
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ExactSum));
  other.flags_ = 0;
  other.size_ = 0;
  other.pending_ = 0;
  return *this;
}

void ExactSum::release() {
  if (flags_ & ON_HEAP) delete[] heap_;
  flags_ &= static_cast<std::uint8_t>(~ON_HEAP);
  size_ = 0;
}

void ExactSum::move_to_heap() {
  auto* all = new std::int64_t[DIGITS]();
  for (int i = 0; i < size_; ++i) all[low_ + i] = inline_[i];
  heap_ = all;
  flags_ |= ON_HEAP;
  low_ = 0;
  size_ = DIGITS;
}

void ExactSum::cover(int first, int last) {
  if (flags_ & ON_HEAP) return;
  if (size_ == 0) {
    if (last - first + 1 <= INLINE_DIGITS) {
      low_ = static_cast<std::int16_t>(first);
      size_ = static_cast<std::uint8_t>(last - first + 1);
      std::fill(inline_, inline_ + size_, 0);
      return;
    }
    move_to_heap();
    return;
  }
  const int new_low = std::min<int>(low_, first);
  const int new_high = std::max<int>(low_ + size_ - 1, last);
  if (new_high - new_low + 1 > INLINE_DIGITS) {
    move_to_heap();
    return;
  }
  const int shift = low_ - new_low;
  if (shift > 0) {
    std::memmove(inline_ + shift, inline_, sizeof(std::int64_t) * size_);
    std::fill(inline_, inline_ + shift, 0);
  }
  std::fill(inline_ + shift + size_, inline_ + (new_high - new_low + 1), 0);
  low_ = static_cast<std::int16_t>(new_low);
  size_ = static_cast<std::uint8_t>(new_high - new_low + 1);
}

void ExactSum::add(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  const bool negative = (bits >> 63) != 0;
  if (biased == 0x7ff) {
    flags_ |= mantissa ? NAN_SEEN : (negative ? NEGATIVE_INFINITY : POSITIVE_INFINITY);
    return;
  }
  int position = 0;  // of the mantissa's lowest bit, counted from 2^-1074
  if (biased == 0) {
    if (mantissa == 0) return;
  } else {
    mantissa |= std::uint64_t{1} << 52;
    position = biased - 1;
  }
  const int first = position / DIGIT_BITS;
  const auto wide = static_cast<unsigned __int128>(mantissa) << (position % DIGIT_BITS);
  const auto d0 = static_cast<std::int64_t>(static_cast<std::uint64_t>(wide) & DIGIT_MASK);
  const auto d1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(wide >> DIGIT_BITS) & DIGIT_MASK);
  const auto d2 = static_cast<std::int64_t>(static_cast<std::uint64_t>(wide >> (2 * DIGIT_BITS)));
  const int last = d2 ? first + 2 : first + 1;
  if (!(flags_ & ON_HEAP) && (size_ == 0 || first < low_ || last >= low_ + size_)) cover(first, last);
  std::int64_t* d = words() + (first - low_);
  if (negative) {
    d[0] -= d0;
    d[1] -= d1;
    if (d2) d[2] -= d2;
  } else {
    d[0] += d0;
    d[1] += d1;
    if (d2) d[2] += d2;
  }
  if (++pending_ >= PENDING_LIMIT) normalize();
}

void ExactSum::normalize() {
  std::int64_t* d = words();
  std::int64_t carry = 0;
  for (int i = 0; i < size_; ++i) {
    const std::int64_t t = d[i] + carry;
    d[i] = t & DIGIT_MASK;
    carry = t >> DIGIT_BITS;
  }
  // What is left above the window goes into new top digits, until only the sign (-1) is left,
  // which the top digit takes (it alone may be negative).
  while (carry != 0 && carry != -1 && !(flags_ & ON_HEAP)) {
    const int above = low_ + size_;
    cover(low_, above);
    d = words();
    const std::int64_t t = d[above - low_] + carry;
    d[above - low_] = t & DIGIT_MASK;
    carry = t >> DIGIT_BITS;
  }
  if (carry != 0) d[size_ - 1] += carry * (std::int64_t{1} << DIGIT_BITS);
  pending_ = 0;
}

void ExactSum::add(const ExactSum& other) {
  flags_ |= other.flags_ & (NAN_SEEN | POSITIVE_INFINITY | NEGATIVE_INFINITY);
  const std::int64_t* from = other.words();
  int first = 0;
  int last = other.size_ - 1;
  while (first <= last && from[first] == 0) ++first;
  while (last >= first && from[last] == 0) --last;
  if (first > last) return;
  if (pending_ + other.pending_ + 1 >= PENDING_LIMIT) normalize();
  cover(other.low_ + first, other.low_ + last);
  std::int64_t* into = words() + (other.low_ - low_);
  for (int i = first; i <= last; ++i) into[i] += from[i];
  pending_ += other.pending_ + 1;
  if (pending_ >= PENDING_LIMIT) normalize();
}

double ExactSum::value() const {
  if ((flags_ & NAN_SEEN) || ((flags_ & POSITIVE_INFINITY) && (flags_ & NEGATIVE_INFINITY))) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (flags_ & POSITIVE_INFINITY) return std::numeric_limits<double>::infinity();
  if (flags_ & NEGATIVE_INFINITY) return -std::numeric_limits<double>::infinity();
  std::int64_t d[DIGITS + 3] = {};
  const int n = size_ + 3;
  const bool negative = magnitude(d);
  int h = n - 1;
  while (h >= 0 && d[h] == 0) --h;
  if (h < 0) return 0.0;
  auto digit = [&](int i) { return i >= 0 ? static_cast<unsigned __int128>(d[i]) : 0; };
  const unsigned __int128 top = digit(h) << (2 * DIGIT_BITS) | digit(h - 1) << DIGIT_BITS | digit(h - 2);
  bool sticky = false;
  for (int i = 0; i < h - 2; ++i) sticky = sticky || d[i] != 0;
  // top's lowest bit is 2^(32 (low + h - 2) - 1074).
  const int exponent = DIGIT_BITS * (low_ + h - 2) - 1074;
  const auto top_high = static_cast<std::uint64_t>(top >> 64);
  const int leading = top_high ? 127 - std::countl_zero(top_high) : 63 - std::countl_zero(static_cast<std::uint64_t>(top));
  double magnitude = 0;
  if (leading + 1 <= 53) {
    // At most 53 bits, nothing below: exact (a subnormal or a small normal number).
    magnitude = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(top)), exponent);
  } else {
    const int shift = leading + 1 - 53;
    auto mantissa = static_cast<std::uint64_t>(top >> shift);
    const unsigned __int128 rest = top & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (sticky || (mantissa & 1)))) ++mantissa;
    // 2^53 converts exactly, so a carry out of the mantissa needs no renormalising.
    magnitude = std::ldexp(static_cast<double>(mantissa), exponent + shift);
  }
  return negative ? -magnitude : magnitude;
}

bool ExactSum::magnitude(std::int64_t* d) const {
  // Plain digits in [0, 2^32) with three spare ones on top, so the final carry is the sign.
  const int n = size_ + 3;
  std::fill(d, d + n, 0);
  std::copy(words(), words() + size_, d);
  std::int64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const std::int64_t t = d[i] + carry;
    d[i] = t & DIGIT_MASK;
    carry = t >> DIGIT_BITS;
  }
  const bool negative = carry < 0;
  if (negative) {  // two's complement of the digits: the magnitude
    std::int64_t c = 1;
    for (int i = 0; i < n; ++i) {
      const std::int64_t t = (DIGIT_MASK - d[i]) + c;
      d[i] = t & DIGIT_MASK;
      c = t >> DIGIT_BITS;
    }
  }
  return negative;
}

void ExactSum::exact(bool& negative, std::vector<std::uint32_t>& digits) const {
  std::int64_t d[DIGITS + 3] = {};
  negative = magnitude(d);
  int top = size_ + 2;
  while (top >= 0 && d[top] == 0) --top;
  digits.assign(static_cast<std::size_t>(std::max(0, low_ + top + 1)), 0);
  for (int i = 0; i <= top; ++i) digits[static_cast<std::size_t>(low_ + i)] = static_cast<std::uint32_t>(d[i]);
  if (top < 0) negative = false;
}

}  // namespace torma::engine
