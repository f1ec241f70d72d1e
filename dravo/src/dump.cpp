/*
 * Renders a database folder as text and counts the damage found, opening "db" read-only. One Dump
 * record passes by reference through every stage and gathers text, damage count and findings. The
 * order matters: "conf" comes first because it can supply the segment size that all offset
 * arithmetic uses. The survey must precede the slot listing, which marks messages from its
 * results, and the blob listing, which needs its set of referenced blobs. Live fragments are read
 * back only when the survey succeeded. The damage count alone chooses between Verified and Damaged
 * at the end.
 */
#include "dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conf_file.hpp"
#include "file_io.hpp"
#include "page_body.hpp"
#include "pagecache/blob_io.hpp"
#include "pagecache/log_format.hpp"
#include "pagecache/read_message.hpp"
#include "pagecache/recovery.hpp"
#include "serialization.hpp"

namespace dravo {

namespace fs = std::filesystem;
using namespace pagecache;

namespace {

// A fragment that the page table of an open would point at.
struct LiveFragment {
  PageId pid = 0;
  Lsn lsn = 0;
  DiskPointer pointer;
};

// State shared by all stages of one dump. The survey fills `ordering`, `log_end`, `live` and
// `referenced_blobs`, and the later stages only read them.
struct Dump {
  fs::path folder;
  bool verbose = false;
  std::uint64_t segment_size = 0;  // 0: from "conf", else the default
  // Any value above zero makes the final status Damaged, so findings that are merely informative
  // go through print instead of bad.
  int damage = 0;
  std::set<Lsn> referenced_blobs;  // by live fragments
  // What an open makes of the log, as its recovery reads it.
  bool surveyed = false;
  // Maps a segment's first lsn to the slot offset that currently holds it. A slot whose header
  // names the same lsn but sits elsewhere is an older copy.
  std::map<Lsn, LogOffset> ordering;
  Lsn log_end = 0;                         // first Lsn past the intact log
  std::map<LogOffset, LiveFragment> live;  // by offset in "db"
  std::string out;

  template <class... A>
  void print(fmt::format_string<A...> f, A&&... a) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
  }
  // Counts one item and prints it, so one fault must not be passed here twice or the closing total
  // is wrong.
  void bad(const std::string& what) {
    ++damage;
    print("  DAMAGED: {}\n", what);
  }
};

// Tries the alternatives in turn; whatever matches none of them is reported as "Free".
std::string summary(const Update& u) {
  if (const Node* n = std::get_if<Node>(&u.repr())) {
    return fmt::format("{} node, {} keys, lo {}, hi {}, next {}", n->is_leaf() ? "leaf" : "index",
                       n->len(), n->lo.debug(), n->hi.debug(),
                       n->next ? std::to_string(*n->next) : "none");
  }
  if (const Link* l = std::get_if<Link>(&u.repr())) return l->debug();
  if (const Meta* m = std::get_if<Meta>(&u.repr())) return m->debug();
  if (const auto* c = std::get_if<CounterValue>(&u.repr()))
    return fmt::format("Counter({})", c->value);
  return "Free";
}

// Only nodes have a longer form; every other kind falls back to the summary line.
std::string full(const Update& u) {
  if (const Node* n = std::get_if<Node>(&u.repr())) return n->debug();
  return summary(u);
}

// Leaves `segment_size` untouched when the file is missing, too short or does not parse;
// dump_database then falls back to the default. A missing file is printed but not counted, while a
// short or unparsable one is.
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
  // A checksum mismatch does not end the function: the text is still parsed, so a usable segment
  // size can be taken from it.
  if (!parts.crc_ok) d.bad("checksum does not match the text");
  auto conf = parse_conf_text(parts.text);
  if (!conf) {
    d.bad(conf.error().display());
    return;
  }
  d.print("  segment_size {}, use_compression {}, version {}.{}, checksum {}\n", conf->segment_size,
          conf->use_compression, conf->major, conf->minor, parts.crc_ok ? "ok" : "BAD");
  // A size given in the options wins over the recorded one.
  if (d.segment_size == 0) d.segment_size = conf->segment_size;
}

// Decodes a page body held in a blob file for display; damage is counted by check_live.
bool check_blob(Dump& d, Lsn lsn, MessageKind kind, std::string& out) {
  // Blob files are named by their lsn in decimal. On failure `out` receives the reason, on success
  // the description, so the caller can print it either way.
  auto bytes = io::read_file(io::os(), d.folder / "blobs" / std::to_string(lsn));
  if (!bytes) {
    out = bytes.error().display();
    return false;
  }
  auto view = decode_blob_file(*bytes, lsn);
  if (!view) {
    out = "checksum failed";
    return false;
  }
  // The body is decoded by the kind the message states, so the file's own kind byte has to agree
  // first.
  if (view->kind_byte != to_byte(kind)) {
    out = fmt::format("kind byte {} differs from its message's {}", view->kind_byte, to_byte(kind));
    return false;
  }
  auto update = update_deserialize(kind, view->body);
  if (!update) {
    out = "body does not decode";
    return false;
  }
  out = d.verbose ? full(*update) : summary(*update);
  return true;
}

// Chooses the marker for the message at file offset `lid`. Without a successful survey there is
// nothing to judge by and the marker stays empty.
std::string role(const Dump& d, LogOffset lid, Lsn segment_lsn, Lsn lsn) {
  if (!d.surveyed) return "";
  if (d.live.count(lid)) return " [live]";
  auto it = d.ordering.find(segment_lsn);
  // The subtraction rounds down to the slot start: with 256-byte segments lid 700 gives 700 - 188
  // = 512. Only the slot that the ordering names for this segment can hold the log's tail; the
  // same lsn in any other slot is superseded.
  if (it != d.ordering.end() && it->second == lid - lid % d.segment_size && lsn >= d.log_end) {
    return " [past the end of the log: an open cuts it off]";
  }
  return " [superseded]";
}

// Prints the messages of one slot. Counts nothing: what an open refuses, and live fragments that
// do not read, are counted by dump_db.
void dump_segment(Dump& d, LogOffset slot, std::span<const std::uint8_t> seg) {
  bool all_zero = std::all_of(seg.begin(), seg.end(), [](std::uint8_t b) { return b == 0; });
  if (all_zero) {
    d.print("slot {}: empty\n", slot);
    return;
  }
  // Decoding the header needs its full length, so a slot cut short by the end of the file stops
  // here.
  if (seg.size() < SEG_HEADER_LEN) {
    d.print("slot {}: {} bytes, too short for a segment header\n", slot, seg.size());
    return;
  }
  auto header = decode_segment_header(seg);
  d.print("slot {}: {}{}\n", slot, header->debug(),
          seg.size() < d.segment_size ? fmt::format(", {} bytes written", seg.size()) : "");
  if (!header->ok) {
    d.print("  header checksum failed: slot is free or torn\n");
    return;
  }
  // The sign is tested before the cast, since a negative lsn would turn into a huge unsigned
  // number.
  if (header->lsn < 0 || static_cast<std::uint64_t>(header->lsn) % d.segment_size != 0) {
    d.print("  segment lsn {} is not a multiple of the segment size\n", header->lsn);
    return;
  }
  // The segment number follows from the lsn, not from the slot: lsn 1024 with 256-byte segments is
  // segment 4, wherever it lies in "db". Messages below are compared with it.
  SegmentNumber segno = static_cast<std::uint64_t>(header->lsn) / d.segment_size;
  std::uint64_t off = SEG_HEADER_LEN;
  std::size_t messages = 0;
  // Two limits apply: the positions where a message may begin, and the bytes the file really holds
  // for this slot.
  while (message_may_start_at(off, d.segment_size) && off < seg.size()) {
    auto rest = seg.subspan(static_cast<std::size_t>(off));
    auto decoded = decode_message_header(rest);
    Lsn lsn = header->lsn + static_cast<Lsn>(off);
    if (!decoded) {
      d.print("  lsn {}: header does not decode\n", lsn);
      break;
    }
    auto [h, hlen] = *decoded;
    if (h.kind == MessageKind::Corrupted) {
      // Zeros up to the end of the slot are the normal unwritten tail; anything else is reported
      // as unreadable. The walk stops in both cases because there is no length to step over.
      bool zeros = std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
      d.print("  lsn {} (lid {}): {}{}\n", lsn, slot + off,
              zeros ? "end of written log (zero tail)" : "unreadable bytes, log ends here",
              role(d, slot + off, header->lsn, lsn));
      break;
    }
    // Comparing with the remaining bytes instead of adding to `h.len` keeps a huge stated length
    // from wrapping round and passing.
    if (h.len > rest.size() - hlen) {
      d.print("  lsn {} (lid {}): length {} runs past the segment end{}\n", lsn, slot + off, h.len,
              role(d, slot + off, header->lsn, lsn));
      break;
    }
    auto body = rest.subspan(hlen, static_cast<std::size_t>(h.len));
    bool crc_ok = message_crc(rest.first(hlen), body) == h.crc32;
    // A reused slot can still hold intact messages of its previous segment. Their checksum
    // matches, and only the segment number tells them apart.
    bool seg_ok = h.segment_number == segno;
    const bool live = d.live.count(slot + off) != 0;
    ++messages;
    std::string what;
    if (!crc_ok) {
      d.print("  lsn {} (lid {}): checksum failed ({}){}\n", lsn, slot + off, h.debug(),
              role(d, slot + off, header->lsn, lsn));
    } else if (!seg_ok) {
      d.print("  lsn {}: left over from an earlier use of the slot ({})\n", lsn,
              segment_number_debug(h.segment_number));
    } else if (h.kind == MessageKind::Cap) {
      d.print("  lsn {}: Cap, {} bytes to the segment end\n", lsn, d.segment_size - off);
      // A Cap takes up the rest of the segment, so no message follows it. It is already included
      // in the printed total.
      break;
    } else if (is_blob_kind(h.kind) || h.kind == MessageKind::BatchManifest) {
      // The body must be exactly one 64-bit lsn; checking this first keeps the eight-byte read
      // below inside it.
      if (h.len != 8) {
        what = fmt::format("{} body of {} bytes, not 8", message_kind_name(h.kind), h.len);
      } else {
        Lsn target = static_cast<Lsn>(get_u64_le(body.data()));
        if (h.kind == MessageKind::BatchManifest) {
          what = fmt::format("batch must reach lsn {}", target);
        } else if (!live) {
          what = fmt::format("blob {}", target);  // not read: an open never does
        } else {
          std::string inner;
          // The result can be ignored because `inner` holds either the description or the reason
          // for failure.
          check_blob(d, target, h.kind, inner);
          what = fmt::format("blob {}: {}", target, inner);
        }
      }
    } else if (h.kind != MessageKind::Canceled) {
      // Canceled messages skip this branch, leave `what` empty and still get the common line
      // below.
      auto update = update_deserialize(h.kind, body);
      if (!update) {
        what = fmt::format("{} body does not decode", message_kind_name(h.kind));
        // Counted here because check_live accepts an inline message once it is read and does not
        // decode its body. A superseded message that fails to decode is only shown.
        if (live) d.bad(fmt::format("lsn {} (lid {}): {}", lsn, slot + off, what));
      } else {
        what = d.verbose ? full(*update) : summary(*update);
      }
    }
    // Messages that failed either test have already printed their own line.
    if (crc_ok && seg_ok) {
      d.print("  lsn {} (lid {}): {} pid {} len {}{}{}{}\n", lsn, slot + off,
              message_kind_name(h.kind), h.pid, h.len, what.empty() ? "" : ": ", what,
              role(d, slot + off, header->lsn, lsn));
    }
    off += hlen + h.len;
  }
  d.print("  {} messages\n", messages);
}

// Runs the reading half of an open's recovery over the log and records what its page table would
// point at. Returns false when an open refuses the log (counted as damage).
bool survey(Dump& d, const std::shared_ptr<io::File>& db) {
  // Only the folder and segment size are set; the remaining settings keep their defaults.
  Inner config;
  config.path = d.folder;
  config.segment_size = d.segment_size;
  auto surveyed = survey_log(config, db);
  if (!surveyed) {
    d.bad(fmt::format("an open refuses the log: {}", surveyed.error().display()));
    return false;
  }
  LogIter iter = replay_iter(*surveyed, config, db);
  auto plan = plan_advance(iter, surveyed->snapshot, config);
  if (!plan) {
    d.bad(fmt::format("an open refuses the log: {}", plan.error().display()));
    return false;
  }
  // Set only after both recovery steps have succeeded, so that role never marks messages from a
  // partial result.
  d.surveyed = true;
  d.ordering = surveyed->ordering;
  // The replay end is the last lsn included, hence the step of one: an end of 999 makes 1000 the
  // first lsn past the log.
  d.log_end = surveyed->replay_end_lsn + 1;
  const auto& pt = plan->snapshot.pt;
  for (PageId pid = 0; pid < pt.size(); ++pid) {
    // A present page needs its base and every fragment on top of it, while a freed page needs only
    // the message that freed it. The index in the table is the page id.
    if (const auto* p = std::get_if<PagePresent>(&pt[pid])) {
      d.live[p->base.pointer.offset] = {pid, p->base.lsn, p->base.pointer};
      for (const auto& f : p->frags) d.live[f.pointer.offset] = {pid, f.lsn, f.pointer};
    } else if (const auto* f = std::get_if<PageFreed>(&pt[pid])) {
      d.live[f->pointer.offset] = {pid, f->lsn, f->pointer};
    }
  }
  for (const auto& [lid, f] : d.live) {
    // Kept by blob lsn, which is also the file name, so dump_blobs can look files up directly.
    if (f.pointer.is_blob()) d.referenced_blobs.insert(f.pointer.blob_lsn);
  }
  d.print("  an open recovers the log up to lsn {} ({} live fragments of {} pages)\n", d.log_end,
          d.live.size(), pt.size());
  // A message passed over for its missing blob file is fine when a later version of its page
  // replaces it (the file went with the replacement); otherwise the page lost that version.
  for (const DanglingBlobItem& g : iter.dangling()) {
    // The page id may lie beyond the table, in which case the page has no state at all.
    const PageState* state = g.pid < pt.size() ? &pt[g.pid] : nullptr;
    bool replaced = false;
    if (const auto* p = state ? std::get_if<PagePresent>(state) : nullptr) {
      // A newer base carries the whole page and makes the lost message irrelevant. For a message
      // at lsn 500, a base at 800 replaces it, while a base at 300 means the version is gone.
      replaced = p->base.lsn > g.lsn;
    } else if (const auto* f = state ? std::get_if<PageFreed>(state) : nullptr) {
      // A free with a higher lsn also settles it, and a link to a freed page is not needed
      // whatever its lsn.
      replaced = f->lsn > g.lsn || g.kind == LogKind::Link;
    } else {
      replaced =
          g.kind == LogKind::Link;  // a link to a page the log does not hold is skipped anyway
    }
    if (!replaced) {
      // Read again only to word the report: a failure supplies its reason, and a success means the
      // file was unreadable just during the replay.
      auto bytes = io::read_file(io::os(), d.folder / "blobs" / std::to_string(g.blob_lsn));
      d.bad(fmt::format(
          "page {}: blob {} of its message at lid {} (lsn {}): {}; no later version of the page "
          "replaces it",
          g.pid, g.blob_lsn, g.lid, g.lsn,
          bytes ? "unreadable during the replay" : bytes.error().display()));
    }
  }
  return true;
}

// Every fragment an open's page table points at must read back as a page read would.
void check_live(Dump& d, const std::shared_ptr<io::File>& db) {
  FileReader reader(db);
  for (const auto& [lid, f] : d.live) {
    // The expected segment number comes from the lsn, but the position within the slot comes from
    // the file offset. With 256-byte segments, lsn 700 expects segment 2 even if the fragment lies
    // at lid 1212, position 188 of the slot at 1024.
    const auto expected = static_cast<SegmentNumber>(f.lsn / static_cast<Lsn>(d.segment_size));
    const std::uint64_t in_segment = lid % d.segment_size;
    if (!message_may_start_at(in_segment, d.segment_size)) {
      d.bad(
          fmt::format("page {}: its fragment at lid {} (lsn {}) lies outside any message position",
                      f.pid, lid, f.lsn));
      continue;
    }
    auto read = read_message(reader, lid, expected, d.segment_size, d.folder);
    if (!read) {
      d.bad(fmt::format("page {}: its fragment at lid {} (lsn {}) does not read: {}", f.pid, lid,
                        f.lsn, read.error().display()));
      continue;
    }
    if (std::holds_alternative<ReadInline>(*read) || std::holds_alternative<ReadBlob>(*read))
      continue;
    // The file is opened once more to get the reason; it may have become readable since the first
    // attempt.
    if (const auto* g = std::get_if<ReadDanglingBlob>(&*read)) {
      auto bytes = io::read_file(io::os(), d.folder / "blobs" / std::to_string(g->blob_lsn));
      d.bad(fmt::format("page {}: blob {} of its fragment at lid {}: {}", f.pid, g->blob_lsn, lid,
                        bytes ? "present now, but unreadable before" : bytes.error().display()));
      continue;
    }
    // Any other outcome is damage, because the page table promised a readable message here.
    d.bad(fmt::format("page {}: its fragment at lid {} (lsn {}) reads as {}", f.pid, lid, f.lsn,
                      log_message_read_debug(*read)));
  }
}

// A "db" that cannot be opened is printed without being counted, but a failure to get its length
// or to read a slot is counted. An empty file gives no slots.
void dump_db(Dump& d) {
  d.print("db (segment size {}):\n", d.segment_size);
  auto file = io::os().open(d.folder / "db", io::OpenOptions::read_only());
  if (!file) {
    d.print("  missing or unreadable: {}\n", file.error().display());
    return;
  }
  std::shared_ptr<io::File> db = std::move(*file);
  auto len = db->len();
  if (!len) {
    d.bad(len.error().display());
    return;
  }
  if (*len % d.segment_size != 0) d.print("  length {} is not a whole number of segments\n", *len);
  // Has to run before the slots are printed, since role and the blob lookups depend on its
  // findings.
  const bool opens = survey(d, db);
  // Every written byte, the last slot as far as the file goes (an open leaves the slot it continues
  // in one byte short).
  std::vector<std::uint8_t> seg(static_cast<std::size_t>(d.segment_size));
  for (LogOffset slot = 0; slot < *len; slot += d.segment_size) {
    // The last slot may be partial: a file of 1000 bytes with 256-byte segments gives slots 0,
    // 256, 512 and 768, the last with 232 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(d.segment_size, *len - slot));
    std::fill(seg.begin(), seg.end(), 0);
    auto got = io::pread_all(*db, std::span(seg).first(n), slot);
    if (!got) {
      d.bad(fmt::format("slot {}: {}", slot, got.error().display()));
      continue;
    }
    // Only the bytes actually read are passed on, so dump_segment can tell a short slot from a
    // full one.
    dump_segment(d, slot, std::span<const std::uint8_t>(seg).first(*got));
  }
  if (opens) check_live(d, db);
}

// Lists the folder's files whether or not the log uses them. A folder that cannot be listed is
// printed but not counted.
void dump_blobs(Dump& d) {
  d.print("blobs:\n");
  auto names = io::os().list_dir(d.folder / "blobs");
  if (!names) {
    d.print("  {}\n", names.error().display());
    return;
  }
  // The names sort as text, so "10" comes before "9".
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    auto bytes = io::read_file(io::os(), d.folder / "blobs" / name);
    Lsn lsn = 0;
    try {
      // std::stoll throws when no number can be read or it is out of range. This is settled before
      // the read result is looked at, so a stray file is not counted even when it is unreadable.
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
    // A damaged file that a live fragment names was counted with that fragment; any other is
    // never read by an open.
    d.print("  {}: {} bytes, kind {}, checksum {}{}\n", name, bytes->size(),
            bytes->size() > 4 ? (*bytes)[4] : 0, view ? "ok" : "BAD",
            d.referenced_blobs.count(lsn) ? "" : ", not referenced by the live log");
  }
}

// Checks each "snap." file against its trailer of 12 bytes: the stated length in eight, then the
// checksum in four.
void dump_snapshots(Dump& d) {
  d.print("snapshots:\n");
  auto names = io::os().list_dir(d.folder);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!name.starts_with("snap.")) continue;
    auto bytes = io::read_file(io::os(), d.folder / name);
    // The size test also protects the subtraction below, which would wrap for a file under 12
    // bytes.
    if (!bytes || bytes->size() < 12) {
      d.bad(fmt::format("{}: unreadable or shorter than its trailer", name));
      continue;
    }
    std::span<const std::uint8_t> all(*bytes);
    auto body = all.first(all.size() - 12);
    // For a file of 100 bytes the body is the first 88, the stated length starts at 88 and the
    // checksum at 96.
    std::uint64_t stated = get_u64_le(all.data() + body.size());
    std::uint32_t crc = get_u32_le(all.data() + body.size() + 8);
    bool ok = crc32(body) == crc;
    std::string detail;
    if (ok && body.size() >= 8) {
      std::int64_t stable = static_cast<std::int64_t>(get_u64_le(body.data()));
      std::span<const std::uint8_t> rest = body.subspan(8);
      auto active = varint_decode(rest);
      detail = fmt::format(
          ", stable_lsn {}, active_segment {}",
          stable == 0 ? "none" : std::to_string(stable > 0 ? stable - 1 : stable),
          !active ? "unreadable" : (*active == 0 ? "none" : std::to_string(*active - 1)));
    }
    d.print("  {}: body {} bytes (trailer says {}), checksum {}{}\n", name, body.size(), stated,
            ok ? "ok" : "BAD", detail);
    // A ".generating" file with a wrong checksum is not counted. The counter is raised directly
    // because the line above already says "BAD".
    if (!ok && !name.ends_with(".generating")) ++d.damage;
  }
}

}  // namespace

// A path that is not a folder and an unusable segment size both return Unreadable before "db" is
// touched.
DumpReport dump_database(const std::filesystem::path& folder, const DumpOptions& options) {
  Dump d;
  d.folder = folder;
  d.verbose = options.verbose;
  d.segment_size = options.segment_size;
  auto type = io::os().entry_type(folder);
  if (!type || *type != io::EntryType::Directory) {
    return {DumpReport::Status::Unreadable,
            fmt::format("{} is not a readable folder\n", folder.string())};
  }
  dump_conf(d);
  if (d.segment_size == 0) d.segment_size = Inner().segment_size;
  // Clearing the lowest set bit leaves zero only for a power of two: 256 & 255 is 0, but 384 & 383
  // is 256. The check has to come before dump_db, which divides by this size.
  if (d.segment_size < 256 || (d.segment_size & (d.segment_size - 1)) != 0) {
    return {
        DumpReport::Status::Unreadable,
        d.out + fmt::format("segment size {} is not a power of two from 256\n", d.segment_size)};
  }
  dump_db(d);
  dump_blobs(d);
  dump_snapshots(d);
  d.print("{}\n",
          d.damage == 0 ? "verified: no damage found" : fmt::format("{} damaged items", d.damage));
  return {d.damage == 0 ? DumpReport::Status::Verified : DumpReport::Status::Damaged,
          std::move(d.out)};
}

}  // namespace dravo
