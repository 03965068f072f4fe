// What the runtime's timer thread reads from the client: the raw bytes of
// the control, heartbeat and trickle-down channels of the shared segment
// (flag byte and text, terminated or not), and an upload status file of the
// slot that a trickle-down notice makes it read. The runtime is set up to
// record requests without acting on them, so a quit only sets its flag.
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "runtime/runtime_internal.h"
#include "runtime/shmem.h"

namespace {

SHARED_CHANNELS segment;

// Fills the channel's bytes from the input, zero after its end.
void fill(MESSAGE_CHANNEL& channel, const uint8_t*& data, size_t& size) {
  size_t n = size < sizeof channel ? size : sizeof channel;
  memset(static_cast<void*>(&channel), 0, sizeof channel);
  memcpy(static_cast<void*>(&channel), data, n);
  data += n;
  size -= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  RUNTIME_STATE& rt = runtime_state();
  rt.segment = &segment;
  rt.options = ORVEX_OPTIONS{};
  rt.options.watch_heartbeat = 1;
  rt.options.accept_control = 1;
  rt.status.quit_request.store(0);
  rt.status.abort_request.store(0);
  fill(segment.control_in, data, size);
  fill(segment.heartbeat_in, data, size);
  fill(segment.trickle_down_in, data, size);
  write_input_file("orvex_ufs_result_0.out", data, size);
  process_heartbeat();
  process_control_message();
  process_trickle_down_message();
  return 0;
}
