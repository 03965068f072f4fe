// The guest kit (guest/) run on the host: the tanquil-guest commands a
// project's program calls, under the test guest's busybox sh and under dash
// (a Debian image's /bin/sh), on a scratch shared folder; the agent's choice
// of shared folder, with stand-ins for mount, ip and modprobe over a made-up
// /sys; the agent's init data and program; and the package's install step.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "floppy/floppyio.h"
#include "guest/busybox.h"

namespace {

constexpr auto& read_all = tq_test::read_file;
using tq_test::write_file;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string last_line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

struct Shell {
  std::string name, command;
};

class Kit : public ::testing::Test {
 protected:
  tq_test::ScratchDir dir{"kit"};
  std::string share, out;
  std::vector<Shell> shells;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    share = dir.file("shared");
    out = dir.file("out.txt");
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    if (access("/bin/dash", X_OK) == 0) shells.push_back({"dash", "/bin/dash"});
    std::string why, bb = tq_guest_test::busybox(why);
    if (!bb.empty()) shells.push_back({"busybox", "'" + bb + "' sh"});
    if (shells.empty()) GTEST_SKIP() << "neither dash nor the guest's busybox: " << why;
  }

  void clear_share() {
    tq_test::remove_tree(share);
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
  }

  // Runs `tanquil-guest ARGS` (shell words, redirections allowed) in the
  // scratch folder, with the stand-ins in bin/ first on PATH; its output in
  // out.txt. Gives the exit status.
  int kit(const Shell& sh, const std::string& args, const std::string& env = "") {
    std::string cmd = "cd '" + dir.path() + "' && env PATH='" + dir.file("bin") +
                      ":/usr/sbin:/usr/bin:/sbin:/bin' TQ_CONF=/nonexistent TQ_SHARE='" + share +
                      "' TQ_LIB='" + TQ_SOURCE_DIR + "/guest/lib.sh' " + env + " " + sh.command +
                      " '" + TQ_SOURCE_DIR + "/guest/tanquil-guest' " + args + " >'" + out +
                      "' 2>&1";
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  void stub(const std::string& name, const std::string& body) {
    std::string path = dir.file("bin/" + name);
    ASSERT_TRUE(write_file(path, "#!/bin/sh\n" + body));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  bool temp_files_left() {
    return system(("test -n \"$(find '" + share + "' -name '.tq-tmp*')\"").c_str()) == 0;
  }
};

TEST_F(Kit, TheHelpersWriteEachTriggerFileWhole) {
  write_file(dir.file("input.txt"), "<result>42</result>\n");
  write_file(dir.file("conf"), "TQ_COMPLETION_FILE=end.txt\n");
  struct Case {
    const char* args;
    int status;
    const char* file;     // in the shared folder; nullptr: none is written
    const char* content;  // of that file
    const char* env = "";
  };
  const Case cases[] = {
      {"fraction 0.42", 0, "fraction_done", "0.42\n"},
      {"fraction 1 progress.txt", 0, "progress.txt", "1\n"},
      {"complete 3 1 'work unit finished'", 0, "done.txt", "3\n1\nwork unit finished\n"},
      {"complete 0", 0, "done.txt", "0\n0\n"},
      {"complete -1 0", 0, "done.txt", "-1\n0\n"},
      {"temporary-exit 3600 0 'Back later'", 0, "later.txt", "3600\n0\nBack later\n"},
      {"trickle sub/trickle_up <input.txt", 0, "sub/trickle_up", "<result>42</result>\n"},
      {"trickle trickle_up input.txt", 0, "trickle_up", "<result>42</result>\n"},
      {"upload result_1.dat input.txt", 0, "result_1.dat", "<result>42</result>\n"},
      // The job's names come from the settings file.
      {"complete 5", 0, "end.txt", "5\n0\n", "TQ_CONF=conf"},
      {"fraction 0.5", 0, "progress.txt", "0.5\n", "TQ_FRACTION_FILE=progress.txt"},
      // Refused: nothing is written.
      {"fraction abc", 1, nullptr, nullptr},
      {"fraction 1.2.3", 1, nullptr, nullptr},
      {"complete done", 1, nullptr, nullptr},
      {"temporary-exit ''", 1, nullptr, nullptr},
      {"complete", 2, nullptr, nullptr},
      {"upload only-a-name", 2, nullptr, nullptr},
      {"upload result.dat missing.txt", 1, nullptr, nullptr},
      {"trickle ../outside input.txt", 1, nullptr, nullptr},
      {"trickle /abs input.txt", 1, nullptr, nullptr},
      {"upload a/../../b input.txt", 1, nullptr, nullptr},
      {"no-such-command", 2, nullptr, nullptr},
  };
  for (const Shell& sh : shells) {
    for (const Case& c : cases) {
      SCOPED_TRACE(sh.name + ": " + c.args);
      clear_share();
      EXPECT_EQ(kit(sh, c.args, c.env), c.status) << read_all(out);
      if (c.file) {
        EXPECT_EQ(read_all(share + "/" + c.file), c.content);
      }
      std::string listing = "find '" + share + "' -mindepth 1 -not -type d | wc -l";
      FILE* p = popen(listing.c_str(), "r");
      int n = -1;
      ASSERT_EQ(fscanf(p, "%d", &n), 1);
      pclose(p);
      EXPECT_EQ(n, c.file ? 1 : 0) << "files in the share";
      EXPECT_FALSE(exists(dir.file("outside")));
      EXPECT_FALSE(exists(dir.file("b")));
      EXPECT_FALSE(temp_files_left());
    }
  }
}

// A file the host polls is replaced, never rewritten in place: while one
// upload after the other replaces a 2 MB file, every look at it sees all of it.
TEST_F(Kit, AReplacedFileIsNeverSeenHalfWritten) {
  const size_t size = 2 << 20;
  write_file(dir.file("big.dat"), std::string(size, 'x'));
  std::string loop =
      "cd '" + dir.path() + "' && for i in 1 2 3 4 5 6 7 8 9 10 11 12; do TQ_SHARE='" + share +
      "' TQ_LIB='" + TQ_SOURCE_DIR + "/guest/lib.sh' " + shells.front().command + " '" +
      TQ_SOURCE_DIR + "/guest/tanquil-guest' upload big.dat big.dat || exit 1; done; touch end";
  std::thread writer([&] { EXPECT_EQ(system(loop.c_str()), 0); });
  std::string target = share + "/big.dat";
  int looks = 0, partial = 0;
  while (!exists(dir.file("end"))) {
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
      looks++;
      if (static_cast<size_t>(st.st_size) != size) partial++;
    }
  }
  writer.join();
  EXPECT_GT(looks, 0);
  EXPECT_EQ(partial, 0) << "of " << looks << " looks";
}

// Each trickle file is one message that the host deletes once sent: a new
// one waits for the previous one, and replaces it only after the wait.
TEST_F(Kit, ATrickleWaitsUntilThePreviousOneIsTaken) {
  const Shell& sh = shells.front();
  std::string t = share + "/trickle_up";
  write_file(t, "first");
  write_file(dir.file("second"), "second");
  std::thread helper([&] { EXPECT_EQ(kit(sh, "trickle trickle_up second"), 0) << read_all(out); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(read_all(t), "first");
  unlink(t.c_str());
  helper.join();
  EXPECT_EQ(read_all(t), "second");

  // Never taken: replaced after the wait, with a line that says so.
  write_file(dir.file("third"), "third");
  EXPECT_EQ(kit(sh, "trickle trickle_up third", "TQ_TRICKLE_WAIT=1"), 0);
  EXPECT_EQ(read_all(t), "third");
  EXPECT_NE(read_all(out).find("the previous one was not taken"), std::string::npos)
      << read_all(out);
}

// Which shared folder the agent mounts, from what the VM offers: the Guest
// Additions' device, a virtio-net card (the share's card under QEMU with
// smbd), a 9p device. mount, ip, modprobe and sleep are stand-ins that log
// their arguments; mount succeeds for the types in MOUNT_OK. Run under dash,
// which takes commands from PATH (the guest's busybox prefers its own).
TEST_F(Kit, TheShareIsVboxsfThenCifsOnTheShareCardThen9p) {
  Shell dash;
  for (const Shell& sh : shells)
    if (sh.name == "dash") dash = sh;
  if (dash.command.empty()) GTEST_SKIP() << "no dash";
  std::string calls = dir.file("calls.txt");
  stub("mount",
       "echo \"mount $*\" >>'" + calls +
           "'\ncase \" $MOUNT_OK \" in *\" $2 \"*) exit 0 ;; esac\necho refused >&2\nexit 32\n");
  stub("ip", "echo \"ip $*\" >>'" + calls + "'\n");
  stub("modprobe", "exit 0\n");
  stub("sleep", "exit 0\n");
  struct Case {
    const char* name;
    bool additions, share_card, ninep;
    const char* mount_ok;
    const char* mounted;  // already in /proc/mounts
    int status;
    const char* kind;
    std::vector<std::string> mounts;  // the mount calls' types, in order
  };
  const Case cases[] = {
      {"VirtualBox", true, true, true, "vboxsf cifs 9p", "", 0, "vboxsf", {"vboxsf"}},
      {"additions' device without a share",
       true,
       true,
       false,
       "cifs",
       "",
       0,
       "cifs",
       {"vboxsf", "cifs"}},
      {"QEMU with smbd", false, true, true, "cifs 9p", "", 0, "cifs", {"cifs"}},
      {"QEMU without smbd", false, false, true, "cifs 9p", "", 0, "9p", {"9p"}},
      {"smbd does not answer",
       false,
       true,
       true,
       "9p",
       "",
       0,
       "9p",
       {"cifs", "cifs", "cifs", "9p"}},
      {"no shared folder", false, false, false, "vboxsf cifs 9p", "", 1, "", {}},
      {"mounted already", false, true, true, "", "cifs", 0, "cifs", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = dir.file("root");
    tq_test::remove_tree(root);
    unlink(calls.c_str());
    ASSERT_EQ(system(("mkdir -p '" + root + "/proc' '" + root + "/dev' '" + root +
                      "/sys/class/net' '" + root + "/sys/bus/virtio/drivers/9pnet_virtio' '" +
                      root + "/drivers/e1000' '" + root + "/drivers/virtio_net'")
                         .c_str()),
              0);
    write_file(
        root + "/proc/mounts",
        std::string("sysfs /sys sysfs rw 0 0\n") +
            (*c.mounted ? "//10.0.3.4/shared " + share + " " + c.mounted + " rw 0 0\n" : ""));
    // The job's card is always there; it is never the share's.
    std::vector<std::pair<std::string, std::string>> cards = {{"eth0", "e1000"}};
    if (c.share_card) cards.push_back({"eth1", "virtio_net"});
    for (const auto& card : cards) {
      std::string d = root + "/sys/class/net/" + card.first + "/device";
      ASSERT_EQ(system(("mkdir -p '" + d + "' && ln -s '" + root + "/drivers/" + card.second +
                        "' '" + d + "/driver'")
                           .c_str()),
                0);
    }
    if (c.additions) write_file(root + "/dev/vboxguest", "");
    if (c.ninep) {
      ASSERT_EQ(mkdir((root + "/sys/bus/virtio/drivers/9pnet_virtio/virtio0").c_str(), 0755), 0);
    }

    int status = kit(dash, "mount",
                     "TQ_ROOT='" + root + "' TQ_CIFS_TRIES=3 TMPDIR='" + dir.path() +
                         "' MOUNT_OK='" + c.mount_ok + "'");
    EXPECT_EQ(status, c.status) << read_all(out);
    if (!status) {
      EXPECT_EQ(last_line(read_all(out)), c.kind) << read_all(out);
    }
    std::string log = read_all(calls);
    std::vector<std::string> types;
    for (size_t at = log.find("mount -t "); at != std::string::npos;
         at = log.find("mount -t ", at + 1)) {
      size_t from = at + 9;
      types.push_back(log.substr(from, log.find(' ', from) - from));
    }
    EXPECT_EQ(types, c.mounts) << log;
    if (c.share_card && !c.additions && !*c.mounted) {
      EXPECT_NE(log.find("ip addr add 10.0.3.15/24 dev eth1"), std::string::npos) << log;
      EXPECT_NE(log.find("mount -t cifs //10.0.3.4/shared " + share), std::string::npos) << log;
    }
    if (c.ninep && std::string(c.kind) == "9p") {
      EXPECT_NE(log.find("mount -t 9p -o trans=virtio,version=9p2000.L"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("dev eth0"), std::string::npos) << "the job's card was touched:\n" << log;
  }
}

// The agent takes the init data from the floppy channel, runs the program in
// the shared folder with the settings in its environment, and makes the exit
// status of a program that said nothing the completion file.
TEST_F(Kit, TheAgentTakesTheInitDataAndRunsTheProgram) {
  std::string root = dir.file("root");
  ASSERT_EQ(system(("mkdir -p '" + root + "/proc' '" + root + "/sys/class/net'").c_str()), 0);
  write_file(root + "/proc/mounts", "shared " + share + " 9p rw 0 0\n");
  write_file(dir.file("prog"),
             "#!/bin/sh\necho \"$(pwd) $TQ_SHARE_KIND $(cat \"$TQ_INIT_DATA\")\" >ran.txt\n"
             "[ -n \"$1\" ] && tanquil-guest temporary-exit 60\nexit 3\n");
  chmod(dir.file("prog").c_str(), 0755);
  // The agent's program calls tanquil-guest by name.
  stub("tanquil-guest", "TQ_LIB='" + std::string(TQ_SOURCE_DIR) + "/guest/lib.sh' exec /bin/sh '" +
                            TQ_SOURCE_DIR + "/guest/tanquil-guest' \"$@\"\n");
  struct Case {
    const char* name;
    const char* program;
    const char* done;  // the completion file afterwards; nullptr: none
  };
  const Case cases[] = {{"a program that said nothing", "prog", "3\n0\n"},
                        {"a program that asked for a restart", "prog later", nullptr}};
  for (const Shell& sh : shells) {
    for (const Case& c : cases) {
      SCOPED_TRACE(sh.name + ": " + c.name);
      clear_share();
      std::string floppy = dir.file("floppy.img");
      unlink(floppy.c_str());
      FloppyIONS::FloppyIO host(floppy.c_str());
      ASSERT_TRUE(host.ready());
      ASSERT_EQ(host.send("ORVEX_HOSTID=7\n"), 15);
      EXPECT_EQ(kit(sh, "agent",
                    "TQ_ROOT='" + root + "' TQ_FLOPPY='" + floppy + "' TQ_INIT_DATA='" +
                        dir.file("run/init_data") + "' TQ_FLOPPY_WAIT=2 TQ_PROGRAM='" +
                        dir.file(c.program) + "'"),
                0)
          << read_all(out);
      EXPECT_EQ(read_all(share + "/ran.txt"), share + " 9p ORVEX_HOSTID=7\n") << read_all(out);
      EXPECT_EQ(read_all(floppy).at(28670), 0) << "the message was not marked taken";
      if (c.done) {
        EXPECT_EQ(read_all(share + "/done.txt"), c.done);
      } else {
        EXPECT_FALSE(exists(share + "/done.txt"));
      }
    }
  }
}

// The package the build makes: the files a job image needs, and an install
// step that enables the service through systemd where there is one and
// through the init script where there is not.
TEST_F(Kit, ThePackageInstallsTheAgentAndEnablesItsService) {
  std::string deb = dir.file("deb");
  ASSERT_EQ(system(("sh '" + std::string(TQ_SOURCE_DIR) + "/guest/build-deb.sh' '" + deb +
                    "' 1.2.3 >/dev/null")
                       .c_str()),
            0);
  std::string pkg = deb + "/tanquil-guest_1.2.3_all.deb";
  std::string x = dir.file("x");
  ASSERT_EQ(system(("dpkg-deb -R '" + pkg + "' '" + x + "'").c_str()), 0);
  for (const char* f :
       {"usr/bin/tanquil-guest", "usr/lib/tanquil-guest/lib.sh", "etc/tanquil-guest.conf",
        "etc/init.d/tanquil-guest", "lib/systemd/system/tanquil-guest.service"}) {
    EXPECT_TRUE(exists(x + "/" + f)) << f;
  }
  EXPECT_EQ(read_all(x + "/usr/lib/tanquil-guest/lib.sh"),
            read_all(std::string(TQ_SOURCE_DIR) + "/guest/lib.sh"));
  EXPECT_NE(read_all(x + "/DEBIAN/control").find("Version: 1.2.3\n"), std::string::npos);
  EXPECT_NE(read_all(x + "/lib/systemd/system/tanquil-guest.service")
                .find("ExecStart=/usr/bin/tanquil-guest agent"),
            std::string::npos);

  struct Case {
    const char* name;
    const char* present;  // the stand-in the image has
    const char* call;
  };
  const Case cases[] = {{"systemd", "systemctl", "systemctl enable tanquil-guest.service"},
                        {"sysvinit", "update-rc.d", "update-rc.d tanquil-guest defaults"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq_test::remove_tree(dir.file("bin"));
    mkdir(dir.file("bin").c_str(), 0755);
    stub(c.present, "echo \"" + std::string(c.present) + " $*\" >>'" + dir.file("calls") + "'\n");
    unlink(dir.file("calls").c_str());
    // Only the stand-ins and the basic tools: the host's own systemctl or
    // update-rc.d must not be found.
    ASSERT_EQ(mkdir(dir.file("tools").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(system(("ln -sf /bin/sh '" + dir.file("tools/sh") + "'").c_str()), 0);
    std::string cmd = "env PATH='" + dir.file("bin") + ":" + dir.file("tools") + "' /bin/sh '" + x +
                      "/DEBIAN/postinst' configure";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_all(dir.file("calls")), std::string(c.call) + "\n");
  }
}

}  // namespace
