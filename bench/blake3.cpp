// BLAKE3 throughput on one core, against the system's b3sum (--num-threads 1) on the same bytes.
//
//   bench_blake3 [MiB]   (default 1024)
//
// b3sum reads the input from a pipe-free file on standard input, so that it hashes through
// read() rather than a memory map whose page faults would dominate; its figure is its user time
// and its wall time, each the best of three runs.

#include "blake3/blake3.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../blake3/src/backend.hpp"
#include "base-testing/subprocess.hpp"
#include "base/unique_fd.hpp"

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fill_random(std::vector<std::uint8_t>& v, std::uint64_t seed) {
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i + 8 <= v.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(v.data() + i, &x, 8);
  }
}

// Text-like bytes that Brotli shrinks well, so the chunk benches see realistic content.
void fill_compressible(std::vector<std::uint8_t>& v) {
  static const char* words[] = {"alpha ", "beta ",  "gamma ",      "delta\n", "chunk ",
                                "store ", "index ", "0123456789 ", "backup ", "restore "};
  std::uint64_t x = 88172645463325252ull;
  std::size_t i = 0;
  while (i < v.size()) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* w = words[x % 10];
    for (std::size_t k = 0; w[k] && i < v.size(); ++k) v[i++] = std::uint8_t(w[k]);
  }
}

double best_of(int runs, const auto& fn) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const double t0 = now_s();
    fn();
    best = std::min(best, now_s() - t0);
  }
  return best;
}

struct B3sumTime {
  double wall = 0, user = 0;
  std::string digest;
};

// Runs b3sum on `path` via standard input; returns best wall and user times of three runs.
bool run_b3sum(const std::string& path, B3sumTime& out) {
  out.wall = out.user = 1e30;
  for (int r = 0; r < 3; ++r) {
    using base::testing::Redirect;
    const base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    base::testing::Command b3sum;
    b3sum.argv = {"b3sum", "--num-threads", "1", "--no-names"};
    b3sum.fds = {Redirect::copy_of(STDIN_FILENO, in.get()), Redirect::from_child(STDOUT_FILENO)};
    const double t0 = now_s();
    auto child = base::testing::Subprocess::spawn(b3sum);
    std::string digest;
    base::testing::read_to_end(child.fd(STDOUT_FILENO), digest, std::chrono::minutes(10));
    const base::testing::ExitStatus status = child.wait_or_kill(std::chrono::seconds(10));
    const double wall = now_s() - t0;
    if (!status.succeeded() || digest.size() < 64) return false;
    const rusage& ru = *child.usage();
    out.digest.assign(digest, 0, 64);
    out.wall = std::min(out.wall, wall);
    out.user = std::min(out.user, double(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t size = mib << 20;
  std::vector<std::uint8_t> data(size);
  fill_random(data, 12345);

  std::printf("BLAKE3 path: %s\n", std::string(blake3::backend_name()).c_str());

  blake3::Digest d{};
  const double t_one = best_of(3, [&] { d = blake3::hash(data); });
  const double gbs_one = double(size) / t_one / 1e9;
  std::printf("blake3 one update, %zu MiB:           %6.2f GB/s\n", mib, gbs_one);

  // Every path this CPU has, on a cache-hot 1 MiB input.
  {
    std::vector<std::uint8_t> hot(
        data.begin(), data.begin() + std::ptrdiff_t(std::min(size, std::size_t(1) << 20)));
    for (const auto* b : blake3::detail::available_backends()) {
      const int reps = 64;
      const double t = best_of(3, [&] {
        for (int r = 0; r < reps; ++r)
          d = blake3::detail::HasherAccess::plain(*b).update(hot).finalize();
      });
      std::printf("  path %-8s 1 MiB cache-hot:     %6.2f GB/s\n", b->name,
                  double(hot.size()) * reps / t / 1e9);
    }
  }

  // Separate 1 MiB inputs, as the codec hashes them (compressed chunk, then blob).
  const std::size_t chunk = 1 << 20;
  std::vector<std::uint8_t> comp(chunk);
  fill_compressible(comp);
  const std::size_t n_chunks = std::max<std::size_t>(1, size / chunk);
  const double t_rand = best_of(3, [&] {
    for (std::size_t i = 0; i < n_chunks; ++i)
      d = blake3::hash(std::span(data.data() + i * chunk, chunk));
  });
  const double t_comp = best_of(3, [&] {
    for (std::size_t i = 0; i < n_chunks; ++i) d = blake3::hash(comp);
  });
  std::printf("blake3 1 MiB inputs, random:          %6.2f GB/s\n",
              double(n_chunks * chunk) / t_rand / 1e9);
  std::printf("blake3 1 MiB inputs, compressible:    %6.2f GB/s\n",
              double(n_chunks * chunk) / t_comp / 1e9);

  char tmpl[] = "/tmp/bench_blake3_XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) {
    std::printf("b3sum: cannot create temporary file\n");
    return 0;
  }
  std::size_t off = 0;
  while (off < size) {
    const ssize_t w = ::write(fd, data.data() + off, size - off);
    if (w <= 0) break;
    off += std::size_t(w);
  }
  ::close(fd);
  B3sumTime b;
  const std::string path = tmpl;
  const bool ok = run_b3sum(path, b);
  ::unlink(tmpl);
  if (!ok) {
    std::printf("b3sum: not available, no comparison\n");
    return 0;
  }
  const bool same = b.digest == blake3::to_hex(d = blake3::hash(data));
  std::printf("b3sum --num-threads 1, %zu MiB:        %6.2f GB/s of user time, %6.2f GB/s wall%s\n",
              mib, double(size) / b.user / 1e9, double(size) / b.wall / 1e9,
              same ? "" : "  (DIGEST DIFFERS)");
  const double b3 = double(size) / b.user / 1e9;
  std::printf("ratio ours / b3sum, one update:        %6.2f\n", gbs_one / b3);
  std::printf("ratio ours / b3sum, 1 MiB cache-hot:   %6.2f\n",
              double(n_chunks * chunk) / t_comp / 1e9 / b3);
  return same ? 0 : 1;
}
