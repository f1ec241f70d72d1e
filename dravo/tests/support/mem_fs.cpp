/*
 * Keeps files in memory as nodes found by normalized path, each with its current bytes, its
 * durable bytes and the changes between them. Handles apply a change to the current bytes and
 * queue it as pending; a sync copies the current bytes over the durable ones and empties the
 * queue. crash_image builds a separate file system from these parts. The file system and its
 * handles share one mutex, and a node lives as long as a handle or the path map refers to it.
 */
#include "support/mem_fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace dravo::testing {
namespace {

tl::unexpected<base::IoError> err(int code) {
  return tl::make_unexpected(base::IoError::from_errno(code));
}

// For a length change, at is the new length. Live writes and crash replay both use this function,
// so they treat gaps and growth alike.
void apply_change(std::vector<std::uint8_t>& data, const MemFs::Change& c) {
  if (c.is_len) {
    data.resize(static_cast<std::size_t>(c.at));
    return;
  }
  std::size_t end = static_cast<std::size_t>(c.at) + c.bytes.size();
  // Zero-fills a gap: writing 4 bytes at 20 into a 10-byte file makes it 24 long, with bytes 10 to
  // 19 zero.
  if (data.size() < end) data.resize(end);
  if (!c.bytes.empty()) std::memcpy(data.data() + c.at, c.bytes.data(), c.bytes.size());
}

class MemFile final : public io::File {
 public:
  MemFile(std::shared_ptr<std::mutex> mu, std::shared_ptr<MemFs::Node> node, bool readable,
          bool writable)
      : mu_(std::move(mu)), node_(std::move(node)), readable_(readable), writable_(writable) {}
  // Locks are held under the handle's address, so they must be dropped here, or the file would
  // stay locked by a handle that is gone.
  ~MemFile() override {
    std::lock_guard lock(*mu_);
    if (node_->lock_holder == this) node_->lock_holder = nullptr;
    node_->shared_holders.erase(this);
  }

  io::IoResult<std::size_t> pread(std::span<std::uint8_t> buf, std::uint64_t at) override {
    if (!readable_) return err(EBADF);
    std::lock_guard lock(*mu_);
    const auto& d = node_->data;
    // Reading at or past the end gives 0 bytes, not an error. Near the end the read is short: 8
    // bytes asked at 6 in a 10-byte file return 4.
    if (at >= d.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(buf.size(), d.size() - static_cast<std::size_t>(at));
    if (n > 0) std::memcpy(buf.data(), d.data() + at, n);
    return n;
  }

  io::IoResult<std::size_t> pwrite(std::span<const std::uint8_t> buf, std::uint64_t at) override {
    if (!writable_) return err(EBADF);
    std::lock_guard lock(*mu_);
    // The bytes are copied because the queue outlives the caller's buffer. Data and queue change
    // under one lock, so replaying pending over durable in order gives data again.
    MemFs::Change c{false, at, {buf.begin(), buf.end()}};
    apply_change(node_->data, c);
    node_->pending.push_back(std::move(c));
    return buf.size();
  }

  io::IoResult<void> sync_data() override { return sync(); }
  io::IoResult<void> sync_all() override { return sync(); }
  io::IoResult<void> sync_range(std::uint64_t, std::uint64_t) override { return {}; }

  io::IoResult<void> set_len(std::uint64_t len) override {
    if (!writable_) return err(EINVAL);
    std::lock_guard lock(*mu_);
    MemFs::Change c{true, len, {}};
    apply_change(node_->data, c);
    node_->pending.push_back(std::move(c));
    return {};
  }

  io::IoResult<std::uint64_t> len() override {
    std::lock_guard lock(*mu_);
    return node_->data.size();
  }

  // A handle may turn its own shared lock into an exclusive one if no other handle shares it. On
  // failure it keeps the lock it had.
  io::IoResult<void> try_lock_exclusive() override {
    std::lock_guard lock(*mu_);
    if (node_->lock_holder != nullptr && node_->lock_holder != this) return err(EWOULDBLOCK);
    if (!node_->shared_holders.empty() &&
        (node_->shared_holders.size() > 1 || !node_->shared_holders.contains(this))) {
      return err(EWOULDBLOCK);
    }
    node_->shared_holders.erase(this);
    node_->lock_holder = this;
    return {};
  }

  io::IoResult<void> try_lock_shared() override {
    std::lock_guard lock(*mu_);
    if (node_->lock_holder != nullptr && node_->lock_holder != this) return err(EWOULDBLOCK);
    // Asking for a shared lock while holding the exclusive one downgrades it, which lets other
    // handles share.
    if (node_->lock_holder == this) node_->lock_holder = nullptr;
    node_->shared_holders.insert(this);
    return {};
  }

 private:
  // Works on the node, so it also makes durable what other handles wrote to the same file, and it
  // needs no write access.
  io::IoResult<void> sync() {
    std::lock_guard lock(*mu_);
    node_->durable = node_->data;
    node_->pending.clear();
    return {};
  }

  // Shared with the file system, so a handle the engine releases late stays sound.
  std::shared_ptr<std::mutex> mu_;
  // Keeps the bytes alive after remove_file; later writes through this handle then go to a node
  // that no path reaches.
  std::shared_ptr<MemFs::Node> node_;
  bool readable_;
  bool writable_;
};

}  // namespace

// Purely textual, so different spellings meet in one key: "a/./b/" and "a/b" both give "a/b". The
// root keeps its slash, and an empty path becomes ".".
std::string MemFs::key(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The caller must hold mu_.
bool MemFs::dir_exists_locked(const std::string& k) const { return dirs_.count(k) > 0; }

// Nodes are built anew, so handles open on this file system cannot touch the image. Files are
// visited in key order, so the same state and seed give the same torn result.
std::unique_ptr<MemFs> MemFs::crash_image(CrashMode mode, std::uint64_t seed) const {
  std::lock_guard lock(*mu_);
  auto out = std::make_unique<MemFs>();
  out->dirs_ = dirs_;
  std::mt19937_64 rng(seed);
  for (const auto& [k, node] : files_) {
    auto n = std::make_shared<Node>();
    switch (mode) {
      case CrashMode::KeepAll:
        n->data = node->data;
        break;
      case CrashMode::DropUnsynced:
        n->data = node->durable;
        break;
      case CrashMode::Torn:
        n->data = node->durable;
        for (const Change& c : node->pending) {
          // 0 drops the change, 1 keeps it whole, 2 cuts it. Changes are judged one by one, so a
          // later one can survive an earlier one that was lost.
          std::uint64_t pick = rng() % 3;
          if (pick == 0) continue;
          // Length changes and empty writes cannot be cut; this also keeps the modulo below from
          // dividing by zero.
          if (pick == 1 || c.is_len || c.bytes.empty()) {
            apply_change(n->data, c);
          } else {
            Change cut = c;
            // Keeps from 0 to size - 1 bytes, so an 8-byte write loses at least its last byte.
            cut.bytes.resize(static_cast<std::size_t>(rng() % c.bytes.size()));
            apply_change(n->data, cut);
          }
        }
        break;
    }
    // What survived the crash is the image's durable state, so a second crash before new writes
    // loses nothing.
    n->durable = n->data;
    out->files_.emplace(k, std::move(n));
  }
  return out;
}

std::vector<std::uint8_t> MemFs::contents(const std::filesystem::path& path) const {
  std::lock_guard lock(*mu_);
  auto it = files_.find(key(path));
  return it == files_.end() ? std::vector<std::uint8_t>{} : it->second->data;
}

bool MemFs::exists(const std::filesystem::path& path) const {
  std::lock_guard lock(*mu_);
  std::string k = key(path);
  return files_.count(k) > 0 || dirs_.count(k) > 0;
}

// Installs a new node, so handles already open on this path keep the old contents. The parent
// folder is neither checked nor created.
void MemFs::put(const std::filesystem::path& path, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(*mu_);
  auto n = std::make_shared<Node>();
  n->data = bytes;
  n->durable = std::move(bytes);
  files_[key(path)] = std::move(n);
}

io::IoResult<std::unique_ptr<io::File>> MemFs::open(const std::filesystem::path& path,
                                                    const io::OpenOptions& o) {
  std::lock_guard lock(*mu_);
  std::string k = key(path);
  if (dirs_.count(k) > 0) {
    // A directory opened without write access is not found among the files and gets the same error
    // below.
    if (o.write) return err(EISDIR);
  }
  auto it = files_.find(k);
  if (it == files_.end()) {
    if (dirs_.count(k) > 0) return err(EISDIR);
    if (!o.create && !o.create_new) return err(ENOENT);
    // A bare name such as "db" has an empty parent, which stands for ".", a directory present from
    // the start.
    if (!dir_exists_locked(key(std::filesystem::path(k).parent_path().empty()
                                   ? "."
                                   : std::filesystem::path(k).parent_path()))) {
      return err(ENOENT);
    }
    it = files_.emplace(k, std::make_shared<Node>()).first;
  } else if (o.create_new) {
    return err(EEXIST);
  }
  std::shared_ptr<Node> node = it->second;
  // Truncation is queued like any other change, so a crash before the next sync can bring the old
  // contents back. Without write access the flag is ignored.
  if (o.truncate && o.write) {
    Change c{true, 0, {}};
    apply_change(node->data, c);
    node->pending.push_back(std::move(c));
  }
  return std::unique_ptr<io::File>(std::make_unique<MemFile>(mu_, node, o.read, o.write));
}

io::IoResult<void> MemFs::create_dir_all(const std::filesystem::path& path) {
  std::lock_guard lock(*mu_);
  std::filesystem::path p = std::filesystem::path(key(path));
  std::filesystem::path acc;
  for (const auto& part : p) {
    // For "/a/b" this adds "/", "/a" and "/a/b" in turn. If a file is in the way, the directories
    // added before it remain.
    acc /= part;
    std::string k = key(acc);
    if (files_.count(k) > 0) return err(ENOTDIR);
    dirs_.insert(k);
  }
  return {};
}

io::IoResult<void> MemFs::remove_file(const std::filesystem::path& path) {
  std::lock_guard lock(*mu_);
  std::string k = key(path);
  if (dirs_.count(k) > 0) return err(EISDIR);
  if (files_.erase(k) == 0) return err(ENOENT);
  return {};
}

// Replaces an existing target file and moves the node with its pending changes. A file renamed
// without a sync therefore has its new name after a DropUnsynced crash, but only its last synced
// contents. Directories are not found here and give ENOENT.
io::IoResult<void> MemFs::rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  std::lock_guard lock(*mu_);
  auto it = files_.find(key(from));
  if (it == files_.end()) return err(ENOENT);
  // Held before the erase, which would otherwise drop the map's reference and invalidate the
  // iterator.
  auto node = it->second;
  files_.erase(it);
  files_[key(to)] = std::move(node);
  return {};
}

io::IoResult<std::vector<std::string>> MemFs::list_dir(const std::filesystem::path& path) {
  std::lock_guard lock(*mu_);
  std::string k = key(path);
  if (dirs_.count(k) == 0) return err(files_.count(k) ? ENOTDIR : ENOENT);
  std::vector<std::string> names;
  auto child_name = [&](const std::string& entry) -> std::optional<std::string> {
    std::filesystem::path e(entry);
    // Only direct children match. The second test is needed because "/" and "." each come out as
    // their own parent and would list themselves.
    if (key(e.parent_path().empty() ? "." : e.parent_path()) != k || entry == k)
      return std::nullopt;
    return e.filename().string();
  };
  for (const auto& [f, node] : files_) {
    if (auto n = child_name(f)) names.push_back(*n);
  }
  for (const auto& d : dirs_) {
    if (auto n = child_name(d)) names.push_back(*n);
  }
  return names;
}

io::IoResult<io::EntryType> MemFs::entry_type(const std::filesystem::path& path) {
  std::lock_guard lock(*mu_);
  std::string k = key(path);
  if (files_.count(k) > 0) return io::EntryType::File;
  if (dirs_.count(k) > 0) return io::EntryType::Directory;
  return err(ENOENT);
}

// Only checks that the directory exists, since there is no pending state for entries to save.
io::IoResult<void> MemFs::sync_dir(const std::filesystem::path& path) {
  std::lock_guard lock(*mu_);
  if (dirs_.count(key(path)) == 0) return err(ENOENT);
  return {};
}

}  // namespace dravo::testing
