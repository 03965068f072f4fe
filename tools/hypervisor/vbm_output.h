// Output of the VBoxManage stand-in: normal text on standard output and
// errors on standard error in VirtualBox's form (a "Details: code NAME
// (0x...)" line with the lower-case hex code), kept in order when both go to
// one pipe. An error ends the command by throwing CommandExit, so that locks
// are released on the way out and main can write the call log.
#ifndef TQ_TOOLS_HYPERVISOR_VBM_OUTPUT_H
#define TQ_TOOLS_HYPERVISOR_VBM_OUTPUT_H

#include <cstdint>
#include <string>

namespace tqsim {

constexpr uint32_t kObjectNotFound = 0x80bb0001;      // VBOX_E_OBJECT_NOT_FOUND
constexpr uint32_t kInvalidVmState = 0x80bb0002;      // VBOX_E_INVALID_VM_STATE
constexpr uint32_t kVmError = 0x80bb0003;             // VBOX_E_VM_ERROR
constexpr uint32_t kFileError = 0x80bb0004;           // VBOX_E_FILE_ERROR
constexpr uint32_t kInvalidObjectState = 0x80bb0007;  // VBOX_E_INVALID_OBJECT_STATE
constexpr uint32_t kObjectInUse = 0x80bb000c;         // VBOX_E_OBJECT_IN_USE
constexpr uint32_t kAccessDenied = 0x80070005;        // E_ACCESSDENIED
constexpr uint32_t kFail = 0x80004005;                // E_FAIL / NS_ERROR_FAILURE
constexpr uint32_t kInvalidArg = 0x80070057;          // E_INVALIDARG
constexpr uint32_t kServerExecFailure = 0x80080005;   // CO_E_SERVER_EXEC_FAILURE
constexpr uint32_t kRpcUnavailable = 0x800706ba;      // RPC_S_SERVER_UNAVAILABLE

struct CommandExit {
  int status;
};

// Name of a result code ("VBOX_E_OBJECT_NOT_FOUND"), or "" when unknown.
const char* code_name(uint32_t code);

void out(const std::string& text);   // standard output
void warn(const std::string& text);  // standard error, no code

// Prints the error (message may span lines) and throws CommandExit{1}.
[[noreturn]] void vbox_fail(uint32_t code, const std::string& message,
                            const std::string& component = "MachineWrap",
                            const std::string& interface = "IMachine",
                            const std::string& context = "");
// A syntax error: the message and E_INVALIDARG, exit status 2.
[[noreturn]] void syntax_fail(const std::string& message);

// The first code printed by this process (for the call log), 0 if none.
uint32_t printed_code();
// Records a code printed without vbox_fail.
void note_code(uint32_t code);

// The progress bar VirtualBox prints for long operations.
void progress();

}  // namespace tqsim

#endif  // TQ_TOOLS_HYPERVISOR_VBM_OUTPUT_H
