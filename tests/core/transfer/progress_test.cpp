/*
 * Pins the exact JSON text of a progress report: key order, full-range counts and the treatment of
 * awkward task ids.
 */
#include "core/transfer/progress.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varrowick {
namespace {

TEST(TransferProgress, RendersCompactCamelCaseInDeclarationOrder) {
  const TransferProgress progress{"t1", 2, 5, 8, 20};
  EXPECT_EQ(progress.to_json_text(),
            R"({"taskId":"t1","completedChunks":2,"totalChunks":5,"bytesSent":8,"totalBytes":20})");

  // Walks the object itself, so the order is shown to come from to_json and not from the text
  // writer.
  std::vector<std::string> keys;
  const auto object = progress.to_json();
  for (const auto& item : object.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "completedChunks", "totalChunks", "bytesSent", "totalBytes"}));
}

TEST(TransferProgress, LargestCountsAndAwkwardTaskIds) {
  // The extra parentheses keep the macro from splitting the braced list at its commas. The counts
  // must print every digit, with no rounding through a double.
  EXPECT_EQ((TransferProgress{"a\"\\", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}.to_json_text()),
            R"({"taskId":"a\"\\","completedChunks":18446744073709551615,"totalChunks":18446744073709551615,)"
            R"("bytesSent":18446744073709551615,"totalBytes":18446744073709551615})");
  // Counts left out are zero, and the stray byte becomes U+FFFD.
  EXPECT_EQ(TransferProgress{"x\xFF"}.to_json_text(),
            "{\"taskId\":\"x\xEF\xBF\xBD\",\"completedChunks\":0,\"totalChunks\":0,\"bytesSent\":0,\"totalBytes\":0}");
}

}  // namespace
}  // namespace varrowick
