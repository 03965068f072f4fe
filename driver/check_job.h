// tanquil --check-job [DIR]: reads the job in DIR (default: the current
// directory) as a run would, without creating or changing anything there,
// and writes what it finds to `out`:
//
//   int status = check_job(settings, stdout);   // 0: no problem, 1: problems
//
// Problems: elements the parser does not understand (with the nearest known
// name), values a run would replace or that cannot work, the disk image
// missing, unreadable or not readable by qemu-img, and the hypervisor that
// would run the job not installed here. Warnings (settings that work but
// often surprise, such as job_duration hiding the fraction-done file) do not
// count as problems.
#ifndef TQ_DRIVER_CHECK_JOB_H
#define TQ_DRIVER_CHECK_JOB_H

#include <stdio.h>

#include <string>
#include <vector>

#include "driver/cmdline.h"

int check_job(const WRAPPER_SETTINGS& settings, FILE* out);

// The name of `known` nearest to `name` by edit distance (insertions,
// deletions and substitutions of one character), with that distance.
std::string nearest_name(const std::string& name, const std::vector<std::string>& known,
                         size_t& distance);

#endif  // TQ_DRIVER_CHECK_JOB_H
