// The yamux wire format: a 12-byte header (version, type, flags, stream
// id, length; big-endian) followed, for data frames, by `length` bytes of
// payload. FrameReader cuts a byte stream into headers and payload pieces
// without buffering whole payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelpford::yamux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this much receive window on both sides.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class Type : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

enum Flag : uint16_t {
  kSyn = 0x1,  // opens a stream (or asks for a ping answer)
  kAck = 0x2,  // accepts a stream (or answers a ping)
  kFin = 0x4,  // half-closes a stream
  kRst = 0x8,  // resets a stream
};

// The length field of a go-away frame.
enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  uint8_t version = kVersion;
  Type type = Type::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  // Data: payload bytes; WindowUpdate: window delta; Ping: opaque value;
  // GoAway: the reason code.
  uint32_t length = 0;
};

void EncodeHeader(const Header& h, char out[kHeaderSize]);
Header DecodeHeader(const char in[kHeaderSize]);
// "" when the header is well-formed, else what is wrong with it.
std::string CheckHeader(const Header& h);

class FrameReader {
 public:
  struct Event {
    enum Kind {
      NeedMore,  // `in` is used up
      Frame,     // a new header; for data frames with a length, payload events follow
      Payload,   // the next piece of the current data frame's payload
      Invalid,   // a malformed header; the stream cannot be read further
    } kind = NeedMore;
    Header header;
    std::span<const char> payload;
    // The payload piece ends the frame's payload.
    bool last = false;
    std::string error;
  };

  // Takes what it can from the front of `in` and says what it found. Call
  // again until NeedMore. After Invalid, every call returns Invalid.
  Event Next(std::span<const char>& in);

  // The payload bytes of the current data frame still to come.
  uint32_t PayloadLeft() const { return left_; }

 private:
  char head_[kHeaderSize] = {};
  size_t have_ = 0;
  uint32_t left_ = 0;
  Header current_;
  std::string failed_;
};

}  // namespace kelpford::yamux
