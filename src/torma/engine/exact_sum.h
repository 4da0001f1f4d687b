#pragma once
// An exact sum of doubles: every finite double is a whole multiple of 2^-1074 below 2^1024, so
// a sum of them is a (signed) fixed-point number of about 2100 bits, kept here exactly and
// rounded to the nearest double (ties to even) only when read. The result therefore does not
// depend on the order of the additions nor on how they were split into partial sums that are
// merged later, which is what makes a parallel aggregate give the same bytes on every run.
//
// Non-finite inputs are kept apart as IEEE addition treats them: any NaN, or both infinities,
// gives NaN; otherwise an infinity gives itself. A finite exact sum too large for a double reads
// as the infinity of its sign. Zeros add nothing; a sum of nothing (or of zeros) reads +0.0.
//
// The number lives in 32-bit digits held in signed 64-bit words, so each word can take many
// additions before carries are propagated. Only the window of digits the values touch is kept:
// a few words inline (values of one magnitude need three or four), the whole range on the heap
// when the window outgrows them.
#include <cstdint>
#include <vector>

namespace torma::engine {

class ExactSum {
 public:
  ExactSum() = default;
  ~ExactSum();
  ExactSum(const ExactSum& other);
  ExactSum& operator=(const ExactSum& other);
  ExactSum(ExactSum&& other) noexcept;
  ExactSum& operator=(ExactSum&& other) noexcept;

  void add(double value);
  // Adds `other` (left unchanged) exactly.
  void add(const ExactSum& other);
  // The exact sum rounded to the nearest double.
  [[nodiscard]] double value() const;
  // Whether only finite values were added.
  [[nodiscard]] bool finite() const { return (flags_ & (NAN_SEEN | POSITIVE_INFINITY | NEGATIVE_INFINITY)) == 0; }
  // The exact (finite) sum: its sign and magnitude / 2^-1074 in 32-bit digits, lowest first.
  void exact(bool& negative, std::vector<std::uint32_t>& digits) const;

 private:
  static constexpr int DIGIT_BITS = 32;
  static constexpr std::int64_t DIGIT_MASK = (std::int64_t{1} << DIGIT_BITS) - 1;
  // Bit 0 is 2^-1074; the largest double reaches bit 2097, and 2^63 additions add 63 bits.
  static constexpr int DIGITS = 70;
  static constexpr int INLINE_DIGITS = 6;
  // Carries are propagated before a word could exceed 2^62 in magnitude.
  static constexpr std::int32_t PENDING_LIMIT = std::int32_t{1} << 29;
  enum Flag : std::uint8_t { NAN_SEEN = 1, POSITIVE_INFINITY = 2, NEGATIVE_INFINITY = 4, ON_HEAP = 8 };

  std::int64_t* words() { return (flags_ & ON_HEAP) ? heap_ : inline_; }
  const std::int64_t* words() const { return (flags_ & ON_HEAP) ? heap_ : inline_; }
  // Makes digits first .. last (absolute indices) part of the window.
  void cover(int first, int last);
  void move_to_heap();
  void normalize();
  void release();
  // The window's digits made plain (in [0, 2^32), three spare on top) and turned to the
  // magnitude; the sign. `d` holds size_ + 3 digits.
  bool magnitude(std::int64_t* d) const;

  union {
    std::int64_t inline_[INLINE_DIGITS];
    std::int64_t* heap_;  // DIGITS words, absolute indices
  };
  // Bound on the words' magnitude, in units of 2^32, less one: additions since the last carry.
  std::int32_t pending_ = 0;
  std::int16_t low_ = 0;   // absolute index of the window's first digit
  std::uint8_t size_ = 0;  // digits in the window
  std::uint8_t flags_ = 0;
};

}  // namespace torma::engine
