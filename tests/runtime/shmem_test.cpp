// Message channels, the segment layout and the segment calls, with a second
// process on the other side of the mapping.
#include "runtime/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "runtime_test_util.h"
#include "support/error_numbers.h"

using tqtest::AppProcess;
using tqtest::SlotDir;

namespace {

TEST(MessageChannel, PostTakeAndFullHandshake) {
  MESSAGE_CHANNEL ch;
  // An all-zero channel is an empty one: with the full flag at 0, take has nothing to hand over.
  memset(&ch, 0, sizeof ch);
  char buf[MSG_CHANNEL_SIZE];

  // The marker text shows that a take from an empty channel returns false without writing to the
  // caller's buffer.
  strcpy(buf, "untouched");
  EXPECT_FALSE(ch.take(buf));
  EXPECT_STREQ(buf, "untouched");

  EXPECT_TRUE(ch.post("<suspend/>"));
  EXPECT_TRUE(ch.is_full());
  EXPECT_FALSE(ch.post("<resume/>"));  // the reader has not taken the first one
  ASSERT_TRUE(ch.take(buf));
  EXPECT_STREQ(buf, "<suspend/>");
  EXPECT_FALSE(ch.is_full());
  EXPECT_TRUE(ch.post("<resume/>"));

  // The "<resume/>" posted just above is still waiting here, so post would return false; overwrite
  // stores its text whatever the full flag says.
  ch.overwrite("<quit/>");  // replaces a waiting message
  ASSERT_TRUE(ch.take(buf));
  EXPECT_STREQ(buf, "<quit/>");
}

TEST(MessageChannel, LongTextsAreCutAndUnterminatedPeerTextIsBounded) {
  MESSAGE_CHANNEL ch;
  memset(&ch, 0, sizeof ch);
  char buf[MSG_CHANNEL_SIZE];
  // A channel spans 0x400 = 1024 bytes: one for the full flag and one for the closing NUL leave
  // 1022 characters, so 1500 are cut to 1022.
  std::string longtext(1500, 'x');
  ASSERT_TRUE(ch.post(longtext.c_str()));
  ASSERT_TRUE(ch.take(buf));
  EXPECT_EQ(std::string(buf), std::string(1022, 'x'));

  // A peer that fills every byte without a NUL must not make take overrun.
  memset(ch.text, 'y', sizeof ch.text);
  // Setting the flag by hand stands in for the peer's post. The text has no NUL, so take must stop
  // by size and give up the last byte to its own terminator.
  ch.full = 1;
  ASSERT_TRUE(ch.take(buf));
  EXPECT_EQ(strlen(buf), sizeof ch.text - 1);
}

// Each channel sits at its wire offset: a message posted through the record
// appears at that byte offset of the raw segment.
TEST(SharedChannels, ChannelsSitAtTheirWireOffsets) {
  // Eight channels of 0x400 bytes fill exactly 8192, so the array covers the whole record and the
  // last loop can check each byte of it.
  static char raw[8192];
  auto* sc = reinterpret_cast<SHARED_CHANNELS*>(raw);
  sc->clear_channels();
  struct {
    MESSAGE_CHANNEL* ch;
    size_t offset;
  } cases[] = {{&sc->control_in, 0x0000},     {&sc->reserved_1, 0x0400},
               {&sc->reserved_2, 0x0800},     {&sc->graphics_info_out, 0x0C00},
               {&sc->heartbeat_in, 0x1000},   {&sc->status_out, 0x1400},
               {&sc->trickle_up_out, 0x1800}, {&sc->trickle_down_in, 0x1C00}};
  // The flag is the channel's first byte and the text starts right after it, so posting "m" must
  // give 1, 'm', 0 from the offset on.
  for (auto& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_TRUE(c.ch->post("m"));
    EXPECT_EQ(raw[c.offset], 1);
    EXPECT_EQ(raw[c.offset + 1], 'm');
    EXPECT_EQ(raw[c.offset + 2], 0);
  }
  sc->clear_channels();
  for (char b : raw) ASSERT_EQ(b, 0);
}

TEST(MmapFile, AttachRefusesEmptyAndMissingFiles) {
  SlotDir slot;
  std::string empty = slot.file("empty");
  tqtest::write_text(empty, "");
  // Starting from a non-null value proves that a failed attach resets the pointer; a null start
  // would pass even if it were left alone.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(mmap_file_attach(empty.c_str(), &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(mmap_file_attach(slot.file("missing").c_str(), &p), ERR_SHMGET);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(mmap_file_create(slot.file("zero").c_str(), 0, &p), ERR_SHMGET);
}

TEST(MmapFile, CreateExtendsShortFileWithOwnerAndGroupModeOnly) {
  SlotDir slot;
  std::string path = slot.file("seg");
  tqtest::write_text(path, std::string(100, 'a'));
  // The mode passed when opening a file applies only to a new one, so an existing 0666 file ends
  // up 0660 only if create changes the mode itself.
  chmod(path.c_str(), 0666);
  void* p = nullptr;
  ASSERT_EQ(mmap_file_create(path.c_str(), 8192, &p), 0);
  ASSERT_NE(p, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const char* bytes = static_cast<const char*>(p);
  // The old 100 bytes survive and the rest reads as zero: the file is grown, not truncated.
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[99], 'a');
  EXPECT_EQ(bytes[8191], 0);

  void* q = nullptr;
  size_t size = 0;
  ASSERT_EQ(mmap_file_attach(path.c_str(), &q, &size), 0);
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(mmap_file_detach(q, size), 0);
  EXPECT_EQ(mmap_file_detach(p, 8192), 0);
  EXPECT_EQ(mmap_file_destroy(0), 0);
}

// Client and application in two processes, both directions through the file.
TEST(MmapFile, TwoProcessesExchangeMessages) {
  SlotDir slot;
  // The segment file must exist before the child starts, because the child attaches once and does
  // not retry.
  SHARED_CHANNELS* client = tqtest::create_mmap_segment(slot);
  ASSERT_NE(client, nullptr);
  AppProcess app(slot, [] {
    void* p = nullptr;
    // The relative name works because AppProcess changes to the slot directory before running the
    // body.
    ASSERT_EQ(mmap_file_attach("orvex_mmap_file", &p), 0);
    auto* sc = static_cast<SHARED_CHANNELS*>(p);
    char buf[MSG_CHANNEL_SIZE];
    double deadline = dtime() + 10;
    while (!sc->control_in.take(buf) && dtime() < deadline) usleep(1000);
    ASSERT_STREQ(buf, "<suspend/>");
    ASSERT_TRUE(sc->status_out.post("<fraction_done>0.5</fraction_done>"));
  });
  ASSERT_TRUE(client->control_in.post("<suspend/>"));
  EXPECT_EQ(tqtest::take_within(client->status_out, 10), "<fraction_done>0.5</fraction_done>");
  EXPECT_EQ(tqtest::exit_code(app.wait(10)), 0);
  // The child cleared this flag through its own mapping, so seeing it here shows that both sides
  // share the file's memory.
  EXPECT_FALSE(client->control_in.is_full());
}

TEST(SystemVSegment, CreateAttachSizeModeAndDestroy) {
  // The low 16 bits of the process id keep concurrent runs apart: pid 0x1234 gives key 0x54511234.
  key_t key = static_cast<key_t>(0x54510000 | (getpid() & 0xffff));
  // Clears a segment that an earlier run with the same key may have left, whose size or mode would
  // distort the checks.
  shmem_destroy(key);
  void* p = nullptr;
  ASSERT_EQ(shmem_create(key, 8192, 0, &p), 0);
  ASSERT_NE(p, nullptr);
  // Size 0 without IPC_CREAT only looks up an existing segment, here and in the check after the
  // destroy.
  int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);

  void* q = nullptr;
  size_t size = 0;
  ASSERT_EQ(attach_shmem(key, &q, &size), 0);
  EXPECT_EQ(size, 8192u);
  static_cast<SHARED_CHANNELS*>(p)->clear_channels();
  ASSERT_TRUE(static_cast<SHARED_CHANNELS*>(p)->heartbeat_in.post("<heartbeat/>"));
  // Both pointers are separate attachments of one segment, so a post through p shows up through q.
  EXPECT_TRUE(static_cast<SHARED_CHANNELS*>(q)->heartbeat_in.is_full());
  EXPECT_EQ(shmem_print_info(key), 0);
  EXPECT_EQ(shmem_detach(q), 0);
  EXPECT_EQ(shmem_detach(p), 0);
  EXPECT_EQ(shmem_destroy(key), 0);
  EXPECT_LT(shmget(key, 0, 0), 0);
  // Gone already: still fine; attaching fails.
  EXPECT_EQ(shmem_destroy(key), 0);
  EXPECT_EQ(attach_shmem(key, &q), ERR_SHMGET);
  EXPECT_EQ(shmem_print_info(key), ERR_SHMGET);
}

}  // namespace
