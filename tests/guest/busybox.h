// The test guest's busybox, for running the guest's scripts on the host.
#ifndef TQ_TESTS_GUEST_BUSYBOX_H
#define TQ_TESTS_GUEST_BUSYBOX_H

#include <stdlib.h>

#include <string>

namespace tq_guest_test {

// The guest's busybox, unpacked once per test program; empty with `why` set
// when it cannot be had.
inline std::string busybox(std::string& why) {
  static std::string path, reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::string out = std::string(TQ_BINARY_DIR) + "/guest";
    std::string build = std::string(TQ_SOURCE_DIR) + "/scripts/build-test-guest.sh " + out + " >" +
                        out + ".log 2>&1";
    std::string unpack = "d=$(mktemp -d) && dpkg-deb -x " + out +
                         "/debs/busybox-static_*.deb \"$d\" && cp \"$d/bin/busybox\" " + out +
                         "/busybox.host.$$ && mv -f " + out + "/busybox.host.$$ " + out +
                         "/busybox.host && rm -rf \"$d\"";
    if (system(build.c_str()) != 0)
      reason = "building the test guest failed, see " + out + ".log";
    else if (system(unpack.c_str()) != 0)
      reason = "cannot unpack busybox from " + out + "/debs";
    else
      path = out + "/busybox.host";
  }
  why = reason;
  return path;
}

}  // namespace tq_guest_test

#endif  // TQ_TESTS_GUEST_BUSYBOX_H
