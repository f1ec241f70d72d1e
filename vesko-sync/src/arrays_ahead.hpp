// The chunk data of a large Chunks answer, read ahead on several cores before the answer itself
// is read. Only arrays in the strict compact form ("[12,0,255]": digits without leading zeros,
// values up to 255, single commas, no spaces) are read ahead; the reader of the answer takes an
// array from here only where one opens exactly at its position, and reads everything else
// itself, so the outcome (values and errors alike) is the same as without this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesko::sync {

class ArraysAhead {
 public:
  // Texts below this size are read on one core: threads would cost more than they save.
  static constexpr std::size_t kMinText = 4u * 1024 * 1024;
  // At most one array read ahead per this many bytes of text.
  static constexpr std::size_t kTextPerArray = 4096;

  // Finds the `"data":[` openings of `text` and reads the arrays after them, spread over the
  // processors this process may run on. Returns with all threads joined.
  static ArraysAhead read(std::span<const std::uint8_t> text);

  struct Array {
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;  // of its text, from '[' to ']' inclusive
  };
  // The array whose '[' stands at `offset`, moved out; nothing when none was read there. Calls
  // come in ascending offsets.
  std::optional<Array> take(std::size_t offset);

 private:
  struct Found {
    std::size_t open = 0;
    bool ok = false;
    Array array;
  };
  std::vector<Found> found_;  // ascending `open`
  std::size_t next_ = 0;
};

}  // namespace vesko::sync
