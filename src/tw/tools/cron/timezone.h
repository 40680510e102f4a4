// The time zone a scheduler reads the clock in: UTC, the process's local
// zone, or a fixed offset from UTC.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::cron {

class Timezone {
 public:
  static Timezone UTC() { return Timezone("UTC", Kind::Fixed, 0); }
  // The zone the C library uses for local time (TZ, /etc/localtime).
  static Timezone Local() { return Timezone("Local", Kind::Local, 0); }
  // East of UTC is positive.
  static Timezone Fixed(std::string name, std::chrono::seconds offset) {
    return Timezone(std::move(name), Kind::Fixed, offset.count());
  }
  // "UTC", "Local", or an offset "+02:00", "-0530", "+5".
  static Result<Timezone> Load(std::string_view name);

  const std::string& Name() const { return name_; }
  // The calendar fields of `t` in this zone.
  std::tm Broken(std::chrono::system_clock::time_point t) const;

 private:
  enum class Kind { Fixed, Local };
  Timezone(std::string name, Kind kind, long offset) : name_(std::move(name)), kind_(kind), offset_(offset) {}

  std::string name_;
  Kind kind_;
  long offset_;  // seconds east of UTC, for Fixed
};

}  // namespace tw::cron
