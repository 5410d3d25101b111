#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"

namespace ost {

inline constexpr const char* kSessionLogName = "v2_session.log";

// Serialises appends to the session log; guards no data and is always the last lock taken.
GuardedUnit& session_log_lock();

// "[HH:MM:SS] message\n" with the time of day at UTC+9 from whole seconds since the epoch.
std::string format_log_line(std::string_view message, std::int64_t unix_seconds);

// Appends one line to logs/v2_session.log. Failures are dropped.
void append_session_log(std::string_view message);

// The clock append_session_log reads (whole seconds since 1970, UTC); tests replace it.
void set_log_clock(std::function<std::int64_t()> clock);

}  // namespace ost
