#include "vesko-sync/chunk_answer.hpp"

#include <asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "vesko-core/json.hpp"
#include "vesko-sync/answer_budget.hpp"
#include "vesko-sync/codec.hpp"

namespace vesko::sync {
namespace {

using Blob = std::vector<std::uint8_t>;

// Blobs read this many ahead of the one being encoded: enough to hide a read behind the
// encoding of one blob, few enough that an answer holds a handful of blobs, not all of them.
constexpr std::size_t kReadAhead = 2;

// The blobs of an answer in order, each read at most once: by a job on the read-ahead executor
// when that job starts first, else by the taker.
class BlobsAhead {
 public:
  BlobsAhead(core::Store store, std::vector<ChunkHash> hashes, std::shared_ptr<BlobPool> pool,
             std::optional<asio::any_io_executor> executor)
      : state_(std::make_shared<State>(std::move(store), std::move(hashes), std::move(pool))),
        executor_(std::move(executor)) {}
  ~BlobsAhead() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  BlobsAhead(const BlobsAhead&) = delete;
  BlobsAhead& operator=(const BlobsAhead&) = delete;

  std::size_t size() const { return state_->hashes.size(); }
  const ChunkHash& hash(std::size_t i) const { return state_->hashes[i]; }

  // The blob of hash `i`, or nothing when it cannot be read. Taken in order, each once.
  std::optional<Blob> take(std::size_t i) {
    for (std::size_t k = i + 1; k <= i + kReadAhead && k < size(); ++k) launch(k);
    Slot& slot = state_->slots[i];
    std::unique_lock lock(state_->mutex);
    if (slot.stage == Stage::waiting) {
      slot.stage = Stage::reading;
      lock.unlock();
      return read(*state_, i);
    }
    state_->ready.wait(lock, [&] { return slot.stage == Stage::read; });
    slot.stage = Stage::taken;
    if (!slot.ok) return std::nullopt;
    return std::move(slot.bytes);
  }

  void give_back(Blob blob) {
    if (state_->pool) state_->pool->give_back(std::move(blob));
  }

 private:
  enum class Stage { waiting, reading, read, taken };
  struct Slot {
    Stage stage = Stage::waiting;
    bool launched = false;
    bool ok = false;
    Blob bytes;
  };
  struct State {
    State(core::Store s, std::vector<ChunkHash> h, std::shared_ptr<BlobPool> p)
        : store(std::move(s)), hashes(std::move(h)), pool(std::move(p)), slots(hashes.size()) {}
    ~State() {
      for (auto& slot : slots)
        if (slot.stage == Stage::read && pool) pool->give_back(std::move(slot.bytes));
    }
    const core::Store store;
    const std::vector<ChunkHash> hashes;
    const std::shared_ptr<BlobPool> pool;
    std::mutex mutex;  // guards the slots' stages and results, and `stopped`
    std::condition_variable ready;
    std::vector<Slot> slots;
    bool stopped = false;
  };

  static std::optional<Blob> read(const State& state, std::size_t i) {
    Blob blob = state.pool ? state.pool->take() : Blob{};
    if (state.store.read_chunk(state.hashes[i], blob)) return blob;
    if (state.pool) state.pool->give_back(std::move(blob));
    return std::nullopt;
  }

  void launch(std::size_t i) {
    Slot& slot = state_->slots[i];
    if (!executor_ || slot.launched) return;
    slot.launched = true;
    asio::post(*executor_, [state = state_, i] {
      Slot& s = state->slots[i];
      {
        std::lock_guard lock(state->mutex);
        if (state->stopped || s.stage != Stage::waiting) return;
        s.stage = Stage::reading;
      }
      auto blob = read(*state, i);
      std::lock_guard lock(state->mutex);
      s.ok = blob.has_value();
      if (blob) s.bytes = std::move(*blob);
      s.stage = Stage::read;
      state->ready.notify_all();
    });
  }

  std::shared_ptr<State> state_;
  std::optional<asio::any_io_executor> executor_;
};

void append(p2p::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// {"Chunks":{"chunks":[ then {"hash":[...],"data":[...]} per blob, commas between, then ]}}:
// byte for byte what the whole writer gives, with a long data array cut across pieces.
class ChunkAnswerBody final : public p2p::ResponseBody {
 public:
  ChunkAnswerBody(ChunkAnswer answer, std::shared_ptr<BlobPool> pool,
                  std::optional<asio::any_io_executor> ex)
      : blobs_(std::move(answer.store), std::move(answer.hashes), std::move(pool), std::move(ex)) {}

  tl::expected<bool, base::IoError> next(p2p::Bytes& out) override {
    if (stage_ == Stage::done) return false;
    if (stage_ == Stage::start) {
      append(out, R"({"Chunks":{"chunks":[)");
      stage_ = Stage::between;
    }
    while (out.size() < kChunkPieceSize) {
      if (stage_ == Stage::between && !open_next(out)) {
        append(out, "]}}");
        stage_ = Stage::done;
        break;
      }
      if (stage_ == Stage::data) write_data(out);
    }
    return true;
  }
  bool complete() const override { return stage_ == Stage::done; }

 private:
  enum class Stage { start, between, data, done };

  // Writes the next readable blob's head, and for an empty blob the whole record; false once no
  // blob is left or the next would take the text past the cap.
  bool open_next(p2p::Bytes& out) {
    while (next_ < blobs_.size()) {
      const std::size_t i = next_++;
      auto blob = blobs_.take(i);
      if (!blob) continue;
      const std::size_t cost = chunk_json_bound(blob->size());
      if (used_ + cost > SyncCodec::MAX_MESSAGE_SIZE) {
        blobs_.give_back(std::move(*blob));
        next_ = blobs_.size();
        return false;
      }
      used_ += cost;
      append(out, sent_ == 0 ? R"({"hash":[)" : R"(,{"hash":[)");
      ++sent_;
      core::json::write_byte_numbers(out, blobs_.hash(i));
      out.back() = ']';
      if (blob->empty()) {
        append(out, R"(,"data":[]})");
        blobs_.give_back(std::move(*blob));
        return true;
      }
      append(out, R"(,"data":[)");
      blob_ = std::move(*blob);
      at_ = 0;
      stage_ = Stage::data;
      return true;
    }
    return false;
  }

  // As much of the data array as the piece has room for (a byte takes at most four characters).
  void write_data(p2p::Bytes& out) {
    const std::size_t room = (kChunkPieceSize - std::min(out.size(), kChunkPieceSize)) / 4 + 1;
    const std::size_t n = std::min(room, blob_.size() - at_);
    core::json::write_byte_numbers(out, std::span(blob_).subspan(at_, n));
    at_ += n;
    if (at_ < blob_.size()) return;
    out.back() = ']';
    out.push_back('}');
    blobs_.give_back(std::move(blob_));
    blob_ = {};
    stage_ = Stage::between;
  }

  BlobsAhead blobs_;
  Stage stage_ = Stage::start;
  std::size_t next_ = 0;                // the next hash to take
  std::size_t sent_ = 0;                // blobs whose record was begun
  std::size_t used_ = kChunksEnvelope;  // the budget spent, as the asking side counts it
  Blob blob_;                           // the blob whose data is being written
  std::size_t at_ = 0;                  // bytes of it written
};

}  // namespace

std::shared_ptr<p2p::ResponseBody> chunk_answer_body(
    ChunkAnswer answer, std::shared_ptr<BlobPool> blobs,
    std::optional<asio::any_io_executor> read_ahead) {
  return std::make_shared<ChunkAnswerBody>(std::move(answer), std::move(blobs),
                                           std::move(read_ahead));
}

}  // namespace vesko::sync
