// dravo beside RocksDB, LMDB and SQLite in one process, on the file index's own shape of data:
// keys like "file:/home/user/...", values of 300 B to 16 KiB. Workloads: insert-then-flush per
// record at 1 and 8 threads (what backup does per file), bulk insert with one flush, random get
// and prefix scan; open time (empty folder, and the first open after a clean close of the loaded
// records); close time; disk use and bytes written over repeated overwrite passes. Prints each
// figure per engine, dravo's ratio to the best peer and to each peer.
//
// Each engine's rows run in turn, so on a shared machine the load of the minute moves a rate by as
// much as the engines differ. The paired gets hold dravo and one peer open at once and send each
// get to one of the two at random, timing that get alone: the noise falls on both alike.
//
// Peers are optional: each one is compiled in only when its library was found.
// Usage: bench_dravo_compare [scale]   (scale 1 = default sizes; 0.1 for a quick look)
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dravo/dravo.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef VESKO_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#endif
#ifdef VESKO_HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef VESKO_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

namespace fs = std::filesystem;

// Every scan reads each pair it returns, as a caller parsing the values would.
std::atomic<std::uint64_t> g_sink{0};
inline void consume(const char* k, std::size_t kn, const char* v, std::size_t vn) {
  std::uint64_t x = kn + vn;
  if (kn) x += static_cast<unsigned char>(k[kn - 1]);
  if (vn) x += static_cast<unsigned char>(v[0]) + static_cast<unsigned char>(v[vn - 1]);
  g_sink.fetch_add(x, std::memory_order_relaxed);
}

// One engine as the workloads see it. Each call returns false on failure; the bench then stops
// that engine's run and says so.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual bool put(const std::string& k, const std::string& v) = 0;
  // Makes every put before it durable.
  virtual bool flush() = 0;
  // put + flush as one durable step; engines with a cheaper durable write override it.
  virtual bool put_durable(const std::string& k, const std::string& v) {
    return put(k, v) && flush();
  }
  // Bulk load: puts, then one flush.
  virtual bool bulk(const std::vector<std::pair<std::string, std::string>>& kv) {
    for (const auto& [k, v] : kv)
      if (!put(k, v)) return false;
    return flush();
  }
  virtual bool get(const std::string& k, std::string& out) = 0;
  // Calls back for each pair under prefix in order; the number of pairs or -1.
  virtual long scan(const std::string& prefix) = 0;
  virtual bool thread_safe_writes() const { return true; }
};

// ---- dravo ---------------------------------------------------------------------------------
class DravoEngine : public Engine {
 public:
  explicit DravoEngine(const fs::path& dir) {
    auto db = dravo::Config().path(dir).open();
    if (!db) {
      fmt::print(stderr, "dravo open failed: {}\n", db.error().display());
      return;
    }
    db_.emplace(std::move(*db));
  }
  bool ok() const { return db_.has_value(); }
  const char* name() const override { return "dravo"; }
  bool put(const std::string& k, const std::string& v) override {
    return db_->insert(k, dravo::IVec(v)).has_value();
  }
  bool flush() override { return db_->flush().has_value(); }
  bool get(const std::string& k, std::string& out) override {
    auto r = db_->get(k);
    if (!r || !*r) return false;
    out.assign((*r)->as_string_view());
    return true;
  }
  long scan(const std::string& prefix) override {
    dravo::Iter it = db_->scan_prefix(prefix);
    long n = 0;
    for (;;) {
      auto next = it.next();
      if (!next) return -1;
      if (!*next) return n;
      const auto& [k, v] = **next;
      consume(reinterpret_cast<const char*>(k.data()), k.size(),
              reinterpret_cast<const char*>(v.data()), v.size());
      ++n;
    }
  }

 private:
  std::optional<dravo::Db> db_;
};

#ifdef VESKO_HAVE_ROCKSDB
class RocksEngine : public Engine {
 public:
  explicit RocksEngine(const fs::path& dir) {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    auto st = rocksdb::DB::Open(o, dir.string(), &raw);
    if (!st.ok()) fmt::print(stderr, "rocksdb open failed: {}\n", st.ToString());
    db_.reset(raw);
  }
  bool ok() const { return db_ != nullptr; }
  const char* name() const override { return "RocksDB"; }
  bool put(const std::string& k, const std::string& v) override {
    return db_->Put(rocksdb::WriteOptions(), k, v).ok();
  }
  bool flush() override { return db_->SyncWAL().ok(); }
  // A synced write is RocksDB's durable put; concurrent ones share a WAL sync (group commit).
  bool put_durable(const std::string& k, const std::string& v) override {
    rocksdb::WriteOptions w;
    w.sync = true;
    return db_->Put(w, k, v).ok();
  }
  bool get(const std::string& k, std::string& out) override {
    return db_->Get(rocksdb::ReadOptions(), k, &out).ok();
  }
  long scan(const std::string& prefix) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    long n = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      consume(it->key().data(), it->key().size(), it->value().data(), it->value().size());
      ++n;
    }
    return it->status().ok() ? n : -1;
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};
#endif

#ifdef VESKO_HAVE_LMDB
// Durable by default: every write transaction's commit syncs. One writer at a time, by design.
class LmdbEngine : public Engine {
 public:
  explicit LmdbEngine(const fs::path& dir) {
    fs::create_directories(dir);
    if (mdb_env_create(&env_) != 0) return;
    mdb_env_set_mapsize(env_, std::size_t{8} << 30);
    mdb_env_set_maxreaders(env_, 64);
    if (mdb_env_open(env_, dir.c_str(), MDB_NOTLS, 0664) != 0) {
      mdb_env_close(env_);
      env_ = nullptr;
      return;
    }
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi_);
    mdb_txn_commit(txn);
  }
  ~LmdbEngine() override {
    if (env_) mdb_env_close(env_);
  }
  bool ok() const { return env_ != nullptr; }
  const char* name() const override { return "LMDB"; }
  bool put(const std::string& k, const std::string& v) override { return put_durable(k, v); }
  bool flush() override { return mdb_env_sync(env_, 1) == 0; }
  bool put_durable(const std::string& k, const std::string& v) override {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
    if (mdb_put(txn, dbi_, &key, &val, 0) != 0) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }
  bool bulk(const std::vector<std::pair<std::string, std::string>>& kv) override {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    for (const auto& [k, v] : kv) {
      MDB_val key{k.size(), const_cast<char*>(k.data())},
          val{v.size(), const_cast<char*>(v.data())};
      if (mdb_put(txn, dbi_, &key, &val, 0) != 0) {
        mdb_txn_abort(txn);
        return false;
      }
    }
    return mdb_txn_commit(txn) == 0;
  }
  bool get(const std::string& k, std::string& out) override {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return false;
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{};
    const bool found = mdb_get(txn, dbi_, &key, &val) == 0;
    if (found) out.assign(static_cast<const char*>(val.mv_data), val.mv_size);
    mdb_txn_abort(txn);
    return found;
  }
  long scan(const std::string& prefix) override {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return -1;
    MDB_cursor* cur = nullptr;
    mdb_cursor_open(txn, dbi_, &cur);
    MDB_val key{prefix.size(), const_cast<char*>(prefix.data())}, val{};
    long n = 0;
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      std::string_view k(static_cast<const char*>(key.mv_data), key.mv_size);
      if (!k.starts_with(prefix)) break;
      consume(k.data(), k.size(), static_cast<const char*>(val.mv_data), val.mv_size);
      ++n;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    return n;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};
#endif

#ifdef VESKO_HAVE_SQLITE
// The first key above every key that starts with p.
std::string successor(std::string p) {
  while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xFF) p.pop_back();
  if (!p.empty()) p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
  return p;
}

// One connection per thread (the usual way to share a SQLite file); WAL journal with
// synchronous=FULL, so every commit is synced.
class SqliteEngine : public Engine {
 public:
  explicit SqliteEngine(const fs::path& dir)
      : file_((fs::create_directories(dir), dir / "kv.sqlite")) {
    Conn c = open_conn();
    if (!c.db) return;
    exec(c.db, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    ok_ = true;
  }
  ~SqliteEngine() override {
    for (auto& [id, c] : conns_) c.close();
  }
  bool ok() const { return ok_; }
  const char* name() const override { return "SQLite"; }
  bool put(const std::string& k, const std::string& v) override {
    Conn& c = conn();
    sqlite3_reset(c.put);
    sqlite3_bind_blob(c.put, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(c.put, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return sqlite3_step(c.put) == SQLITE_DONE;
  }
  // Outside an explicit transaction every statement commits, and so is synced.
  bool flush() override { return true; }
  bool bulk(const std::vector<std::pair<std::string, std::string>>& kv) override {
    Conn& c = conn();
    if (!exec(c.db, "BEGIN")) return false;
    for (const auto& [k, v] : kv)
      if (!put(k, v)) return false;
    return exec(c.db, "COMMIT");
  }
  bool get(const std::string& k, std::string& out) override {
    Conn& c = conn();
    sqlite3_reset(c.get);
    sqlite3_bind_blob(c.get, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    if (sqlite3_step(c.get) != SQLITE_ROW) return false;
    out.assign(static_cast<const char*>(sqlite3_column_blob(c.get, 0)),
               static_cast<std::size_t>(sqlite3_column_bytes(c.get, 0)));
    return true;
  }
  long scan(const std::string& prefix) override {
    Conn& c = conn();
    const std::string hi = successor(prefix);
    sqlite3_reset(c.scan);
    sqlite3_bind_blob(c.scan, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
    sqlite3_bind_blob(c.scan, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
    long n = 0;
    int rc;
    while ((rc = sqlite3_step(c.scan)) == SQLITE_ROW) {
      consume(static_cast<const char*>(sqlite3_column_blob(c.scan, 0)),
              static_cast<std::size_t>(sqlite3_column_bytes(c.scan, 0)),
              static_cast<const char*>(sqlite3_column_blob(c.scan, 1)),
              static_cast<std::size_t>(sqlite3_column_bytes(c.scan, 1)));
      ++n;
    }
    return rc == SQLITE_DONE ? n : -1;
  }

 private:
  struct Conn {
    sqlite3* db = nullptr;
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* scan = nullptr;
    void close() {
      for (auto* s : {put, get, scan}) sqlite3_finalize(s);
      if (db) sqlite3_close(db);
      db = nullptr;
    }
  };

  static bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  Conn open_conn() {
    Conn c;
    if (sqlite3_open_v2(file_.c_str(), &c.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      c.close();
      return c;
    }
    sqlite3_busy_timeout(c.db, 60000);
    exec(c.db, "PRAGMA journal_mode=WAL");
    exec(c.db, "PRAGMA synchronous=FULL");
    exec(c.db, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    sqlite3_prepare_v2(c.db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", -1, &c.put, nullptr);
    sqlite3_prepare_v2(c.db, "SELECT v FROM kv WHERE k = ?", -1, &c.get, nullptr);
    sqlite3_prepare_v2(c.db, "SELECT k, v FROM kv WHERE k >= ? AND k < ? ORDER BY k", -1, &c.scan,
                       nullptr);
    return c;
  }

  Conn& conn() {
    std::lock_guard lock(mu_);
    auto id = std::this_thread::get_id();
    auto it = conns_.find(id);
    if (it == conns_.end()) it = conns_.emplace(id, open_conn()).first;
    return it->second;
  }

  fs::path file_;
  bool ok_ = false;
  std::mutex mu_;
  std::map<std::thread::id, Conn> conns_;
};
#endif

// ---- data and workloads --------------------------------------------------------------------
struct Data {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::string> prefixes;  // folders holding about 1 % of the keys each
};

Data make_data(std::size_t n, std::uint32_t seed) {
  Data d;
  std::mt19937_64 rng(seed);
  const char* tops[] = {"Documents", "Pictures", "Music", "src", "Videos"};
  std::lognormal_distribution<double> size_dist(std::log(2000.0), 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string folder = fmt::format("file:/home/user/{}/{:02}/", tops[i % 5], (i / 5) % 20);
    d.keys.push_back(folder + fmt::format("item-{:08x}.dat", rng() & 0xFFFFFFFF));
    const auto len = static_cast<std::size_t>(std::clamp(size_dist(rng), 300.0, 16384.0));
    std::string v(len, '\0');
    for (auto& c : v)
      c = static_cast<char>('a' + rng() % 26);  // JSON-like text, not compressible to nothing
    d.values.push_back(std::move(v));
  }
  for (const char* t : tops)
    for (int s = 0; s < 20; ++s)
      d.prefixes.push_back(fmt::format("file:/home/user/{}/{:02}/", t, s));
  return d;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ops/s, or -1 when the engine failed.
double insert_flush(Engine& e, const Data& d, std::size_t begin, std::size_t count, int threads) {
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (std::size_t i = begin + static_cast<std::size_t>(t); i < begin + count;
           i += static_cast<std::size_t>(threads))
        if (!e.put_durable(d.keys[i], d.values[i])) failed = true;
    });
  }
  for (auto& th : ts) th.join();
  return failed ? -1 : static_cast<double>(count) / seconds_since(t0);
}

double bulk(Engine& e, const Data& d, std::size_t begin, std::size_t count) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (std::size_t i = begin; i < begin + count; ++i) kv.emplace_back(d.keys[i], d.values[i]);
  const auto t0 = std::chrono::steady_clock::now();
  if (!e.bulk(kv)) return -1;
  return static_cast<double>(count) / seconds_since(t0);
}

double random_get(Engine& e, const Data& d, std::size_t loaded, std::size_t gets) {
  std::mt19937_64 rng(5);
  std::string out;
  std::size_t found = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t n = 0; n < gets; ++n) found += e.get(d.keys[rng() % loaded], out);
  const double rate = static_cast<double>(gets) / seconds_since(t0);
  return found == gets ? rate : -1;
}

// Gets per second of two engines loaded with the same records and open at once: each of about
// `gets` gets per engine goes to one of the two, picked at random, and is timed alone. The median
// over rounds; -1 for an engine that missed a key.
std::pair<double, double> paired_random_get(Engine& a, Engine& b, const Data& d, std::size_t gets) {
  constexpr int kRounds = 9;
  std::vector<double> rates[2];
  bool failed[2] = {false, false};
  Engine* engines[2] = {&a, &b};
  std::mt19937_64 rng(9);
  std::string out;
  for (int round = 0; round < kRounds; ++round) {
    double seconds[2] = {0, 0};
    std::size_t count[2] = {0, 0};
    for (std::size_t op = 0; op < 2 * (gets / kRounds); ++op) {
      const std::uint64_t x = rng();
      const std::size_t e = x >> 63;
      const std::string& key = d.keys[static_cast<std::size_t>(x & 0xFFFFFFFF) % d.keys.size()];
      const auto t0 = std::chrono::steady_clock::now();
      if (!engines[e]->get(key, out)) failed[e] = true;
      seconds[e] += seconds_since(t0);
      ++count[e];
    }
    for (std::size_t e = 0; e < 2; ++e) {
      if (count[e] > 0 && seconds[e] > 0)
        rates[e].push_back(static_cast<double>(count[e]) / seconds[e]);
    }
  }
  auto result = [&](std::size_t e) {
    return failed[e] || rates[e].empty() ? -1.0 : median(rates[e]);
  };
  return {result(0), result(1)};
}

// Pairs returned per second over scans of every folder prefix.
double prefix_scan(Engine& e, const Data& d, int passes) {
  long pairs = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p)
    for (const auto& prefix : d.prefixes) {
      const long n = e.scan(prefix);
      if (n < 0) return -1;
      pairs += n;
    }
  return static_cast<double>(pairs) / seconds_since(t0);
}

// Bytes this process has handed to write calls so far (page cache or not), from /proc/self/io.
std::uint64_t bytes_written_so_far() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  std::uint64_t wchar = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "wchar: %lu", &wchar) == 1) break;
  std::fclose(f);
  return wchar;
}

// Blocks the folder's files take on disk.
std::uint64_t disk_use(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (it->is_regular_file(ec) && ::lstat(it->path().c_str(), &st) == 0)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

double ms_since(std::chrono::steady_clock::time_point t0) { return 1000.0 * seconds_since(t0); }

using Factory = std::function<std::unique_ptr<Engine>(const fs::path&)>;

// The engine on dir, or null when it failed to open.
template <class E>
std::unique_ptr<Engine> open_engine(const fs::path& dir) {
  auto e = std::make_unique<E>(dir);
  if (!e->ok()) return nullptr;
  return e;
}

// Open and one get, in milliseconds; -1 when the open failed.
double timed_open(const Factory& make, const fs::path& dir, const std::string& key,
                  std::unique_ptr<Engine>& out) {
  const auto t0 = std::chrono::steady_clock::now();
  out = make(dir);
  if (!out) return -1;
  std::string v;
  (void)out->get(key, v);
  return ms_since(t0);
}

// Each row says whether more is better; the ratio column compares dravo with the best peer.
struct Row {
  const char* name;
  bool higher_is_better;
  int decimals;
};

// Where each figure goes in a Results row; kRows lists the rows in this order.
enum RowId : std::size_t {
  kInsert1,
  kInsert8,
  kBulk,
  kGet,
  kScan,
  kOpenEmptyFirst,
  kOpenEmpty,
  kClose,
  kOpenLoaded,
  kSpaceLoad,
  kOverwriteMin,
  kDisk1,
  kDiskLast,
  kWritten1,
  kWrittenAll,
};

const Row kRows[] = {
    {"insert+flush, 1 thread", true, 0},    {"insert+flush, 8 threads", true, 0},
    {"bulk insert, one flush", true, 0},    {"random get", true, 0},
    {"prefix scan (pairs/s)", true, 0},     {"open+get, empty, 1st (ms)", false, 1},
    {"open+get, empty (ms)", false, 1},     {"close after load (ms)", false, 1},
    {"open+get, loaded (ms)", false, 1},    {"space load (rec/s)", true, 0},
    {"overwrite pass, min rec/s", true, 0}, {"disk / live, 1 pass", false, 2},
    {"disk / live, last pass", false, 2},   {"written / live, 1 pass", false, 2},
    {"written / live, all", false, 2},
};
constexpr std::size_t kRowCount = std::size(kRows);
static_assert(kRowCount == kWrittenAll + 1);

struct Results {
  std::string name;
  std::vector<double> values = std::vector<double>(kRowCount, -1);
};

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
  auto scaled = [&](double n) {
    return std::max<std::size_t>(16, static_cast<std::size_t>(n * scale));
  };
  const std::size_t durable1 = scaled(1000), durable8 = scaled(4000), bulk_n = scaled(50000);
  const std::size_t gets = scaled(200000);
  const int scan_passes = std::max(1, static_cast<int>(5 * scale));
  const std::size_t space_n = scaled(10000);
  const int overwrite_passes = 5, empty_opens = 5;
  const Data data = make_data(durable1 + durable8 + bulk_n, 42);
  // The overwrite passes rewrite the same keys with fresh values of other sizes.
  std::vector<Data> passes;
  for (int p = 0; p < overwrite_passes; ++p) {
    passes.push_back(make_data(space_n, 7 + static_cast<std::uint32_t>(p)));
    if (p > 0) passes.back().keys = passes.front().keys;
  }

  const fs::path root = fs::temp_directory_path() / fmt::format("dravo-compare-{}", ::getpid());
  fs::remove_all(root);
  std::vector<Results> all;

  auto run = [&](const char* name, const Factory& make) {
    Results r{name};
    const fs::path dir = root / name;
    fs::create_directories(dir);
    fmt::print(stderr, "{}...\n", name);
    {
      // The first open in the process also starts what the engine shares between databases.
      std::vector<double> ms;
      for (int i = 0; i < empty_opens; ++i) {
        std::unique_ptr<Engine> e;
        ms.push_back(timed_open(make, dir / fmt::format("empty-{}", i), data.keys[0], e));
      }
      r.values[kOpenEmptyFirst] = ms.front();
      r.values[kOpenEmpty] = median(ms);
    }
    {
      std::unique_ptr<Engine> e = make(dir / "main");
      if (!e) return;
      r.values[kInsert1] = insert_flush(*e, data, 0, durable1, 1);
      r.values[kInsert8] = insert_flush(*e, data, durable1, durable8, 8);
      r.values[kBulk] = bulk(*e, data, durable1 + durable8, bulk_n);
      const std::size_t loaded = durable1 + durable8 + bulk_n;
      r.values[kGet] = random_get(*e, data, loaded, gets);
      r.values[kScan] = prefix_scan(*e, data, scan_passes);
      const auto t0 = std::chrono::steady_clock::now();
      e.reset();
      r.values[kClose] = ms_since(t0);
      std::unique_ptr<Engine> again;
      r.values[kOpenLoaded] = timed_open(make, dir / "main", data.keys[loaded / 2], again);
    }
    {
      const fs::path sdir = dir / "space";
      std::unique_ptr<Engine> e = make(sdir);
      if (!e) return;
      std::uint64_t live = 0;
      for (std::size_t i = 0; i < space_n; ++i)
        live += passes.back().keys[i].size() + passes.back().values[i].size();
      std::uint64_t first_live = 0;
      for (std::size_t i = 0; i < space_n; ++i)
        first_live += passes[0].keys[i].size() + passes[0].values[i].size();
      const std::uint64_t w0 = bytes_written_so_far();
      double slowest = -1;
      for (int p = 0; p < overwrite_passes; ++p) {
        const double rate = bulk(*e, passes[static_cast<std::size_t>(p)], 0, space_n);
        if (rate < 0) return;
        if (p == 0) {
          r.values[kSpaceLoad] = rate;
          r.values[kDisk1] = static_cast<double>(disk_use(sdir)) / static_cast<double>(first_live);
          r.values[kWritten1] =
              static_cast<double>(bytes_written_so_far() - w0) / static_cast<double>(first_live);
        } else {
          slowest = slowest < 0 ? rate : std::min(slowest, rate);
        }
      }
      e.reset();
      r.values[kOverwriteMin] = slowest;
      r.values[kDiskLast] = static_cast<double>(disk_use(sdir)) / static_cast<double>(live);
      r.values[kWrittenAll] =
          static_cast<double>(bytes_written_so_far() - w0) / static_cast<double>(live);
    }
    all.push_back(std::move(r));
  };

  // dravo first: the ratio columns compare it with the engines after it.
  std::vector<std::pair<const char*, Factory>> engines;
  engines.emplace_back("dravo", open_engine<DravoEngine>);
#ifdef VESKO_HAVE_ROCKSDB
  engines.emplace_back("RocksDB", open_engine<RocksEngine>);
#endif
#ifdef VESKO_HAVE_LMDB
  engines.emplace_back("LMDB", open_engine<LmdbEngine>);
#endif
#ifdef VESKO_HAVE_SQLITE
  engines.emplace_back("SQLite", open_engine<SqliteEngine>);
#endif
  for (const auto& [name, make] : engines) run(name, make);

  // dravo's paired figures, one per peer: (peer, dravo gets/s, peer gets/s).
  struct Paired {
    std::string peer;
    double dravo, other;
  };
  std::vector<Paired> paired;
  if (!all.empty() && all[0].name == "dravo") {
    fmt::print(stderr, "paired gets...\n");
    std::unique_ptr<Engine> d = engines[0].second(root / "dravo" / "paired");
    if (d && bulk(*d, data, 0, data.keys.size()) >= 0) {
      for (std::size_t p = 1; p < engines.size(); ++p) {
        std::unique_ptr<Engine> other = engines[p].second(root / engines[p].first / "paired");
        if (!other || bulk(*other, data, 0, data.keys.size()) < 0) continue;
        const auto [dr, orate] = paired_random_get(*d, *other, data, gets);
        paired.push_back({engines[p].first, dr, orate});
      }
    }
  }
  fs::remove_all(root);
  if (all.empty() || all[0].name != "dravo") return 1;

  std::size_t total_bytes = 0;
  for (const auto& v : data.values) total_bytes += v.size();
  fmt::print(
      "records: {} insert+flush at 1 thread, {} at 8 threads, {} bulk; {} gets; {} scan passes "
      "over {} "
      "prefixes; values 300 B - 16 KiB, mean {} B\n",
      durable1, durable8, bulk_n, gets, scan_passes, data.prefixes.size(),
      total_bytes / data.values.size());
  fmt::print(
      "open: {} fresh folders (the first in the process, and the median); loaded: first open after "
      "the "
      "clean close of the records above\n",
      empty_opens);
  fmt::print(
      "space: {} records loaded, then {} overwrite passes (bulk, one flush each); disk = blocks of "
      "the "
      "folder (1 pass: still open; last pass: after close), live = key + value bytes of the last "
      "pass; "
      "written = bytes handed to write calls\n\n",
      space_n, overwrite_passes - 1);
  fmt::print("{:<27}", "workload");
  for (const auto& r : all) fmt::print("{:>12}", r.name);
  fmt::print("{:>12}", "dravo/best");
  for (std::size_t p = 1; p < all.size(); ++p) fmt::print("{:>14}", "dravo/" + all[p].name);
  fmt::print("\n");
  for (std::size_t w = 0; w < kRowCount; ++w) {
    const Row& row = kRows[w];
    fmt::print("{:<27}", row.name);
    for (const auto& r : all)
      fmt::print("{:>12}", r.values[w] < 0 ? std::string("failed")
                                           : fmt::format("{:.{}f}", r.values[w], row.decimals));
    double best = -1;
    for (std::size_t p = 1; p < all.size(); ++p) {
      const double b = all[p].values[w];
      if (b < 0) continue;
      if (best < 0 || (row.higher_is_better ? b > best : b < best)) best = b;
    }
    const double a = all[0].values[w];
    auto ratio = [&](double b) {
      return a < 0 || b <= 0 ? std::string("-") : fmt::format("{:.2f}", a / b);
    };
    fmt::print("{:>12}", ratio(best));
    for (std::size_t p = 1; p < all.size(); ++p) fmt::print("{:>14}", ratio(all[p].values[w]));
    fmt::print("\n");
  }
  fmt::print(
      "\nratios are dravo / peer: above 1 is better for dravo on rates, below 1 on times and "
      "sizes\n");
  if (!paired.empty()) {
    fmt::print(
        "\nrandom get, paired: dravo and one peer loaded with the records above and open at once, "
        "about {} "
        "gets each, every get sent to one of the two at random and timed alone; gets/s, median of "
        "9 rounds\n",
        gets);
    fmt::print("{:<12}{:>12}{:>12}{:>12}\n", "peer", "dravo", "peer", "dravo/peer");
    for (const auto& p : paired) {
      auto rate = [](double v) { return v < 0 ? std::string("failed") : fmt::format("{:.0f}", v); };
      const std::string ratio =
          p.dravo < 0 || p.other <= 0 ? "-" : fmt::format("{:.2f}", p.dravo / p.other);
      fmt::print("{:<12}{:>12}{:>12}{:>12}\n", p.peer, rate(p.dravo), rate(p.other), ratio);
    }
  }
  return 0;
}
