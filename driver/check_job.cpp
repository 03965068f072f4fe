/*
 * Checks a job folder the way a run would meet it, prints the findings and returns 0 or 1.
 * check_job first enters the folder, because the job and image names are relative, then parses the
 * job with standard error captured and turns the logged lines into problems. Values and disk
 * images are checked only when the parse succeeded, the hypervisor either way. One REPORT travels
 * by reference through these steps, and its problem count decides the result.
 */
#include "driver/check_job.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "driver/hypervisor_choice.h"
#include "initdata/app_init_data.h"
#include "job/vbox_job.h"
#include "support/subprocess.h"

namespace {

// The lines the parser logs, without their time stamp prefix: standard error
// goes to an anonymous memory file for the parse, so nothing is created.
int parse_capturing(VBOX_JOB& job, std::vector<std::string>& lines) {
  // Descriptor 2 itself is swapped, so whatever is written to standard error during the parse is
  // caught. If either descriptor cannot be had, the parse still runs, but its messages go to the
  // real standard error and `lines` stays empty.
  int saved = dup(2);
  int capture = memfd_create("check-job", MFD_CLOEXEC);
  if (saved < 0 || capture < 0) {
    if (saved >= 0) close(saved);
    if (capture >= 0) close(capture);
    return job.parse();
  }
  // Flushed before each swap: text buffered earlier must reach the old target, and the parser's
  // lines must reach the memory file before descriptor 2 is restored.
  fflush(stderr);
  dup2(capture, 2);
  int rc = job.parse();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buf[4096];
  // The writes left the shared file offset at the end, so reading uses its own offset from 0.
  for (off_t at = 0;;) {
    ssize_t n = pread(capture, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(capture);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Cuts after the first "): ", so "x (1): text" becomes "text"; a line without that mark is
    // kept whole.
    size_t prefix = line.find("): ");
    lines.push_back(prefix == std::string::npos ? line : line.substr(prefix + 3));
  }
  return rc;
}

// Runs argv (argv[0] looked up on PATH) with its output and errors merged; the exit
// status as from waitpid, -1 when it could not run.
int run_program(const std::vector<std::string>& argv, std::string& output) {
  // A person runs the check from a terminal: the tool stays in its group,
  // so that an interrupt ends both.
  SUBPROCESS_OPTIONS options;
  options.group = SUBPROCESS_OPTIONS::GROUP::SAME;
  options.search_path = true;
  SUBPROCESS_RESULT run = subprocess_run(argv, options);
  output = run.start_error != 0 ? strerror(run.start_error) : std::move(run.output);
  return run.start_error != 0 ? -1 : run.wait_status;
}

// Takes the text from the end of the first `key` to the end of that line; empty when the key is
// absent. With the key "file format: ", the line "file format: vdi" gives "vdi".
std::string value_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Only problem() raises the count, so a finding that must fail the check has to go through it.
// `out` stays the caller's to close.
struct REPORT {
  FILE* out;
  int problems = 0;
  void problem(const std::string& text) {
    fprintf(out, "problem: %s\n", text.c_str());
    problems++;
  }
  void warning(const std::string& text) { fprintf(out, "warning: %s\n", text.c_str()); }
  void info(const std::string& text) { fprintf(out, "%s\n", text.c_str()); }
};

// A parser line about an element it skipped, turned into a problem that says
// what was probably meant.
void report_parse_line(const std::string& line, REPORT& r) {
  const std::string marker = "element <";
  size_t open = line.find(marker);
  size_t close = line.find("> not understood");
  // A line of another shape is still a problem and is passed on as it stands.
  if (open == std::string::npos || close == std::string::npos || close < open) {
    r.problem(line);
    return;
  }
  std::string name = line.substr(open + marker.size(), close - open - marker.size());
  if (!name.empty() && name.back() == '/') name.pop_back();  // a self-closing element
  bool in_port_forward = line.compare(0, 18, "VBOX_PORT_FORWARD:") == 0;
  std::vector<std::string> known =
      in_port_forward ? port_forward_element_names() : vbox_job_element_names();
  const char* parent = in_port_forward ? "port_forward" : "vbox_job";
  size_t distance = 0;
  std::string nearest = nearest_name(name, known, distance);
  // Distance 0 means the element name is known, so the parser must have refused its value.
  // Otherwise a suggestion is made only for a near miss: up to 2 edits for a 5-letter name, up to
  // 4 for a 12-letter one.
  if (distance == 0) {
    r.problem("<" + name + "> in <" + parent +
              "> holds a value that cannot be read; a run skips it and keeps the default");
  } else if (distance <= std::max<size_t>(2, name.size() / 3)) {
    r.problem("unknown element <" + name + "> in <" + parent + "> (did you mean <" + nearest +
              ">?); a run skips it whole");
  } else {
    r.problem("unknown element <" + name + "> in <" + parent + ">; a run skips it whole");
  }
}

void check_file(const std::string& what, const std::string& name, REPORT& r) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    r.problem(what + " '" + name + "' is missing: " + strerror(errno));
    return;
  }
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.problem(what + " '" + name + "' cannot be read: " + strerror(errno));
    return;
  }
  close(fd);
}

void check_image(const std::string& what, const std::string& name, REPORT& r) {
  // check_file returns nothing, so a raised count is how its failure shows; qemu-img is then not
  // run on a file already reported.
  int before = r.problems;
  check_file(what, name, r);
  if (r.problems != before) return;
  if (find_program("qemu-img").empty()) {
    r.info(what + ": " + name + " (qemu-img not installed: its format was not checked)");
    return;
  }
  std::string out;
  // -U lets qemu-img read an image another process has locked. A status of -1 means the tool could
  // not run, and the exit code has meaning only once WIFEXITED holds, so death by a signal counts
  // as a failure too.
  int status = run_program({"qemu-img", "info", "-U", name}, out);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string first = out.substr(0, out.find('\n'));
    r.problem(what + " '" + name + "' cannot be read by qemu-img: " + first);
    return;
  }
  r.info(what + ": " + name + " (format " + value_after(out, "file format: ") + ", virtual size " +
         value_after(out, "virtual size: ") + ")");
}

void check_values(const VBOX_JOB& job, REPORT& r) {
  if (job.memory_size_mb <= 0) {
    r.problem(
        "memory_size_mb is not set: VirtualBox would give the VM no memory, QEMU gives it 512 MB");
  }
  // Compared in lower case, so "SATA" passes, while the message quotes the job's own spelling.
  std::string ctl = job.vm_disk_controller_type;
  std::transform(ctl.begin(), ctl.end(), ctl.begin(), ::tolower);
  if (ctl != "ide" && ctl != "sata" && ctl != "scsi" && ctl != "sas") {
    r.problem("vm_disk_controller_type '" + job.vm_disk_controller_type +
              "' is none of ide, sata, scsi, sas");
  }
  if (job.job_duration < 0) r.problem("job_duration is negative: the job ends at its first pass");
  if (!job.enable_network && (job.pf_guest_port || !job.port_forwards.empty())) {
    r.problem("port forwards are given but enable_network is not set: a run drops them");
  }
  bool triggers = !job.completion_trigger_file.empty() ||
                  !job.temporary_exit_trigger_file.empty() || !job.fraction_done_filename.empty() ||
                  !job.trickle_trigger_files.empty() || !job.intermediate_upload_files.empty() ||
                  !job.copy_to_shared.empty();
  if (triggers && !job.enable_shared_directory) {
    r.problem(
        "files in the shared directory are named but enable_shared_directory is not set: the "
        "guest cannot reach them");
  }
  if (job.job_duration > 0 && !job.fraction_done_filename.empty()) {
    r.warning("job_duration is set, so the fraction done is the elapsed time over it and '" +
              job.fraction_done_filename + "' is never read");
  }
  if (job.completion_trigger_file.empty() && job.job_duration == 0) {
    r.warning(
        "neither completion_trigger_file nor job_duration is set: the job ends only when the "
        "guest powers off");
  }
  for (const std::string& f : job.copy_to_shared) check_file("copy_to_shared file", f, r);
}

}  // namespace

// Keeps a single row of the edit-distance table for each known name: after pass i, row[j] is the
// cost of turning the first i characters of `name` into the first j of `k`. On a tie the earlier
// entry of `known` wins. An empty list gives an empty name and leaves `distance` at npos.
std::string nearest_name(const std::string& name, const std::vector<std::string>& known,
                         size_t& distance) {
  std::string best;
  distance = std::string::npos;
  for (const std::string& k : known) {
    std::vector<size_t> row(k.size() + 1);
    for (size_t j = 0; j <= k.size(); j++) row[j] = j;
    for (size_t i = 1; i <= name.size(); i++) {
      // `diagonal` saves the previous row's value at j - 1 before it is overwritten. For "ab"
      // against "b" the row goes 0 1, then 1 1, then 2 1, so the distance is 1.
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= k.size(); j++) {
        size_t above = row[j];
        row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (name[i - 1] != k[j - 1])});
        diagonal = above;
      }
    }
    if (row[k.size()] < distance) {
      distance = row[k.size()];
      best = k;
    }
  }
  return best;
}

int check_job(const WRAPPER_SETTINGS& settings, FILE* out) {
  REPORT r{out};
  const std::string& dir = settings.check_job_dir;
  // The process stays in this directory afterwards. A failure returns at once, without the closing
  // count.
  if (!dir.empty() && chdir(dir.c_str()) != 0) {
    r.problem("cannot enter '" + dir + "': " + strerror(errno));
    return 1;
  }
  char path[1024];
  orvex_resolve_logical_name("vbox_job.xml", path, sizeof path);
  char cwd[4096];
  r.info(std::string("job file: ") + (getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path);

  VBOX_JOB job;
  std::vector<std::string> lines;
  int rc = parse_capturing(job, lines);
  for (const std::string& line : lines) report_parse_line(line, r);
  if (rc) {
    r.problem("a run stops here: the job file cannot be parsed (" + std::to_string(rc) + ")");
  } else {
    check_values(job, r);
  }

  HYPERVISOR_CHOICE hv = choose_hypervisor(settings.hypervisor, peek_job_hypervisor());
  if (!hv.known) {
    r.problem("hypervisor '" + hv.name + "' (" + hv.source +
              ") is unknown: a run ends at once (known: virtualbox, qemu)");
  } else if (!hv.installed) {
    r.problem("hypervisor: " + hv.name + " (" + hv.source + "), not installed here: " + hv.missing);
  } else {
    r.info("hypervisor: " + hv.name + " (" + hv.source + "), installed");
  }

  // The parsed fields select the images. In the ISO case the image number is ignored; otherwise 3
  // selects vm_image_3.vdi and 0 the plain vm_image.vdi.
  if (rc == 0) {
    if (job.enable_isocontextualization) {
      check_image("ISO image", "vm_isocontext.iso", r);
      if (job.enable_cache_disk) check_image("cache disk", "vm_cache.vdi", r);
    } else {
      std::string image = "vm_image.vdi";
      if (settings.vm_image_option) {
        image = "vm_image_" + std::to_string(settings.vm_image_option) + ".vdi";
      }
      check_image("disk image", image, r);
    }
  }

  if (r.problems) {
    fprintf(out, "%d problem%s found\n", r.problems, r.problems == 1 ? "" : "s");
    return 1;
  }
  fprintf(out, "no problems found\n");
  return 0;
}
