// The job network's relay, started before QEMU and stopped with it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/error_numbers.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

// The relay listens before QEMU starts (its stream netdevs connect once, at
// start-up) and takes over the limit in force.
int QEMU_VM::start_relay() {
  stop_relay();
  for (const std::string& p : {relay_outside_path(), relay_nic_path()}) {
    if (p.size() > 107) {
      wrapper_log("ERROR: the network relay's socket path is too long: '%s'", p.c_str());
      return ERR_FOPEN;
    }
  }
  int outside = NET_RELAY::listen_unix(relay_outside_path());
  if (outside < 0) {
    wrapper_log("ERROR: cannot open the network relay's socket '%s': %s",
                relay_outside_path().c_str(), strerror(errno));
    return ERR_FOPEN;
  }
  int nic = NET_RELAY::listen_unix(relay_nic_path());
  if (nic < 0) {
    wrapper_log("ERROR: cannot open the network relay's socket '%s': %s", relay_nic_path().c_str(),
                strerror(errno));
    close(outside);
    return ERR_FOPEN;
  }
  relay.reset(new NET_RELAY);
  relay->set_limits(net_limit, net_limit);
  relay->set_host_loopback(job.enable_host_loopback);
  refusals_logged = 0;
  if (relay->start(outside, nic)) {
    wrapper_log("ERROR: cannot start the network relay.");
    relay.reset();
    return ERR_THREAD;
  }
  return 0;
}

// The first connection to the host's own services that the relay refused
// is logged, so a job that needs one can be told what to set.
void QEMU_VM::log_relay_refusals() {
  if (!relay) return;
  uint64_t n = relay->frames_refused();
  if (n == refusals_logged) return;
  if (refusals_logged == 0) {
    wrapper_log(
        "NOTE: the guest tried to reach a service of the host itself through the VM's gateway; "
        "refused (the job does not set enable_host_loopback).");
  }
  note("network relay: %llu frames towards the host's own services refused",
       static_cast<unsigned long long>(n));
  refusals_logged = n;
}

// The counters of a relay that ends are kept for the next VM process.
void QEMU_VM::stop_relay() {
  if (!relay) return;
  std::string why = relay->last_error();
  relay->stop();
  if (!why.empty()) note("network relay ended: %s", why.c_str());
  net_sent_before += static_cast<double>(relay->bytes_from_guest());
  net_received_before += static_cast<double>(relay->bytes_to_guest());
  relay.reset();
}

}  // namespace qemu
