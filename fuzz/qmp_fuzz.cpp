// The QMP reader: a peer on the socket sends the input (greeting, replies,
// events, anything) and then closes its side; the client connects, runs a
// command and a job, and drains the events. Replies are matched by id, and
// the client numbers its commands from 1 (capabilities, then the command,
// then the job), so seeds carry those ids.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "vm/qemu/qmp_client.h"

namespace {

int listen_at(const std::string& path) {
  unlink(path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) abort();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0) {
    abort();
  }
  return s;
}

// Accepts one connection, sends the bytes, closes its sending side and reads
// until the client hangs up.
void serve(int listener, const uint8_t* data, size_t size) {
  int c = accept(listener, nullptr, nullptr);
  if (c < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(c, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(c, SHUT_WR);
  char buf[4096];
  while (read(c, buf, sizeof buf) > 0) {
  }
  close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = enter_scratch_dir() + "/qmp.sock";
  static const int listener = listen_at(path);
  std::thread peer(serve, listener, data, size);
  {
    qemu::QMP_CLIENT qmp;
    if (qmp.connect(path, 2.0) == 0) {
      nlohmann::json ret;
      qmp.execute("query-status", nlohmann::json::object(), ret, 2.0);
      qmp.run_job("snapshot-save", nlohmann::json{{"job-id", "tq"}, {"tag", "t"}}, "tq", 2.0);
      qmp.poll_events();
      qmp.take_events();
    }
  }
  peer.join();
  return 0;
}
