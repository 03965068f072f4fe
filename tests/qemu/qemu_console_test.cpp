// What the remote desktop shows under QEMU: with the remote desktop enabled
// the VM has a display, and the test guest's console is on it. The test runs
// QEMU with the command line the backend wrote (the backend would hold the
// one QMP connection QEMU serves), takes a screenshot through QMP and looks
// for rows of text in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qemu/qemu_fixture.h"
#include "vm/qemu/qemu_vm.h"
#include "vm/qemu/qmp_client.h"

namespace {

using qemutest::read_all;

// A binary PPM (P6, 8 bits a channel), as QMP's screendump writes it.
struct Image {
  int width = 0, height = 0;
  std::string rgb;  // width * height * 3 bytes
};

bool read_ppm(const std::string& data, Image& img) {
  size_t at = 0;
  std::vector<long> fields;
  if (data.compare(0, 2, "P6") != 0) return false;
  at = 2;
  while (fields.size() < 3 && at < data.size()) {
    while (at < data.size() && isspace(static_cast<unsigned char>(data[at]))) at++;
    if (at < data.size() && data[at] == '#') {
      at = data.find('\n', at);
      continue;
    }
    size_t end = at;
    while (end < data.size() && isdigit(static_cast<unsigned char>(data[end]))) end++;
    if (end == at) return false;
    fields.push_back(strtol(data.substr(at, end - at).c_str(), nullptr, 10));
    at = end;
  }
  if (fields.size() != 3 || fields[2] != 255) return false;
  at++;  // the one blank after the header
  img.width = static_cast<int>(fields[0]);
  img.height = static_cast<int>(fields[1]);
  size_t size = static_cast<size_t>(img.width) * img.height * 3;
  if (data.size() < at + size) return false;
  img.rgb = data.substr(at, size);
  return true;
}

// The rows of text on a screen: bands of 16 pixel lines (the VGA text
// font's height) in which at least `min_pixels` pixels differ from the
// background (the most common colour). Gives the bands' indexes.
std::vector<int> text_rows(const Image& img, int min_pixels) {
  std::map<std::string, long> count;
  for (size_t p = 0; p + 3 <= img.rgb.size(); p += 3) count[img.rgb.substr(p, 3)]++;
  std::string background;
  long most = -1;
  for (const auto& c : count) {
    if (c.second > most) {
      most = c.second;
      background = c.first;
    }
  }
  std::vector<int> rows;
  for (int band = 0; band * 16 < img.height; band++) {
    int fg = 0;
    for (int y = band * 16; y < std::min(img.height, band * 16 + 16); y++) {
      for (int x = 0; x < img.width; x++) {
        if (img.rgb.compare((static_cast<size_t>(y) * img.width + x) * 3, 3, background) != 0) fg++;
      }
    }
    if (fg >= min_pixels) rows.push_back(band);
  }
  return rows;
}

class QemuConsoleTest : public qemutest::QemuTest {};

TEST_F(QemuConsoleTest, TheRemoteDesktopShowsTheGuestsConsole) {
  steps("0 log the work unit runs\n0 counter counter.txt\n");
  qemu::QEMU_VM vm;
  configure(vm);
  vm.job.enable_network = false;  // no relay to run beside QEMU
  vm.job.enable_floppyio = false;
  vm.job.enable_remotedesktop = true;
  ASSERT_EQ(vm.initialize(), 0);
  ASSERT_EQ(vm.create_vm(), 0);
  nlohmann::json cfg = nlohmann::json::parse(read_all(vm.config_path()));
  std::vector<std::string> argv = cfg["argv"].get<std::vector<std::string>>();
  ASSERT_FALSE(argv.empty());
  // smbd's configuration is written at each start, not at the creation.
  if (cfg.value("share", "") == "smb") {
    ASSERT_EQ(vm.prepare_smb_rundir(cfg), 0);
  }

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    FILE* log = freopen((vm.log_path()).c_str(), "a", stderr);
    (void)log;
    execv(args[0], args.data());
    _exit(127);
  }
  qemu::QMP_CLIENT qmp;
  double end = qemutest::now() + 10;
  while (qmp.connect(vm.qmp_socket_path(), 1) != 0 && qemutest::now() < end) usleep(100000);
  ASSERT_TRUE(qmp.is_connected()) << read_all(vm.log_path());
  // The guest has printed its start-up lines once its work unit's clock runs.
  end = qemutest::now() + 90;
  while (counter() < 2 && qemutest::now() < end) usleep(200000);
  ASSERT_GE(counter(), 2) << read_all(vm.serial_path());

  // The screen as a person would see it (PNG), and the same, standing
  // still, for the check (PPM).
  ASSERT_EQ(qmp.execute("stop", 10), 0);
  std::string png = slot.file("console.png"), ppm = slot.file("console.ppm");
  nlohmann::json ret;
  int png_rc = qmp.execute("screendump", {{"filename", png}, {"format", "png"}}, ret, 10);
  int ppm_rc = qmp.execute("screendump", {{"filename", ppm}}, ret, 10);
  std::string why = qmp.last_error;
  qmp.execute("quit", 10);
  int status;
  waitpid(pid, &status, 0);
  vm.remove_smb_rundir();
  ASSERT_EQ(ppm_rc, 0) << "no screen to take: " << why;
  ASSERT_EQ(png_rc, 0) << why;
  EXPECT_EQ(read_all(png).compare(1, 3, "PNG"), 0);
  // Kept for a look, beside the test guest.
  std::string keep = std::string(TQ_BINARY_DIR) + "/guest/console.png";
  EXPECT_EQ(system(("cp '" + png + "' '" + keep + "'").c_str()), 0);
  printf("screenshot: %s\n", keep.c_str());

  Image img;
  ASSERT_TRUE(read_ppm(read_all(ppm), img));
  // A text screen of 80 columns (720 or 640 pixels wide).
  EXPECT_GE(img.width, 640);
  std::vector<int> rows = text_rows(img, 40);
  std::string list;
  for (int r : rows) list += " " + std::to_string(r);
  printf("%dx%d, text rows:%s\n", img.width, img.height, list.c_str());
  // More than what the firmware and the boot loader leave (a few rows at
  // the top): the guest's own lines, down into the lower half.
  EXPECT_GE(rows.size(), 10u) << list;
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.back() * 16, img.height / 2) << list;
}

}  // namespace
