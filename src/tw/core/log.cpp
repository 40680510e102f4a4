#include "tw/core/log.h"

#include "tw/tools/json/json.h"
#include "tw/tools/logger/data.h"
#include "tw/tools/security/random.h"

namespace tw::core {

namespace bj = boost::json;

namespace {
constexpr std::string_view kLogIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kLogIdLength = 15;
}  // namespace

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
  if (json::Serialize(data).size() <= limit) return data;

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

LogPtr NewLogFromEntry(const logger::Log& entry, int64_t maxDataSize) {
  auto l = std::make_shared<Log>();
  l->id = security::PseudorandomStringWithAlphabet(kLogIdLength, kLogIdAlphabet);
  l->level = int(entry.level);
  l->message = std::string(CutUTF8(entry.message, kLogMessageMaxBytes));
  const size_t limit = maxDataSize > 0 ? size_t(maxDataSize) : size_t(kLogDefaultMaxDataSize);
  l->data = LimitLogData(logger::DataToJSON(entry.data), limit);
  l->created = types::DateTime::FromTimePoint(entry.time);
  return l;
}

}  // namespace tw::core
