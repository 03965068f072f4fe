// Short restart delays for trouble that usually passes within minutes (a
// twin run of the same task, a busy port, a full disk, a failed restore, a
// share that did not come up).
//
// A temporary exit for such trouble asks the client for 10 minutes first and
// twice as long after each further exit of the same kind in a row, up to a
// day, instead of a day at once. The count lives in a slot file, so that it
// survives the restarts it spans:
//
//   int delay = passing_trouble_delay("twin run");  // 600, 1200, 2400, ...
//   rt.temporary_exit(delay, "Another run of this task holds the VM's name.", false);
//
//   passing_trouble_clear();  // once a run got past its trouble
//
// The file holds one line, "<count> <kind>", and is replaced atomically. A
// missing or unreadable file counts as no earlier exit; a different kind
// starts the count again at one.
#ifndef TQ_SUPPORT_PASSING_TROUBLE_H
#define TQ_SUPPORT_PASSING_TROUBLE_H

#include <string>

inline constexpr const char* PASSING_TROUBLE_FILE = "tanquil_short_retry";
inline constexpr int PASSING_TROUBLE_FIRST_DELAY = 600;
inline constexpr int PASSING_TROUBLE_MAX_DELAY = 86400;

// Counts one more exit of this kind (the kind's text should be short and
// fixed, it is kept in the file) and gives the delay for it, seconds. A
// failure to write the file is no reason to wait longer: the delay is given
// all the same.
int passing_trouble_delay(const std::string& kind, const std::string& path = PASSING_TROUBLE_FILE);

// The delay for the count-th exit in a row (count >= 1).
int passing_trouble_delay_for(int count);

// Forgets the count: the next exit of any kind waits 10 minutes again.
void passing_trouble_clear(const std::string& path = PASSING_TROUBLE_FILE);

#endif  // TQ_SUPPORT_PASSING_TROUBLE_H
