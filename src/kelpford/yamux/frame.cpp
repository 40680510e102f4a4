/*
 * Encodes and decodes the 12-byte header and checks its version and type. FrameReader::Next keeps
 * state between calls: it collects header bytes in head_ and have_, then hands out a data frame's
 * payload as slices of the caller's buffer, counted down by left_. It keeps the first header error
 * in failed_.
 */
#include "kelpford/yamux/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kelpford::yamux {

namespace {

void Put16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
}
void Put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
// Bytes go through uint8_t so values of 0x80 and up are not sign-extended.
uint16_t Get16(const char* p) {
  return uint16_t((uint16_t(uint8_t(p[0])) << 8) | uint8_t(p[1]));
}
uint32_t Get32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

}  // namespace

void EncodeHeader(const Header& h, char out[kHeaderSize]) {
  out[0] = char(h.version);
  out[1] = char(h.type);
  Put16(out + 2, h.flags);
  Put32(out + 4, h.streamId);
  Put32(out + 8, h.length);
}

Header DecodeHeader(const char in[kHeaderSize]) {
  Header h;
  h.version = uint8_t(in[0]);
  h.type = Type(uint8_t(in[1]));
  h.flags = Get16(in + 2);
  h.streamId = Get32(in + 4);
  h.length = Get32(in + 8);
  return h;
}

std::string CheckHeader(const Header& h) {
  if (h.version != kVersion) return fmt::format("unsupported protocol version {}", h.version);
  // Types run from 0 to 3 with GoAway last, so any higher value is rejected; flags and length are
  // not checked here.
  if (uint8_t(h.type) > uint8_t(Type::GoAway)) return fmt::format("unknown frame type {}", uint8_t(h.type));
  return {};
}

FrameReader::Event FrameReader::Next(std::span<const char>& in) {
  Event ev;
  if (!failed_.empty()) {
    ev.kind = Event::Invalid;
    ev.error = failed_;
    return ev;
  }
  if (left_ > 0) {
    if (in.empty()) return ev;
    size_t n = std::min<size_t>(left_, in.size());
    ev.kind = Event::Payload;
    ev.header = current_;
    // The slice points into the caller's buffer and is valid only as long as that buffer is.
    ev.payload = in.first(n);
    in = in.subspan(n);
    left_ -= uint32_t(n);
    ev.last = left_ == 0;
    return ev;
  }
  // A header may arrive split: with 5 bytes, have_ becomes 5 and NeedMore is returned; the next
  // call copies the other 7.
  size_t n = std::min(kHeaderSize - have_, in.size());
  std::memcpy(head_ + have_, in.data(), n);
  have_ += n;
  in = in.subspan(n);
  if (have_ < kHeaderSize) return ev;
  have_ = 0;
  current_ = DecodeHeader(head_);
  if (auto err = CheckHeader(current_); !err.empty()) {
    failed_ = std::move(err);
    ev.kind = Event::Invalid;
    ev.error = failed_;
    return ev;
  }
  // A data frame with length 0 leaves left_ at 0, so no Payload event follows and the next call
  // reads a header.
  if (current_.type == Type::Data) left_ = current_.length;
  ev.kind = Event::Frame;
  ev.header = current_;
  return ev;
}

}  // namespace kelpford::yamux
