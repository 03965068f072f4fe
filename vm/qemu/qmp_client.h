// A small client for QEMU's machine protocol (QMP) on one persistent Unix
// socket connection.
//
//   qemu::QMP_CLIENT qmp;
//   if (qmp.connect("slot/vm/qmp.sock", 5.0) == 0) {   // greeting + capabilities
//     nlohmann::json ret;
//     qmp.execute("query-status", nlohmann::json::object(), ret, 10.0);
//     qmp.poll_events();                                // events, never blocking
//     for (const nlohmann::json& ev : qmp.take_events()) ...
//   }
//
// Every command carries an id and has a deadline: a reply that comes after
// its command gave up is recognised by its id and dropped, so a slow answer
// never becomes the answer to the next command. Asynchronous events that
// arrive while a command waits are queued in arrival order. The peer closing
// the connection, or sending something that is not a JSON object, ends the
// connection; events read before that stay in the queue.
//
// Results: 0; ERR_CONNECT (no socket to connect to); ERR_TIMEOUT (the deadline
// passed); ERR_READ (the peer closed, or the connection is not open);
// ERR_BAD_FORMAT (not QMP, or an error reply without an id: the peer could
// not read a command, so its reply would never come); ERR_EXEC (the peer answered with an error,
// whose class and text are in last_error). One thread uses an object.
#ifndef TQ_VM_QMP_CLIENT_H
#define TQ_VM_QMP_CLIENT_H

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace qemu {

class QMP_CLIENT {
 public:
  using json = nlohmann::json;

  QMP_CLIENT() = default;
  ~QMP_CLIENT();
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  // Connects, reads the greeting and leaves capability negotiation, all
  // within `timeout` seconds.
  int connect(const std::string& socket_path, double timeout);
  bool is_connected() const { return fd >= 0; }
  void disconnect();

  // Runs `command` with `arguments` (an object, or null for none); `ret` is
  // the reply's "return" member on success.
  int execute(const std::string& command, const json& arguments, json& ret, double timeout);
  int execute(const std::string& command, double timeout);
  // The same, with descriptor `fd` passed alongside the command (SCM_RIGHTS),
  // as getfd and add-fd take it; the caller keeps its own copy.
  int execute_with_fd(const std::string& command, const json& arguments, int fd, json& ret,
                      double timeout);

  // Waits until an event for which `match` is true has come (queued ones
  // first) and takes it out of the queue; the others stay in order.
  int wait_event(const std::function<bool(const json&)>& match, double timeout, json& event);

  // Starts a job command (its arguments must name `job_id`), waits until the
  // job has concluded, reads its error and dismisses it. A job that has not
  // concluded by the deadline is left to the peer (ERR_TIMEOUT).
  int run_job(const std::string& command, const json& arguments, const std::string& job_id,
              double timeout);

  // Reads whatever the peer has sent without waiting; queues the events.
  // ERR_READ once the peer has closed (queued events remain).
  int poll_events();
  std::deque<json> take_events();

  // A peer that stops answering gets one bound for its whole silence, over
  // every command: once a command went unanswered, each later one waits at
  // most what is left of `silence_limit` seconds since the silence began.
  // Any message from the peer ends the silence. 0: no such bound.
  double silence_limit = 0;
  // When the peer's current silence began (monotonic seconds; 0: it answers).
  double silent_since() const { return silent_since_; }
  // The silence has lasted `silence_limit`: the peer is lost.
  bool silence_over() const;
  // A new peer (a new process behind the socket) starts without silence.
  void forget_silence() { silent_since_ = 0; }
  // A peer that runs a job may not read its socket until the job ends, as
  // long as that takes. With this measure of its work (rising while it
  // works, e.g. its CPU seconds), a command or job whose peer neither sends
  // anything nor works for silence_limit ends then, before its own deadline;
  // one that works waits up to its deadline. Unset: the deadline alone.
  std::function<double()> peer_work;
  // The version the greeting announced, "major.minor.micro".
  std::string version;
  // The last failure, in words: the peer's error class and description, or
  // what went wrong with the connection.
  std::string last_error;

 private:
  int fd = -1;
  long next_id = 0;
  std::string inbuf;
  std::deque<json> events;
  double silent_since_ = 0;
  // Takes every complete message out of inbuf; replies with `want_id` go to
  // *reply (and *got = true). ERR_BAD_FORMAT on a line that is not an object.
  int consume_lines(long want_id, json* reply, bool* got);
  // Reads once, waiting at most `wait_ms` (0: no wait). 0 read something,
  // ERR_TIMEOUT nothing came, ERR_READ closed.
  int read_some(int wait_ms);
  int wait_for_peer(double deadline, double& alive_at, double& work);
  int send_line(const std::string& text, double deadline, int pass_fd = -1);
  int execute_impl(const std::string& command, const json& arguments, int pass_fd, json& ret,
                   double timeout);
  int fail(int rc, const std::string& what);
  // Waits for the first message that is not an event (the greeting).
  int read_greeting(double deadline);
};

}  // namespace qemu

#endif  // TQ_VM_QMP_CLIENT_H
