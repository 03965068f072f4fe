// A scripted QMP peer for tests: a thread listens on a Unix socket and plays
// one QMP server conversation step by step.
#ifndef TQ_TESTS_VM_QMP_PEER_H
#define TQ_TESTS_VM_QMP_PEER_H

#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qmp_test {

using json = nlohmann::json;

// The parts are listed as micro, minor, major, but the client must report them as "7.2.22".
inline const char* const GREETING =
    "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}, "
    "\"package\": \"\"}, \"capabilities\": [\"oob\"]}}\r\n";

// One step of the peer's script.
struct Step {
  // The peer answers whatever command comes next without comparing it with `text`, so a test
  // checks the order through commands() or requests().
  enum Kind { SEND, REPLY, HANG, CLOSE } kind;
  std::string text;    // SEND: raw bytes; REPLY: the command expected
  json body;           // REPLY: the reply without its id ({"return":..}, {"error":..}); null: none
  std::string before;  // REPLY: raw bytes sent before the reply (events)
  int ms = 0;          // HANG: how long; REPLY: delay before answering
};

inline Step send_raw(const std::string& t) { return {Step::SEND, t, json(), "", 0}; }
// Reads one command and answers it, after `before` and a delay of `ms`.
inline Step reply(const std::string& cmd, json body, const std::string& before = "", int ms = 0) {
  return {Step::REPLY, cmd, std::move(body), before, ms};
}
inline Step ok(const std::string& cmd, const std::string& before = "") {
  return reply(cmd, json{{"return", json::object()}}, before);
}
// The peer reads nothing meanwhile; commands sent during the pause wait in the socket until the
// next REPLY step.
inline Step hang(int ms) { return {Step::HANG, "", json(), "", ms}; }
inline Step close_conn() { return {Step::CLOSE, "", json(), "", 0}; }
// The line end is included, so several events can be joined with + and still arrive as separate
// lines.
inline std::string event(const std::string& name, json data = json::object()) {
  return json{{"event", name}, {"data", data}, {"timestamp", {{"seconds", 1}, {"microseconds", 2}}}}
             .dump() +
         "\r\n";
}

// Serves one connection on its own thread. That thread fills commands_, requests_ and fds_ while
// the test may read them, so mu_ guards all three and the getters return copies.
class ScriptedPeer {
 public:
  // Binding and listening happen before the thread starts, so a client may connect as soon as the
  // constructor returns; it waits in the backlog until accept().
  ScriptedPeer(const std::string& path, std::vector<Step> script) : path_(path) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 1);
    thread_ = std::thread([this, script = std::move(script)] { play(script); });
  }
  // The shutdown wakes a thread still blocked in accept() when no client came. The join then waits
  // for the script, hangs included, and a pending read ends only with data or the client's close,
  // so declare the peer before the client. fds_ is closed last, because the thread may add to it
  // until it ends.
  ~ScriptedPeer() {
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
    for (int f : fds_) close(f);
  }
  // Commands received, in order ("execute" values).
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  std::vector<json> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Descriptors that came with the commands (SCM_RIGHTS), in order; the
  // peer closes them when it ends.
  std::vector<int> passed_fds() {
    std::lock_guard<std::mutex> g(mu_);
    return fds_;
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<json> requests_;
  std::vector<int> fds_;

  // MSG_NOSIGNAL turns a write to a client that has gone into an error; without it SIGPIPE would
  // end the whole test program.
  static void write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // One recvmsg may bring part of a line or several lines, so `buf` keeps what follows the newline
  // for the next call. Returns false at end of stream or on an error.
  bool read_line(int fd, std::string& buf, std::string& line) {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      char c[4096];
      struct iovec iov = {c, sizeof c};
      union {
        char buf[CMSG_SPACE(4 * sizeof(int))];
        struct cmsghdr align;
      } control;
      struct msghdr msg;
      memset(&msg, 0, sizeof msg);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof control.buf;
      ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
      if (n <= 0) return false;
      for (struct cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too. With a 16-byte header and 4-byte ints, one descriptor
        // gives (20 - 16) / 4 = 1.
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 0; i < count; i++) {
          int got;
          memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof got);
          fds_.push_back(got);
        }
      }
      buf.append(c, static_cast<size_t>(n));
    }
  }
  void play(const std::vector<Step>& script) {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string buf, line;
    for (const Step& s : script) {
      if (s.kind == Step::SEND) {
        write_all(fd, s.text);
      } else if (s.kind == Step::HANG) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
      } else if (s.kind == Step::CLOSE) {
        break;
      } else {
        if (!read_line(fd, buf, line)) break;
        // With exceptions off, bad input gives a discarded value, which is recorded as command "?"
        // instead of ending the thread with an exception.
        json req = json::parse(line, nullptr, false);
        {
          // Recorded before the delay and the answer, and the lock is released before sleeping, so
          // a test can read the request while the reply is held back.
          std::lock_guard<std::mutex> g(mu_);
          requests_.push_back(req);
          commands_.push_back(req.is_object() && req.contains("execute") &&
                                      req["execute"].is_string()
                                  ? req["execute"].get<std::string>()
                                  : "?");
        }
        if (s.ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
        if (s.body.is_null()) {  // only the raw bytes, no reply
          write_all(fd, s.before);
          continue;
        }
        json r = s.body;
        // The client matches replies by id, so a delayed reply still carries the id of its own
        // command.
        if (req.is_object() && req.contains("id")) r["id"] = req["id"];
        write_all(fd, s.before + r.dump() + "\r\n");
      }
    }
    close(fd);
  }
};

// The handshake takes request 0, so the first command of `rest` is request 1.
inline std::vector<Step> with_handshake(std::vector<Step> rest) {
  std::vector<Step> s = {send_raw(GREETING), ok("qmp_capabilities")};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

}  // namespace qmp_test

#endif  // TQ_TESTS_VM_QMP_PEER_H
