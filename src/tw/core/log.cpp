#include "tw/core/log.h"

#include <atomic>

#include "tw/tools/json/json.h"
#include "tw/tools/logger/data.h"
#include "tw/tools/security/random.h"

namespace tw::core {

namespace bj = boost::json;

namespace {

// Base 36 in ASCII order, so that the text order of ids is their numeric
// order.
constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";

void AppendBase36(std::string& out, uint64_t v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = kBase36[v % 36];
    v /= 36;
  }
  out.append(buf, size_t(width));
}

// At least the length of `v` serialized, found without writing it: every
// string byte counted as a six-byte escape and every number at the longest
// the serializer writes (a request log's data is far below the limit, so
// the exact size is rarely needed).
size_t SerializedSizeBound(const bj::value& v) {
  constexpr size_t kNumber = 32;
  auto str = [](std::string_view s) { return 6 * s.size() + 2; };
  switch (v.kind()) {
    case bj::kind::string: return str(v.get_string());
    case bj::kind::object: {
      size_t n = 2;
      for (const auto& m : v.get_object()) n += str(m.key()) + 2 + SerializedSizeBound(m.value());
      return n;
    }
    case bj::kind::array: {
      size_t n = 2;
      for (const auto& e : v.get_array()) n += 1 + SerializedSizeBound(e);
      return n;
    }
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return kNumber;
    case bj::kind::bool_: return 5;
    case bj::kind::null: return 4;
  }
  return kNumber;
}

}  // namespace

std::string NewLogId(std::chrono::system_clock::time_point t) {
  // 36^6 sequence values per millisecond; the process starts at a random
  // point so that two processes writing at once rarely meet.
  static constexpr uint64_t kSeqSpace = 2176782336ull;  // 36^6
  static std::atomic<uint64_t> seq{[] {
    uint64_t v = 0;
    for (char c : security::PseudorandomStringWithAlphabet(8, kBase36)) v = v * 36 + uint64_t(kBase36.find(c));
    return v;
  }()};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::string id;
  id.reserve(15);
  AppendBase36(id, uint64_t(ms < 0 ? 0 : ms), 9);
  AppendBase36(id, seq.fetch_add(1, std::memory_order_relaxed) % kSeqSpace, 6);
  return id;
}

Result<db::ColumnMap> Log::DBExport(App&) {
  db::ColumnMap m;
  m.Set("id", id);
  m.Set("level", level);
  m.Set("message", message);
  m.Set("data", json::Serialize(data));
  m.Set("created", created.String());
  return m;
}

bj::object Log::ToJSON() const {
  return bj::object{{"id", id}, {"created", created.String()}, {"level", level}, {"message", message}, {"data", data}};
}

Result<LogPtr> Log::FromRow(const db::Row& row) {
  auto l = std::make_shared<Log>();
  l->id = row.Text("id");
  l->level = row.Int("level");
  l->message = row.Text("message");
  if (auto parsed = json::Parse(row.Text("data")); parsed && parsed->is_object()) {
    l->data = std::move(parsed->as_object());
  }
  auto created = types::DateTime::Parse(row.Text("created"));
  if (!created) return Fail(Errorf("invalid log created date: {}", created.error()));
  l->created = *created;
  l->MarkAsNotNew();
  return l;
}

std::string_view CutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // sequence that would be cut.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bj::object LimitLogData(bj::object data, size_t limit) {
  size_t bound = 2;
  for (const auto& m : data) bound += 6 * m.key().size() + 4 + SerializedSizeBound(m.value());
  if (bound <= limit || json::Serialize(data).size() <= limit) return data;

  static const size_t flagSize = std::string(",\"").size() + std::string_view(kLogTruncatedKey).size() +
                                 std::string("\":true").size();
  size_t used = 2 + flagSize;  // the braces and the flag
  bj::object out;
  for (auto& member : data) {
    std::string piece;
    json::AppendString(piece, member.key());
    piece += ':';
    piece += json::Serialize(member.value());
    const size_t cost = piece.size() + (out.empty() ? 0 : 1);
    if (used + cost > limit) break;
    used += cost;
    out[member.key()] = std::move(member.value());
  }
  out[kLogTruncatedKey] = true;
  return out;
}

void LogDataJSON(std::string& out, const logger::Attrs& attrs, int64_t maxDataSize) {
  const size_t limit = maxDataSize > 0 ? size_t(maxDataSize) : size_t(kLogDefaultMaxDataSize);
  const size_t start = out.size();
  if (logger::AppendDataJSON(out, attrs) && out.size() - start <= limit) return;
  out.resize(start);
  out += json::Serialize(LimitLogData(logger::DataToJSON(attrs), limit));
}

LogPtr NewLogFromEntry(const logger::Log& entry, int64_t maxDataSize) {
  auto l = std::make_shared<Log>();
  l->id = NewLogId(entry.time);
  l->level = int(entry.level);
  l->message = std::string(CutUTF8(entry.message, kLogMessageMaxBytes));
  const size_t limit = maxDataSize > 0 ? size_t(maxDataSize) : size_t(kLogDefaultMaxDataSize);
  l->data = LimitLogData(logger::DataToJSON(entry.data), limit);
  l->created = types::DateTime::FromTimePoint(entry.time);
  return l;
}

}  // namespace tw::core
