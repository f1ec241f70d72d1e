#include "dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "conf_file.hpp"
#include "file_io.hpp"
#include "page_body.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/log_format.hpp"
#include "serialization.hpp"

namespace dravo {

namespace fs = std::filesystem;
using namespace pagecache;

namespace {

struct Dump {
  fs::path folder;
  bool verbose = false;
  std::uint64_t segment_size = 0;  // 0: from "conf", else the default
  int damage = 0;
  std::set<Lsn> referenced_blobs;
  std::string out;

  template <class... A>
  void print(fmt::format_string<A...> f, A&&... a) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
  }
  void bad(const std::string& what) {
    ++damage;
    print("  DAMAGED: {}\n", what);
  }
};

std::string summary(const Update& u) {
  if (const Node* n = std::get_if<Node>(&u.repr())) {
    return fmt::format("{} node, {} keys, lo {}, hi {}, next {}", n->is_leaf() ? "leaf" : "index", n->len(),
                       n->lo.debug(), n->hi.debug(), n->next ? std::to_string(*n->next) : "none");
  }
  if (const Link* l = std::get_if<Link>(&u.repr())) return l->debug();
  if (const Meta* m = std::get_if<Meta>(&u.repr())) return m->debug();
  if (const auto* c = std::get_if<CounterValue>(&u.repr())) return fmt::format("Counter({})", c->value);
  return "Free";
}

std::string full(const Update& u) {
  if (const Node* n = std::get_if<Node>(&u.repr())) return n->debug();
  return summary(u);
}

void dump_conf(Dump& d) {
  d.print("conf:\n");
  auto bytes = io::read_file(io::os(), d.folder / "conf");
  if (!bytes) {
    d.print("  missing or unreadable: {}\n", bytes.error().display());
    return;
  }
  if (bytes->size() < kMinConfFileLen) {
    d.bad(fmt::format("{} bytes, too short", bytes->size()));
    return;
  }
  auto parts = split_conf_file(*bytes);
  if (!parts.crc_ok) d.bad("checksum does not match the text");
  auto conf = parse_conf_text(parts.text);
  if (!conf) {
    d.bad(conf.error().display());
    return;
  }
  d.print("  segment_size {}, use_compression {}, version {}.{}, checksum {}\n", conf->segment_size,
             conf->use_compression, conf->major, conf->minor, parts.crc_ok ? "ok" : "BAD");
  if (d.segment_size == 0) d.segment_size = conf->segment_size;
}

// Decodes a page body held in a blob file; returns false when damaged.
bool check_blob(Dump& d, Lsn lsn, MessageKind kind, std::string& out) {
  auto bytes = io::read_file(io::os(), d.folder / "blobs" / std::to_string(lsn));
  if (!bytes) {
    d.bad(fmt::format("blob {}: {}", lsn, bytes.error().display()));
    return false;
  }
  auto view = decode_blob_file(*bytes, lsn);
  if (!view) {
    d.bad(fmt::format("blob {}: checksum failed", lsn));
    return false;
  }
  if (view->kind_byte != to_byte(kind)) {
    d.bad(fmt::format("blob {}: kind byte {} differs from its message's {}", lsn, view->kind_byte, to_byte(kind)));
  }
  auto update = update_deserialize(kind, view->body);
  if (!update) {
    d.bad(fmt::format("blob {}: body does not decode", lsn));
    return false;
  }
  out = d.verbose ? full(*update) : summary(*update);
  return true;
}

void dump_segment(Dump& d, LogOffset slot, std::span<const std::uint8_t> seg) {
  bool all_zero = std::all_of(seg.begin(), seg.end(), [](std::uint8_t b) { return b == 0; });
  if (all_zero) {
    d.print("slot {}: empty\n", slot);
    return;
  }
  auto header = decode_segment_header(seg);
  d.print("slot {}: {}\n", slot, header->debug());
  if (!header->ok) {
    d.print("  header checksum failed: slot is free or torn\n");
    return;
  }
  if (header->lsn < 0 || static_cast<std::uint64_t>(header->lsn) % d.segment_size != 0) {
    d.bad(fmt::format("segment lsn {} is not a multiple of the segment size", header->lsn));
    return;
  }
  SegmentNumber segno = static_cast<std::uint64_t>(header->lsn) / d.segment_size;
  std::uint64_t off = SEG_HEADER_LEN;
  std::size_t messages = 0;
  while (message_may_start_at(off, d.segment_size)) {
    auto rest = seg.subspan(static_cast<std::size_t>(off));
    auto decoded = decode_message_header(rest);
    Lsn lsn = header->lsn + static_cast<Lsn>(off);
    if (!decoded) {
      d.bad(fmt::format("lsn {}: header does not decode", lsn));
      break;
    }
    auto [h, hlen] = *decoded;
    if (h.kind == MessageKind::Corrupted) {
      bool zeros = std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
      d.print("  lsn {}: {}\n", lsn, zeros ? "end of written log (zero tail)" : "unreadable bytes, log ends here");
      break;
    }
    if (h.len > rest.size() - hlen) {
      d.bad(fmt::format("lsn {}: length {} runs past the segment end", lsn, h.len));
      break;
    }
    auto body = rest.subspan(hlen, static_cast<std::size_t>(h.len));
    bool crc_ok = message_crc(rest.first(hlen), body) == h.crc32;
    bool seg_ok = h.segment_number == segno;
    ++messages;
    std::string what;
    if (!crc_ok) {
      d.bad(fmt::format("lsn {}: checksum failed ({})", lsn, h.debug()));
    } else if (!seg_ok) {
      d.print("  lsn {}: left over from an earlier use of the slot ({})\n", lsn, segment_number_debug(h.segment_number));
    } else if (h.kind == MessageKind::Cap) {
      d.print("  lsn {}: Cap, {} bytes to the segment end\n", lsn, d.segment_size - off);
      break;
    } else if (is_blob_kind(h.kind) || h.kind == MessageKind::BatchManifest) {
      if (h.len != 8) {
        d.bad(fmt::format("lsn {}: {} body of {} bytes, not 8", lsn, message_kind_name(h.kind), h.len));
      } else {
        Lsn target = static_cast<Lsn>(get_u64_le(body.data()));
        if (h.kind == MessageKind::BatchManifest) {
          what = fmt::format("batch must reach lsn {}", target);
        } else {
          d.referenced_blobs.insert(target);
          std::string inner;
          if (check_blob(d, target, h.kind, inner)) what = fmt::format("blob {}: {}", target, inner);
        }
      }
    } else if (h.kind != MessageKind::Canceled) {
      auto update = update_deserialize(h.kind, body);
      if (!update) {
        d.bad(fmt::format("lsn {}: {} body does not decode", lsn, message_kind_name(h.kind)));
      } else {
        what = d.verbose ? full(*update) : summary(*update);
      }
    }
    if (crc_ok && seg_ok) {
      d.print("  lsn {} (lid {}): {} pid {} len {}{}{}\n", lsn, slot + off, message_kind_name(h.kind), h.pid, h.len,
                 what.empty() ? "" : ": ", what);
    }
    off += hlen + h.len;
  }
  d.print("  {} messages\n", messages);
}

void dump_db(Dump& d) {
  d.print("db (segment size {}):\n", d.segment_size);
  auto file = io::os().open(d.folder / "db", io::OpenOptions::read_only());
  if (!file) {
    d.print("  missing or unreadable: {}\n", file.error().display());
    return;
  }
  auto len = (*file)->len();
  if (!len) {
    d.bad(len.error().display());
    return;
  }
  if (*len % d.segment_size != 0) d.print("  length {} is not a whole number of segments\n", *len);
  std::vector<std::uint8_t> seg(static_cast<std::size_t>(d.segment_size));
  for (LogOffset slot = 0; slot + d.segment_size <= *len; slot += d.segment_size) {
    std::fill(seg.begin(), seg.end(), 0);
    auto n = io::pread_all(**file, seg, slot);
    if (!n) {
      d.bad(fmt::format("slot {}: {}", slot, n.error().display()));
      continue;
    }
    dump_segment(d, slot, seg);
  }
}

void dump_blobs(Dump& d) {
  d.print("blobs:\n");
  auto names = io::os().list_dir(d.folder / "blobs");
  if (!names) {
    d.print("  {}\n", names.error().display());
    return;
  }
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    auto bytes = io::read_file(io::os(), d.folder / "blobs" / name);
    Lsn lsn = 0;
    try {
      lsn = std::stoll(name);
    } catch (...) {
      d.print("  {}: not a blob name\n", name);
      continue;
    }
    if (!bytes) {
      d.bad(fmt::format("blob {}: {}", name, bytes.error().display()));
      continue;
    }
    auto view = decode_blob_file(*bytes, lsn);
    d.print("  {}: {} bytes, kind {}, checksum {}{}\n", name, bytes->size(), bytes->size() > 4 ? (*bytes)[4] : 0,
               view ? "ok" : "BAD", d.referenced_blobs.count(lsn) ? "" : ", not referenced by the log");
    if (!view) ++d.damage;
  }
}

void dump_snapshots(Dump& d) {
  d.print("snapshots:\n");
  auto names = io::os().list_dir(d.folder);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!name.starts_with("snap.")) continue;
    auto bytes = io::read_file(io::os(), d.folder / name);
    if (!bytes || bytes->size() < 12) {
      d.bad(fmt::format("{}: unreadable or shorter than its trailer", name));
      continue;
    }
    std::span<const std::uint8_t> all(*bytes);
    auto body = all.first(all.size() - 12);
    std::uint64_t stated = get_u64_le(all.data() + body.size());
    std::uint32_t crc = get_u32_le(all.data() + body.size() + 8);
    bool ok = crc32(body) == crc;
    std::string detail;
    if (ok && body.size() >= 8) {
      std::int64_t stable = static_cast<std::int64_t>(get_u64_le(body.data()));
      std::span<const std::uint8_t> rest = body.subspan(8);
      auto active = varint_decode(rest);
      detail = fmt::format(", stable_lsn {}, active_segment {}",
                           stable == 0 ? "none" : std::to_string(stable > 0 ? stable - 1 : stable),
                           !active ? "unreadable" : (*active == 0 ? "none" : std::to_string(*active - 1)));
    }
    d.print("  {}: body {} bytes (trailer says {}), checksum {}{}\n", name, body.size(), stated, ok ? "ok" : "BAD",
               detail);
    if (!ok && !name.ends_with(".generating")) ++d.damage;
  }
}

}  // namespace

DumpReport dump_database(const std::filesystem::path& folder, const DumpOptions& options) {
  Dump d;
  d.folder = folder;
  d.verbose = options.verbose;
  d.segment_size = options.segment_size;
  auto type = io::os().entry_type(folder);
  if (!type || *type != io::EntryType::Directory) {
    return {DumpReport::Status::Unreadable, fmt::format("{} is not a readable folder\n", folder.string())};
  }
  dump_conf(d);
  if (d.segment_size == 0) d.segment_size = Inner().segment_size;
  if (d.segment_size < 256 || (d.segment_size & (d.segment_size - 1)) != 0) {
    return {DumpReport::Status::Unreadable,
            d.out + fmt::format("segment size {} is not a power of two from 256\n", d.segment_size)};
  }
  dump_db(d);
  dump_blobs(d);
  dump_snapshots(d);
  d.print("{}\n", d.damage == 0 ? "verified: no damage found" : fmt::format("{} damaged items", d.damage));
  return {d.damage == 0 ? DumpReport::Status::Verified : DumpReport::Status::Damaged, std::move(d.out)};
}

}  // namespace dravo
