// The handle owners close exactly what they hold, once; write_all writes a
// whole buffer through short writes and signals and reports a real failure.
#include "support/os_handles.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int new_fd() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhateverPathTheHandleTakes) {
  int a = new_fd();
  { unique_fd fd(a); }
  EXPECT_FALSE(fd_open(a)) << "closed at the end of its scope";

  int b = new_fd();
  unique_fd moved;
  {
    unique_fd first(b);
    moved = std::move(first);
    EXPECT_FALSE(first);
  }
  EXPECT_TRUE(fd_open(b)) << "the moved-from holder must not close it";
  EXPECT_EQ(moved.get(), b);

  int c = new_fd();
  moved.reset(c);
  EXPECT_FALSE(fd_open(b)) << "reset closes the old descriptor";
  EXPECT_TRUE(fd_open(c));

  int released = moved.release();
  EXPECT_EQ(released, c);
  EXPECT_FALSE(moved);
  moved.reset();
  EXPECT_TRUE(fd_open(c)) << "a released descriptor is the caller's";
  EXPECT_EQ(close(c), 0);

  unique_fd failed(open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed);
}

TEST(UniqueFileAndDir, CloseTheirStreams) {
  int fd = -1;
  {
    unique_file f(fopen("/dev/null", "re"));
    ASSERT_TRUE(f);
    fd = fileno(f.get());
    EXPECT_TRUE(fd_open(fd));
  }
  EXPECT_FALSE(fd_open(fd));
  {
    unique_dir d(opendir("/"));
    ASSERT_TRUE(d);
    fd = dirfd(d.get());
    EXPECT_TRUE(fd_open(fd));
  }
  EXPECT_FALSE(fd_open(fd));
  EXPECT_FALSE(unique_file(fopen("/nonexistent/file", "re")));
  EXPECT_FALSE(unique_dir(opendir("/nonexistent/dir")));
}

void on_alarm(int) {}

// A buffer far larger than the pipe, read slowly on the other end while a
// signal without SA_RESTART keeps interrupting the writer: every byte
// arrives, in order. The pipe starts full, so the first signals find the
// writer blocked before it wrote anything (EINTR), later ones in the middle
// of a write (a short count).
TEST(WriteAll, WritesEverythingThroughShortWritesAndSignals) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd rd(fds[0]), wr(fds[1]);
  fcntl(wr.get(), F_SETPIPE_SZ, 4096);
  std::string filler;
  int flags = fcntl(wr.get(), F_GETFL);
  fcntl(wr.get(), F_SETFL, flags | O_NONBLOCK);
  for (char c = 'a'; write(wr.get(), &c, 1) == 1; c = c == 'z' ? 'a' : c + 1) filler += c;
  fcntl(wr.get(), F_SETFL, flags);

  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);

  pthread_t writer = pthread_self();
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    for (int i = 0; i < 3; i++) {
      usleep(20000);
      pthread_kill(writer, SIGUSR1);
    }
    char buf[1000];
    int reads = 0;
    for (;;) {
      ssize_t n = read(rd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (++reads % 16 == 0 && !done) pthread_kill(writer, SIGUSR1);
    }
  });
  bool ok = write_all(wr.get(), data.data(), data.size());
  done = true;
  wr.reset();
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == filler + data)
      << "got " << got.size() << " of " << filler.size() + data.size() << " bytes";
}

TEST(WriteAll, ReportsAFailedWriteWithItsErrno) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd rd(fds[0]), wr(fds[1]);
  rd.reset();
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
  errno = 0;
  bool ok = write_all(wr.get(), "text", 4);
  int err = errno;
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, EPIPE);

  errno = 0;
  EXPECT_FALSE(write_all(-1, "text", 4));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(write_all(-1, "", 0)) << "nothing to write is no failure";
}

}  // namespace
