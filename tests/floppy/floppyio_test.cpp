/*
 * Drives FloppyIO through a scratch image file and checks the results from both sides: the values
 * and error state the channel reports, and the raw bytes left in the file. The helpers read or
 * patch the image directly, so a test can play the other end without a second channel. Later tests
 * open a real second end with F_PEER_LAYOUT, first in the same process and then in a forked child.
 * The end that creates the image has to be opened first, because an opening without
 * F_KEEP_CONTENTS zeroes what is there. Failures stick to a channel until clear_error.
 */
#include "floppy/floppyio.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "gtest/gtest.h"

using namespace FloppyIONS;

namespace {

// Two message areas plus one control byte per direction: 2 * 14335 + 2 = 28672. The control bytes
// are the last two, at 28670 and 28671.
constexpr size_t kImage = 28672;
// Size of one area and also the offset at which the second area starts, so poke(kArea, ...) writes
// where a channel without F_PEER_LAYOUT reads.
constexpr size_t kArea = 14335;

class FloppyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a path in a
    // directory that was not made.
    ASSERT_TRUE(dir_.ok());
    image_ = dir_.file("vm_floppy.img");
  }

  std::string read_image() const {
    // Opens the file anew on each call, so it shows what has reached the file and not what a
    // channel still buffers. A missing image reads as an empty string.
    std::ifstream in(image_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write_image(const std::string& bytes) const {
    std::ofstream out(image_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Puts bytes at offset of the existing image, as the other end would.
  void poke(size_t offset, const std::string& bytes) const {
    // Neither O_CREAT nor O_TRUNC: the image must already exist, and the bytes outside the written
    // range stay as they are. Tests therefore poke after opening the channel, whose opening may
    // zero the file.
    int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  tq_test::ScratchDir dir_{"floppy"};
  std::string image_;
};

TEST_F(FloppyTest, NewChannelCreatesZeroedImageWithItsEndsLayout) {
  struct Case {
    int flags;
    int in_offset, out_offset, in_ctrl, out_ctrl;
  };
  // The two ends mirror each other: where one has its incoming area and control byte, the other
  // has its outgoing ones. F_SYNC changes the waiting, not the layout.
  const Case cases[] = {
      {0, 14335, 0, 28671, 28670},
      {F_PEER_LAYOUT, 0, 14335, 28670, 28671},
      {F_SYNC, 14335, 0, 28671, 28670},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    std::filesystem::remove(image_);
    FloppyIO f(image_.c_str(), c.flags);
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(f.error_code, 0);
    EXPECT_EQ(f.error_text, "");
    EXPECT_EQ(f.image_size, 28672);
    EXPECT_EQ(f.in_size, 14335);
    EXPECT_EQ(f.out_size, 14335);
    EXPECT_EQ(f.in_offset, c.in_offset);
    EXPECT_EQ(f.out_offset, c.out_offset);
    EXPECT_EQ(f.in_ctrl_offset, c.in_ctrl);
    EXPECT_EQ(f.out_ctrl_offset, c.out_ctrl);
    EXPECT_EQ(f.synchronous, (c.flags & F_SYNC) != 0);
    EXPECT_EQ(f.sync_timeout, 5);
    // Comparing the whole file checks its size as well as its zeroes.
    EXPECT_EQ(read_image(), std::string(kImage, '\0'));
  }
}

TEST_F(FloppyTest, ImageIsPrivateToTheTask) {
  // It carries the init data (the account key among it): owner only, made
  // fresh under a permissive umask or left 0644 by an earlier run.
  mode_t old_mask = umask(0);
  {
    // With a umask of 0 the creation mode reaches the file unmasked, so a channel that leaned on
    // the umask for privacy would show group or other bits here.
    FloppyIO fresh(image_.c_str());
    ASSERT_TRUE(fresh.ready());
  }
  struct stat st;
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(image_.c_str(), 0644), 0);
  {
    FloppyIO again(image_.c_str());
    ASSERT_TRUE(again.ready());
  }
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The umask belongs to the whole process, so later tests would otherwise create their files
  // under 0.
  umask(old_mask);
}

TEST_F(FloppyTest, ImageDescriptorIsCloseOnExec) {
  // Filled by realpath further down. The lambda captures it by reference and reads it at call
  // time, so realpath has to run before the first call.
  char want[PATH_MAX];
  // Descriptors of this process open on the image, with their close-on-exec flag.
  auto open_on_image = [&]() {
    std::vector<bool> cloexec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // Taking an error code instead of an exception lets a descriptor that vanished between
      // listing and reading be skipped.
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (ec || target.string() != want) continue;
      // Entries of /proc/self/fd are named by descriptor number, so the file name can be handed to
      // fcntl.
      int fdflags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
      cloexec.push_back(fdflags >= 0 && (fdflags & FD_CLOEXEC) != 0);
    }
    return cloexec;
  };
  {
    FloppyIO f(image_.c_str());
    ASSERT_TRUE(f.ready());
    // The links in /proc hold resolved paths, so the name must be resolved too. realpath needs an
    // existing file, hence after the channel has created it.
    ASSERT_NE(realpath(image_.c_str(), want), nullptr);
    // One element that is true means exactly one descriptor on the image, and that one
    // close-on-exec.
    EXPECT_EQ(open_on_image(), std::vector<bool>{true});
  }
  // The channel takes its descriptor with it.
  EXPECT_EQ(open_on_image(), std::vector<bool>{});
}

TEST_F(FloppyTest, SendWritesTextZeroFillAndControlByte) {
  struct Case {
    int flags;
    size_t length;
    int expected;
    size_t area_start;
    size_t ctrl;
  };
  const Case cases[] = {
      {0, 20, 20, 0, 28670},
      {0, 0, 0, 0, 28670},
      {0, 14334, 14334, 0, 28670},
      {0, 20000, 14334, 0, 28670},  // cut so the area always ends in a zero byte
      {F_PEER_LAYOUT, 20, 20, 14335, 28671},
      {F_PEER_LAYOUT, 20000, 14334, 14335, 28671},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + " length " + std::to_string(c.length));
    std::filesystem::remove(image_);
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    FloppyIO f(image_.c_str(), c.flags);
    EXPECT_EQ(f.send(text), c.expected);
    EXPECT_TRUE(f.ready());

    std::string want(kImage, '\0');
    // Replaces as many bytes as it inserts, so the image keeps its size. For length 20000 the text
    // fills bytes 0 to 14333 and byte 14334 stays zero; in the peer layout the zero is at 28669.
    want.replace(c.area_start, static_cast<size_t>(c.expected), text, 0,
                 static_cast<size_t>(c.expected));
    want[c.ctrl] = '\x01';
    EXPECT_EQ(read_image(), want);
  }
}

TEST_F(FloppyTest, AsynchronousReceiveTakesWhateverTheAreaHolds) {
  struct Case {
    const char* name;
    std::string area;  // raw bytes placed in the host's incoming area
    std::string expected;
  };
  // Receiving stops at the first zero byte or at the end of the area. The 13 raw bytes yield the 5
  // of "hello"; an area without any zero yields all 14335 and must not run on into the control
  // bytes. The explicit length keeps the embedded zero in the string.
  const Case cases[] = {
      {"fresh", "", ""},
      {"text then garbage", std::string("hello\0garbage", 13), "hello"},
      {"area full to its last byte", std::string(kArea, 'q'), std::string(kArea, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(image_);
    FloppyIO f(image_.c_str());
    if (!c.area.empty()) poke(kArea, c.area);
    poke(28671, std::string(1, '\x01'));

    // Preset so that a receive which appends, or leaves the string alone, is noticed.
    std::string got = "stale";
    EXPECT_EQ(f.receive(got), static_cast<int>(c.expected.size()));
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(read_image()[28671], '\0') << "the message is marked taken";
  }
}

TEST_F(FloppyTest, EndsExchangeThroughOneImage) {
  FloppyIO host(image_.c_str());
  // The second end must keep the contents; opened with no flags it would truncate the image the
  // host has just set up.
  FloppyIO guest(image_.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_PEER_LAYOUT);
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(guest.ready());

  std::string got;
  EXPECT_EQ(host.send("<app_init_data/>"), 16);
  EXPECT_EQ(guest.receive(got), 16);
  EXPECT_EQ(got, "<app_init_data/>");
  // Taking the message clears the sender's control byte, which is how the sender can tell that it
  // was read.
  EXPECT_EQ(read_image()[28670], '\0');

  EXPECT_EQ(guest.send("ack"), 3);
  EXPECT_EQ(read_image()[28671], '\x01');
  EXPECT_EQ(host.receive(got), 3);
  EXPECT_EQ(got, "ack");

  // A shorter second message must not carry the tail of the first one.
  EXPECT_EQ(host.send("x"), 1);
  EXPECT_EQ(guest.receive(got), 1);
  EXPECT_EQ(got, "x");
}

TEST_F(FloppyTest, OpeningFlagsDecideWhatHappensToAnExistingImage) {
  std::string pattern(kImage, '\0');
  // Values run from 1 to 200 and never hit zero, so a zeroed byte cannot pass for a kept one.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(1 + i % 200);
  struct Case {
    const char* name;
    int flags;
    bool existing;
    std::string expected;
  };
  // F_NOCREATE does not refuse a missing image: the last case still expects a ready channel on a
  // new zeroed one. Contents survive when F_KEEP_CONTENTS is given as well.
  const Case cases[] = {
      {"no flags truncate and zero", 0, true, std::string(kImage, '\0')},
      {"nocreate keep contents", F_NOCREATE | F_KEEP_CONTENTS, true, pattern},
      {"nocreate alone zeroes", F_NOCREATE, true, std::string(kImage, '\0')},
      {"nocreate keep on a missing image", F_NOCREATE | F_KEEP_CONTENTS, false,
       std::string(kImage, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(image_);
    if (c.existing) write_image(pattern);
    FloppyIO f(image_.c_str(), c.flags);
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(read_image(), c.expected);
  }
}

TEST_F(FloppyTest, MissingDirectoryFailsCreation) {
  const std::string path = dir_.file("no/such/dir/vm_floppy.img");
  struct Case {
    int flags;
    const char* text;
  };
  const Case cases[] = {
      {0, "Error while creating floppy I/O file!"},
      {F_NOCREATE,
       "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
       "was specified!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FloppyIO f(path.c_str(), c.flags);
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(f.error_code, -3);
    EXPECT_EQ(f.error_text, c.text);

    // Every later operation is refused, each failure nesting the earlier ones.
    std::string got;
    EXPECT_EQ(f.send("x"), -4);
    EXPECT_EQ(f.receive(got), -4);
    EXPECT_EQ(f.error_code, -4);
    // The failed send wraps the creation error once and the failed receive wraps that result
    // again, so the text grows by one level per refused call.
    EXPECT_EQ(f.error_text,
              std::string("Stream is not ready! (Stream is not ready! (") + c.text + "))");

    try {
      // The exception leaves the constructor, so no object exists afterwards and the details have
      // to come from the exception itself.
      FloppyIO thrower(path.c_str(), c.flags | F_THROW);
      ADD_FAILURE() << "no exception";
    } catch (const FloppyIOException& e) {
      EXPECT_EQ(e.code, -3);
      EXPECT_EQ(e.message, c.text);
      EXPECT_EQ(std::string(e.what()), std::string(c.text) + ". Error code = -3");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("no")));
}

TEST_F(FloppyTest, SynchronousWaitTimesOutThenChannelIsNotReady) {
  struct Case {
    const char* name;
    bool sending;
    int timeout;  // -1: keep the default
    double min_seconds, max_seconds;
  };
  // The lower bounds sit just under the expected 5 and 1 seconds; the upper ones are generous so
  // that a busy machine does not fail the test.
  const Case cases[] = {
      {"send with the default time-out", true, -1, 4.5, 9},
      {"receive with a short time-out", false, 1, 0.9, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(image_);
    FloppyIO f(image_.c_str(), F_SYNC);
    if (c.timeout >= 0) f.sync_timeout = c.timeout;
    std::string got;
    auto start = std::chrono::steady_clock::now();
    int r = c.sending ? f.send("nobody listens") : f.receive(got);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r, -2);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LE(took, c.max_seconds);
    EXPECT_FALSE(f.ready());

    EXPECT_EQ(f.send("again"), -4);
    // The refusal nests the time-out text, so the first cause stays readable after later calls.
    EXPECT_EQ(f.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");

    f.clear_error();
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(f.error_text, "");
  }
}

TEST_F(FloppyTest, ThrowingChannelReportsTimeOutAsException) {
  FloppyIO f(image_.c_str(), F_SYNC | F_THROW);
  ASSERT_TRUE(f.ready());
  f.sync_timeout = 1;
  try {
    f.send("nobody listens");
    ADD_FAILURE() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -2);
    EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
  }
  // Throwing does not replace the stored state: the code is set on the channel too.
  EXPECT_EQ(f.error_code, -2);
}

TEST_F(FloppyTest, ImageCutShortUnderTheChannelIsAStreamError) {
  {
    FloppyIO f(image_.c_str());
    ASSERT_TRUE(f.ready());
    // At 100 bytes the file ends long before the incoming area at 14335, so the read meets the end
    // of the file.
    ASSERT_EQ(truncate(image_.c_str(), 100), 0);
    std::string got = "unchanged";
    EXPECT_EQ(f.receive(got), -1);
    // A failed receive leaves the caller's string alone, unlike a successful one, which replaces
    // it.
    EXPECT_EQ(got, "unchanged");
    EXPECT_EQ(f.error_text, "I/O Stream reported no-good state while receiving!");
    EXPECT_FALSE(f.ready());

    // Once the image is whole again, clear_error gives a working channel.
    ASSERT_EQ(truncate(image_.c_str(), static_cast<off_t>(kImage)), 0);
    poke(kArea, "back");
    f.clear_error();
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(f.receive(got), 4);
    EXPECT_EQ(got, "back");
  }
  // A throwing channel's stream throws on the failed read itself.
  FloppyIO thrower(image_.c_str(), F_THROW);
  ASSERT_TRUE(thrower.ready());
  ASSERT_EQ(truncate(image_.c_str(), 100), 0);
  std::string got;
  // The type is the standard stream exception, not FloppyIOException, so callers of a throwing
  // channel have to expect both.
  EXPECT_THROW(thrower.receive(got), std::ios_base::failure);
}

// A time-out of 0 waits as long as it takes: here longer than one second of
// the whole-second clock, which a deadline of "now + 0" would already miss.
TEST_F(FloppyTest, ZeroTimeOutWaitsWithoutLimit) {
  FloppyIO host(image_.c_str(), F_SYNC);
  ASSERT_TRUE(host.ready());
  host.sync_timeout = 0;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    usleep(2500 * 1000);
    FloppyIO peer(image_.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_PEER_LAYOUT);
    // The peer has no F_SYNC, so its send returns without waiting for the host. _exit ends the
    // child without running the parent's exit handlers or the rest of the test program.
    _exit(peer.send("late") == 4 ? 0 : 1);
  }
  std::string got;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.receive(got), 4);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got, "late");
  // The child sleeps 2.5 seconds from about the time the clock starts; 2.4 allows for the fork
  // coming slightly before it.
  EXPECT_GE(took, 2.4);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

// The host and the peer end live in different processes, as they do with a
// real guest, and talk in synchronous mode in both directions.
TEST_F(FloppyTest, TwoProcessesExchangeSynchronously) {
  FloppyIO host(image_.c_str(), F_SYNC);
  ASSERT_TRUE(host.ready());
  host.sync_timeout = 20;

  const std::vector<std::string> requests = {"first", std::string(5000, 'm'), "", "last"};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Peer: echo every request back reversed; exit 0 only when all arrived intact.
    int status = 0;
    // Opens its own channel instead of using the inherited one, whose descriptor shares its file
    // offset with the parent.
    FloppyIO peer(image_.c_str(), F_NOCREATE | F_KEEP_CONTENTS | F_PEER_LAYOUT | F_SYNC);
    peer.sync_timeout = 20;
    for (size_t i = 0; i < requests.size() && status == 0; ++i) {
      std::string got;
      if (peer.receive(got) != static_cast<int>(requests[i].size()) || got != requests[i]) {
        // The exit status tells the parent what broke: 10 + i for receiving request i, 20 + i for
        // sending its reply.
        status = 10 + static_cast<int>(i);
        break;
      }
      std::string reply(got.rbegin(), got.rend());
      // The index makes each reply distinct, so an old one left in the image cannot pass for the
      // next. Request 0 comes back as "tsrif#0".
      reply += "#" + std::to_string(i);
      if (peer.send(reply) != static_cast<int>(reply.size())) status = 20 + static_cast<int>(i);
    }
    _exit(status);
  }

  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    // A synchronous send returns once the peer has taken the message, so the strict alternation of
    // send and receive on both sides keeps the two processes in step.
    EXPECT_EQ(host.send(requests[i]), static_cast<int>(requests[i].size()));
    std::string got;
    std::string want(requests[i].rbegin(), requests[i].rend());
    want += "#" + std::to_string(i);
    EXPECT_EQ(host.receive(got), static_cast<int>(want.size()));
    EXPECT_EQ(got, want);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
