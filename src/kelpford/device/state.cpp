/*
 * Reads and writes device.json with Boost.JSON. EncodeState leaves out empty top-level fields.
 * DecodeState reads missing or null fields back as empty and ignores keys it does not name.
 * LoadState reads the file and decodes it. Save encodes the state and replaces the file through a
 * synced temporary file and a rename.
 */
#include "kelpford/device/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/tools/json/json.h"
#include "tw/tools/types/datetime.h"

namespace kelpford::device {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::system_clock;

// A missing or null key gives an empty string, never an error; only a value of another JSON type
// fails.
tw::Result<std::string> StringField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return tw::Fail(fmt::format("the value of {:?} is not a text", key));
  return std::string(it->value().get_string());
}

tw::Result<PendingPairing> DecodePending(const json::value& v) {
  if (!v.is_object()) return tw::Fail(std::string("the value of \"pending\" is not an object"));
  const auto& o = v.get_object();
  PendingPairing p;
  for (auto [key, dst] : {std::pair{"relay", &p.Relay}, {"id", &p.ID}, {"code", &p.Code},
                          {"approveURL", &p.ApproveURL}, {"token", &p.Token}}) {
    auto s = StringField(o, key);
    if (!s) return tw::Fail(s.error().Wrap("pending"));
    *dst = std::move(*s);
  }
  auto expires = StringField(o, "expires");
  if (!expires) return tw::Fail(expires.error().Wrap("pending"));
  // An empty or absent expires leaves Expires at the clock's epoch.
  if (!expires->empty()) {
    auto t = tw::types::DateTime::Parse(*expires);
    if (!t) return tw::Fail(tw::Errorf("pending: expires: {}", t.error()));
    p.Expires = t->Time();
  }
  return p;
}

void PutString(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits the time into whole seconds and a nanosecond fraction, rounding down. Half a second
  // before the epoch gives ns -500000000, secs 0 and frac -500000000. That is corrected to secs -1
  // and frac 500000000, which prints as "1969-12-31T23:59:59.5Z".
  auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A fraction of 250000000 prints as "250000000" and is trimmed to ".25"; a zero fraction prints
  // no dot at all.
  if (frac) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string EncodeState(const State& s) {
  json::object o;
  PutString(o, "relay", s.Relay);
  PutString(o, "app", s.App);
  PutString(o, "appURL", s.AppURL);
  PutString(o, "token", s.Token);
  PutString(o, "recoveryCode", s.RecoveryCode);
  PutString(o, "local", s.Local);
  // Unlike the top-level fields, every pending field is written even when empty, and expires is
  // always written, the epoch included.
  if (s.Pending) {
    const PendingPairing& p = *s.Pending;
    json::object po;
    po["relay"] = p.Relay;
    po["id"] = p.ID;
    po["code"] = p.Code;
    po["approveURL"] = p.ApproveURL;
    po["expires"] = FormatTime(p.Expires);
    po["token"] = p.Token;
    o["pending"] = std::move(po);
  }
  return tw::json::SerializeIndent(o) + "\n";
}

tw::Result<State> DecodeState(std::string_view text) {
  auto v = tw::json::Parse(text);
  if (!v) return tw::Fail(v.error());
  if (!v->is_object()) return tw::Fail(std::string("the content is not a JSON object"));
  const auto& o = v->get_object();
  State s;
  for (auto [key, dst] : {std::pair{"relay", &s.Relay}, {"app", &s.App}, {"appURL", &s.AppURL},
                          {"token", &s.Token}, {"recoveryCode", &s.RecoveryCode}, {"local", &s.Local}}) {
    auto value = StringField(o, key);
    // Errors of top-level fields are passed on unwrapped, while DecodePending prefixes its own
    // with "pending".
    if (!value) return tw::Fail(value.error());
    *dst = std::move(*value);
  }
  if (auto it = o.find("pending"); it != o.end() && !it->value().is_null()) {
    auto p = DecodePending(it->value());
    if (!p) return tw::Fail(p.error());
    s.Pending = std::move(*p);
  }
  return s;
}

tw::Result<State> LoadState(const std::string& dataDir) {
  fs::path path = fs::path(dataDir) / kStateFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file that is surely absent counts as an empty state; when the exists check itself
    // fails, the open error is returned.
    if (!fs::exists(path, ec) && !ec) return State{};
    return tw::Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tw::Fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return DecodeState(text);
}

tw::Result<> State::Save(const std::string& dataDir) const {
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) return tw::Fail(fmt::format("mkdir {}: {}", dataDir, ec.message()));

  const std::string path = (fs::path(dataDir) / kStateFile).string();
  const std::string tmp = path + ".tmp";
  const std::string text = EncodeState(*this);

  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link. The mode 0600 given
  // here applies only when the file is newly created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tw::Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  auto fail = [&](const char* what) {
    std::string msg = fmt::format("{} {}: {}", what, tmp, std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return tw::Fail(std::move(msg));
  };
  // A temporary file left by an earlier process may carry a wider mode.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  // write may store fewer bytes than asked, so the loop continues from off. EINTR retries, and a
  // zero result counts as a failure, not as a reason to spin.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += size_t(n);
  }
  // The content reaches the disk before the rename, so after a crash device.json holds either the
  // old text or the complete new one.
  if (::fsync(fd) != 0) return fail("sync");
  // fd is already closed at this point, so this path unlinks without fail(), which would close it
  // a second time.
  if (::close(fd) != 0) {
    std::string msg = fmt::format("close {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return tw::Fail(std::move(msg));
  }
  // A rename within the same folder replaces device.json in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = fmt::format("rename {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return tw::Fail(std::move(msg));
  }
  // The rename itself survives a crash once the folder is synced.
  if (int dir = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return tw::Ok();
}

}  // namespace kelpford::device
