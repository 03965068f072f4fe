// The shared base disk cache without QEMU: the image identity, one
// conversion for concurrent first starts, a conversion killed midway, and
// the size bound's least-recently-used eviction that spares bases in use.
// The conversion is a stand-in that copies the image.
#include "vm/qemu/qemu_base_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "common/stderr_capture.h"

namespace {

using qemu::BASE_CACHE;
using tq_test::read_file;
using tq_test::write_file;

// Stores `v` lowest byte first, so 512 (0x200) becomes the bytes 00 02 00 00. The string must
// already reach `at + 4`, since nothing here grows it.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A VDI-shaped file: header, a block map of `blocks` entries at 512, data.
std::string vdi_bytes(uint32_t blocks, size_t data_bytes) {
  // Sized in full before any put32(). For 64 blocks and 4096 data bytes it is 512 + 256 + 4096 =
  // 4864 bytes, with the map at 512 and the data at 768.
  std::string s(512 + blocks * 4 + data_bytes, '\0');
  put32(s, 0x40, 0xbeda107f);
  put32(s, 0x154, 512);
  put32(s, 0x158, 512 + blocks * 4);
  put32(s, 0x180, blocks);
  for (uint32_t b = 0; b < blocks; b++) put32(s, 512 + b * 4, b);
  // A repeating non-zero pattern, so that a copy with missing or zeroed data does not compare
  // equal.
  for (size_t i = 0; i < data_bytes; i++) s[512 + blocks * 4 + i] = static_cast<char>(i * 7);
  return s;
}

// Sets the access and modification times to the whole second `t`, with zero nanoseconds, so two
// files given the same `t` cannot differ by a fraction.
void set_mtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// A directory that cannot be opened gives an empty list, which lets a test count files before the
// cache has made its directory. Names come in no fixed order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

int count_suffix(const std::string& dir, const std::string& suffix) {
  int n = 0;
  for (const std::string& name : names_in(dir)) {
    // The length is compared first because the subtraction is unsigned: a name shorter than the
    // suffix would wrap round and make compare() throw.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      n++;
  }
  return n;
}

// Copies the image; appends a line to `count_file` per conversion started.
BASE_CACHE::CONVERTER copying(const std::string& count_file, int delay_ms = 0) {
  // Both parameters are captured by value, as the converter is called long after copying() has
  // returned.
  return
      [count_file, delay_ms](const std::string& image, const std::string& out, std::string& why) {
        // Appending lets several processes count in one file without overwriting each other. The
        // line is written before the copy starts, so a conversion that is killed later still
        // counts.
        int fd = open(count_file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd >= 0) {
          if (write(fd, "x\n", 2) != 2) why = "count";
          close(fd);
        }
        std::string bytes = read_file(image);
        // Half now, the rest after the delay: a reader of a half base would see it.
        write_file(out, bytes.substr(0, bytes.size() / 2));
        if (delay_ms) usleep(delay_ms * 1000);
        // Passes the whole image again rather than the missing half, so the finished output does
        // not depend on what the first write left.
        if (!write_file(out, bytes)) {
          why = "cannot write";
          return false;
        }
        return true;
      };
}

// Each case takes the identity of a file, changes one property and expects another identity. The
// other properties are held still, so a part that dropped out of the key would fail the case that
// covers it.
TEST(ImageIdentity, ChangesWithSizeTimeHeaderOrMapAndNotOtherwise) {
  tq_test::ScratchDir dir("base_id");
  ASSERT_TRUE(dir.ok());
  const std::string vdi = vdi_bytes(64, 4096);
  // Three MiB, so that the first and the last MiB do not overlap and each raw case touches just
  // one of them.
  std::string big_raw(3 << 20, 'r');
  struct Case {
    const char* name;
    std::string original;
    size_t at;  // byte changed, or npos for the time alone
    bool appended;
  } cases[] = {
      {"VDI header byte (its UUID)", vdi, 0x188, false},
      {"VDI block map entry", vdi, 512 + 10 * 4, false},
      {"VDI modification time alone", vdi, std::string::npos, false},
      {"VDI one byte longer", vdi, std::string::npos, true},
      {"raw image, first MiB", big_raw, 100, false},
      {"raw image, last MiB", big_raw, big_raw.size() - 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("img");
    ASSERT_TRUE(write_file(path, c.original));
    // Pins the time, because writing the file sets it to the present and would change the identity
    // by itself.
    set_mtime(path, 1000000);
    std::string why;
    std::string before = qemu::image_identity(path, why);
    ASSERT_EQ(before.size(), 32u) << why;
    // Read again unchanged: the same key.
    EXPECT_EQ(qemu::image_identity(path, why), before);
    std::string changed = c.original;
    if (c.appended) changed += 'z';
    // XOR with a non-zero value changes the byte whatever it held before.
    if (c.at != std::string::npos) changed[c.at] ^= 0x5a;
    ASSERT_TRUE(write_file(path, changed));
    // Only the case that changes neither a byte nor the length moves the time, by one second. The
    // appended case keeps the old time, so its length has to make the difference.
    set_mtime(path, c.at == std::string::npos && !c.appended ? 1000001 : 1000000);
    EXPECT_NE(qemu::image_identity(path, why), before);
  }
  std::string why;
  // A file that cannot be read yields an empty identity and a reason, not a key that a base could
  // be stored under.
  EXPECT_EQ(qemu::image_identity(dir.file("absent"), why), "");
  EXPECT_FALSE(why.empty());
}

// Four processes ask for the same missing base at once. They share nothing but the directory, as
// each child builds its own BASE_CACHE, so the agreement on who converts has to work across
// processes.
TEST(BaseCache, ConcurrentFirstStartsConvertOnceAndNeverSeeHalfABase) {
  tq_test::ScratchDir dir("base_conc");
  ASSERT_TRUE(dir.ok());
  std::string image = dir.file("vm_image.vdi");
  const std::string bytes = vdi_bytes(256, 1 << 20);
  ASSERT_TRUE(write_file(image, bytes));
  std::string cache_dir = dir.file("bases");
  std::string count = dir.file("conversions");
  tq_test::StderrCapture quiet;
  const int n = 4;
  std::vector<pid_t> kids;
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      // The 300 ms pause holds the first conversion open at its half-written stage while the other
      // children arrive.
      BASE_CACHE cache(cache_dir, UINT64_MAX, copying(count, 300));
      std::string why, base, key;
      unique_fd use;
      bool ok = cache.usable(why) && cache.acquire(image, base, key, use, why);
      // What a slot then reads must be the whole image.
      _exit(ok && read_file(base) == bytes ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // Every child is reaped before the files are counted, so no conversion can still be running when
  // the checks below read the directory.
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One line means one conversion: three of the four children got the base without making it.
  EXPECT_EQ(read_file(count), "x\n");
  EXPECT_EQ(count_suffix(cache_dir, ".qcow2"), 1);
  EXPECT_EQ(count_suffix(cache_dir, ".part"), 0);
  struct stat st;
  ASSERT_EQ(stat(cache_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& name : names_in(cache_dir)) {
    ASSERT_EQ(stat((cache_dir + "/" + name).c_str(), &st), 0);
    // A finished base is read-only even for its owner, since several VMs may read it. The other
    // files in the directory stay writable for the owner alone.
    bool base = name.size() > 6 && name.compare(name.size() - 6, 6, ".qcow2") == 0;
    EXPECT_EQ(st.st_mode & 0777, base ? 0400u : 0600u) << name;
  }
}

// The child is killed while its converter sleeps, which leaves a partial file behind. A second
// cache on the same directory must not take that file for a base: it converts anew, removes the
// remainder and logs that it did.
TEST(BaseCache, AConversionKilledMidwayIsDoneAgainAndItsRestRemoved) {
  tq_test::ScratchDir dir("base_kill");
  ASSERT_TRUE(dir.ok());
  std::string image = dir.file("vm_image.vdi");
  const std::string bytes = vdi_bytes(64, 1 << 20);
  ASSERT_TRUE(write_file(image, bytes));
  std::string cache_dir = dir.file("bases");
  std::string count = dir.file("conversions");
  tq_test::StderrCapture log;
  pid_t pid = fork();
  if (pid == 0) {
    // A delay of 60 seconds far exceeds the 5 seconds (500 polls of 10 ms) that the parent waits
    // for the partial file, so the kill lands inside the conversion.
    BASE_CACHE cache(cache_dir, UINT64_MAX, copying(count, 60 * 1000));
    std::string why, base, key;
    unique_fd use;
    cache.usable(why);
    cache.acquire(image, base, key, use, why);
    _exit(0);
  }
  // Killed once half of the base is written.
  for (int i = 0; i < 500 && count_suffix(cache_dir, ".part") == 0; i++) usleep(10 * 1000);
  ASSERT_EQ(count_suffix(cache_dir, ".part"), 1);
  kill(pid, SIGKILL);
  // Waiting until the child is gone ensures that its descriptors, and any lock held through them,
  // are closed before the next acquire().
  waitpid(pid, nullptr, 0);

  BASE_CACHE cache(cache_dir, UINT64_MAX, copying(count));
  std::string why, base, key;
  unique_fd use;
  ASSERT_TRUE(cache.usable(why) && cache.acquire(image, base, key, use, why)) << why;
  EXPECT_EQ(read_file(base), bytes);
  // The first line is from the killed conversion, the second from the one that replaced it.
  EXPECT_EQ(read_file(count), "x\nx\n");
  EXPECT_EQ(count_suffix(cache_dir, ".part"), 0);
  EXPECT_EQ(count_suffix(cache_dir, ".qcow2"), 1);
  EXPECT_NE(log.text().find("Removing the unfinished base disk"), std::string::npos);
}

// The replacement has the same path, size and modification time, and only one header byte differs.
// `use1` stays open throughout, as for a VM still running on the old base, whose content must not
// change.
TEST(BaseCache, ANewImageUnderTheOldNameGetsABaseOfItsOwn) {
  tq_test::ScratchDir dir("base_new");
  ASSERT_TRUE(dir.ok());
  std::string image = dir.file("vm_image.vdi");
  std::string old_bytes = vdi_bytes(16, 1000), new_bytes = old_bytes;
  new_bytes[0x188] = 1;  // another image UUID, same size
  ASSERT_TRUE(write_file(image, old_bytes));
  set_mtime(image, 5000);
  tq_test::StderrCapture quiet;
  BASE_CACHE cache(dir.file("bases"), UINT64_MAX, copying(dir.file("n")));
  std::string why, base1, base2, key1, key2;
  unique_fd use1, use2;
  ASSERT_TRUE(cache.usable(why) && cache.acquire(image, base1, key1, use1, why)) << why;
  ASSERT_TRUE(write_file(image, new_bytes));
  set_mtime(image, 5000);
  ASSERT_TRUE(cache.acquire(image, base2, key2, use2, why)) << why;
  EXPECT_NE(base1, base2);
  EXPECT_EQ(read_file(base1), old_bytes);
  EXPECT_EQ(read_file(base2), new_bytes);
}

// Bases of 1 MiB each, made oldest first; the bound holds two.
TEST(BaseCache, TheBoundEvictsTheLeastRecentlyUsedBasesNoOneHolds) {
  tq_test::ScratchDir dir("base_lru");
  ASSERT_TRUE(dir.ok());
  std::string cache_dir = dir.file("bases");
  tq_test::StderrCapture log;
  // Without an effective bound nothing is evicted during the set-up, so all four bases exist when
  // trim() is first called.
  BASE_CACHE roomy(cache_dir, UINT64_MAX, copying(dir.file("n")));
  std::string why;
  ASSERT_TRUE(roomy.usable(why));
  std::vector<std::string> keys, bases;
  std::vector<unique_fd> uses(4);
  for (int i = 0; i < 4; i++) {
    std::string image = dir.file("img" + std::to_string(i));
    std::string bytes = vdi_bytes(8, 1 << 20);
    // One header byte gives each image an identity, and so a base, of its own.
    bytes[0x188] = static_cast<char>(i);
    ASSERT_TRUE(write_file(image, bytes));
    std::string base, key;
    ASSERT_TRUE(roomy.acquire(image, base, key, uses[i], why)) << why;
    keys.push_back(key);
    bases.push_back(base);
    // Use times a second apart: 0 is the least recently used.
    struct timespec ts[2] = {{1000 + i, 0}, {1000 + i, 0}};
    // The time of the file at use_path() ranks the bases by last use. It is set after acquire(),
    // so the order does not depend on how fast the loop runs.
    utimensat(AT_FDCWD, roomy.use_path(key).c_str(), ts, 0);
  }
  // 0 is still held (its VM runs); 1, 2 and 3 are not.
  for (int i = 1; i < 4; i++) uses[i].reset();
  // A base is 512 + 32 + 1048576 = 1049120 bytes. Two make 2098240 and fit the bound of 2301952,
  // while three make 3147360 and do not.
  BASE_CACHE bounded(cache_dir, (2 << 20) + (200 << 10), copying(dir.file("n")));
  // The argument is the key to keep whatever its age. Base 0 is the oldest but held, so it is
  // passed over; removing 1 leaves three bases, still too many, and removing 2 leaves 0 and 3,
  // which fit.
  bounded.trim(keys[3]);
  EXPECT_EQ(access(bases[0].c_str(), F_OK), 0) << "a base in use was evicted";
  EXPECT_NE(access(bases[1].c_str(), F_OK), 0) << "the least recently used free base stayed";
  EXPECT_NE(access(bases[2].c_str(), F_OK), 0);
  EXPECT_EQ(access(bases[3].c_str(), F_OK), 0) << "the base to keep was evicted";
  // The use file goes together with its base.
  EXPECT_NE(access(bounded.use_path(keys[1]).c_str(), F_OK), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("is in use and stays"), std::string::npos) << text;

  // Alone above the bound and in use: it stays, and the log says so.
  BASE_CACHE tiny(cache_dir, 1024, copying(dir.file("n")));
  // Neither remaining base may go, 0 because it is held and 3 because it is the key to keep, so
  // the bound gives way.
  tiny.trim(keys[3]);
  EXPECT_EQ(access(bases[0].c_str(), F_OK), 0);
  EXPECT_EQ(access(bases[3].c_str(), F_OK), 0);
  EXPECT_NE(log.text().find("stays above its bound"), std::string::npos);

  // Once its VM has ended, the old base goes.
  uses[0].reset();
  tiny.trim(keys[3]);
  EXPECT_NE(access(bases[0].c_str(), F_OK), 0);
  unique_fd again;
  // hold() takes a base that is already there and fails for an evicted one; it is given no image
  // to convert from.
  EXPECT_FALSE(tiny.hold(keys[0], again));
  EXPECT_TRUE(tiny.hold(keys[3], again));
}

// A path below a regular file cannot be created, and a symbolic link is refused even though its
// target is accepted under its own name. A relative path is refused too. An existing directory
// with wider permissions is accepted, but usable() must narrow it to 0700, which the end of the
// test checks.
TEST(BaseCache, ADirectoryThatCannotBeMadeOrIsNotPrivateIsNotUsed) {
  tq_test::ScratchDir dir("base_unusable");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(write_file(dir.file("file"), "x"));
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(symlink(dir.file("open").c_str(), dir.file("link").c_str()), 0);
  struct Case {
    std::string dir;
    bool usable;
  } cases[] = {
      {dir.file("file") + "/bases", false},
      {dir.file("link"), false},
      {"relative/bases", false},
      {dir.file("open"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    BASE_CACHE cache(c.dir, UINT64_MAX, copying(dir.file("n")));
    std::string why;
    EXPECT_EQ(cache.usable(why), c.usable) << why;
    if (!c.usable) {
      EXPECT_FALSE(why.empty());
    }
  }
  struct stat st;
  ASSERT_EQ(stat(dir.file("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a usable cache was left open to others";
}

}  // namespace
