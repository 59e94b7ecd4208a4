#pragma once
// Standard error for the whole program: one writer thread takes the lines, so that a standard
// error that does not take them (a paused terminal, a pipe nobody reads) holds up nobody else.
//
//  - `log_line(kind, text)` queues `text` as one line and returns at once, from any thread.
//    `kind` is a short fixed text naming the kind of line ("relay: a refused message"): of one
//    kind, one line a second is written; the others of that second are counted, and once the
//    second is over the count follows as "<kind> (N more)". When LOG_LINES_WAITING lines are
//    waiting already behind those being written (standard error is not taking them), the line
//    is dropped and counted, and the count follows once standard error takes lines again.
//    At most LOG_KINDS_MOST kinds are kept at a time (a kind is forgotten once its second is
//    over and counted); the lines of a kind beyond them go under LOG_OTHER_KINDS.
//  - `flush_log(within)` writes what waits and the counts so far, waiting at most `within`;
//    false when standard error did not take it all in time. The program's end does the same
//    (at most a second) once `main` has returned, so the last lines are not lost.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace rt {

inline constexpr std::size_t LOG_LINES_WAITING = 256;
inline constexpr auto LOG_KIND_PERIOD = std::chrono::seconds(1);
// The most kinds the writer keeps at a time; the lines of further kinds go under this one.
inline constexpr std::size_t LOG_KINDS_MOST = 1024;
inline constexpr const char* LOG_OTHER_KINDS = "lines of other kinds";

void log_line(std::string_view kind, std::string text);
bool flush_log(std::chrono::nanoseconds within = std::chrono::seconds(1));
// How many kinds the writer keeps now (for tests).
std::size_t log_kinds_kept();

}  // namespace rt
