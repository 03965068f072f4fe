/*
 * Runs QMP commands over a Unix socket and turns the peer's byte stream into replies and queued
 * events. connect opens the socket, takes the greeting and negotiates capabilities; from then on
 * read_some appends bytes to inbuf and consume_lines cuts them into messages, handing the awaited
 * reply to execute_impl and events to the queue that wait_event and run_job search. Commands,
 * events and jobs wait through wait_for_peer, which also dates a silence in silent_since_ and so
 * shortens later commands. Stream errors end in fail, which closes the connection.
 */
#include "vm/qemu/qmp_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "support/error_numbers.h"
#include "support/monotonic_clock.h"

namespace qemu {

namespace {

// Deadlines run on the monotonic clock: a wall-clock step must neither end a
// command early nor keep it waiting.
int ms_until(double deadline) {
  double left = deadline - monotonic_seconds();
  if (left <= 0) return 0;
  // The cap of a day keeps the product within an int (86400 s gives 86400001). Adding 1 rounds up,
  // so that poll does not spin on 0 while time is left: 0.0004 s becomes 1 ms.
  if (left > 86400) left = 86400;
  return static_cast<int>(left * 1000) + 1;
}

// A message longer than this without a line end is no QMP the backend needs
// (the largest replies it asks for are a few kilobytes).
constexpr size_t MAX_LINE = 16u << 20;

// A string member, or `fallback` when it is missing or not a string (the
// peer is not trusted to send the types it should).
std::string str_member(const nlohmann::json& obj, const char* key, const char* fallback = "") {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

QMP_CLIENT::~QMP_CLIENT() { disconnect(); }

// Drops a half-read line with the socket, as it would otherwise run into the greeting of the next
// connection. Events and silent_since_ are kept: queued events can still be fetched after a close.
void QMP_CLIENT::disconnect() {
  if (fd >= 0) close(fd);
  fd = -1;
  inbuf.clear();
}

// After a close or a malformed message the stream cannot be continued, so these two codes end the
// connection. A timeout keeps it open, and the late reply is recognised by its id.
int QMP_CLIENT::fail(int rc, const std::string& what) {
  last_error = what;
  if (rc == ERR_READ || rc == ERR_BAD_FORMAT) disconnect();
  return rc;
}

int QMP_CLIENT::connect(const std::string& socket_path, double timeout) {
  disconnect();
  events.clear();
  version.clear();
  const double start = monotonic_seconds();
  double deadline = start + timeout;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes; with the 108
  // bytes of Linux, 107 characters still fit.
  if (socket_path.size() >= sizeof addr.sun_path) {
    return fail(ERR_CONNECT, "socket path too long: " + socket_path);
  }
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ERR_CONNECT, std::string("socket: ") + strerror(errno));
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    fd = -1;
    return fail(ERR_CONNECT, "connect " + socket_path + ": " + strerror(e));
  }
  // From here on a full socket buffer gives EAGAIN instead of blocking, which lets send_line watch
  // its deadline.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = read_greeting(deadline);
  if (rc) {
    // A peer that accepts the connection but does not greet counts as silent from the start of
    // this attempt, unless an earlier silence is still running. fail does not disconnect on a
    // timeout, so it is done here.
    if (rc == ERR_TIMEOUT && silent_since_ == 0) silent_since_ = start;
    disconnect();
    return rc;
  }
  // Cleared before the first command, since execute_impl would otherwise cut its deadline to what
  // the old silence leaves. QEMU refuses other commands until qmp_capabilities has succeeded, so a
  // failure there closes the connection.
  silent_since_ = 0;
  json ret;
  rc = execute("qmp_capabilities", json(), ret, deadline - monotonic_seconds());
  if (rc) disconnect();
  return rc;
}

int QMP_CLIENT::read_greeting(double deadline) {
  for (;;) {
    size_t nl = inbuf.find('\n');
    if (nl != std::string::npos) {
      // Bad JSON comes back as a value that is no object instead of an exception. Only the
      // greeting line is then erased; bytes after it stay for consume_lines.
      json msg = json::parse(inbuf.begin(), inbuf.begin() + static_cast<long>(nl), nullptr, false);
      inbuf.erase(0, nl + 1);
      if (!msg.is_object() || !msg.contains("QMP") || !msg["QMP"].is_object()) {
        return fail(ERR_BAD_FORMAT, "no QMP greeting");
      }
      const json& v = msg["QMP"].value("version", json::object());
      if (v.is_object() && v.contains("qemu") && v["qemu"].is_object()) {
        const json& q = v["qemu"];
        auto part = [&](const char* k) {
          return q.contains(k) && q[k].is_number_integer() ? std::to_string(q[k].get<long>())
                                                           : std::string("0");
        };
        version = part("major") + "." + part("minor") + "." + part("micro");
      }
      return 0;
    }
    int rc = read_some(ms_until(deadline));
    if (rc == ERR_TIMEOUT) return fail(rc, "no QMP greeting in time");
    if (rc) return fail(rc, "connection closed before the QMP greeting");
  }
}

int QMP_CLIENT::read_some(int wait_ms) {
  if (fd < 0) return ERR_READ;
  struct pollfd p = {fd, POLLIN, 0};
  int n = ::poll(&p, 1, wait_ms);
  if (n < 0 && errno == EINTR) return ERR_TIMEOUT;
  if (n <= 0) return ERR_TIMEOUT;
  char buf[65536];
  ssize_t got = recv(fd, buf, sizeof buf, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return ERR_TIMEOUT;
  if (got <= 0) return ERR_READ;
  inbuf.append(buf, static_cast<size_t>(got));
  return 0;
}

int QMP_CLIENT::send_line(const std::string& text, double deadline, int pass_fd) {
  std::string line = text + "\r\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n;
    if (pass_fd >= 0 && off == 0) {
      // The descriptor rides on the first byte of the command: QEMU takes it
      // from the message that carries the start of the line.
      struct iovec iov = {const_cast<char*>(line.data()), line.size()};
      union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
      } control;
      memset(&control, 0, sizeof control);
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof control.buf;
      struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &pass_fd, sizeof(int));
      // On EAGAIN off is still 0, so the retry attaches the descriptor again; after a partial
      // write the rest goes through send, so it is passed once. MSG_NOSIGNAL turns a closed peer
      // into an EPIPE error instead of a SIGPIPE.
      n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    }
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd p = {fd, POLLOUT, 0};
      int wait = ms_until(deadline);
      if (wait == 0 || ::poll(&p, 1, wait) == 0)
        return fail(ERR_TIMEOUT, "command not sent in time");
      continue;
    }
    return fail(ERR_READ, std::string("send: ") + strerror(errno));
  }
  return 0;
}

// Walks through inbuf with a moving start and erases once at the end, so a burst of lines does not
// shift the buffer each time. An unfinished last line stays for the next read. Callers that await
// no reply pass null pointers.
int QMP_CLIENT::consume_lines(long want_id, json* reply, bool* got) {
  size_t start = 0;
  int rc = 0;
  for (;;) {
    size_t nl = inbuf.find('\n', start);
    if (nl == std::string::npos) break;
    auto b = inbuf.begin() + static_cast<long>(start);
    auto e = inbuf.begin() + static_cast<long>(nl);
    start = nl + 1;
    bool blank = true;
    for (auto it = b; it != e; ++it) {
      if (*it != '\r' && *it != ' ') blank = false;
    }
    // The parser would reject an empty line, and the check below would end the connection.
    if (blank) continue;
    json msg = json::parse(b, e, nullptr, false);
    if (!msg.is_object()) {
      rc = ERR_BAD_FORMAT;
      break;
    }
    silent_since_ = 0;
    if (msg.contains("event")) {
      events.push_back(std::move(msg));
    } else if (msg.contains("error") && !msg.contains("id")) {
      // Every command we send carries an id: an error without one means the
      // peer could not read a command of ours, whose reply will never come.
      const json& e = msg["error"];
      std::string desc = e.is_object() && e.contains("desc") && e["desc"].is_string()
                             ? e["desc"].get<std::string>()
                             : std::string();
      inbuf.erase(0, start);
      return fail(ERR_BAD_FORMAT, "QMP error without an id: " + desc);
    } else if (msg.contains("id") && msg["id"].is_number_integer() &&
               msg["id"].get<long>() == want_id && reply && !*got) {
      *reply = std::move(msg);
      *got = true;
    }
    // Replies to commands that gave up earlier are dropped.
  }
  inbuf.erase(0, start);
  if (rc) return fail(rc, "peer sent something that is not a QMP message");
  // Complete lines are gone by now, so the limit measures one unfinished line and not a burst of
  // events.
  if (inbuf.size() > MAX_LINE) return fail(ERR_BAD_FORMAT, "QMP message too long");
  return 0;
}

int QMP_CLIENT::execute(const std::string& command, double timeout) {
  json ret;
  return execute(command, json(), ret, timeout);
}

bool QMP_CLIENT::silence_over() const {
  return silent_since_ > 0 && silence_limit > 0 &&
         monotonic_seconds() >= silent_since_ + silence_limit;
}

// One wait of a command or job: ERR_TIMEOUT when nothing came until
// `deadline`, or when the peer (watched through peer_work) neither sent
// anything nor worked for silence_limit; `alive_at` and `work` carry the
// last sign of life from one wait to the next.
int QMP_CLIENT::wait_for_peer(double deadline, double& alive_at, double& work) {
  // With peer_work in use the wait is cut into slices of at most 500 ms, so that the measure is
  // sampled while the socket is quiet. A slice without data returns 0 just as a read does, so
  // callers must look for messages and call again.
  bool watch = peer_work && silence_limit > 0;
  int rc = read_some(watch ? std::min(ms_until(deadline), 500) : ms_until(deadline));
  double t = monotonic_seconds();
  if (rc == 0) alive_at = t;
  if (rc != ERR_TIMEOUT) return rc;
  if (watch) {
    double w = peer_work();
    // Rising work moves alive_at on. With a silence_limit of 30, a last sign of life at 100 and no
    // work since, the wait ends at about 130 even if the deadline is 400.
    if (w > work) {
      work = w;
      alive_at = t;
    } else if (t >= alive_at + silence_limit) {
      // The silence is dated from the last sign of life and not from now; one already running
      // keeps its earlier start.
      if (silent_since_ == 0) silent_since_ = alive_at;
      return ERR_TIMEOUT;
    }
  }
  if (t >= deadline) {
    if (silent_since_ == 0) silent_since_ = alive_at;
    return ERR_TIMEOUT;
  }
  return 0;
}

int QMP_CLIENT::execute(const std::string& command, const json& arguments, json& ret,
                        double timeout) {
  return execute_impl(command, arguments, -1, ret, timeout);
}

int QMP_CLIENT::execute_with_fd(const std::string& command, const json& arguments, int pass_fd,
                                json& ret, double timeout) {
  if (pass_fd < 0) return fail(ERR_EXEC, command + ": no descriptor to pass");
  return execute_impl(command, arguments, pass_fd, ret, timeout);
}

int QMP_CLIENT::execute_impl(const std::string& command, const json& arguments, int pass_fd,
                             json& ret, double timeout) {
  if (fd < 0) return fail(ERR_READ, "QMP not connected (" + command + ")");
  const double sent = monotonic_seconds();
  double deadline = sent + timeout;
  // A peer already silent gets what is left of its silence's bound (and a
  // moment to show it answers again), not a fresh timeout per command.
  if (silent_since_ > 0 && silence_limit > 0) {
    // With sent 100, timeout 10, a silence since 95 and a limit of 8, the deadline is min(110,
    // max(100.2, 103)) = 103. Sent at 105, when the bound has passed, the command gets 0.2 s,
    // until 105.2.
    deadline = std::min(deadline, std::max(sent + 0.2, silent_since_ + silence_limit));
  }
  // Ids start at 1, so the 0 passed by callers that await no reply belongs to no command.
  long id = ++next_id;
  json req = {{"execute", command}, {"id", id}};
  if (arguments.is_object()) req["arguments"] = arguments;
  int rc = send_line(req.dump(), deadline, pass_fd);
  if (rc) return rc;
  json reply;
  bool got = false;
  double alive_at = sent, work = peer_work ? peer_work() : 0;
  for (;;) {
    rc = consume_lines(id, &reply, &got);
    if (rc) return rc;
    if (got) break;
    rc = wait_for_peer(deadline, alive_at, work);
    if (rc == ERR_READ) {
      consume_lines(id, &reply, &got);
      if (got) break;
      return fail(ERR_READ, "QMP connection closed during " + command);
    }
    if (rc == ERR_TIMEOUT) return fail(ERR_TIMEOUT, "no QMP reply to " + command + " in time");
  }
  if (reply.contains("error")) {
    const json& err = reply["error"];
    std::string cls = str_member(err, "class", "Error");
    std::string desc = err.is_object() ? str_member(err, "desc") : err.dump();
    // A refusal by the peer leaves the connection open and ret untouched.
    last_error = command + ": " + cls + ": " + desc;
    return ERR_EXEC;
  }
  if (!reply.contains("return")) return fail(ERR_BAD_FORMAT, command + ": reply without return");
  ret = reply["return"];
  return 0;
}

int QMP_CLIENT::poll_events() {
  if (fd < 0) return ERR_READ;
  // Drains the socket first and parses afterwards; on a close the lines already read are still
  // parsed, so their events reach the queue.
  for (;;) {
    int rc = read_some(0);
    if (rc == ERR_TIMEOUT) break;
    if (rc == ERR_READ) {
      consume_lines(0, nullptr, nullptr);
      return fail(ERR_READ, "QMP connection closed");
    }
  }
  return consume_lines(0, nullptr, nullptr);
}

int QMP_CLIENT::wait_event(const std::function<bool(const json&)>& match, double timeout,
                           json& event) {
  double deadline = monotonic_seconds() + timeout;
  double alive_at = monotonic_seconds(), work = peer_work ? peer_work() : 0;
  for (;;) {
    // The queue is searched before the connection is checked, so an event that arrived before a
    // close can still be taken.
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (match(*it)) {
        event = std::move(*it);
        events.erase(it);
        return 0;
      }
    }
    if (fd < 0) return fail(ERR_READ, "QMP not connected (waiting for an event)");
    // Only what is queued: no waiting, and no silence counted.
    if (timeout <= 0) return ERR_TIMEOUT;
    double silent_before = silent_since_;
    int rc = wait_for_peer(deadline, alive_at, work);
    if (rc == ERR_READ) {
      consume_lines(0, nullptr, nullptr);
      bool queued = std::any_of(events.begin(), events.end(), match);
      if (!queued) return fail(ERR_READ, "QMP connection closed while waiting for an event");
      continue;
    }
    if (rc == ERR_TIMEOUT) {
      // An event that is late is no silence of a QEMU that works meanwhile.
      if (monotonic_seconds() >= deadline) {
        // wait_for_peer may just have started a silence; it is undone here, or the next command
        // would get a shortened deadline. In the case below it stands.
        silent_since_ = silent_before;
        return fail(ERR_TIMEOUT, "the awaited QMP event did not come in time");
      }
      return fail(ERR_TIMEOUT, "QEMU neither answers nor works (waiting for an event)");
    }
    rc = consume_lines(0, nullptr, nullptr);
    if (rc) return rc;
  }
}

std::deque<QMP_CLIENT::json> QMP_CLIENT::take_events() {
  std::deque<json> out;
  out.swap(events);
  return out;
}

int QMP_CLIENT::run_job(const std::string& command, const json& arguments,
                        const std::string& job_id, double timeout) {
  double deadline = monotonic_seconds() + timeout;
  json ret;
  int rc = execute(command, arguments, ret, timeout);
  if (rc) return rc;
  // Events for this job are taken out of the queue; all others stay there for
  // the caller's next poll in their order.
  bool concluded = false;
  double alive_at = monotonic_seconds(), work = peer_work ? peer_work() : 0;
  while (!concluded) {
    // execute may have queued events of this job while it waited for the reply, so the queue is
    // searched before the first wait. The scan runs on past "concluded" to remove the job's
    // remaining events too.
    for (auto it = events.begin(); it != events.end();) {
      const json& ev = *it;
      if (str_member(ev, "event") == "JOB_STATUS_CHANGE" && ev.contains("data") &&
          ev["data"].is_object() && str_member(ev["data"], "id") == job_id) {
        if (str_member(ev["data"], "status") == "concluded") concluded = true;
        it = events.erase(it);
      } else {
        ++it;
      }
    }
    if (concluded) break;
    rc = wait_for_peer(deadline, alive_at, work);
    if (rc == ERR_READ) {
      consume_lines(0, nullptr, nullptr);
      return fail(ERR_READ, "QMP connection closed during " + command);
    }
    if (rc == ERR_TIMEOUT) {
      return fail(ERR_TIMEOUT,
                  command + " job " + job_id +
                      (monotonic_seconds() >= deadline ? " did not conclude in time"
                                                       : ": QEMU neither answers nor works"));
    }
    rc = consume_lines(0, nullptr, nullptr);
    if (rc) return rc;
  }
  double left = deadline - monotonic_seconds();
  // A job that concluded just before its deadline still has to be queried and dismissed: with 0.2
  // s left, each of the two commands gets 1 s.
  if (left < 1.0) left = 1.0;
  json jobs;
  std::string job_error;
  // A dismissed job vanishes from query-jobs, so its error has to be read first.
  rc = execute("query-jobs", json(), jobs, left);
  if (rc) return rc;
  if (jobs.is_array()) {
    for (const json& j : jobs) {
      if (j.is_object() && str_member(j, "id") == job_id && j.contains("error")) {
        job_error = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
      }
    }
  }
  json dismissed;
  rc = execute("job-dismiss", json{{"id", job_id}}, dismissed, left);
  // The job's own error outranks the result of the dismissal, which is returned when the job had
  // none.
  if (!job_error.empty()) {
    last_error = command + ": " + job_error;
    return ERR_EXEC;
  }
  return rc;
}

}  // namespace qemu
