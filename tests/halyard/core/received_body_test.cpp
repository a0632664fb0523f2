#include "halyard/core/received_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace halyard {
namespace {

platform::Bytes patterned(std::size_t size, std::size_t offset) {
  platform::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((offset + i) * 31 % 251);
  return bytes;
}

TEST(ReceivedBody, PiecesJoinInOrderAndASmallBodyCostsItsOwnSize) {
  struct Row {
    const char* name;
    std::vector<std::size_t> pieces;
    std::size_t mostKept;  // the joined buffer's capacity may not exceed this
  };
  const Row rows[] = {
      {"one small piece", {62}, 62},
      {"empty pieces are skipped", {0, 62, 0}, 62},
      {"a small first piece, then more", {100, 5000, 20000}, 25100},
      {"pieces past the largest block", {16384, 3u << 20, 16384}, (3u << 20) + 32768},
      {"many pieces", std::vector<std::size_t>(200, 16384), 200 * 16384},
  };
  // Each row twice: pieces lent (copied in) and pieces given (the first one kept as it is).
  for (const bool given : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (given ? ", given" : ", lent"));
      ReceivedBody body;
      platform::Bytes expected;
      const std::uint8_t* firstBuffer = nullptr;
      for (std::size_t size : row.pieces) {
        auto piece = patterned(size, expected.size());
        expected.insert(expected.end(), piece.begin(), piece.end());
        if (!given) {
          body.append(piece);
          continue;
        }
        if (!firstBuffer && !piece.empty()) firstBuffer = piece.data();
        body.append(std::move(piece));
      }
      EXPECT_EQ(body.size(), expected.size());
      const auto& joined = body.joined();
      EXPECT_EQ(joined, expected);
      EXPECT_LE(joined.capacity(), row.mostKept);
      // A body that came in one given piece is that piece's own buffer, not a copy of it.
      const auto nonEmpty = std::count_if(row.pieces.begin(), row.pieces.end(),
                                          [](std::size_t size) { return size > 0; });
      if (given && nonEmpty == 1) {
        EXPECT_EQ(joined.data(), firstBuffer);
      }
    }
  }
}

}  // namespace
}  // namespace halyard
