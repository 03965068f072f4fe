/*
 * Prints the commands' output and turns failures into exceptions. vbox_fail and syntax_fail record
 * their code, build the complete error text, write it to standard error and throw CommandExit with
 * status 1 or 2, so neither returns. They share g_printed_code with note_code: the first code
 * recorded stays, and printed_code hands it out. Error text and warnings go through err_line,
 * which flushes standard output first so that the two streams keep their order.
 */
#include "tools/hypervisor/vbm_output.h"

#include <cstdio>

namespace tqsim {

namespace {

uint32_t g_printed_code = 0;

const struct {
  uint32_t code;
  const char* name;
} kCodeNames[] = {
    {0x80bb0001, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80bb0002, "VBOX_E_INVALID_VM_STATE"},
    {0x80bb0003, "VBOX_E_VM_ERROR"},
    {0x80bb0004, "VBOX_E_FILE_ERROR"},
    {0x80bb0005, "VBOX_E_IPRT_ERROR"},
    {0x80bb0006, "VBOX_E_PDM_ERROR"},
    {0x80bb0007, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80bb0008, "VBOX_E_HOST_ERROR"},
    {0x80bb0009, "VBOX_E_NOT_SUPPORTED"},
    {0x80bb000a, "VBOX_E_XML_ERROR"},
    {0x80bb000b, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80bb000c, "VBOX_E_OBJECT_IN_USE"},
    {0x80070005, "E_ACCESSDENIED"},
    {0x80004005, "NS_ERROR_FAILURE"},
    {0x80004004, "NS_ERROR_ABORT"},
    {0x8007000e, "E_OUTOFMEMORY"},
    {0x80070057, "E_INVALIDARG"},
    {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
    {0x80040154, "REGDB_E_CLASSNOTREG"},
    {0x80470007, "NS_ERROR_CALL_FAILED"},
    {0x800706ba, "RPC_S_SERVER_UNAVAILABLE"},
};

void err_line(const std::string& text) {
  fflush(stdout);
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

}  // namespace

const char* code_name(uint32_t code) {
  for (const auto& c : kCodeNames)
    if (c.code == code) return c.name;
  return "";
}

void out(const std::string& text) { fputs(text.c_str(), stdout); }

void warn(const std::string& text) { err_line(text); }

[[noreturn]] void vbox_fail(uint32_t code, const std::string& message, const std::string& component,
                            const std::string& interface, const std::string& context) {
  if (g_printed_code == 0) g_printed_code = code;
  std::string text;
  size_t pos = 0;
  // Each line of the message gets its own prefix, so a message of two lines prints two error
  // lines. With <=, an empty message still prints one.
  while (pos <= message.size()) {
    size_t nl = message.find('\n', pos);
    text +=
        "VBoxManage: error: " + message.substr(pos, nl == std::string::npos ? nl : nl - pos) + "\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", code);
  const char* name = code_name(code);
  // An unknown code has an empty name, and the hex value then stands alone in the parentheses.
  text += "VBoxManage: error: Details: code " + std::string(*name ? name : "") +
          (*name ? " (" : "(") + hex + "), component " + component + ", interface " + interface +
          ", callee nsISupports\n";
  // Every error with a code ends with the call that failed, as VirtualBox's
  // do; callers that name none get the interface's.
  std::string call = context.empty() ? interface + "::call()" : context;
  // The line number is computed from the length of the call text: "IConsole::call()" has 16
  // characters, which gives 100 + 16 * 7 = 212. The file name is the component up to "Wrap", so
  // ConsoleWrap gives VBoxManageConsole.cpp.
  text += "VBoxManage: error: Context: \"" + call + "\" at line " +
          std::to_string(100 + call.size() * 7) + " of file VBoxManage" +
          component.substr(0, component.find("Wrap")) + ".cpp\n";
  err_line(text);
  throw CommandExit{1};
}

[[noreturn]] void syntax_fail(const std::string& message) {
  if (g_printed_code == 0) g_printed_code = kInvalidArg;
  err_line("VBoxManage: error: " + message +
           "\nVBoxManage: error: Details: code E_INVALIDARG (0x80070057), component "
           "VBoxManage, interface ICommandLine, callee nsISupports\n");
  throw CommandExit{2};
}

uint32_t printed_code() { return g_printed_code; }

void note_code(uint32_t code) {
  if (g_printed_code == 0) g_printed_code = code;
}

void progress() { out("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"); }

}  // namespace tqsim
