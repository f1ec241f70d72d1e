/*
 * Wraps another file system so that tests can count calls and make chosen ones fail. Calls pass
 * through FaultFs::record, which counts them and asks the rules for a verdict; only a call without
 * a failure goes on to the wrapped object. Files returned by open are wrapped too and report back
 * to the FaultFs that opened them, so it must outlive them. One mutex guards rules and counts, and
 * it is released before the wrapped call runs.
 */
#include "support/fault_fs.hpp"

namespace dravo::testing {
namespace {

// Keeps the path given to open, so after a rename its calls are still counted and matched under
// the old name.
class FaultFile final : public io::File {
 public:
  FaultFile(FaultFs& fs, std::string path, std::unique_ptr<io::File> inner)
      : fs_(fs), path_(std::move(path)), inner_(std::move(inner)) {}

  io::IoResult<std::size_t> pread(std::span<std::uint8_t> buf, std::uint64_t at) override {
    if (auto v = fs_.record(Op::Pread, path_); v.fail) return tl::make_unexpected(*v.fail);
    return inner_->pread(buf, at);
  }
  io::IoResult<std::size_t> pwrite(std::span<const std::uint8_t> buf, std::uint64_t at) override {
    auto v = fs_.record(Op::Pwrite, path_);
    if (v.fail) return tl::make_unexpected(*v.fail);
    // With short_write 100, a 4096-byte buffer is cut to its first 100 bytes, and the caller sees
    // the count the wrapped file returns. A limit at or above the buffer size changes nothing.
    if (v.short_write && *v.short_write < buf.size()) buf = buf.first(*v.short_write);
    return inner_->pwrite(buf, at);
  }
  io::IoResult<void> sync_data() override {
    return gate(Op::SyncData, [&] { return inner_->sync_data(); });
  }
  io::IoResult<void> sync_all() override {
    return gate(Op::SyncAll, [&] { return inner_->sync_all(); });
  }
  io::IoResult<void> sync_range(std::uint64_t at, std::uint64_t len) override {
    return gate(Op::SyncRange, [&] { return inner_->sync_range(at, len); });
  }
  io::IoResult<void> set_len(std::uint64_t len) override {
    return gate(Op::SetLen, [&] { return inner_->set_len(len); });
  }
  io::IoResult<std::uint64_t> len() override {
    if (auto v = fs_.record(Op::Len, path_); v.fail) return tl::make_unexpected(*v.fail);
    return inner_->len();
  }
  // Both lock kinds count as Op::Lock, so one rule covers exclusive and shared attempts alike.
  io::IoResult<void> try_lock_exclusive() override {
    return gate(Op::Lock, [&] { return inner_->try_lock_exclusive(); });
  }
  io::IoResult<void> try_lock_shared() override {
    return gate(Op::Lock, [&] { return inner_->try_lock_shared(); });
  }

 private:
  // f runs only when the verdict has no failure, so a sync or length change that is made to fail
  // has no effect on the wrapped file.
  template <class F>
  io::IoResult<void> gate(Op op, F&& f) {
    if (auto v = fs_.record(op, path_); v.fail) return tl::make_unexpected(*v.fail);
    return f();
  }

  FaultFs& fs_;
  std::string path_;
  std::unique_ptr<io::File> inner_;
};

}  // namespace

// The rule's own counter starts at zero here, so calls made earlier do not use up its skip.
void FaultFs::add_rule(Rule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(ActiveRule{std::move(rule)});
}

void FaultFs::clear_rules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::uint64_t FaultFs::count(Op op, const std::string& path_contains) const {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const auto& [key, c] : counts_) {
    if (key.first == op && key.second.find(path_contains) != std::string::npos) n += c;
  }
  return n;
}

// Leaves the rules' seen counters alone: a skip or times window that is partly used carries on
// from where it was.
void FaultFs::reset_counts() {
  std::lock_guard lock(mu_);
  counts_.clear();
}

// Rules are tried in the order they were added, and the first one inside its window decides. Later
// rules do not see that call, so their counters stay put.
FaultFs::Verdict FaultFs::record(Op op, const std::string& path) {
  std::lock_guard lock(mu_);
  ++counts_[{op, path}];
  for (ActiveRule& r : rules_) {
    if (r.rule.op != op || path.find(r.rule.path_contains) == std::string::npos) continue;
    std::uint64_t n = r.seen++;
    // With skip 2 and times 1, n = 0 and 1 pass, n = 2 fails, and n = 3 passes since 3 - 2 >= 1.
    // The first test keeps the subtraction from wrapping; adding skip to the default times would
    // overflow.
    if (n < r.rule.skip || n - r.rule.skip >= r.rule.times) continue;
    // A rule with short_write set ignores its error field.
    if (r.rule.short_write) return Verdict{std::nullopt, r.rule.short_write};
    return Verdict{base::IoError::from_errno(r.rule.error), std::nullopt};
  }
  return {};
}

io::IoResult<std::unique_ptr<io::File>> FaultFs::open(const std::filesystem::path& path,
                                                      const io::OpenOptions& options) {
  // The verdict comes first, so an open made to fail creates or truncates nothing.
  if (auto v = record(Op::Open, path.string()); v.fail) return tl::make_unexpected(*v.fail);
  auto f = inner_.open(path, options);
  if (!f) return tl::make_unexpected(f.error());
  return std::unique_ptr<io::File>(
      std::make_unique<FaultFile>(*this, path.string(), std::move(*f)));
}

// A macro because `call` must be evaluated only after the verdict; as a plain function argument it
// would already have run. The returns leave the method that uses it.
#define DRAVO_FAULT_FORWARD(op, path, call)                                                \
  do {                                                                                     \
    if (auto v = record(op, (path).string()); v.fail) return tl::make_unexpected(*v.fail); \
    return call;                                                                           \
  } while (0)

io::IoResult<void> FaultFs::create_dir_all(const std::filesystem::path& path) {
  DRAVO_FAULT_FORWARD(Op::CreateDir, path, inner_.create_dir_all(path));
}
io::IoResult<void> FaultFs::remove_file(const std::filesystem::path& path) {
  DRAVO_FAULT_FORWARD(Op::RemoveFile, path, inner_.remove_file(path));
}
io::IoResult<void> FaultFs::rename(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  // Matched and counted by the source path alone; a rule naming only the destination does not
  // fire.
  DRAVO_FAULT_FORWARD(Op::Rename, from, inner_.rename(from, to));
}
io::IoResult<std::vector<std::string>> FaultFs::list_dir(const std::filesystem::path& path) {
  DRAVO_FAULT_FORWARD(Op::ListDir, path, inner_.list_dir(path));
}
io::IoResult<io::EntryType> FaultFs::entry_type(const std::filesystem::path& path) {
  DRAVO_FAULT_FORWARD(Op::EntryType, path, inner_.entry_type(path));
}
io::IoResult<void> FaultFs::sync_dir(const std::filesystem::path& path) {
  DRAVO_FAULT_FORWARD(Op::SyncDir, path, inner_.sync_dir(path));
}

#undef DRAVO_FAULT_FORWARD

}  // namespace dravo::testing
