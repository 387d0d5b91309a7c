// The image's own memset, memcpy, memmove and memcmp, built for the host under
// their own names and checked against the C library's.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

extern "C" {
// C linkage carries no parameter types, so the linker would not notice if these declarations and
// the definitions disagreed.
void *Support_memset(void *, int, size_t);
void *Support_memcpy(void *, const void *, size_t);
void *Support_memmove(void *, const void *, size_t);
int Support_memcmp(const void *, const void *, size_t);
}

namespace {

// The bytes run 1, 2, 3 and wrap from 255 to 0, so neighbours differ and a copy that is off by one
// shows.
std::vector<unsigned char> Counting(size_t Size) {
  std::vector<unsigned char> Bytes(Size);
  std::iota(Bytes.begin(), Bytes.end(), 1);
  return Bytes;
}

const size_t kLengths[] = {0, 1, 7, 256};

TEST(CompilerSupport, SetAndCopyTouchExactlyTheirBytes) {
  for (size_t Length : kLengths) {
    // One spare byte on either side of the range, at 0 and Length + 1, reveals a write outside it.
    auto Ours = Counting(Length + 2), Theirs = Ours;
    EXPECT_EQ(Support_memset(Ours.data() + 1, 0xAB, Length), Ours.data() + 1);
    std::memset(Theirs.data() + 1, 0xAB, Length);
    EXPECT_EQ(Ours, Theirs) << "memset " << Length;

    const auto Source = Counting(Length + 1);  // never empty: memcpy wants a real source
    Ours = Theirs = std::vector<unsigned char>(Length + 2, 0xEE);
    EXPECT_EQ(Support_memcpy(Ours.data() + 1, Source.data(), Length), Ours.data() + 1);
    std::memcpy(Theirs.data() + 1, Source.data(), Length);
    EXPECT_EQ(Ours, Theirs) << "memcpy " << Length;
  }
}

TEST(CompilerSupport, MoveHandlesOverlapInBothDirections) {
  for (size_t Length : kLengths) {
    for (int Shift : {-3, -1, 0, 1, 3}) {
      // The source starts at 4, so shifts of -3 to 3 write between index 1 and Length + 6, inside
      // the Length + 8 bytes.
      auto Ours = Counting(Length + 8), Theirs = Ours;
      Support_memmove(Ours.data() + 4 + Shift, Ours.data() + 4, Length);
      std::memmove(Theirs.data() + 4 + Shift, Theirs.data() + 4, Length);
      EXPECT_EQ(Ours, Theirs) << "length " << Length << " shift " << Shift;
    }
  }
}

TEST(CompilerSupport, CompareOrdersByTheFirstDifferentByteUnsigned) {
  // 0x80 is above 0x7F as unsigned bytes, but would be -128 against 127 if compared as signed
  // ones.
  const unsigned char A[] = {1, 2, 0x80}, B[] = {1, 2, 0x7F};
  EXPECT_EQ(Support_memcmp(A, B, 0), 0);
  EXPECT_EQ(Support_memcmp(A, B, 2), 0);
  EXPECT_GT(Support_memcmp(A, B, 3), 0);
  EXPECT_LT(Support_memcmp(B, A, 3), 0);
}

}  // namespace
